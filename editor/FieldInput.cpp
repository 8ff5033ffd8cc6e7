/*
 * Implements the one-line field editor. FieldKeyAllowed filters typed keys by character class. A
 * private Field holds the working text, the cursor's place in the text, the first character shown
 * and the cursor's screen column. Run reads keys until Enter, Alt-X or Escape; it edits work_
 * through Type, Backspace and Delete, moves with Left and Right, and redraws only when the text
 * changed or the view scrolled. FieldInput copies the result out only when the edit is accepted.
 */
#include "editor/FieldInput.h"

#include <cstring>

#include "platform/Terminal.h"

namespace kandrel {

namespace {

constexpr char kShade = static_cast<char>(176);

bool IsLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

bool FieldKeyAllowed(int cls, int* key) {
  using namespace fieldclass;
  int c = *key;
  if (cls & kFlags) {
    c = UpperKey(c);
    *key = c;
    if (c != 'X' && c != '-') return false;
  }
  static const char kNameRefused[] = ":;,=+\"\\/*?[]<>| \t";
  // The c != 0 test is needed because strchr also finds the terminating zero, which would
  // otherwise refuse key 0.
  if ((cls & kFileName) && c != 0 && std::strchr(kNameRefused, c) != nullptr) return false;
  if ((cls & kFilePattern) && c != '*' && c != '?' && c != 0 && std::strchr(kNameRefused, c) != nullptr) return false;
  // Only the first matching class below decides, in this order; the file-name tests above can only
  // refuse and then fall through, so kFileName alone accepts every other key.
  if (cls & kAlnum) return IsLetter(c) || IsDigit(c);
  if (cls & kAlpha) return IsLetter(c);
  if (cls & kDigits) return IsDigit(c);
  if (cls & kDate) return IsDigit(c) || c == '-';
  if (cls & kText) return IsLetter(c) || IsDigit(c) || c == ' ' || c == '.';
  if (cls & kNumberList) return IsLetter(c) || IsDigit(c) || c == '-' || c == ',';
  return true;
}

namespace {

class Field {
 public:
  Field(Console& con, int row, int column, int width, const std::string& text, int maxLength, int cls)
      : con_(con), s_(con.screen), row_(row), column_(column), width_(width < 1 ? 1 : width), max_(maxLength < 0 ? 0 : maxLength),
        cls_(cls), work_(text.substr(0, static_cast<size_t>(max_))) {
    fixed_ = (cls & fieldclass::kFixed) != 0;
    hidden_ = (cls & fieldclass::kHidden) != 0;
    // Fixed fields always overwrite; date fields start in overwrite, but Insert can switch them.
    insert_ = !fixed_ && !(cls & fieldclass::kDate);
    // A fixed field's cursor can never pass its last character; other fields may stand one place
    // past the end to append.
    passEnd_ = !fixed_;
  }

  bool Run() {
    s_.Goto(row_, column_);
    s_.CursorSave();
    // The whole visible width is shaded first, then Draw lays the text over it; the saved position
    // brings the cursor back to the field's first column.
    s_.Write(std::string(static_cast<size_t>(width_), kShade));
    s_.CursorRestore();
    Draw();
    s_.CursorRestore();
    s_.Flush();
    for (;;) {
      int key = con_.GetKey();
      if (key == kKeyEnter) return true;
      if (key == kKeyEscape) return false;
      bool changed = false, scrolled = false;
      // 0 and 224 prefix an extended key whose scan code is the next byte; Alt-X accepts like
      // Enter.
      if (key == 0 || key == 224) {
        const int scan = con_.GetKey();
        if (scan == plat::key::kAltX) return true;
        switch (scan) {
          case plat::key::kLeft: Left(&scrolled); break;
          case plat::key::kRight: Right(&scrolled); break;
          case plat::key::kIns:
            if (!fixed_) insert_ = !insert_;
            break;
          case plat::key::kDel:
            if (!fixed_) changed = Delete();
            break;
          default: break;
        }
      } else if (key == 2) {
        Left(&scrolled);
      } else if (key == 6) {
        Right(&scrolled);
      } else if (key == kKeyBackspace) {
        if (!fixed_) changed = Backspace(&scrolled);
      } else {
        // A refused key is dropped without a redraw or flush.
        if (!FieldKeyAllowed(cls_, &key)) continue;
        changed = Type(static_cast<char>(key), &scrolled);
      }
      if (changed || scrolled) Draw();
      s_.Flush();
    }
  }

  const std::string& text() const { return work_; }

 private:
  int Length() const { return static_cast<int>(work_.size()); }

  // Shows width_ characters from view_ on: stars for a hidden field, shade past the end. The
  // cursor is saved and restored, so it stays where Left and Right put it.
  void Draw() {
    s_.CursorSave();
    s_.Goto(row_, column_);
    std::string shown;
    const int n = Length() - view_;
    for (int i = 0; i < width_; ++i) {
      if (i < n)
        shown += hidden_ ? '*' : work_[static_cast<size_t>(view_ + i)];
      else
        shown += kShade;
    }
    s_.Write(shown);
    s_.CursorRestore();
  }

  void Left(bool* scrolled) {
    if (cursor_ == 0) return;
    --cursor_;
    // At the left edge the view scrolls instead of the cursor, and the caller redraws.
    if (col_ == 0) {
      --view_;
      *scrolled = true;
    } else {
      --col_;
      s_.CursorLeft(1);
    }
  }

  void Right(bool* scrolled) {
    const int limit = passEnd_ ? Length() : Length() - 1;
    if (cursor_ >= limit) return;
    ++cursor_;
    if (col_ == width_ - 1) {
      ++view_;
      *scrolled = true;
    } else {
      ++col_;
      s_.CursorRight(1);
    }
  }

  bool Type(char c, bool* scrolled) {
    if (insert_) {
      // In insert mode a full field takes no more keys. In overwrite mode the character under the
      // cursor is replaced, and a new one is appended only at the end while below max_.
      if (Length() >= max_) return false;
      work_.insert(static_cast<size_t>(cursor_), 1, c);
    } else if (cursor_ < Length()) {
      work_[static_cast<size_t>(cursor_)] = c;
    } else if (Length() < max_) {
      work_.push_back(c);
    } else {
      return false;
    }
    Right(scrolled);
    return true;
  }

  bool Backspace(bool* scrolled) {
    if (cursor_ == 0) return false;
    Left(scrolled);
    if (insert_)
      work_.erase(static_cast<size_t>(cursor_), 1);
    else
      work_[static_cast<size_t>(cursor_)] = ' ';
    return true;
  }

  bool Delete() {
    if (work_.empty() || cursor_ >= Length()) return false;
    work_.erase(static_cast<size_t>(cursor_), 1);
    // After the last character is deleted, the cursor steps back onto the new last one: "AB" with
    // cursor 1 becomes "A" with cursor 0.
    if (cursor_ >= Length() && cursor_ > 0) {
      bool scrolled = false;
      Left(&scrolled);
    }
    return true;
  }

  Console& con_;
  Screen& s_;
  int row_, column_, width_, max_, cls_;
  std::string work_;
  int cursor_ = 0, view_ = 0, col_ = 0;
  bool fixed_ = false, hidden_ = false, insert_ = true, passEnd_ = true;
};

}  // namespace

bool FieldInput(Console& con, int row, int column, int width, std::string& text, int maxLength, int fieldClass) {
  Field f(con, row, column, width, text, maxLength, fieldClass);
  if (!f.Run()) return false;
  // On Escape, text is left as the caller had it.
  text = f.text();
  return true;
}

}  // namespace kandrel
