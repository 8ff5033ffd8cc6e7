// Small helpers of the terminal video tests: a screen that ends itself, the
// text of a row, and a snapshot of everything the interpreter keeps.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "termvideo/Kur.h"

namespace kurtest {

class Screen {
 public:
  explicit Screen(unsigned statusLines = 0, uint16_t vio = 0) : s_(KURINIT(statusLines, vio)) {}
  ~Screen() { KURDEINIT(s_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  VirtualScreen* get() const { return s_; }
  VirtualScreen* operator->() const { return s_; }
  operator VirtualScreen*() const { return s_; }

  uint16_t CellAt(int col, int row) const { return s_->cells[row * KUR_COLUMNS + col]; }
  uint8_t Char(int col, int row) const { return static_cast<uint8_t>(CellAt(col, row) & 0xFF); }
  uint8_t Attr(int col, int row) const { return static_cast<uint8_t>(CellAt(col, row) >> 8); }
  // The characters of a row (a cell never written counts as a blank),
  // trailing blanks cut.
  std::string Row(int row) const {
    std::string text;
    for (int c = 0; c < KUR_COLUMNS; ++c) text += Char(c, row) == 0 ? ' ' : static_cast<char>(Char(c, row));
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
  }
  // Feeds raw bytes (no NUL among them) in one call.
  int Put(const std::string& bytes) const { return KURPUTS(s_, bytes.c_str()); }

 private:
  VirtualScreen* s_;
};

// What the interpreter keeps, without the addresses.
struct Snapshot {
  std::array<uint16_t, KUR_COLUMNS * KUR_ROWS> cells{};
  std::array<uint32_t, KUR_ROWS> changed{};
  int curCol = 0, curRow = 0, savedCol = 0, savedRow = 0, savedValid = 0;
  int attr = 0, lastAvatarAttr = 0, lastWasAnsi = 0, lineCount = 0, state = 0, cursorMoved = 0;
  std::string param, lastSgr;
  bool operator==(const Snapshot&) const = default;
};

inline Snapshot Snap(const VirtualScreen* s) {
  Snapshot n;
  std::memcpy(n.cells.data(), s->cells, sizeof(uint16_t) * n.cells.size());
  for (int r = 0; r < KUR_ROWS; ++r) n.changed[r] = s->changed[r];
  n.curCol = s->curCol;
  n.curRow = s->curRow;
  n.savedCol = s->savedCol;
  n.savedRow = s->savedRow;
  n.savedValid = s->savedValid;
  n.attr = s->attr;
  n.lastAvatarAttr = s->lastAvatarAttr;
  n.lastWasAnsi = s->lastWasAnsi;
  n.lineCount = s->lineCount;
  n.state = s->state;
  n.cursorMoved = s->cursorMoved;
  n.param.assign(s->param, static_cast<size_t>(s->paramLen));
  n.lastSgr = s->lastSgr;
  return n;
}

}  // namespace kurtest
