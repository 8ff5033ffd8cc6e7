// The full-screen description editor.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "editor/FileBaseEditor.h"
#include "platform/Terminal.h"

namespace kandrel {

namespace {

// Wrap breaks a line as soon as it reaches this width; Load breaks only lines longer than it.
constexpr int kWidth = 80;
// A description keeps at most 50 lines in the file base; new lines stop
// there. A loaded description is kept whole even when its long lines wrap
// into more.
constexpr size_t kMaxLines = 50;
// 20 text rows shown from screen row 3, between the two header rows and the footer on row 23.
constexpr int kWindow = 20;
constexpr int kFirstRow = 3;

// Editing keys: 1024 + the console scan code.
constexpr int kHome = 1024 + 0x47, kUp = 1024 + 0x48, kPgUp = 1024 + 0x49, kLeft = 1024 + 0x4B, kRight = 1024 + 0x4D;
constexpr int kEnd = 1024 + 0x4F, kDown = 1024 + 0x50, kPgDn = 1024 + 0x51, kIns = 1024 + 0x52, kDel = 1024 + 0x53;
// ReadKey adds 1024 to the scan code after a 0 or 224 prefix, so these never clash with typed
// bytes 0 to 255.
constexpr int kCtrlLeft = 1024 + plat::key::kCtrlLeft, kCtrlRight = 1024 + plat::key::kCtrlRight;

bool IsSeparator(char c) { return c == ' ' || c == ',' || c == '-' || c == ';'; }

struct Line {
  std::string text;
  bool soft = false;  // ended by word wrap, not by Enter
};

class Editor {
 public:
  // Starts with one empty line; no edit leaves fewer than one, so Cur() always has a line to
  // return.
  Editor(Console& con, const std::string& name) : con_(con), s_(con.screen), name_(name) { lines_.push_back({}); }

  // Splits on '\n' and drops a '\r' before it; a final '\n' adds no empty line, so text written by
  // Save loads back as the same lines. Long lines are wrapped here even past kMaxLines.
  void Load(const std::string& text) {
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      const bool last = end == std::string::npos;
      if (last) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!first) lines_.push_back({});
      first = false;
      lines_.back().text = line;
      // A stored line longer than the screen is wrapped, never cut.
      while (lines_.back().text.size() > static_cast<size_t>(kWidth)) {
        Line& l = lines_.back();
        size_t brk = BreakColumn(l.text);
        Line rest{l.text.substr(brk), false};
        l.text.resize(brk);
        l.soft = true;
        lines_.push_back(rest);
      }
      start = end + 1;
      if (last) break;
    }
    row_ = col_ = 0;
    top_ = 0;
  }

  // 0 saved, 1 aborted.
  int Run(std::string& text) {
    // Drawing only when no key is waiting lets typed-ahead keys be applied first and drawn once.
    DrawAll();
    for (;;) {
      if (!con_.keys.Available()) {
        if (dirty_) DrawWindow();
        DrawStatus();
        s_.Flush();
      }
      const int key = ReadKey();
      // Printable bytes include the code page's upper half up to 254; 127 is handled as Delete.
      if (key >= 32 && key <= 254 && key != 127) {
        Guarded([&] { return Type(static_cast<char>(key)); });
        continue;
      }
      switch (key) {
        case 1: case kCtrlLeft: WordLeft(); break;
        case 3: case kPgDn: PageDown(); break;
        // The cursor may stand past the end of the text, up to kWidth; typing there pads with
        // spaces.
        case 4: case kRight: if (col_ < kWidth) ++col_; break;
        case 5: case kUp: if (row_ > 0) --row_; break;
        case 6: case kCtrlRight: WordRight(); break;
        case 7: case 127: case kDel: Guarded([&] { return Delete(); }); break;
        case 8: Guarded([&] { return Backspace(); }); break;
        case 9: Tab(); break;
        case 11: case kKeyEscape: {
          const int r = Menu();
          if (r == 0) {
            Save(text);
            return 0;
          }
          if (r == 1) return 1;
          break;
        }
        case 12: case 21: DrawAll(); break;
        case 13: Guarded([&] { return Enter(); }); break;
        case 15: Help(); DrawAll(); break;
        case 16: case kEnd: col_ = static_cast<int>(Cur().text.size()); break;
        case 18: case kPgUp: row_ = std::max(0, row_ - (kWindow - 1)); break;
        case 19: case kLeft: if (col_ > 0) --col_; break;
        case 22: case kIns: insert_ = !insert_; DrawMode(); break;
        case 23: case kHome: col_ = 0; break;
        case 24: case kDown: if (row_ + 1 < static_cast<int>(lines_.size())) ++row_; break;
        case 25: DeleteLine(); break;
        case 26: Save(text); return 0;
        default: break;
      }
      // Every key other than typing, which Guarded handles, ends with the window scrolled to the
      // cursor and a redraw due.
      Scroll();
      dirty_ = true;
    }
  }

 private:
  Line& Cur() { return lines_[static_cast<size_t>(row_)]; }

  // A 0 or 224 prefix brings a second byte, the scan code: 224 then 0x48 gives 1024 + 0x48, kUp.
  int ReadKey() {
    const int k = con_.GetKey();
    if (k == 0 || k == 224) return 1024 + con_.GetKey();
    // Terminal escape sequences are decoded by the keyboard reader; a 27
    // that reaches the editor is the Escape key.
    return k;
  }

  // Runs an edit; when it would have to cut text (no room for another
  // line) everything goes back as it was and the key is refused.
  template <typename F>
  void Guarded(F edit) {
    // The line list and cursor are copied before each edit so a refused edit, one returning false,
    // leaves no trace.
    const auto lines = lines_;
    const int row = row_, col = col_;
    if (!edit()) {
      lines_ = lines;
      row_ = row;
      col_ = col;
      plat::Beep(800, 50);
    }
    dirty_ = true;
    Scroll();
  }

  // Callers pass only lines of at least kWidth. Trailing separators at column 79 and below are
  // skipped, then the highest separator at column 60 or beyond ends the line just after it;
  // without one the line is cut at 79. Example: last such space at 70, so the line keeps 71
  // characters.
  static size_t BreakColumn(const std::string& t) {
    int i = std::min<int>(kWidth, static_cast<int>(t.size())) - 1;
    while (i > 0 && IsSeparator(t[static_cast<size_t>(i)])) --i;
    for (; i >= 60; --i)
      if (IsSeparator(t[static_cast<size_t>(i)])) return static_cast<size_t>(i) + 1;
    return static_cast<size_t>(kWidth - 1);
  }

  // Wraps line i while it is too long; false when a line would be needed
  // that the text has no room for.
  bool Wrap(size_t i) {
    // Repeats down the text, since overflow pushed onto a soft-wrapped next line can make that
    // line too long in turn.
    while (i < lines_.size() && lines_[i].text.size() >= static_cast<size_t>(kWidth)) {
      const size_t brk = BreakColumn(lines_[i].text);
      std::string moved = lines_[i].text.substr(brk);
      const bool wasSoft = lines_[i].soft;
      if (moved.empty()) return true;
      // A soft line continues in the next one, so the overflow is prepended there; otherwise a new
      // hard-ended line takes it, refused once the text holds kMaxLines.
      if (wasSoft && i + 1 < lines_.size()) {
        lines_[i + 1].text = moved + lines_[i + 1].text;
      } else {
        if (lines_.size() >= kMaxLines) return false;
        lines_.insert(lines_.begin() + static_cast<long>(i) + 1, Line{moved, false});
      }
      lines_[i].text.resize(brk);
      lines_[i].soft = true;
      // The cursor follows what it stood in.
      if (static_cast<size_t>(row_) == i && static_cast<size_t>(col_) > brk) {
        col_ -= static_cast<int>(brk);
        ++row_;
      } else if (static_cast<size_t>(row_) == i + 1 && wasSoft) {
        col_ += static_cast<int>(moved.size());
      }
      ++i;
    }
    return true;
  }

  // Overtype replaces only within the text; at or past its end the character is inserted. A failed
  // wrap makes Guarded undo the keystroke.
  bool Type(char c) {
    std::string& t = Cur().text;
    if (static_cast<size_t>(col_) > t.size()) t.resize(static_cast<size_t>(col_), ' ');
    if (!insert_ && static_cast<size_t>(col_) < t.size()) {
      t[static_cast<size_t>(col_)] = c;
    } else {
      t.insert(static_cast<size_t>(col_), 1, c);
    }
    ++col_;
    return Wrap(static_cast<size_t>(row_));
  }

  // Overtype moves to the start of the next line, appending one at the end unless kMaxLines are
  // there. Insert splits at the cursor: the head ends hard, the tail keeps the old ending, and at
  // kMaxLines nothing happens. Both return true, so neither case beeps.
  bool Enter() {
    if (!insert_) {
      if (static_cast<size_t>(row_) + 1 >= lines_.size()) {
        if (lines_.size() >= kMaxLines) return true;
        lines_.push_back({});
      }
      ++row_;
      col_ = 0;
      return true;
    }
    if (lines_.size() >= kMaxLines) return true;  // the cursor stays
    Line& l = Cur();
    const size_t at = std::min(static_cast<size_t>(col_), l.text.size());
    Line next{l.text.substr(at), l.soft};
    l.text.resize(at);
    l.soft = false;
    lines_.insert(lines_.begin() + row_ + 1, next);
    ++row_;
    col_ = 0;
    return true;
  }

  // Past the end of the text the cursor only moves left. At column 0 the line joins the previous
  // one, which takes over its ending, with the cursor at the seam; Guarded undoes the join if
  // rewrapping needs a line there is no room for.
  bool Backspace() {
    const size_t len = Cur().text.size();
    if (static_cast<size_t>(col_) > len) {
      --col_;
      return true;
    }
    if (col_ == 0) {
      if (row_ == 0) return true;
      Line cur = Cur();
      lines_.erase(lines_.begin() + row_);
      --row_;
      Line& prev = Cur();
      col_ = static_cast<int>(prev.text.size());
      prev.text += cur.text;
      prev.soft = cur.soft;
      return Wrap(static_cast<size_t>(row_));
    }
    Cur().text.erase(static_cast<size_t>(col_) - 1, 1);
    --col_;
    return true;
  }

  // At or past the end of the text the next line is joined after padding with spaces up to the
  // cursor; at column kWidth or on the last line nothing happens.
  bool Delete() {
    std::string& t = Cur().text;
    if (static_cast<size_t>(col_) < t.size()) {
      t.erase(static_cast<size_t>(col_), 1);
      return true;
    }
    if (static_cast<size_t>(row_) + 1 >= lines_.size() || col_ >= kWidth) return true;
    t.resize(static_cast<size_t>(col_), ' ');
    const Line next = lines_[static_cast<size_t>(row_) + 1];
    lines_.erase(lines_.begin() + row_ + 1);
    Cur().text += next.text;
    Cur().soft = next.soft;
    return Wrap(static_cast<size_t>(row_));
  }

  // The last remaining line is emptied rather than erased; the row is pulled back when the bottom
  // line went.
  void DeleteLine() {
    if (lines_.size() == 1) {
      lines_[0] = {};
    } else {
      lines_.erase(lines_.begin() + row_);
      if (row_ >= static_cast<int>(lines_.size())) row_ = static_cast<int>(lines_.size()) - 1;
    }
    col_ = 0;
    dirty_ = true;
  }

  void Tab() {
    // Steps to the next multiple of 4: column 6 takes 2 steps to 8, column 8 takes 4 to 12. Insert
    // mode types spaces through Guarded, so a tab can wrap the line.
    const int steps = 4 - (col_ % 4);
    for (int i = 0; i < steps; ++i) {
      if (insert_)
        Guarded([&] { return Type(' '); });
      else if (col_ < kWidth)
        ++col_;
    }
  }

  void PageDown() {
    const int last = static_cast<int>(lines_.size()) - 1;
    // With the last line already in the window, PgDn goes to it; otherwise it moves 19 rows.
    if (last < top_ + kWindow)
      row_ = last;
    else
      row_ = std::min(last, row_ + (kWindow - 1));
  }

  void WordLeft() {
    auto at = [&](int r, int c) { return lines_[static_cast<size_t>(r)].text[static_cast<size_t>(c)]; };
    if (col_ == 0) {
      if (row_ == 0) return;
      --row_;
      col_ = static_cast<int>(Cur().text.size());
      return;
    }
    col_ = std::min(col_, static_cast<int>(Cur().text.size()));
    int c = col_ - 1;
    while (c > 0 && IsSeparator(at(row_, c))) --c;
    while (c > 0 && !IsSeparator(at(row_, c - 1))) --c;
    col_ = c;
  }

  void WordRight() {
    const std::string& t = Cur().text;
    size_t c = static_cast<size_t>(col_);
    while (c < t.size() && !IsSeparator(t[c])) ++c;
    while (c < t.size() && IsSeparator(t[c])) ++c;
    // Reaching the end of the line carries the cursor to the first non-separator of the next line,
    // if there is one.
    if (c >= t.size() && static_cast<size_t>(row_) + 1 < lines_.size()) {
      ++row_;
      const std::string& n = Cur().text;
      size_t d = 0;
      while (d < n.size() && IsSeparator(n[d])) ++d;
      col_ = static_cast<int>(d);
      return;
    }
    col_ = static_cast<int>(c);
  }

  // Moves the window in steps of 9 rows until the cursor row is inside: row 20 with top 0 gives
  // top 9.
  void Scroll() {
    while (row_ < top_) top_ = std::max(0, top_ - 9);
    while (row_ >= top_ + kWindow) top_ += 9;
  }

  // Soft lines get a '\n' too, so a wrapped paragraph is stored as separate lines.
  void Save(std::string& text) {
    std::string out;
    for (const Line& l : lines_) out += l.text + "\n";
    text = out;
  }

  // ---- screen ----

  void DrawAll() {
    s_.Write("\033[0m\033[2J\033[1;1H");
    s_.Printf("\033[1;1HDescription for: %-50.50s\033[K\r\n", name_.c_str());
    s_.Write(std::string(80, '\xCD') + "\033[K");
    s_.Write("\033[23;1H\033[0;1m\xCD[ \033[1mESC\033[0m/\033[1m^K\033[0m=Menu ]" + std::string(64, '\xCD') + "\033[K\r\n");
    DrawMode();
    DrawWindow();
    DrawStatus();
  }

  void DrawMode() {
    s_.Printf("\033[2;72H\033[1m%s\033[0m", insert_ ? " Ins " : " Ovw ");
  }

  // Shows rows top_ to top_ + 19, each cut to kWidth, a marker on the row after the last line and
  // blank rows below.
  void DrawWindow() {
    for (int r = 0; r < kWindow; ++r) {
      const size_t i = static_cast<size_t>(top_ + r);
      s_.Goto(kFirstRow + r, 1);
      if (i < lines_.size()) {
        const std::string& t = lines_[i].text;
        s_.Write(t.substr(0, kWidth));
        if (t.size() < static_cast<size_t>(kWidth)) s_.Write("\033[K");
      } else if (i == lines_.size()) {
        s_.Write("-=End of Description=-\033[K");
      } else {
        s_.Write("\033[K");
      }
    }
    dirty_ = false;
  }

  // Leaves the terminal cursor on the edit position, which is why Run draws this last, just before
  // flushing.
  void DrawStatus() {
    s_.Printf("\033[23;72H\033[1m[%3d:%-2d]\033[0m", row_ + 1, col_ + 1);
    s_.Goto(kFirstRow + row_ - top_, col_ + 1);
  }

  // 0 save, 1 abort, -1 back to editing.
  int Menu() {
    s_.Goto(24, 1);
    s_.Write("\033[1mA\033[0m)bort, \033[1mD\033[0m)elete, \033[1mI\033[0m)ns/Ovw, \033[1mR\033[0m)edraw, \033[1mS\033[0m)ave, H)elp\033[K");
    s_.Flush();
    const int key = UpperKey(con_.GetKey());
    if (key == 'A') return 1;
    if (key == 'S') return 0;
    if (key == 'D') DeleteLine();
    if (key == 'I') insert_ = !insert_;
    if (key == 'H') Help();
    if (key == 0 || key == 224) con_.GetKey();
    s_.Goto(24, 1);
    s_.Write("\033[K");
    DrawAll();
    return -1;
  }

  void Help() {
    s_.Write("\033[2J\033[1;1H\r\n\033[1m" + std::string(79, '\xC4') + "\r\n");
    static const char* const rows[] = {
        "Ctrl-A (^Left)  Word Left              Ctrl-O (ESC)   Command Menu",
        "Ctrl-C (PgDn)   Page Down              Ctrl-P (End)   Cursor End Of Line",
        "Ctrl-D (Right)  Cursor Right           Ctrl-E (Up)    Cursor Up",
        "Ctrl-R (PgUp)   Page Up                Ctrl-F (^Right) Word Right",
        "Ctrl-S (Left)   Cursor Left            Ctrl-G (Del)   Delete Current Char",
        "Ctrl-H (Back)   Delete Char To Left    Ctrl-I (Tab)   Next Tabstop",
        "Ctrl-V (INS)    Toggle Insert Mode     Ctrl-X (Down)  Cursor Down",
        "Ctrl-L          Redraw Screen          Ctrl-Y         Delete Line",
        "Ctrl-M (Enter)  Move To Next Line      Ctrl-Z (ESC,S) Save Message",
        "Ctrl-W (Home)   Cursor Beginning Of Line",
        "       (^PgUp)  Beginning Of Message          (^Home) Top Line Of Window",
        "       (^PgDn)  End Of Message                (^End)  Erase to End of Line"};
    for (const char* r : rows) s_.Printf("%s\r\n", r);
    s_.Write(std::string(31, '\xC4') + "  Press Any Key  " + std::string(31, '\xC4') + "\033[0m\r\n");
    s_.Flush();
    const int k = con_.GetKey();
    if (k == 0 || k == 224) con_.GetKey();
  }

  Console& con_;
  Screen& s_;
  std::string name_;
  std::vector<Line> lines_;
  int row_ = 0, col_ = 0, top_ = 0;
  bool insert_ = true;
  bool dirty_ = true;
};

}  // namespace

// text is replaced only on save; returns 0 then and 1 on abort.
int TextEditor(Console& con, const std::string& name, std::string& text) {
  Editor ed(con, name);
  ed.Load(text);
  return ed.Run(text);
}

}  // namespace kandrel
