/*
 * Builds fixed-size personal mail entries and appends them to the personal mail file.
 * PersonalMailFileAppend gets a descriptor from PersonalMailFileTake, which opens the file for
 * append and waits for an exclusive lock over its whole range. It then hands that descriptor to
 * PersonalMailFileWrite, which writes one entry and cuts a partial one off again. The descriptor
 * holds the lock for the write that follows.
 */
#include "msgbase/PersonalMail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace msgbase {

PersonalMailEntry PersonalMailEntryMake(int32_t areaNumber, uint32_t messageNumber, std::string_view from,
                                        std::string_view subject, std::string_view date) {
  PersonalMailEntry entry;
  // Zeroing the whole struct first leaves the padding and the unused tail of each text slot zero,
  // so every byte written is defined.
  std::memset(&entry, 0, sizeof entry);
  // The area number is stored as its unsigned bit pattern, so a negative area becomes a large
  // value.
  entry.areaNumber = static_cast<uint32_t>(areaNumber);
  entry.messageNumber = messageNumber;
  plat::SlotCopy(entry.from, from, true);
  plat::SlotCopy(entry.subject, subject, true);
  plat::SlotCopy(entry.date, date, false);
  return entry;
}

plat::UniqueFd PersonalMailFileTake(const std::string& path, uint32_t retryPauseMs, int& error) {
  plat::UniqueFd fd;
  error = 0;
  // Up to kPersonalMailAttempts tries are made, with a pause of retryPauseMs before each one but
  // the first. The caller sees the last try's error: an open's errno, or EBUSY when the lock was
  // not granted.
  for (int attempt = 0; attempt < kPersonalMailAttempts; ++attempt) {
    if (attempt > 0) plat::SleepMs(retryPauseMs);
    fd.reset(plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644));
    if (!fd) {
      error = errno;
      continue;
    }
    // The BBS reads the file under a lock of its own; wait our turn.
    if (plat::LockRange(fd.get(), 0, uint64_t{1} << 62, plat::LockKind::Exclusive, 0) == plat::kNoError) {
      error = 0;
      return fd;
    }
    error = EBUSY;
    // The descriptor is closed before the next try reopens the file.
    fd.reset();
  }
  return fd;
}

int PersonalMailFileWrite(int fd, const PersonalMailEntry& entry) {
  // O_APPEND places the single write at the current end of the file.
  const ssize_t n = ::write(fd, &entry, sizeof entry);
  if (n == static_cast<ssize_t>(sizeof entry)) return 0;
  // A negative result keeps its errno; a short count carries no errno of its own and is reported
  // as EIO.
  int err = n < 0 ? errno : EIO;
  // A torn entry would shift every later one: cut it off again.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // Only the n bytes of the partial entry are cut from the freshly found end; the check end >= n
  // keeps the length from going below zero. A failed truncate replaces the error with its own
  // errno.
  if (n > 0 && end >= n && ::ftruncate(fd, end - n) != 0) err = errno;
  return err;
}

int PersonalMailFileAppend(const std::string& path, const PersonalMailEntry& entry, uint32_t retryPauseMs) {
  int err = 0;
  const plat::UniqueFd fd = PersonalMailFileTake(path, retryPauseMs, err);
  // Without a descriptor nothing is written, and the open's errno or EBUSY is returned.
  if (!fd) return err;
  return PersonalMailFileWrite(fd.get(), entry);
}

}  // namespace msgbase
