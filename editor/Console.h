// The editor's console: the screen it writes (ANSI sequences, code page 437
// text) and the keys it reads (console key bytes: plain bytes, and extended
// keys as a prefix 0 or 224 followed by the scan code).
#pragma once
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kandrel {

// Thrown by a key source whose input has ended and whose typed-ahead keys
// are all taken: the program leaves every screen without saving and ends.
struct InputEnded {};

class KeyInput {
 public:
  virtual ~KeyInput() = default;
  // Waits for the next key byte (0 to 255); throws InputEnded at the end.
  virtual int GetKey() = 0;
  // True when a key is waiting.
  virtual bool Available() = 0;
  // The waiting key left in place, or -1.
  virtual int Peek() = 0;
  // The waiting key taken, or -1; throws InputEnded when nothing is waiting
  // and nothing can come any more.
  virtual int Pop() = 0;
};

// Output to the terminal. Text handed in is code page 437; on a UTF-8
// terminal every byte above 127 goes out as its UTF-8 character.
class Screen {
 public:
  // fd -1 keeps everything in captured() (tests).
  explicit Screen(int fd, bool utf8);
  ~Screen();

  void Write(std::string_view cp437);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Flush();

  void Goto(int row, int column) { Printf("\033[%d;%dH", row, column); }
  void Clear() { Write("\033[2J\033[0m\033[1;1H"); }
  void CursorSave() { Write("\033[s"); }
  void CursorRestore() { Write("\033[u"); }
  void CursorRight(int n) { Printf("\033[%dC", n); }
  void CursorLeft(int n) { Printf("\033[%dD", n); }
  // Row r cleared to the end ("\033[K").
  void ClearRow(int row) {
    Goto(row, 1);
    Write("\033[K");
  }

  // Everything written since the last TakeCaptured (fd -1 only), raw cp437.
  std::string TakeCaptured();

 private:
  int fd_;
  bool utf8_;
  std::string pending_;
  std::string captured_;
};

// Pauses of the screens ("press nothing, read the message"); tests make them
// instant.
using PauseFn = std::function<void(uint32_t ms)>;

// What every screen works with.
struct Console {
  Screen& screen;
  KeyInput& keys;
  PauseFn pause;

  int GetKey() { return keys.GetKey(); }
  void Pause(uint32_t ms) {
    if (pause) pause(ms);
  }
};

// Key codes of the console.
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyEscape = 27;
inline constexpr int kKeyBackspace = 8;

// Row 20 shows the text, row 21 "press any key to continue", row 22 is
// cleared; the key that is pressed is returned.
inline int Notice(Console& con, const std::string& text) {
  con.screen.Goto(20, 1);
  con.screen.Write(text + "\033[K");
  con.screen.Goto(21, 1);
  con.screen.Write("press any key to continue\033[K");
  con.screen.ClearRow(22);
  con.screen.Flush();
  return con.GetKey();
}

// The keys after which the record screens show the field-editing keys on
// row 21: all but Escape and the page commands.
inline bool ShowsEditKeys(int key) {
  return key != kKeyEscape && key != '!' && key != '$' && key != '*' && key != '<' && key != '>' && key != '@';
}
inline constexpr const char* kEditKeysLine = "Ctrl-D=Delete, Ctrl-B=Left, Ctrl-F=Right, ESC=Abort, ENTER=Done\033[K";
// Row 22 cleared, the field-editing keys on row 21.
inline void ShowEditKeys(Screen& s) {
  s.ClearRow(22);
  s.Goto(21, 1);
  s.Write(kEditKeysLine);
}

// A to z upper-cased, every other byte unchanged.
inline int UpperKey(int key) { return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key; }

}  // namespace kandrel
