// The cell, cursor and mode exports. Coordinates from the caller are held
// to the screen, so no call can write outside the cells.
#include <algorithm>
#include <cstring>

#include "ScreenOps.h"

namespace {

using kur::ClampInt;

// Coordinates are held to the whole screen, KUR_COLUMNS by KUR_ROWS, not to lastCol and lastRow,
// so the status rows below the text area stay reachable; a column of 200 becomes KUR_COLUMNS - 1,
// and -3 becomes 0.
int ClampCol(int col) { return ClampInt(col, 0, KUR_COLUMNS - 1); }
int ClampRow(int row) { return ClampInt(row, 0, KUR_ROWS - 1); }
// Keeps the low eight bits: 0x141 becomes 0x41.
uint8_t Byte(int v) { return static_cast<uint8_t>(v & 0xFF); }

void AddStopChar(VirtualScreen* s, char c) {
  // strnlen stops one short of the array, so a text without a terminator is not overrun; the
  // character is left out when it is already present or when the array has no room for it and a
  // terminator.
  const size_t n = strnlen(s->stopChars, sizeof s->stopChars - 1);
  if (std::memchr(s->stopChars, c, n) != nullptr || n + 1 >= sizeof s->stopChars) return;
  s->stopChars[n] = c;
  s->stopChars[n + 1] = '\0';
}

void RemoveStopChar(VirtualScreen* s, char c) {
  // A terminator is forced into the last slot so that strlen stays inside the array; std::remove
  // closes the gaps in order, and its new end gets the terminator.
  s->stopChars[sizeof s->stopChars - 1] = '\0';
  char* end = std::remove(s->stopChars, s->stopChars + std::strlen(s->stopChars), c);
  *end = '\0';
}

}  // namespace

extern "C" {

int KURPUTCHAR(VirtualScreen* screen, int character, int attribute, int column, int row) {
  if (screen == nullptr) return 0;
  column = ClampCol(column);
  row = ClampRow(row);
  // A relaxed atomic store, because the update thread may read the cell at this moment; the row is
  // marked after it, so whoever sees the mark sees the cell.
  kur::StoreRelaxed(screen->cells[row * KUR_COLUMNS + column], kur::Cell(Byte(character), Byte(attribute)));
  kur::MarkRow(screen, row);
  return row;
}

int KURSCROLLUP(VirtualScreen* screen, int attribute) {
  if (screen == nullptr) return 1;
  // Scrolls the whole screen, status rows included.
  kur::ScrollRows(screen, 0, KUR_ROWS - 1, Byte(attribute));
  return 0;
}

int KURCLEARWINDOW(VirtualScreen* screen, int left, int top, int right, int bottom, int attribute) {
  if (screen == nullptr) return 1;
  kur::ClearWindow(screen, ClampCol(left), ClampRow(top), ClampCol(right), ClampRow(bottom), Byte(attribute));
  return 0;
}

int KURCLEARTOEOL(VirtualScreen* screen, int column, int row, int lastColumn, int attribute) {
  if (screen == nullptr) return 1;
  kur::ClearToEol(screen, ClampCol(column), ClampRow(row), ClampCol(lastColumn), Byte(attribute));
  return 0;
}

int KURGETLASTWAS(VirtualScreen* screen) { return screen == nullptr ? 0 : screen->lastWasAnsi; }

char* KURGETLASTANSISTR(VirtualScreen* screen, char* out) {
  if (out == nullptr) return out;
  if (screen == nullptr) {
    out[0] = '\0';
    return out;
  }
  // At most sizeof lastSgr - 1 bytes are copied, so out must hold that many plus one.
  const size_t n = strnlen(screen->lastSgr, sizeof screen->lastSgr - 1);
  std::memcpy(out, screen->lastSgr, n);
  out[n] = '\0';
  return out;
}

int KURGETATTR(VirtualScreen* screen) { return screen == nullptr ? static_cast<int>(KUR_DEFAULT_ATTR) : screen->attr; }
int KURGETLASTATTR(VirtualScreen* screen) { return screen == nullptr ? static_cast<int>(KUR_DEFAULT_ATTR) : screen->lastAvatarAttr; }

int KURSETATTR(VirtualScreen* screen, int attribute) {
  if (screen != nullptr) screen->attr = Byte(attribute);
  return Byte(attribute);
}

void KURGETXY(VirtualScreen* screen, uint16_t* column, uint16_t* row) {
  if (screen == nullptr) return;
  if (column != nullptr) *column = screen->curCol;
  if (row != nullptr) *row = screen->curRow;
}

int KURQUERYX(VirtualScreen* screen) { return screen == nullptr ? 0 : screen->curCol; }
int KURQUERYY(VirtualScreen* screen) { return screen == nullptr ? 0 : screen->curRow; }

int KURSETXY(VirtualScreen* screen, int column, int row) {
  if (screen == nullptr) return 1;
  column = ClampCol(column);
  row = ClampRow(row);
  kur::StoreRelaxed(screen->curCol, static_cast<uint16_t>(column));
  kur::StoreRelaxed(screen->curRow, static_cast<uint16_t>(row));
  // The stored cursor is moved first; the terminal cursor then follows when a terminal is
  // attached.
  return KURPOSHARDCURSOR(screen, column, row);
}

int KURGETLINECOUNT(VirtualScreen* screen) { return screen == nullptr ? 0 : screen->lineCount; }

int KURSETLINECOUNT(VirtualScreen* screen, int n) {
  if (screen != nullptr) screen->lineCount = n;
  return n;
}

const char* KURSETANSIMODE(VirtualScreen* screen, int on) {
  if (screen == nullptr) return nullptr;
  screen->ansiOn = on ? 1 : 0;
  // ESC as a stop character ends a plain run of text, so the interpreter can start a sequence
  // there; without it, ESC is stored as text.
  if (on) AddStopChar(screen, '\033');
  else RemoveStopChar(screen, '\033');
  return screen->stopChars;
}

const char* KURSETAVATARMODE(VirtualScreen* screen, int on) {
  if (screen == nullptr) return nullptr;
  screen->avatarOn = on ? 1 : 0;
  if (on) {
    screen->stopChars[sizeof screen->stopChars - 1] = '\0';
    // Only ^V is tested: when it is already there, neither it nor ^Y is added again.
    if (std::strchr(screen->stopChars, '\x16') == nullptr) {
      AddStopChar(screen, '\x16');
      AddStopChar(screen, '\x19');
    }
  } else {
    RemoveStopChar(screen, '\x16');
    RemoveStopChar(screen, '\x19');
  }
  return screen->stopChars;
}

}  // extern "C"
