/*
 * Keeps the journal of the TIC in hand as LF-ended "KEY value" lines in one file. TicJournalBegin
 * writes all the decisions in one truncating write that ends with READY, and TicJournalNote then
 * appends one line per step. Each write goes through AppendWhole and is synced with fdatasync
 * before it returns. TicJournalLoad reads the whole file back, cuts off a last line without its
 * LF, and folds the lines into a TicJournal, a later line of a key overwriting an earlier one.
 * TicJournalDrop unlinks the file once the TIC is finished.
 */
#include "tosser/tic/TicJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/FdIo.h"
#include "platform/UniqueFd.h"

namespace tosser::tic {

namespace {

// O_TRUNC starts a fresh journal and O_APPEND adds a note; O_NOFOLLOW makes the open fail on a
// symbolic link. True only when the text is written whole, synced and closed without error; on
// false, errno holds the cause.
bool AppendText(const std::string& text, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND);
  plat::UniqueFd fd(::open(kTicJournalName, flags, 0644));
  if (!fd) return false;
  // AppendWhole returns the error instead of leaving it in errno, so it is put back for the
  // caller.
  if (const int err = AppendWhole(fd.get(), text)) {
    errno = err;
    return false;
  }
  if (::fdatasync(fd.get()) != 0) return false;
  return fd.close() == 0;
}

// The key holds no blank, so the loader can split a line at its first blank: ("AREA", "12") gives
// "AREA 12\n".
std::string Line(const std::string& key, const std::string& value) { return key + " " + value + "\n"; }

// A value holding LF would read back as two lines, so it is refused.
bool Fits(const std::string& value) { return value.find('\n') == std::string::npos; }

// Text without leading digits reads as 0.
int64_t Number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

std::optional<TicJournal> TicJournalLoad(int* error) {
  if (error) *error = 0;
  const plat::UniqueFd fd(::open(kTicJournalName, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // A missing file leaves *error at 0; any other failure sets it, with EIO when errno is 0, so a
    // set error is never 0.
    if (errno != ENOENT && error) *error = errno ? errno : EIO;
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = plat::ReadFull(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (error) *error = errno ? errno : EIO;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A read shorter than the buffer is taken as the end of the file.
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  // A line a kill cut short goes, so that lines added behind it stay lines
  // of their own.
  const size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  // If ftruncate fails, the text keeps the piece, and the loop below still passes it over because
  // it has no LF.
  if (whole < text.size() && ::ftruncate(fd.get(), static_cast<off_t>(whole)) == 0) text.resize(whole);
  TicJournal j;
  bool ready = false;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line the kill cut short
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Unknown keys are ignored, and any STORE value other than "AREA" means Hold.
    const size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (key == "TIC") j.ticPath = value;
    else if (key == "DIR") j.directory = value;
    else if (key == "FILE") j.inbound = value;
    else if (key == "STORE") j.store = value == "AREA" ? TicStore::Area : TicStore::Hold;
    else if (key == "AREA") j.areaNumber = static_cast<int32_t>(Number(value));
    else if (key == "MODE") j.mode = static_cast<int>(Number(value));
    else if (key == "NAME") j.storeName = value;
    else if (key == "TARGET") j.target = value;
    else if (key == "HOLDCOPY") j.holdCopy = value;
    else if (key == "OLDRECORD") j.oldOffset = static_cast<int32_t>(Number(value));
    else if (key == "OLDPATH") j.oldPath = value;
    else if (key == "OLDNEWNAME") j.oldNewName = value;
    else if (key == "READY") ready = true;
    else if (key == "STEP") j.steps.insert(value);
    else if (key == "DATA") j.dataSize = Number(value);
    else if (key == "RECORD") j.record = static_cast<int32_t>(Number(value));
    else if (key == "FILESBBS") j.filesBbsSize = Number(value);
    else if (key == "WORK") {
      // The value is a downlink and its outbound TIC, split at the first blank. A later line for
      // the same downlink replaces the earlier one, and a value without a blank is dropped.
      const size_t sep = value.find(' ');
      if (sep != std::string::npos) j.work[value.substr(0, sep)] = value.substr(sep + 1);
    } else if (key == "SENT") {
      // STEP and SENT lines go into sets, so a repeated line counts once.
      j.sent.insert(value);
    }
  }
  // Without READY, TIC or TARGET nothing is returned, but the file is left where it is.
  if (!ready || j.ticPath.empty() || j.target.empty()) return std::nullopt;
  return j;
}

bool TicJournalBegin(const TicJournal& j) {
  // Every value is checked before anything is written, so a refused journal leaves the file as it
  // was.
  for (const std::string* v : {&j.ticPath, &j.directory, &j.inbound, &j.storeName, &j.target, &j.holdCopy,
                               &j.oldPath, &j.oldNewName})
    if (!Fits(*v)) return false;
  std::string text = Line("TIC", j.ticPath) + Line("DIR", j.directory) + Line("FILE", j.inbound) +
                     Line("STORE", j.store == TicStore::Area ? "AREA" : "HOLD") +
                     Line("AREA", std::to_string(j.areaNumber)) + Line("MODE", std::to_string(j.mode)) +
                     Line("NAME", j.storeName) + Line("TARGET", j.target);
  // Optional lines are written only when set, so on reading those fields keep their defaults
  // (empty, -1).
  if (!j.holdCopy.empty()) text += Line("HOLDCOPY", j.holdCopy);
  if (j.oldOffset >= 0) text += Line("OLDRECORD", std::to_string(j.oldOffset));
  if (!j.oldPath.empty()) text += Line("OLDPATH", j.oldPath) + Line("OLDNEWNAME", j.oldNewName);
  // READY comes last in the same write, so a journal cut before it loads as nothing.
  text += "READY 1\n";
  return AppendText(text, true);
}

bool TicJournalNote(const std::string& key, const std::string& value) {
  if (!Fits(value)) return false;
  return AppendText(Line(key, value), false);
}

void TicJournalDrop() { ::unlink(kTicJournalName); }

// The end is taken before writing, so a failed write can be truncated back to it. When lseek
// fails, what was written stays.
int AppendWhole(int fd, std::string_view text) {
  const off_t before = ::lseek(fd, 0, SEEK_END);
  if (plat::WriteAll(fd, text.data(), text.size())) return 0;
  const int err = errno ? errno : EIO;
  if (before >= 0 && ::ftruncate(fd, before) != 0) {
    // What stays is a line without its end: its readers pass it over.
  }
  return err;
}

}  // namespace tosser::tic
