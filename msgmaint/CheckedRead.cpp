/*
 * Reads a file whole in 16 KiB chunks until read returns 0, then splits the loaded bytes into
 * lines with TextLines.
 */
#include "msgmaint/CheckedRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/TextFile.h"
#include "platform/UniqueFd.h"

namespace msgmaint {

int WholeFileRead(const std::string& path, std::string& bytes) {
  bytes.clear();
  plat::UniqueFd fd(plat::OpenFile(plat::NormalizePath(path), O_RDONLY));
  if (!fd) return errno;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got == 0) return 0;
    if (got < 0) {
      // An interrupted read is retried. Any other error empties `bytes`, so the caller never sees
      // part of a file.
      if (errno == EINTR) continue;
      const int err = errno;
      bytes.clear();
      return err;
    }
    bytes.append(buf, static_cast<size_t>(got));
  }
}

std::vector<std::string> TextLines(std::string_view text, bool stopAtCtrlZ) {
  text = plat::SkipByteOrderMark(text);
  // Without a ^Z, find gives npos and substr keeps the whole text.
  if (stopAtCtrlZ) text = text.substr(0, text.find('\x1A'));
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line with no LF is kept, and a trailing LF adds no empty line because the loop ends
    // on empty text. For example, "a\r\nb\n" gives "a" and "b".
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // The CR is dropped only on lines ended by an LF, so a final unterminated line keeps its CR.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace msgmaint
