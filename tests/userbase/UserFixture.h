// A small BBS folder for the user base tests: user records, a "Users" file,
// last-read files, and a look at "User.Name.Index" through Kelvak.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelvak/Kelvak.h"
#include "platform/Process.h"
#include "support/TempDir.h"
#include "support/TracedChild.h"
#include "userbase/UserRecord.h"

namespace ubtest {

namespace fs = std::filesystem;
using userbase::UserRecord;

class TempBbs {
 public:
  TempBbs() : root_(dir_.path()) { ::setenv("VIPC", (root_ / "IPC").c_str(), 1); }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  const fs::path& root() const { return root_; }

 private:
  plattest::TempDir dir_;
  fs::path root_;
};

inline UserRecord MakeUser(const std::string& name, const std::string& handle = "", const std::string& city = "Springfield") {
  UserRecord rec;
  std::memset(&rec, 0, sizeof rec);
  userbase::SetFieldText(rec.name, name);
  userbase::SetFieldText(rec.handle, handle);
  userbase::SetFieldText(rec.city, city);
  rec.security1 = 10;
  // Bytes the programs must carry through untouched.
  for (size_t i = 0; i < sizeof rec.reserved686; ++i) rec.reserved686[i] = static_cast<uint8_t>(i * 7 + 1);
  return rec;
}

inline void WriteUsers(const std::string& path, const std::vector<UserRecord>& users, const std::string& tail = "") {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const UserRecord& u : users) f.write(reinterpret_cast<const char*>(&u), sizeof u);
  f << tail;
}

inline std::vector<UserRecord> ReadUsers(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<UserRecord> out;
  UserRecord rec;
  while (f.read(reinterpret_cast<char*>(&rec), sizeof rec)) out.push_back(rec);
  return out;
}

inline std::string Name(const UserRecord& rec) { return std::string(userbase::FieldText(rec.name)); }
inline std::string Handle(const UserRecord& rec) { return std::string(userbase::FieldText(rec.handle)); }

inline std::string KeyOf(const std::string& text) { return userbase::UserIndexKey(text).data(); }

// Every entry of a unique index as key text -> data. The key texts are found
// back from the data through the names the caller expects.
struct IndexDump {
  bool opened = false;
  std::vector<uint32_t> data;  // in key order
  std::map<std::string, uint32_t> byKey;
};

inline IndexDump DumpIndex(const std::string& path, const std::vector<std::string>& candidateTexts) {
  IndexDump dump;
  KelvakTree* tree = INITBPLUS();
  KelvakKey* key = INITKEY(tree);
  KelvakIndex* ix = OPENINDEX(tree, path.c_str(), 0);
  if (ix != nullptr) {
    dump.opened = true;
    for (int rc = FIRSTKEY(tree, key, ix); rc == 1 && dump.data.size() < 1000000; rc = NEXTKEY(tree, key, ix))
      dump.data.push_back(GETRECORDOFFSET(key));
    for (const std::string& text : candidateTexts) {
      SETKEY(key, KeyOf(text).c_str());
      if (FINDKEY(tree, key, ix) == 1) dump.byKey[text] = GETRECORDOFFSET(key);
    }
  }
  DEINITBPLUS(tree);
  return dump;
}

inline void WriteLastRead(const std::string& path, const std::vector<uint32_t>& entries, const std::string& tail = "") {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (uint32_t v : entries)
    for (int b = 0; b < 4; ++b) f.put(static_cast<char>(v >> (8 * b)));
  f << tail;
}

inline std::vector<uint32_t> ReadLastRead(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4)
    out.push_back(uint32_t{raw[i]} | uint32_t{raw[i + 1]} << 8 | uint32_t{raw[i + 2]} << 16 | uint32_t{raw[i + 3]} << 24);
  return out;
}

struct ToolRun {
  int exitCode = -1;
  std::string output;  // lines joined with '\n'
};

// `onLine`, when given, also sees each output line as it comes (a test acts
// on what the tool says while it runs).
inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, const TempBbs& bbs,
                       const std::function<void(std::string_view)>& onLine = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::ProcessOptions opts;
  opts.workDir = bbs.root().string();
  opts.timeoutMs = 60000;
  ToolRun run;
  opts.onOutputLine = [&](std::string_view line) {
    run.output.append(line);
    run.output.push_back('\n');
    if (onLine) onLine(line);
  };
  plat::ProcessResult r = plat::RunProcess(argv, opts);
  run.exitCode = r.exited ? r.exitCode : -1000 - r.signal;
  return run;
}

// The arguments of `env` that run the program under strace with `options`
// (RunTool("env", UnderStrace(...), bbs)).
inline std::vector<std::string> UnderStrace(std::vector<std::string> options, const std::vector<std::string>& program) {
  std::vector<std::string> argv{plattest::TracedChildAsanOptions(), "strace", "-f", "-qq", "-o", "/dev/null"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace ubtest
