#include "msgmaint/Gorvane.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "msgmaint/FolderSync.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace gorvane {
namespace {

// Recipients longer than this would make a name the file system refuses.
constexpr size_t kRecipientMax = 200;
// The program's one thread, as the BBS expects it in the name.
constexpr unsigned kThreadNumber = 1;

// Copies the mail from the second line on, every line end made CR LF.
// Returns the bytes written (0 for an empty mail or one of a single line),
// or -1 with errno on a read or write error.
long long CopyMail(int inFd, int outFd) {
  static constexpr size_t kChunk = 64 * 1024;
  std::string in(kChunk, '\0'), out;
  out.reserve(kChunk * 2 + 2);
  long long total = 0;
  bool firstLine = true, pendingCr = false;
  for (;;) {
    const ssize_t got = ::read(inFd, in.data(), in.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    out.clear();
    for (ssize_t i = 0; i < got; ++i) {
      const char c = in[static_cast<size_t>(i)];
      if (firstLine) {
        if (c == '\n') firstLine = false;
        continue;
      }
      if (pendingCr) {
        pendingCr = false;
        if (c != '\n') out.push_back('\r');
      }
      if (c == '\r') {
        pendingCr = true;
      } else if (c == '\n') {
        out += "\r\n";
      } else {
        out.push_back(c);
      }
    }
    if (!out.empty() && !plat::WriteAll(outFd, out.data(), out.size())) return -1;
    total += static_cast<long long>(out.size());
  }
  if (pendingCr) {
    if (!plat::WriteAll(outFd, "\r", 1)) return -1;
    ++total;
  }
  return total;
}

void PostEvent(std::FILE* out) {
  plat::NamedEvent event;
  if (event.Open(kEventName) != plat::kNoError) return;
  std::fprintf(out, "LSP (Lame Sem Posted)\r\n");
  std::fflush(out);
  event.Post();
  event.Close();
}

constexpr const char* kTempPattern = ".incoming.*";

// Removes the partial copies that killed or failed deliveries left in the
// folder: a hidden file whose lock nobody holds (a delivery holds its own
// from the moment it made the file until the file has its name).
void LeftoversRemove(const std::string& dir) {
  for (const std::string& name : plat::FindFiles(dir, kTempPattern)) {
    const std::string path = plat::JoinPath(dir, name);
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      ::unlink(path.c_str());
  }
}

// Makes the hidden file for the mail, locked; -1 with errno when it cannot
// be made.
int TempMake(const std::string& dir, std::string& temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = plat::JoinPath(dir, ".incoming.XXXXXX");
    plat::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return -1;
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      errno = err;
      return -1;
    }
    // Another delivery's clean-up took it for a leftover before the lock
    // was on it: another name.
    if (st.st_nlink > 0) return fd.release();
  }
  errno = EAGAIN;
  return -1;
}

// A name from the command line as it can stand in a line of the mail
// system's log: control bytes written as \xNN.
std::string Shown(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

// Why a recipient cannot name the mail's file; empty when it can.
std::string RecipientRefusal(const std::string& recipient) {
  if (recipient.empty()) return "the recipient's name is empty";
  if (recipient.size() > kRecipientMax)
    return "the recipient's name is " + std::to_string(recipient.size()) + " characters long (at most " +
           std::to_string(kRecipientMax) + ")";
  if (!plat::IsPlainComponent(recipient))
    return "the recipient '" + Shown(recipient) +
           "' is no plain file name ('/', '\\', ':', control characters, '.' and '..' are refused)";
  return {};
}

std::string MailName(uint32_t ms, const std::string& recipient) {
  char head[32];
  std::snprintf(head, sizeof head, "VN%x.%3.3x.", ms, kThreadNumber);
  return head + recipient;
}

}  // namespace

int GorvaneRun(const std::vector<std::string>& args, int inFd, std::FILE* out) {
  if (args.size() < 2) {
    std::fprintf(stderr, "gorvane: no recipient: usage: gorvane <sender> <recipient> < mail\n");
    return kRefused;
  }
  const std::string& recipient = args[1];
  // The recipient becomes part of a file name: a single plain name only.
  if (const std::string why = RecipientRefusal(recipient); !why.empty()) {
    std::fprintf(stderr, "gorvane: %s: the mail is refused\n", why.c_str());
    return kRefused;
  }

  const char* home = std::getenv("VANTRI");
  const bool hasHome = home && *home;
  // The BBS's named objects live below its own directory.
  if (hasHome && !std::getenv("VIPC"))
    ::setenv("VIPC", plat::JoinPath(plat::NormalizePath(home), "IPC").c_str(), 1);
  const std::string dir =
      plat::ResolveForCreate(hasHome ? plat::JoinPath(plat::NormalizePath(home), "IMail") : std::string("IMail"));

  int result = kTryLater;
  long long bytes = 0;
  if (plat::DirectoryExists(dir) || plat::MakeDirectories(dir) == 0) {
    LeftoversRemove(dir);
    std::string temp;
    plat::UniqueFd fd(TempMake(dir, temp));
    if (fd) {
      ::fchmod(fd.get(), 0600);
      bytes = CopyMail(inFd, fd.get());
      // An empty mail (nothing behind the mail system's first line) is
      // refused, and nothing is left for the BBS.
      if (bytes == 0) {
        std::fprintf(stderr, "gorvane: the mail for '%s' is empty (nothing behind its first line): refused\n",
                     Shown(recipient).c_str());
        result = kRefused;
      }
      if (bytes > 0 && ::fsync(fd.get()) == 0) {
        uint32_t ms = plat::MsCount();
        for (int attempt = 0; attempt < 100000; ++attempt, ++ms) {
          const int rc = plat::RenameNoReplace(temp, plat::JoinPath(dir, MailName(ms, recipient)));
          if (rc == EEXIST) continue;
          if (rc == 0) {
            // The new name must be on disk before the mail system lets go
            // of the mail; when it may not be, the mail system keeps the
            // mail (a second delivery may then store it twice: better than
            // none).
            const int sync = msgmaint::FolderSync(dir);
            if (sync == 0) {
              result = kDelivered;
            } else {
              std::fprintf(stderr, "gorvane: can't flush '%s' to disk (%s): the mail stored there may not be on disk\n",
                           dir.c_str(), std::strerror(sync));
              temp.clear();  // stored: it stays
            }
          }
          break;
        }
      }
      if (result != kDelivered && !temp.empty()) ::unlink(temp.c_str());
    }
  }
  // The BBS is told in any case; a missing event means it does not run, and
  // it finds the file when it starts.
  PostEvent(out);
  return result;
}

}  // namespace gorvane
