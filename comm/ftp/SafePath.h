// Confinement of client paths: a path a client names is resolved beneath
// the served folder without any link leading out of it, and a file is
// opened for a transfer only when it is a regular file reached without
// following a link in its last component.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace welkaftp {

// The virtual path ("/a/b") that `argument` names from the virtual folder
// `cwd`; ".." never climbs above "/", "." and empty parts go.
std::string JoinVirtual(std::string_view cwd, std::string_view argument);

// How ResolveBeneath may walk: with the kernel's openat2 (links that stay
// inside are followed), or component by component with O_NOFOLLOW (no link
// at all is followed). kAuto takes openat2 where the kernel has it.
enum class WalkMode { kAuto, kKernel, kNoLinks };

// The real path beneath `root` of the virtual path `cwd` + `argument`, in
// `out`: 0, or an errno. EXDEV: the path leads out of root; ELOOP: through a
// link that may not be taken (a dangling link in the last part, which a
// create would follow, or any link where the walk follows none); ENOTDIR:
// a part on the way is not a folder. A part that does not exist yet ends
// the walk: the rest is added as named (nothing missing can lead out).
int ResolveBeneath(const char* root, std::string_view cwd, std::string_view argument, std::string& out,
                   WalkMode mode = WalkMode::kAuto);

// Opens `path` for a transfer: for reading, or for writing (created when
// missing, then emptied). The last part must not be a link, and only a
// regular file is taken: a FIFO or a device is refused without waiting on
// it (the open does not block). A descriptor, or -1 with errno set
// (ELOOP for a link, EINVAL for a file that is not regular).
[[nodiscard]] int OpenTransferFile(const char* path, bool write);

}  // namespace welkaftp
