// Whole reads and writes on descriptors: the short counts and EINTR of
// read(2)/write(2) are handled here once, for files, pipes and sockets alike.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace plat {

// Writes all `len` bytes at the current position. True when every byte went
// out; false with errno set on the first error. One fstat(2) a call tells a
// socket from the rest: a socket is written with send(2) (EPIPE is reported,
// never raised as SIGPIPE), anything else with write(2).
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t len);
// The same for a descriptor the caller opened on a file (never a socket):
// plain write(2), without the send(2) that WriteAll tries first.
[[nodiscard]] bool WriteAllFile(int fd, const void* data, size_t len);
// Writes all `len` bytes at `offset` (pwrite), leaving the position alone.
[[nodiscard]] bool WriteAllAt(int fd, const void* data, size_t len, off_t offset);
// Writes the pieces one after another from `offset` on (pwritev, in as few
// calls as the system takes vectors), leaving the position alone.
[[nodiscard]] bool WriteAllAtV(int fd, std::span<const std::string_view> pieces, off_t offset);
// Reads until `len` bytes came or the end of the input. Returns the number of
// bytes read (less than `len` only at the end), or -1 with errno set.
ssize_t ReadFull(int fd, void* data, size_t len);
// The same at `offset` (pread).
ssize_t ReadFullAt(int fd, void* data, size_t len, off_t offset);

// How a read of a whole file ended. A read that fails is never the end of
// the file, and a file that is there but cannot be opened is never missing.
enum class ReadEnd {
  Whole,    // read from its start to its end
  Missing,  // not there (error ENOENT)
  Failed,   // there, but the open or a read failed (error its errno): what
            // was handed out so far is not the whole file
};

struct [[nodiscard]] WholeRead {
  ReadEnd outcome = ReadEnd::Whole;
  int error = 0;
};

// Reads the file (resolved case-blind; `openFlags` are added to O_RDONLY,
// O_NOFOLLOW for one) from its start to its end, handing it to `sink` in
// pieces of up to 64 KiB, so a file of any size can be looked through.
WholeRead ReadWholeFile(const std::string& path, const std::function<void(std::string_view)>& sink, int openFlags = 0);
// The same into `out`, which is left empty unless the read is Whole.
WholeRead ReadWholeFile(const std::string& path, std::string& out, int openFlags = 0);

}  // namespace plat
