/*
 * Carries out the cell operations on the screen record: filling part of a row, scrolling,
 * clearing, resetting a record, and building the stop-character set. Scroll and clear take the
 * update lock while a terminal is attached, and each written row is marked after its cells are
 * stored, so the update thread shows it.
 */
#include "ScreenOps.h"

#include <cstring>

namespace kur {

StopSet::StopSet(const char* chars) {
  // Reads at most sizeof stopChars bytes, so a text without a terminator is not overrun; each byte
  // sets bit c & 63 of word c >> 6, so ESC (0x1B) sets bit 27 of word 0.
  for (size_t i = 0; i < sizeof(VirtualScreen::stopChars) && chars[i] != '\0'; ++i) {
    const auto c = static_cast<uint8_t>(chars[i]);
    bits[c >> 6] |= uint64_t{1} << (c & 63);
  }
}

void FillCells(VirtualScreen* s, int row, int firstCol, int lastCol, uint8_t attr) {
  uint16_t* line = s->cells + row * KUR_COLUMNS;
  const uint16_t blank = Cell(' ', attr);
  for (int c = firstCol; c <= lastCol; ++c) StoreRelaxed(line[c], blank);
  MarkRow(s, row);
}

void ScrollRows(VirtualScreen* s, int top, int bottom, uint8_t attr) {
  UpdateLock lock(s);
  for (int r = top; r < bottom; ++r) {
    uint16_t* to = s->cells + r * KUR_COLUMNS;
    uint16_t* from = to + KUR_COLUMNS;
    for (int c = 0; c < KUR_COLUMNS; ++c) StoreRelaxed(to[c], LoadRelaxed(from[c]));
    MarkRow(s, r);
  }
  FillCells(s, bottom, 0, KUR_COLUMNS - 1, attr);
}

void ClearToEol(VirtualScreen* s, int col, int row, int lastCol, uint8_t attr) {
  UpdateLock lock(s);
  if (col <= lastCol) FillCells(s, row, col, lastCol, attr);
}

void ClearWindow(VirtualScreen* s, int left, int top, int right, int bottom, uint8_t attr) {
  {
    UpdateLock lock(s);
    if (left <= right)
      for (int r = top; r <= bottom; ++r) FillCells(s, r, left, right, attr);
  }
  StoreRelaxed<uint16_t>(s->curCol, 0);
  StoreRelaxed<uint16_t>(s->curRow, 0);
  s->lineCount = 1;
}

void ResetScreen(VirtualScreen* s, unsigned statusLines) {
  std::memset(s, 0, sizeof *s);
  std::strcpy(s->lastSgr, "\033[0m");
  s->lastWasAnsi = 1;
  s->cells = s->ownCells;
  s->cols = KUR_COLUMNS;
  s->rows = KUR_ROWS;
  s->lastCol = KUR_COLUMNS - 1;
  // Two status lines leave lastRow at KUR_ROWS - 3.
  s->lastRow = static_cast<uint16_t>(KUR_ROWS - 1 - statusLines);
  s->attr = KUR_DEFAULT_ATTR;
  s->lastAvatarAttr = KUR_DEFAULT_ATTR;
  s->lineCount = 1;
  s->ansiOn = 1;
  std::strcpy(s->stopChars, "\033\r\n\b\a\t");
}

}  // namespace kur
