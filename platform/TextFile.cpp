/*
 * Reads text lines from a descriptor and handles in-memory text. LineReader pulls bytes into buf_
 * through Fill, skips a leading byte order mark once through SkipMarkAtStart, then splits on LF in
 * ReadLine, dropping a CR before it and optionally stopping at ^Z. A read error is kept in error_,
 * apart from end of file. The free functions do the same mark skipping and line splitting on a
 * string_view, and turn lone LFs into CR LF for output.
 */
#include "platform/TextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileLock.h"

namespace plat {

LineReader::~LineReader() { Close(); }

bool LineReader::Open(const std::string& path, bool stopAtCtrlZ) {
  Close();
  const int fd = OpenFile(path, O_RDONLY);
  if (fd < 0) return false;
  // Attach takes ownership of the descriptor, so the reader closes it.
  Attach(fd, stopAtCtrlZ);
  return true;
}

void LineReader::Attach(int fd, bool stopAtCtrlZ) {
  Close();
  fd_.reset(fd);
  stopAtCtrlZ_ = stopAtCtrlZ;
}

// Resets all reading state, so one reader can be opened again on another file.
void LineReader::Close() {
  fd_.reset();
  eof_ = false;
  atStart_ = true;
  error_ = 0;
  pos_ = len_ = 0;
}

// This is only called once the buffer is used up, since it overwrites buf_ from the start.
bool LineReader::Fill() {
  if (eof_ || !fd_) return false;
  for (;;) {
    const ssize_t n = read(fd_.get(), buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the lines too, but is noted: it is no end of file.
    if (n < 0) error_ = errno != 0 ? errno : EIO;
    eof_ = true;
    return false;
  }
}

bool LineReader::SkipMarkAtStart() {
  // The mark may come in reads of its own (a pipe): its bytes are
  // gathered before the first line is looked at.
  while (len_ - pos_ < kByteOrderMark.size() &&
         std::string_view(buf_ + pos_, len_ - pos_) == kByteOrderMark.substr(0, len_ - pos_)) {
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    const ssize_t n = read(fd_.get(), buf_ + len_, sizeof buf_ - len_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) {
        error_ = errno != 0 ? errno : EIO;
        eof_ = true;
        return false;
      }
      break;  // a file of only part of a mark is text
    }
    len_ += static_cast<size_t>(n);
  }
  atStart_ = false;
  if (std::string_view(buf_ + pos_, len_ - pos_).substr(0, kByteOrderMark.size()) == kByteOrderMark)
    pos_ += kByteOrderMark.size();
  return true;
}

bool LineReader::ReadLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    // The mark check runs after the first Fill, so it sees real bytes.
    if (pos_ >= len_ && !Fill()) break;
    if (atStart_ && !SkipMarkAtStart()) break;
    const char* start = buf_ + pos_;
    const char* stop = buf_ + len_;
    const char* p = start;
    while (p < stop && *p != '\n' && !(stopAtCtrlZ_ && *p == '\x1A')) ++p;
    line.append(start, static_cast<size_t>(p - start));
    any = any || p > start;
    pos_ = static_cast<size_t>(p - buf_);
    // A line longer than buf_ is gathered across refills.
    if (p == stop) continue;
    if (*p == '\x1A') {
      // ^Z ends the text for good; what stood before it on its line counts.
      eof_ = true;
      // With eof_ set and the buffer emptied, every later call ends at Fill and returns false.
      pos_ = len_ = 0;
      break;
    }
    ++pos_;  // the LF
    // Only a line ended by LF loses its CR; a last line with no LF keeps a trailing CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  // A line cut by a failed read is no line.
  return any && error_ == 0;
}

std::string_view SkipByteOrderMark(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  return text;
}

bool NextTextLine(std::string_view text, size_t& pos, std::string_view& line) {
  // A pos of 0 marks the start, where the mark is skipped. Text consisting only of the mark then
  // yields no lines.
  if (pos == 0) pos = text.size() - SkipByteOrderMark(text).size();
  if (pos >= text.size()) return false;
  const size_t nl = text.find('\n', pos);
  const size_t end = nl == std::string_view::npos ? text.size() : nl;
  line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "a\n" yields one line; no empty line follows the final LF.
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  return true;
}

std::string ToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // An LF already preceded by CR is kept as it is, so "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Does the same conversion as ToCrLf, but writes the runs between LFs straight to f instead of
// building a copy. A short write returns false at once, and ferror also reports errors from
// earlier writes on the stream.
bool WriteText(std::FILE* f, std::string_view text) {
  if (!f) return false;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    if (i > from && std::fwrite(text.data() + from, 1, i - from, f) != i - from) return false;
    if (std::fwrite("\r\n", 1, 2, f) != 2) return false;
    from = i + 1;
  }
  if (text.size() > from && std::fwrite(text.data() + from, 1, text.size() - from, f) != text.size() - from)
    return false;
  return std::ferror(f) == 0;
}

}  // namespace plat
