// The interpreter of KURPUTS: ANSI (ESC [ ... final) and AVATAR (^V, ^Y)
// output into the virtual screen. The parser state lives in the screen
// record, so a sequence may arrive in pieces over several calls.
#include <algorithm>
#include <cstring>

#include "ScreenOps.h"

namespace kur {
namespace {

constexpr uint8_t kEsc = 0x1B, kCtrlV = 0x16, kCtrlY = 0x19;
constexpr const char* kCsiFinals = "HfABCDnsuJKmp";

// The decimal number at the start of `p` (0 when there is none), held below
// 100000 so that no count of any size can overflow.
int LeadingNumber(const char* p) {
  int n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = n < 10000 ? n * 10 + (*p - '0') : 99999;
  return n;
}

class Interpreter {
 public:
  explicit Interpreter(VirtualScreen* s) : s_(s), stops_(s->stopChars) {}

  void Run(const uint8_t* p, const uint8_t* end) {
    while (p < end) {
      const uint8_t c = *p;
      switch (s_->state) {
        case KUR_STATE_TEXT:
          p = Text(p, end);
          break;
        case KUR_STATE_ESC:
          if (c == '[') {
            ClearParam();
            s_->state = KUR_STATE_CSI;
            ++p;
          } else {
            // Not a sequence: the byte starts a run of text, unless it is
            // one of the stop characters, which the text state takes.
            s_->state = KUR_STATE_TEXT;
            if (!stops_.Has(c)) p = PlainRun(p, end);
          }
          break;
        case KUR_STATE_CSI:
          if (c != '\0' && std::strchr(kCsiFinals, c) != nullptr) {
            Csi(static_cast<char>(c));
            EndSequence();
          } else {
            AppendParam(c);
          }
          ++p;
          break;
        case KUR_STATE_AVATAR:
          Avatar(c);
          ++p;
          break;
        case KUR_STATE_AVATAR_ATTR:
          s_->attr = c;
          s_->lastAvatarAttr = c;
          s_->lastWasAnsi = 0;
          EndSequence();
          ++p;
          break;
        case KUR_STATE_AVATAR_GOTO:
          if (s_->paramLen == 0) {
            HoldByte(c);
          } else {
            const int row = static_cast<uint8_t>(s_->param[0]);
            const int col = c;
            SetCursor(std::min((col == 0 ? 1 : col) - 1, static_cast<int>(s_->lastCol)),
                      std::min((row == 0 ? 1 : row) - 1, static_cast<int>(s_->lastRow)));
            StoreRelaxed<int32_t>(s_->cursorMoved, 1);
            EndSequence();
          }
          ++p;
          break;
        case KUR_STATE_AVATAR_REPEAT:
          if (s_->paramLen == 0) {
            HoldByte(c);
          } else {
            const auto ch = static_cast<uint8_t>(s_->param[0]);
            EndSequence();
            for (int i = 0; i < c; ++i) PutAndAdvance(ch);
          }
          ++p;
          break;
        default:  // a state no version of this library writes: start afresh
          EndSequence();
          break;
      }
    }
  }

 private:
  // One step of the text state; returns the next byte to take.
  const uint8_t* Text(const uint8_t* p, const uint8_t* end) {
    const uint8_t c = *p;
    if (c == kEsc && s_->ansiOn) {
      s_->state = KUR_STATE_ESC;
    } else if (c == kCtrlV && s_->avatarOn) {
      ClearParam();
      s_->state = KUR_STATE_AVATAR;
    } else if (c == '\r') {
      SetCursor(0, s_->curRow);
    } else if (c == '\n') {
      ++s_->lineCount;
      NextRow(s_->curCol, s_->curRow + 1);
    } else if (c == kCtrlY && s_->avatarOn) {
      ClearParam();
      s_->state = KUR_STATE_AVATAR_REPEAT;
    } else if (c == '\t') {
      for (int i = 0; i < 4; ++i) PutAndAdvance(' ');
    } else if (c == '\b') {
      if (s_->curCol > 0) SetCursor(s_->curCol - 1, s_->curRow);
    } else if (c == '\f') {
      ClearWindow(s_, 0, 0, s_->lastCol, s_->lastRow, s_->attr);
    } else if (c == '\a') {
      BeepIfAttached(s_);
    } else {
      return PlainRun(p, end);
    }
    return p + 1;
  }

  // Stores characters from p up to the end or the next stop character (the
  // first is always stored) at the cursor, wrapping and scrolling.
  const uint8_t* PlainRun(const uint8_t* p, const uint8_t* end) {
    int col = s_->curCol;
    int row = s_->curRow;
    const int lastCol = s_->lastCol;
    const uint16_t attrBits = static_cast<uint16_t>(s_->attr << 8);
    uint16_t* line = s_->cells + row * KUR_COLUMNS;
    // A row is marked after its cells are written: the update thread clears
    // the mark before it reads the row, so no write can slip between.
    bool unmarked = false;
    do {
      StoreRelaxed(line[col], static_cast<uint16_t>(attrBits | *p));
      unmarked = true;
      ++p;
      if (++col > lastCol) {
        MarkRow(s_, row);
        unmarked = false;
        NextRow(0, row + 1);
        ++s_->lineCount;
        col = 0;
        row = s_->curRow;
        line = s_->cells + row * KUR_COLUMNS;
      }
    } while (p < end && !stops_.Has(*p));
    if (unmarked) MarkRow(s_, row);
    SetCursor(col, row);
    return p;
  }

  // One character at the cursor in the current attribute, then the cursor
  // moves on as in a run of text.
  void PutAndAdvance(uint8_t ch) {
    KURPUTCHAR(s_, ch, s_->attr, s_->curCol, s_->curRow);
    if (s_->curCol + 1 > s_->lastCol) {
      ++s_->lineCount;
      NextRow(0, s_->curRow + 1);
    } else {
      SetCursor(s_->curCol + 1, s_->curRow);
    }
  }

  // Moves the cursor to (col, row); a row past the text area scrolls it.
  void NextRow(int col, int row) {
    if (row > s_->lastRow) {
      row = s_->lastRow;
      ScrollRows(s_, 0, row, s_->attr);
    }
    SetCursor(col, row);
  }

  void SetCursor(int col, int row) {
    StoreRelaxed(s_->curCol, static_cast<uint16_t>(col));
    StoreRelaxed(s_->curRow, static_cast<uint16_t>(row));
  }

  int Count() const {
    const int n = LeadingNumber(s_->param);
    return n == 0 ? 1 : n;
  }

  void MoveVertical(int n) {
    const int row = s_->curRow;
    int moved = 0;
    if (n < 0) moved = -std::min(-n, row);
    else if (row < s_->lastRow) moved = std::min(n, s_->lastRow - row);
    SetCursor(s_->curCol, row + moved);
    s_->lineCount += moved;
    StoreRelaxed<int32_t>(s_->cursorMoved, 1);
  }

  void MoveHorizontal(int n) {
    SetCursor(ClampInt(s_->curCol + n, 0, s_->lastCol), s_->curRow);
    StoreRelaxed<int32_t>(s_->cursorMoved, 1);
  }

  void CursorPosition() {
    StoreRelaxed<int32_t>(s_->cursorMoved, 1);
    if (s_->paramLen == 0) {
      SetCursor(0, 0);
      return;
    }
    const char* semi = std::strchr(s_->param, ';');
    if (semi == nullptr) return;
    int row = s_->curRow;
    int col = s_->curCol;
    const int r = LeadingNumber(s_->param) - 1;
    const int c = LeadingNumber(semi + 1) - 1;
    if (r >= 0 && r <= 128) row = r;
    if (c >= 0 && c <= 160) col = c;
    SetCursor(std::min(col, static_cast<int>(s_->lastCol)), std::min(row, static_cast<int>(s_->lastRow)));
  }

  void Csi(char final) {
    switch (final) {
      case 'H':
      case 'f': CursorPosition(); break;
      case 'A': MoveVertical(-Count()); break;
      case 'B': MoveVertical(Count()); break;
      case 'C': MoveHorizontal(Count()); break;
      case 'D': MoveHorizontal(-Count()); break;
      case 'J': ClearWindow(s_, 0, 0, s_->lastCol, s_->lastRow, s_->attr); break;
      case 'K': ClearToEol(s_, s_->curCol, s_->curRow, s_->lastCol, s_->attr); break;
      case 'm': SelectGraphicRendition(); break;
      case 's':
        s_->savedCol = s_->curCol;
        s_->savedRow = s_->curRow;
        s_->savedValid = 1;
        break;
      case 'u':
        StoreRelaxed<int32_t>(s_->cursorMoved, 1);
        if (s_->savedValid) {
          SetCursor(s_->savedCol, s_->savedRow);
          s_->lineCount = s_->savedRow + 1;
        }
        break;
      default: break;  // n, p
    }
  }

  void SelectGraphicRendition() {
    if (s_->paramLen == 0) return;
    const size_t keep = std::min<size_t>(std::strlen(s_->param), sizeof s_->lastSgr - 1);
    std::memcpy(s_->lastSgr, s_->param, keep);
    s_->lastSgr[keep] = '\0';
    s_->lastWasAnsi = 1;
    // PC colour bits (blue 1, green 2, red 4) of the ANSI colours 0-7.
    static constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    uint8_t a = s_->attr;
    for (const char* p = s_->param;;) {
      const int n = LeadingNumber(p);
      if (n == 0) a = 0x07;
      else if (n == 1) a |= 0x08;
      else if (n == 2) a &= static_cast<uint8_t>(~0x08);
      else if (n == 5) a |= 0x80;
      else if (n == 7) a = 0x70;
      else if (n == 8) a = 0x00;
      else if (n >= 30 && n <= 37) a = static_cast<uint8_t>((a & 0xF8) | kPcColour[n - 30]);
      else if (n >= 40 && n <= 47) a = static_cast<uint8_t>((a & 0x8F) | (kPcColour[n - 40] << 4));
      p = std::strchr(p, ';');
      if (p == nullptr) break;
      ++p;
    }
    s_->attr = a;
  }

  void Avatar(uint8_t c) {
    switch (c) {
      case 0x01:
        ClearParam();
        s_->state = KUR_STATE_AVATAR_ATTR;
        return;
      case 0x02: s_->attr |= 0x80; break;
      case 0x03: MoveVertical(-Count()); break;
      case 0x04: MoveVertical(Count()); break;
      case 0x05: MoveHorizontal(-Count()); break;
      case 0x06: MoveHorizontal(Count()); break;
      case 0x07: ClearToEol(s_, s_->curCol, s_->curRow, s_->lastCol, s_->attr); break;
      case 0x08:
        ClearParam();
        s_->state = KUR_STATE_AVATAR_GOTO;
        return;
      case kCtrlY:
        ClearParam();
        s_->state = KUR_STATE_AVATAR_REPEAT;
        return;
      default:
        AppendParam(c);  // collected as the count of a cursor command
        return;
    }
    EndSequence();
  }

  void AppendParam(uint8_t c) {
    if (s_->paramLen < 0 || s_->paramLen >= KUR_PARAM_MAX) return;
    s_->param[s_->paramLen++] = static_cast<char>(c);
    s_->param[s_->paramLen] = '\0';
  }
  // Keeps one byte of an AVATAR command whose other byte is still to come.
  void HoldByte(uint8_t c) {
    s_->param[0] = static_cast<char>(c);
    s_->param[1] = '\0';
    s_->paramLen = 1;
  }
  void ClearParam() {
    s_->paramLen = 0;
    s_->param[0] = '\0';
  }
  void EndSequence() {
    s_->state = KUR_STATE_TEXT;
    ClearParam();
  }

  VirtualScreen* s_;
  StopSet stops_;
};

}  // namespace
}  // namespace kur

extern "C" int KURPUTS(VirtualScreen* screen, const char* text) {
  if (screen == nullptr || text == nullptr || *text == '\0') return 0;
  kur::HideHardCursor(screen);
  const size_t len = std::strlen(text);
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  kur::Interpreter(screen).Run(p, p + len);
  return static_cast<int>(len);
}
