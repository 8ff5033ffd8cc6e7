/*
 * Holds one inotify descriptor, made at the first Add, that watches folders for names deleted or
 * moved out or in. Changed reads the queued events without blocking and tells whether any of them
 * matters. folders_ and byWatch_ are kept in step and lose a folder once the kernel drops its
 * watch. Clear resets everything, the failure flag too, so a later Add tries again.
 */
#include "platform/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace plat {
namespace {
constexpr uint32_t kRemovedOrReplaced = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
}  // namespace

bool FolderWatch::Add(const std::string& folder) {
  if (folders_.count(folder)) return true;
  if (!fd_) {
    // Once the descriptor could not be made, every Add fails at once, until Clear.
    if (failed_) return false;
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
      failed_ = true;
      return false;
    }
  }
  const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kRemovedOrReplaced | IN_ONLYDIR);
  if (wd < 0) return false;
  folders_.insert(folder);
  byWatch_[wd] = folder;
  return true;
}

bool FolderWatch::Changed(const std::function<bool(std::string_view name)>& matters) {
  if (!fd_) return false;
  bool changed = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: nothing (more) happened. Any other failure: nothing can be
      // ruled out.
      return changed || errno != EAGAIN;
    }
    if (n == 0) return true;
    // Each record is a header followed by ev.len bytes of name, padded with NULs, so the name's
    // size is added to every step.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      // Copied out, because a record behind a padded name need not start aligned in the buffer.
      std::memcpy(&ev, buffer + at, sizeof ev);
      const char* name = buffer + at + sizeof(inotify_event);
      if (ev.mask & IN_Q_OVERFLOW) changed = true;
      if ((ev.mask & kRemovedOrReplaced) && ev.len > 0 && matters(std::string_view(name, ::strnlen(name, ev.len))))
        changed = true;
      // A watched folder that went away can no longer tell anything.
      if (ev.mask & IN_IGNORED) {
        changed = true;
        if (auto it = byWatch_.find(ev.wd); it != byWatch_.end()) {
          // Erasing the folder lets a later Add of it set up a new watch.
          folders_.erase(it->second);
          byWatch_.erase(it);
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
}

void FolderWatch::Clear() {
  fd_.reset();
  failed_ = false;
  folders_.clear();
  byWatch_.clear();
}

}  // namespace plat
