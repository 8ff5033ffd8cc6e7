#include "platform/FolderWrites.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace plat {
namespace {

// Opens are watched too, though not counted: between two write-closes of
// one name they keep the kernel from folding the second into the first.
constexpr uint32_t kWatched = IN_CREATE | IN_MOVED_TO | IN_OPEN | IN_CLOSE_WRITE | IN_ONLYDIR;

}  // namespace

int FolderWrites::Start(const std::string& folder) {
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return errno;
  if (::inotify_add_watch(fd_.get(), folder.c_str(), kWatched) < 0) {
    const int err = errno;
    fd_.reset();
    return err;
  }
  return 0;
}

FolderWrites::Seen FolderWrites::Finish() {
  Seen seen;
  if (!fd_) {
    seen.complete = false;
    return seen;
  }
  struct Counts {
    int arrived = 0;
    int written = 0;
  };
  std::unordered_map<std::string, Counts> names;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) seen.complete = false;
      break;
    }
    if (n == 0) {
      seen.complete = false;
      break;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buffer + at, sizeof ev);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      // A folder that went away, or events the queue had no room for.
      if (ev.mask & (IN_Q_OVERFLOW | IN_IGNORED)) seen.complete = false;
      if (ev.len == 0 || (ev.mask & IN_ISDIR)) continue;
      const std::string key(name, ::strnlen(name, ev.len));
      Counts& c = names[key];
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) ++c.arrived;
      if (ev.mask & IN_CLOSE_WRITE) ++c.written;
      if ((c.arrived > 1 || c.written > 1) && seen.twice.empty()) seen.twice = key;
    }
  }
  fd_.reset();
  return seen;
}

}  // namespace plat
