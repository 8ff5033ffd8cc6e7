#include <unistd.h>

#include <cstdio>
#include <vector>

#include "editor/Console.h"
#include "platform/CodePage437.h"
#include "platform/FdIo.h"

namespace kandrel {

Screen::Screen(int fd, bool utf8) : fd_(fd), utf8_(utf8) {}

Screen::~Screen() { Flush(); }

void Screen::Write(std::string_view cp437) {
  if (!utf8_) {
    pending_.append(cp437);
  } else {
    pending_.append(plat::Cp437ToUtf8(cp437));
  }
  // Screens are drawn piece by piece; a large backlog goes out at once.
  if (pending_.size() > 8192) Flush();
}

void Screen::Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  va_end(ap);
}

void Screen::Flush() {
  if (pending_.empty()) return;
  if (fd_ < 0) {
    captured_ += pending_;
  } else {
    // A terminal that went away takes the screen with it; the keyboard
    // reader sees the end of the input and the editor ends.
    static_cast<void>(plat::WriteAll(fd_, pending_.data(), pending_.size()));
  }
  pending_.clear();
}

std::string Screen::TakeCaptured() {
  Flush();
  std::string out;
  out.swap(captured_);
  return out;
}

}  // namespace kandrel
