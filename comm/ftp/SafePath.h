// Confinement of client paths: a path a client names is resolved beneath
// the served folder without any link leading out of it, and the file of a
// transfer is opened by descriptors from the served folder down, so that no
// folder swapped for a link after the check can lead a transfer outside.
// An upload goes to an unnamed (or hidden) file beside its target and takes
// the target's name only once it is whole.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace welkaftp {

// The virtual path ("/a/b") that `argument` names from the virtual folder
// `cwd`; ".." never climbs above "/", "." and empty parts go.
std::string JoinVirtual(std::string_view cwd, std::string_view argument);

// How ResolveBeneath walks: following links whose targets lie inside the
// root (relative ones, and absolute ones that name a place inside), or
// following none.
enum class WalkMode { kFollowInside, kNoLinks };

// The real path beneath `root` of the virtual path `cwd` + `argument`, in
// `out`: 0, or an errno. The result names no link on its way. EXDEV: the
// path leads out of root; ELOOP: through a link that may not be taken (one
// that leads nowhere, which a create would follow, or any link where the
// walk follows none); ENOTDIR: a part on the way is not a folder. A part
// that does not exist yet ends the walk: the rest is added as named
// (nothing missing can lead out). The root is remembered: a transfer of a
// path beneath it is opened from it (OpenTransferParent).
int ResolveBeneath(const char* root, std::string_view cwd, std::string_view argument, std::string& out,
                   WalkMode mode = WalkMode::kFollowInside);

// The folder that holds the file `path` names, and the file's name in it.
// Beneath a root that ResolveBeneath has served, the folder is opened from
// the root down one part at a time and no link is taken on the way (what
// the resolver returned names none, so a link found now was put there since
// the check): ELOOP. Elsewhere the host's path is opened as it stands.
// 0 or an errno.
int OpenTransferParent(const char* path, plat::UniqueFd& parent, std::string& name);

// Opens the file `path` for a RETR: a descriptor, or -1 with errno set
// (ELOOP for a link at the end, EINVAL for a file that is not regular: a
// FIFO or a device is refused without waiting on it). `size` is the size
// it had when it was opened: the reader is owed at least that much.
[[nodiscard]] int OpenTransferFile(const char* path, uint64_t& size);

// A STOR's file: written beside the target, unseen under the target's name
// until Commit puts it there whole in one rename. Readers of the old file
// keep what they opened; of two uploads to one name, the last to finish
// stands, whole. Dropped without a Commit, nothing of it stays.
class UploadFile {
 public:
  UploadFile() = default;
  ~UploadFile() { Discard(); }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // 0 or an errno: ELOOP when the target is a link, EINVAL when it is
  // there but not a regular file.
  int Begin(const char* path);
  int Fd() const { return file_.get(); }
  // The whole file takes the target's name: 0 or an errno (then the target
  // is as it was and the written file is gone).
  int Commit();
  void Discard();

 private:
  int NameTemporary();

  plat::UniqueFd parent_, file_;
  std::string name_;       // the target's name in parent_
  std::string temporary_;  // the file's name while unseen; empty while it has none
};

}  // namespace welkaftp
