// The editor's screens on a fake key source and a captured screen.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "editor/Console.h"

namespace edtest {

// Keys from a script; the end of the script ends the input.
class ScriptKeys : public kandrel::KeyInput {
 public:
  explicit ScriptKeys(const std::string& script = "") { Add(script); }
  void Add(const std::string& script) {
    for (char c : script) keys_.push_back(static_cast<uint8_t>(c));
  }
  int GetKey() override {
    if (keys_.empty()) throw kandrel::InputEnded{};
    const int k = keys_.front();
    keys_.pop_front();
    if (auto hook = hooks_.find(++taken_); hook != hooks_.end()) hook->second();
    return k;
  }
  // Runs `fn` right after the n-th key (from 1) was taken: another program
  // changing the files while the sysop types.
  void After(size_t n, std::function<void()> fn) { hooks_[n] = std::move(fn); }
  bool Available() override { return !keys_.empty(); }
  int Peek() override { return keys_.empty() ? -1 : keys_.front(); }
  int Pop() override { return GetKey(); }
  size_t Left() const { return keys_.size(); }

 private:
  std::deque<int> keys_;
  std::map<size_t, std::function<void()>> hooks_;
  size_t taken_ = 0;
};

// Two-byte console keys for scripts.
inline std::string Ext(uint8_t scan, uint8_t prefix = 224) { return std::string{static_cast<char>(prefix), static_cast<char>(scan)}; }
inline const std::string kLeft = Ext(0x4B), kRight = Ext(0x4D), kUp = Ext(0x48), kDown = Ext(0x50);
inline const std::string kIns = Ext(0x52), kDel = Ext(0x53), kAltX = Ext(0x2D, 0);
inline const std::string kEsc = "\033", kEnter = "\r", kBs = "\b";

struct TestConsole {
  kandrel::Screen screen{-1, false};
  ScriptKeys keys;
  std::vector<uint32_t> pauses;
  kandrel::Console con{screen, keys, [this](uint32_t ms) { pauses.push_back(ms); }};
};

}  // namespace edtest
