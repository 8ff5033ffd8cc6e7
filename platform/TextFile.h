// The system's text formats: lines end with CR LF when written; reading
// accepts CR LF or LF, drops a CR before LF and stops at ^Z. A UTF-8
// byte-order mark that an editor put in front of the first line is no text:
// every reader here passes over it.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace plat {

// Reads lines from a file descriptor it owns, through a 4096-byte buffer.
class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens the file (resolved case-blind). False when it cannot be opened.
  [[nodiscard]] bool Open(const std::string& path, bool stopAtCtrlZ = true);
  // Takes over an open descriptor.
  void Attach(int fd, bool stopAtCtrlZ = true);
  // Next line without its end (LF, CR LF; a lone CR stays in the text),
  // the byte-order mark at the start of the file passed over.
  // False at the end of the file (or at ^Z) with nothing read, and also
  // when a read fails (a line it cut is no line): Failed() tells that from
  // the end of the file.
  bool ReadLine(std::string& line);
  bool IsOpen() const { return fd_.valid(); }
  // Whether a read failed (the lines handed out are then not the whole
  // file), and its errno.
  bool Failed() const { return error_ != 0; }
  int Error() const { return error_; }
  void Close();

 private:
  bool Fill();
  // Passes over the byte-order mark in front of the first line; false when
  // a read failed meanwhile.
  bool SkipMarkAtStart();
  UniqueFd fd_;
  bool stopAtCtrlZ_ = true;
  bool eof_ = false;
  bool atStart_ = true;  // nothing of the file handed out yet
  int error_ = 0;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// A UTF-8 byte-order mark.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text without the byte-order mark at its start, for readers that take
// a file whole ("\xEF\xBB\xBFAREA x" -> "AREA x").
std::string_view SkipByteOrderMark(std::string_view text);

// The next line of a text read whole: the line from `pos` without its end
// (LF or CR LF), `pos` moved behind it; false when the text is used up. At
// `pos` 0 the byte-order mark is passed over.
bool NextTextLine(std::string_view text, size_t& pos, std::string_view& line);

// Text with every lone LF turned into CR LF ("a\nb" -> "a\r\nb").
std::string ToCrLf(std::string_view text);

// Writes the text to the stream with LF turned into CR LF; false on error.
[[nodiscard]] bool WriteText(std::FILE* f, std::string_view text);

}  // namespace plat
