/*
 * Notes each stored message in the addressee's personal-mail file. PersonalMailNotice turns the to
 * name into a user record offset, and PersonalMailAppend reads that record, builds the file path
 * from the record's name and appends one fixed-size entry under an exclusive lock. The pause
 * between lock attempts is shared state that tests can shorten.
 */
#include "tosser/PersonalMail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/Log.h"
#include "tosser/UserLookup.h"

namespace {

constexpr int kOpenAttempts = 6;
uint32_t gRetryPauseMs = 500;

template <size_t N>
void CopyText(char (&slot)[N], std::string_view text, bool terminated) {
  std::memset(slot, 0, N);
  text = text.substr(0, text.find('\0'));
  // A terminated slot keeps its last byte 0: an 80-character name fills the 60-byte from slot with
  // 59 characters and a NUL, while the date may fill all 20 bytes.
  std::memcpy(slot, text.data(), std::min(text.size(), terminated ? N - 1 : N));
}

template <size_t N>
std::string_view SlotText(const char (&slot)[N]) {
  // strnlen stops at N, so an unterminated slot reads as its whole width.
  return std::string_view(slot, strnlen(slot, N));
}

}  // namespace

void PersonalMailSetRetryPause(uint32_t ms) { gRetryPauseMs = ms; }

int PersonalMailNotice(const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber) {
  const std::string_view to = SlotText(header.to);
  // An empty to name or one with no user record yields -1 without touching any file.
  if (to.empty()) return -1;
  const int64_t offset = UserIndexLookup(to);
  if (offset < 0) return -1;
  return PersonalMailAppend(offset, to, messageNumber, areaNumber, SlotText(header.from), SlotText(header.subject),
                            std::string_view(header.date, strnlen(header.date, sizeof header.date)));
}

int PersonalMailAppend(int64_t recordOffset, std::string_view to, uint32_t messageNumber, int32_t areaNumber,
                       std::string_view from, std::string_view subject, std::string_view date) {
  userbase::UserRecord user;
  // A failed record read returns its code unchanged.
  if (int rc = UserRecordRead(recordOffset, user); rc != 0) return rc;
  const std::string_view name = userbase::FieldText(user.name);
  // The user's name becomes a file name: only a plain one will do.
  if (!plat::IsPlainComponent(name)) {
    LogWrite("Personal mail for \"%s\" not noted: the user name \"%s\" is no plain file name",
             SafeText(to).c_str(), SafeText(name).c_str());
    return EINVAL;
  }
  if (!plat::DirectoryExists(kPersonalMailDir)) plat::MakeDirectories(kPersonalMailDir);
  const std::string path = plat::JoinPath(kPersonalMailDir, name);

  int fd = -1, err = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // The first attempt is immediate, so six attempts wait five pauses, 2.5 s at the default.
    if (attempt > 0) plat::SleepMs(gRetryPauseMs);
    // O_APPEND puts every entry at the end; O_NOFOLLOW refuses a symbolic link at that path.
    fd = plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // The BBS reads the file under a lock of its own; wait our turn.
    if (plat::LockRange(fd, 0, uint64_t{1} << 62, plat::LockKind::Exclusive, 0) == plat::kNoError) break;
    err = EBUSY;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return err;

  PersonalMailEntry entry;
  std::memset(&entry, 0, sizeof entry);
  entry.areaNumber = static_cast<uint32_t>(areaNumber);
  entry.messageNumber = messageNumber;
  CopyText(entry.from, from, true);
  CopyText(entry.subject, subject, true);
  CopyText(entry.date, date, false);
  err = 0;
  const ssize_t n = ::write(fd, &entry, sizeof entry);
  if (n != static_cast<ssize_t>(sizeof entry)) {
    // A short write with no errno reports EIO.
    err = n < 0 ? errno : EIO;
    // A torn entry would shift every later one: cut it off again.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // Only the bytes of this write are removed, measured back from the current end.
    if (n > 0 && end >= n && ::ftruncate(fd, end - n) != 0) err = errno;
  }
  ::close(fd);
  return err;
}
