#include "userbase/Stellig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvak/Kelvak.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "userbase/FatalExit.h"
#include "userbase/KeySet.h"
#include "userbase/LastReadTable.h"
#include "userbase/StelligSwap.h"
#include "userbase/UserBaseLock.h"
#include "userbase/UserBatchReader.h"
#include "userbase/UserPack.h"

namespace userbase {

namespace {

const char* const kStelligErrors[] = {
    "Complete, No Errors",
    "\033[1;5;31mError initializing BIndex",
    "\033[1;5;31mUnable To Open User File",
    "\033[1;5;31mUser File Not Replaced",
    "\033[1;5;31mLast Read Files Not All Renumbered",
    "\033[1;5;31mUser File Busy",
    "\033[1;5;31mInvalid Option, Nothing Changed",
    "\033[1;5;31mChanges May Not Be On Disk",
};
constexpr int kErrIndex = 1;
constexpr int kErrUsers = 2;
constexpr int kErrReplace = 3;
constexpr int kErrLastRead = 4;
constexpr int kErrBusy = 5;
constexpr int kErrOption = 6;
constexpr int kErrSync = 7;

constexpr const char* kUsersNew = "Users.New";
constexpr const char* kIndexNew = "User.New.Name.Index";
constexpr const char* kDefaultMsgDir = ".\\Message_Bases";

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct LocalDate {
  int year, month, day;
};

LocalDate ToLocalDate(std::time_t t) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// The value of an option word ("/D30" -> 30): all digits, from 1 to `most`;
// else an error naming the word.
int OptionValue(const char* word, const char* what, int most, int example, std::string* error) {
  const char* text = word + 2;
  const char* end = text + std::strlen(text);
  int value = 0;
  auto [stop, ec] = std::from_chars(text, end, value);
  const bool digitsOnly = text != end && std::all_of(text, end, [](char c) { return c >= '0' && c <= '9'; });
  if (digitsOnly && ec == std::errc() && stop == end && value >= 1 && value <= most) return value;
  if (error->empty()) {
    char buf[200];
    if (*text == '\0')
      std::snprintf(buf, sizeof buf, "\"%s\": %s is missing (written right after the letter: %.2s%d)", word, what,
                    word, example);
    else
      std::snprintf(buf, sizeof buf, "\"%s\": %s must be all digits, from 1 to %d", word, what, most);
    *error = buf;
  }
  return 0;
}

int OsError(int err) { return static_cast<int>(plat::ErrnoToApiRet(err)); }

// The pack of one run: its files, its counts and the remap table.
class Packer {
 public:
  Packer(const StelligOptions& opts, std::FILE* out, std::time_t now) : o_(opts), out_(out), now_(now) {}
  ~Packer() { CloseAll(); }
  int Run();

 private:
  void Print(const char* text) { std::fputs(text, out_); }
  void CloseAll();
  void CloseIndexes();
  void DropNewFiles();
  int Open();
  bool Walk(UserBatchReader& reader);
  bool SettleHandles();
  bool Finish();
  std::optional<bool> SameAsOld();
  bool FlushNew();
  bool WriteKeys();
  bool MakeJournal(PackJournal& journal);
  bool KeepCutRecord();
  bool FindLastReads(PackJournal& journal);
  int Replace(const PackJournal& journal);
  bool Exempt(const UserRecord& rec) const {
    return o_.exemptLevel > 0 && rec.security1 >= static_cast<uint32_t>(o_.exemptLevel);
  }

  const StelligOptions& o_;
  std::FILE* out_;
  std::time_t now_;
  uint32_t start_ = plat::MsCount();

  KelvakTree* tree_ = nullptr;
  KelvakIndex* oldIndex_ = nullptr;
  KelvakIndex* newIndex_ = nullptr;
  plat::UniqueFd usersFd_;
  plat::UniqueFd newFd_;
  bool madeNewFiles_ = false;
  // This run finished a pack that an earlier one left (killed, or stopped
  // by a failure).
  bool finishedEarlier_ = false;
  // Kept records not yet written, as runs in the reader's buffer, and where
  // they go in "Users.New".
  std::vector<std::string_view> pending_;
  uint64_t writeOffset_ = 0;

  uint32_t oldCount_ = 0;
  uint32_t newCount_ = 0;
  // Bytes of a record cut short at the end of "Users" (a write that never
  // ended): not a user, so not packed, but said.
  uint64_t cutBytes_ = 0;
  std::string cutFile_;  // where its bytes were kept
  int deleted_ = 0;
  int duplicates_ = 0;
  std::vector<int32_t> remap_;
  bool haveRemap_ = false;
  std::vector<std::string> removedNames_;
  // Removed names whose offline tags go: no kept user's name has their key.
  std::vector<std::string> tagsToDelete_;
  // The keys of the new index: taken ones, and each with its new offset.
  KeySet taken_;
  struct NewKey {
    uint32_t crc;  // the key is "%08X" of it, so keys sort as these numbers
    uint32_t offset;
  };
  std::vector<NewKey> keys_;
  // A kept record's handle that wants a key, decided once every name is in.
  struct PendingHandle {
    uint32_t newNumber;
    char handle[36];
    char name[36];
  };
  std::vector<PendingHandle> handles_;
  // Unless quiet: what the "Copied" line of each kept record shows.
  struct CopiedLine {
    std::string name, city;
    bool exempt;
  };
  std::vector<CopiedLine> copied_;
};

void Packer::CloseAll() {
  CloseIndexes();
  usersFd_.reset();
  newFd_.reset();
}

void Packer::CloseIndexes() {
  if (tree_ != nullptr) DEINITBPLUS(tree_);
  tree_ = nullptr;
  oldIndex_ = newIndex_ = nullptr;
}

void Packer::DropNewFiles() {
  CloseAll();
  if (!madeNewFiles_) return;
  if (auto path = plat::ResolveExisting(kUsersNew)) ::unlink(path->c_str());
  KelvakRemoveIndexFile(kIndexNew);
}

int Packer::Open() {
  tree_ = INITBPLUS();
  if (tree_ == nullptr) return FatalMessage(kStelligErrors, kErrIndex, out_);
  // A pack that a kill interrupted is finished first, from its journal.
  switch (FinishInterruptedPack("", out_, 0)) {
    case PackRecovery::None:
      break;
    case PackRecovery::Finished:
      finishedEarlier_ = true;
      break;
    case PackRecovery::Busy:
      Print("Another packer is at work on \"Users\"\n");
      return FatalMessage(kStelligErrors, kErrBusy, out_);
    case PackRecovery::Failed:
    case PackRecovery::Unfinished:
      return FatalMessage(kStelligErrors, kErrReplace, out_);
  }
  usersFd_.reset(plat::OpenFile(kUsersFileName, O_RDWR));
  if (!usersFd_) {
    // Without "Users" a "Users.New" may be all there is: it stays.
    std::fprintf(out_, "Error %d opening \"%s\"\n", OsError(errno), kUsersFileName);
    CloseAll();
    return FatalMessage(kStelligErrors, kErrUsers, out_);
  }
  if (!LockUserBaseForTool(usersFd_.get(), out_)) {
    CloseAll();
    return FatalMessage(kStelligErrors, kErrBusy, out_);
  }
  if (auto stale = plat::ResolveExisting(kUsersNew)) ::unlink(stale->c_str());
  if (usersFd_) {
    const auto size = plat::OpenFileSize(usersFd_.get());
    if (!size) {
      // Without the size every record would look gone.
      std::fprintf(out_, "Error %d reading \"%s\"\n", OsError(errno), kUsersFileName);
      CloseAll();
      return FatalMessage(kStelligErrors, kErrUsers, out_);
    }
    oldCount_ = UserCountForSize(*size);
    cutBytes_ = *size - uint64_t{oldCount_} * kUserRecordSize;
    try {
      remap_.assign(oldCount_, kNoNewRecord);
      haveRemap_ = true;
    } catch (const std::bad_alloc&) {
      Print("Error allocating Old/New index. Not updating last read pointers\n");
    }
    newFd_.reset(plat::OpenFile(kUsersNew, O_RDWR | O_CREAT | O_TRUNC, 0644));
    if (newFd_) {
      madeNewFiles_ = true;
      // Writers that open it once it is "Users" wait until the pack is done;
      // a new file that cannot be locked is not used.
      if (LockUserBase(newFd_.get(), plat::LockKind::Exclusive, 0) != plat::kNoError) newFd_.reset();
    }
  }
  KelvakRemoveIndexFile(kIndexNew);
  if (!usersFd_ || !newFd_) {
    DropNewFiles();
    return FatalMessage(kStelligErrors, kErrUsers, out_);
  }
  oldIndex_ = OPENINDEX(tree_, kUserIndexFileName, 0);
  if (oldIndex_ == nullptr) std::fprintf(out_, "Unable to open \"%s\"\n", kUserIndexFileName);
  if (oldIndex_ != nullptr) {
    newIndex_ = MAKEINDEX(tree_, kIndexNew, 0);
    if (newIndex_ == nullptr) std::fprintf(out_, "Unable to create \"%s\"\n", kIndexNew);
  }
  if (newIndex_ == nullptr) {
    DropNewFiles();
    return FatalMessage(kStelligErrors, kErrIndex, out_);
  }
  return 0;
}

// The one walk of "Users": every record decided, each kept one given its new
// position and its name key and written into "Users.New" (runs of kept
// records straight from the read buffer). Names are decided before any
// handle, so a handle can never take the key that another user's name
// needs: handles are settled after the walk. The new index starts empty, so
// whether a key can be added is known from the keys taken so far (taken_);
// the keys go into the index in key order at the end (WriteKeys), which is
// far quicker than in the file's order.
bool Packer::Walk(UserBatchReader& reader) {
  if (!reader.Rewind()) return false;
  uint32_t oldNumber = 0;
  taken_.Reserve(oldCount_ + oldCount_ / 8);
  keys_.reserve(oldCount_ + oldCount_ / 8);
  for (;;) {
    ssize_t n = reader.Read();
    if (n < 0) {
      std::fprintf(out_, "Error %d reading \"%s\"\n", OsError(errno), kUsersFileName);
      return false;
    }
    if (n == 0) break;
    // Records appended since the count was taken are not the packer's.
    for (uint32_t i = 0; i < reader.count() && oldNumber < oldCount_; ++i, ++oldNumber) {
      UserRecord& rec = reader[i];
      std::string_view name = FieldText(rec.name);
      if (PackerRemoves(rec, o_, now_)) {
        ++deleted_;
        if (!o_.quiet) std::fprintf(out_, "Deleted \"%.*s\"...\n", static_cast<int>(name.size()), name.data());
        removedNames_.emplace_back(name);
        continue;
      }
      const uint32_t crc = UserKeyCrc(name);
      if (!taken_.Insert(crc)) {
        if (!o_.quiet)
          std::fprintf(out_, "Duplicate User? \"%.*s\"  Not Added\n", static_cast<int>(name.size()), name.data());
        ++deleted_;
        ++duplicates_;
        continue;
      }
      const uint32_t newNumber = newCount_++;
      keys_.push_back({crc, newNumber * kUserRecordSize});
      if (haveRemap_) remap_[oldNumber] = static_cast<int32_t>(newNumber);
      if (HandleNeedsKey(rec)) {
        PendingHandle& h = handles_.emplace_back();
        h.newNumber = newNumber;
        std::memcpy(h.handle, rec.handle, sizeof h.handle);
        std::memcpy(h.name, rec.name, sizeof h.name);
      }
      if (!o_.quiet) copied_.push_back({std::string(name), std::string(FieldText(rec.city)), Exempt(rec)});
      if (o_.renumber) rec.userNumber = newNumber + 1;
      const char* bytes = reinterpret_cast<const char*>(&rec);
      if (!pending_.empty() && pending_.back().data() + pending_.back().size() == bytes)
        pending_.back() = std::string_view(pending_.back().data(), pending_.back().size() + sizeof rec);
      else
        pending_.emplace_back(bytes, sizeof rec);
    }
    // The reader's buffer is refilled by the next read: its kept records go
    // out first, in one call.
    if (reader.LastBatchOfRun() && !FlushNew()) return false;
  }
  if (!FlushNew()) return false;
  // Offline tags go only by a name that no kept user's name shares a key
  // with (so never the tag of a kept user who answers to it).
  for (const std::string& gone : removedNames_)
    if (!taken_.Contains(UserKeyCrc(gone))) tagsToDelete_.push_back(gone);
  return true;
}

// The handles, in the order of the new file, once every name is in: a
// handle that is invalid or whose key is taken becomes the name again (the
// record in "Users.New" is changed in place). Unless quiet, each kept
// record's "Copied" line follows, after its handle's complaint.
bool Packer::SettleHandles() {
  size_t next = 0;
  auto copiedUpTo = [&](uint32_t number) {
    for (; next < copied_.size() && next <= number; ++next) {
      const CopiedLine& c = copied_[next];
      std::fprintf(out_, "Copied \"%s\" from %s%s\n", c.name.c_str(), c.city.c_str(), c.exempt ? " (Exempt)" : "");
    }
  };
  for (PendingHandle& h : handles_) {
    if (!o_.quiet && h.newNumber > 0) copiedUpTo(h.newNumber - 1);
    const uint32_t offset = h.newNumber * kUserRecordSize;
    bool ok = !PackerTextInvalid(h.handle);
    if (ok) {
      const uint32_t crc = UserKeyCrc(FieldText(h.handle));
      ok = taken_.Insert(crc);
      if (ok) keys_.push_back({crc, offset});
    }
    if (ok) continue;
    std::string_view handle = FieldText(h.handle);
    if (!o_.quiet)
      std::fprintf(out_, "Duplicate Handle? \"%.*s\"  Alias Change to Real Name\n", static_cast<int>(handle.size()),
                   handle.data());
    char field[36] = {};
    std::string name(FieldText(h.name));
    SetFieldText(field, name);
    if (!plat::WriteAllAt(newFd_.get(), field, sizeof field, static_cast<off_t>(offset + offsetof(UserRecord, handle)))) {
      std::fprintf(out_, "Error %d writing \"%s\"\n", OsError(errno), kUsersNew);
      return false;
    }
  }
  if (!o_.quiet) copiedUpTo(newCount_);
  return true;
}

// The keys into the new index, in key order. An index that cannot be
// written ends the pack: users would be missing from it.
bool Packer::WriteKeys() {
  std::sort(keys_.begin(), keys_.end(), [](const NewKey& a, const NewKey& b) { return a.crc < b.crc; });
  KelvakKey* key = INITKEY(tree_);
  if (key == nullptr) {
    Print("Resource Error: please notify the maintainer of this program.\n");
    return false;
  }
  for (const NewKey& k : keys_) {
    SETKEY(key, UserKeyText(k.crc).data());
    SETRECORDOFFSET(key, k.offset);
    if (KelvakAppendKey(tree_, key, newIndex_) != 1) {
      std::fprintf(out_, "Error writing \"%s\"\n", kIndexNew);
      return false;
    }
  }
  DEINITKEY(tree_, key);
  return true;
}

bool Packer::FlushNew() {
  if (pending_.empty()) return true;
  uint64_t bytes = 0;
  for (std::string_view piece : pending_) bytes += piece.size();
  if (!plat::WriteAllAtV(newFd_.get(), pending_, static_cast<off_t>(writeOffset_))) {
    std::fprintf(out_, "Error %d writing \"%s\"\n", OsError(errno), kUsersNew);
    return false;
  }
  writeOffset_ += bytes;
  pending_.clear();
  return true;
}

// Closes everything; the new files must be complete on disk before they
// may replace the old ones.
bool Packer::Finish() {
  bool ok = true;
  if (::fsync(newFd_.get()) != 0) {
    std::fprintf(out_, "Error %d writing \"%s\"\n", OsError(errno), kUsersNew);
    ok = false;
  }
  // The flush reports a failed write or sync of the index; the close then
  // has nothing left to write, and its result is checked all the same.
  if (BUFFERFLUSH(tree_, newIndex_) != 1 || CLOSEINDEX(tree_, newIndex_) != 1) {
    std::fprintf(out_, "Error writing \"%s\"\n", kIndexNew);
    ok = false;
  }
  newIndex_ = nullptr;
  // The old index was only read, but a close that reports a failed write
  // or sync is a disk in trouble: nothing is swapped onto it.
  if (DEINITBPLUS(tree_) != 1) {
    std::fprintf(out_, "Error writing \"%s\"\n", kUserIndexFileName);
    ok = false;
  }
  tree_ = nullptr;
  oldIndex_ = nullptr;
  // The user files stay open: their locks keep the writers out until the
  // pack is in place.
  return ok;
}

// Whether "Users.New" holds exactly what "Users" holds (nobody left, no
// record changed); nullopt (said on the output) when a file cannot be read.
std::optional<bool> Packer::SameAsOld() {
  if (deleted_ != 0 || newCount_ != oldCount_ || cutBytes_ != 0) return false;
  const uint64_t size = uint64_t{oldCount_} * kUserRecordSize;
  std::string a(1 << 16, '\0'), b(1 << 16, '\0');
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(a.size(), size - at));
    for (auto [fd, buf, name] : {std::tuple{usersFd_.get(), &a, kUsersFileName}, std::tuple{newFd_.get(), &b, kUsersNew}}) {
      const ssize_t got = plat::ReadFullAt(fd, buf->data(), want, static_cast<off_t>(at));
      if (got == static_cast<ssize_t>(want)) continue;
      if (got >= 0 && fd == newFd_.get()) return false;  // the new file is shorter
      std::fprintf(out_, "Error %d reading \"%s\"\n", OsError(got < 0 ? errno : EIO), name);
      return std::nullopt;
    }
    if (std::memcmp(a.data(), b.data(), want) != 0) return false;
    at += want;
  }
  return true;
}

// A record cut short at the end of "Users" is no user and is not packed,
// but its bytes are not thrown away: they go into "Users.Cut" (or the first
// free "Users.Cut.N"; a file already holding exactly these bytes, left by a
// run that was stopped, is taken as it is) before anything is replaced.
// False (said) when they could not be read or kept: nothing is packed.
bool Packer::KeepCutRecord() {
  // A copy a killed run left under its temporary name goes first.
  for (const std::string& stale : plat::FindFiles(".", ".Users.Cut.*")) ::unlink(stale.c_str());
  if (cutBytes_ == 0) return true;
  const uint64_t at = uint64_t{oldCount_} * kUserRecordSize;
  std::string tail(static_cast<size_t>(cutBytes_), '\0');
  const ssize_t got = plat::ReadFullAt(usersFd_.get(), tail.data(), tail.size(), static_cast<off_t>(at));
  if (got != static_cast<ssize_t>(tail.size())) {
    std::fprintf(out_, "Error %d reading \"%s\"\n", OsError(got < 0 ? errno : EIO), kUsersFileName);
    return false;
  }
  // Written whole under a temporary name, then linked to the first free
  // name: a kill never leaves part of it under "Users.Cut".
  std::string temp = ".Users.Cut.XXXXXX";
  plat::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  const bool created = static_cast<bool>(fd);
  int err = created ? 0 : errno;
  if (created && (!plat::WriteAllFile(fd.get(), tail.data(), tail.size()) || ::fsync(fd.get()) != 0))
    err = errno != 0 ? errno : EIO;
  if (created && fd.close() != 0 && err == 0) err = errno;
  std::string name = "Users.Cut";
  for (int n = 2; err == 0; ++n) {
    const auto path = plat::ResolveExisting(name);
    if (path) {
      // Kept by an earlier run that was stopped before its swap?
      plat::UniqueFd there(plat::OpenFile(*path, O_RDONLY));
      std::string bytes(tail.size() + 1, '\0');
      if (there && plat::ReadFullAt(there.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(tail.size()) &&
          bytes.compare(0, tail.size(), tail) == 0)
        break;
    } else if (::link(temp.c_str(), name.c_str()) == 0) {
      break;
    } else if (errno != EEXIST) {
      err = errno;
      break;
    }
    if (n > 99) err = EEXIST;
    name = "Users.Cut." + std::to_string(n);
  }
  if (created) ::unlink(temp.c_str());
  if (err == 0) err = SyncFolder("");
  if (err != 0) {
    std::fprintf(out_, "Error %d keeping the record cut short at the end of \"%s\" in \"%s\": nothing was packed\n",
                 OsError(err), kUsersFileName, name.c_str());
    return false;
  }
  std::string_view cutName = tail.size() >= 36 ? FieldText(*reinterpret_cast<const char(*)[36]>(tail.data()))
                                               : std::string_view();
  std::fprintf(out_,
               "\"%s\" ends in a record cut short (%u of %u bytes%s%.*s%s): it is no user and is dropped; its bytes "
               "are kept in \"%s\"\n",
               kUsersFileName, static_cast<unsigned>(tail.size()), static_cast<unsigned>(kUserRecordSize),
               cutName.empty() ? "" : ", name \"", static_cast<int>(cutName.size()), cutName.data(),
               cutName.empty() ? "" : "\"", name.c_str());
  cutFile_ = name;
  return true;
}

// The last-read files of every message base folder (VMSG, then each of
// VVMSG), each folder once however it is written. A folder that is not
// there has none; one that is there but cannot be listed (no right, no
// descriptor left, a read error) is reported and gives false: its files
// would keep the old numbering while the users move.
bool Packer::FindLastReads(PackJournal& journal) {
  bool listed = true;
  std::vector<std::string> dirs;
  const char* vmsg = std::getenv("VMSG");
  dirs.emplace_back(vmsg != nullptr && *vmsg != '\0' ? vmsg : kDefaultMsgDir);
  if (const char* more = std::getenv("VVMSG")) {
    std::string_view list(more);
    while (!list.empty()) {
      size_t semi = list.find(';');
      std::string_view item = list.substr(0, semi);
      if (!item.empty()) dirs.emplace_back(item);
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
  }
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::vector<std::string> seenMissing;
  for (const std::string& raw : dirs) {
    std::string dir = plat::NormalizePath(raw);
    auto resolved = plat::ResolveExisting(dir);
    struct stat st {};
    const int statError = !resolved ? ENOENT : ::stat(resolved->c_str(), &st) == 0 ? 0 : errno;
    if (statError == 0 && S_ISDIR(st.st_mode)) {
      std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
    } else if (statError != 0 && statError != ENOENT && statError != ENOTDIR) {
      std::fprintf(out_, "Error %d looking at \"%s\"\n", OsError(statError), resolved->c_str());
      listed = false;
      continue;
    } else {
      if (std::find(seenMissing.begin(), seenMissing.end(), dir) != seenMissing.end()) continue;
      seenMissing.push_back(dir);
      resolved.reset();
    }
    std::string shown = dir;
    if (shown.empty() || shown.back() != '/') shown += '/';
    std::fprintf(out_, "Searching %s ...\n", shown.c_str());
    if (!resolved) continue;
    std::string absolute = *resolved;
    if (char* real = ::realpath(resolved->c_str(), nullptr)) {
      absolute = real;
      std::free(real);
    }
    int listError = 0;
    const std::vector<std::string> names = plat::FindFiles(absolute, kLastReadPattern, plat::FindKind::Files, &listError);
    if (listError != 0) {
      std::fprintf(out_, "Error %d listing \"%s\"\n", OsError(listError), absolute.c_str());
      listed = false;
      continue;
    }
    for (const std::string& name : names) {
      PackJournal::LastRead lr;
      lr.path = plat::JoinPath(absolute, name);
      struct stat fst {};
      if (::stat(lr.path.c_str(), &fst) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        std::fprintf(out_, "Error %d looking at \"%s\"\n", OsError(errno), lr.path.c_str());
        listed = false;
        continue;
      }
      lr.device = static_cast<uint64_t>(fst.st_dev);
      lr.inode = static_cast<uint64_t>(fst.st_ino);
      journal.lastReads.push_back(std::move(lr));
    }
  }
  return listed;
}

bool Packer::MakeJournal(PackJournal& j) {
  j.killBackups = o_.killBackups;
  j.oldCount = oldCount_;
  j.newCount = newCount_;
  // Offline tags go only by a name that no kept user answers to.
  j.offlineTags = tagsToDelete_;
  if (!haveRemap_) return true;
  j.remap = remap_;
  return FindLastReads(j);
}

// Puts the pack in place behind its journal: a kill from here on is
// finished by the next run (or the next USEROPEN).
int Packer::Replace(const PackJournal& journal) {
  plat::UniqueFd journalFd(WritePackJournal("", journal, o_.onPackStep));
  if (!journalFd) {
    std::fprintf(out_, "Error %d writing \"%s\"\n", OsError(errno), kPackJournalName);
    DropNewFiles();
    return FatalMessage(kStelligErrors, kErrReplace, out_);
  }
  SwapNames names;
  names.killBackups = o_.killBackups;
  RealFileOps ops(o_.onPackStep);
  if (!SwapUserFiles(names, ops, out_)) {
    // Undone: the old files are back and the journal is not needed. Not
    // undone: the journal stays, so the next run moves the pack on.
    bool undone = plat::ResolveExisting(kUsersFileName) && plat::ResolveExisting(kUserIndexFileName) &&
                  plat::ResolveExisting(kUsersNew) && plat::ResolveExisting(kIndexNew);
    if (undone) ::unlink(kPackJournalName);
    return FatalMessage(kStelligErrors, kErrReplace, out_);
  }
  madeNewFiles_ = false;
  switch (CompletePackAfterSwap("", journal, out_, o_.onPackStep)) {
    case PackEnd::Done: return 0;
    case PackEnd::Unfinished: return kErrLastRead;
    case PackEnd::NotOnDisk: return kErrSync;
  }
  return kErrLastRead;
}

int Packer::Run() {
  if (int rc = Open(); rc != 0) return rc;

  UserBatchReader reader(usersFd_.get());
  if (!o_.quiet) Print("\n\033[1;37m");
  if (!reader.Ok()) {
    Print("Error allocating pCurrUser\n");
    DropNewFiles();
    return FatalMessage(kStelligErrors, kErrReplace, out_);
  }
  if (!Walk(reader) || !SettleHandles() || !WriteKeys() || !Finish()) {
    DropNewFiles();
    return FatalMessage(kStelligErrors, kErrReplace, out_);
  }
  Print("\n");

  // The pack an earlier run left was finished at the start: a second one
  // that changes nothing would only put that pack's backups out of reach.
  if (finishedEarlier_) {
    const std::optional<bool> same = SameAsOld();
    if (!same) {
      DropNewFiles();
      return FatalMessage(kStelligErrors, kErrReplace, out_);
    }
    if (*same) {
      DropNewFiles();
      std::fprintf(out_, "\n\033[1;33m%u \033[32musers in file\n", newCount_);
      return 0;
    }
  }

  if (!KeepCutRecord()) {
    DropNewFiles();
    return FatalMessage(kStelligErrors, kErrReplace, out_);
  }
  // The last-read files are found before anything is replaced: a folder
  // that cannot be listed leaves the old base as it was.
  PackJournal journal;
  if (!MakeJournal(journal)) {
    Print("The last-read files could not all be found: nothing was packed\n");
    DropNewFiles();
    return FatalMessage(kStelligErrors, kErrLastRead, out_);
  }
  int replaced = Replace(journal);
  if (replaced != 0 && replaced != kErrLastRead && replaced != kErrSync) return replaced;

  std::fprintf(out_, "\n\033[34mTime used: \033[33m%d \033[34mseconds..\n",
               static_cast<int>((plat::MsCount() - start_) / 1000));
  std::fprintf(out_, "\n\033[33m%d \033[31musers deleted (of %u)", deleted_, oldCount_);
  if (cutBytes_ != 0) std::fprintf(out_, ", a record cut short dropped (kept in \"%s\")", cutFile_.c_str());
  if (duplicates_ > 0)
    std::fprintf(out_, " \033[5;31m(%d duplicates) Please report them to the maintainer of this program.\033[0m",
                 duplicates_);
  std::fprintf(out_, "\n\033[1;33m%u \033[32musers in file\n", newCount_);
  if (replaced != 0) return FatalMessage(kStelligErrors, replaced, out_);
  return 0;
}

void PrintUsage(std::FILE* out) {
  std::fputs("\n\033[1;33mUsage:  \033[35mStellig \033[31m[/Q] [/Dxx or /Mxx] [/Exx] [/K]\033[32m\n\n", out);
  std::fputs("/R     Renumber user IDs from 1\n", out);
  std::fputs("/Q     Operates in quiet mode. Appx. 500% faster. Your mileage may vary.\n", out);
  std::fputs("/K     Kill back-ups of user files after packing\n", out);
  std::fputs("/Dxx   xx=Maximum inactive days\n", out);
  std::fputs(" -or-  (Use Days OR Months, not both!)\n", out);
  std::fputs("/Mxx   xx=Maximum inactive months\n", out);
  std::fputs("/Exx   xx=Exempt security level\n\n", out);
  std::fputs("/D50 - Deletes users not on in over 50 days\n", out);
  std::fputs("/M3  - Deletes users not on in over 3 months\n", out);
  std::fputs("/E6  - Users level 6 and over exempt from packing\n\n", out);
}

}  // namespace

StelligOptions ParseStelligOptions(int argc, const char* const* argv) {
  StelligOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || (arg[0] != '-' && arg[0] != '/') || arg[1] == '\0') continue;
    switch (arg[1]) {
      case 'd': case 'D': o.maxDays = OptionValue(arg, "the number of days", 99999, 50, &o.error); break;
      case 'm': case 'M': o.maxMonths = OptionValue(arg, "the number of months", 9999, 3, &o.error); break;
      case 'e': case 'E': o.exemptLevel = OptionValue(arg, "the security level", 2147483647, 6, &o.error); break;
      case 'q': case 'Q': o.quiet = true; break;
      case 'k': case 'K': o.killBackups = true; break;
      case 'r': case 'R': o.renumber = true; break;
      case '?': o.usage = true; break;
      default: break;
    }
  }
  return o;
}

int32_t PackerDayNumber(int year, int month, int day) {
  int32_t days = year > 1980 ? 365 * (year - 1980) : 0;
  for (int m = 1; m < month && m <= 12; ++m) days += kMonthDays[m - 1];
  return days + day;
}

int32_t DaysSinceCall(uint32_t lastCall, std::time_t now) {
  LocalDate then = ToLocalDate(static_cast<std::time_t>(lastCall));
  LocalDate today = ToLocalDate(now);
  return PackerDayNumber(today.year, today.month, today.day) - PackerDayNumber(then.year, then.month, then.day);
}

int32_t MonthsSinceCall(uint32_t lastCall, std::time_t now) {
  LocalDate then = ToLocalDate(static_cast<std::time_t>(lastCall));
  LocalDate today = ToLocalDate(now);
  return (today.year * 12 + today.month) - (then.year * 12 + then.month);
}

bool PackerTextInvalid(const char (&field)[36]) {
  if (static_cast<unsigned char>(field[0]) < 'A') return true;  // the empty text too
  for (char c : field) {
    if (c == '\0') return false;
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return true;  // no NUL in the slot
}

bool PackerRemoves(const UserRecord& rec, const StelligOptions& opts, std::time_t now) {
  if (PackerTextInvalid(rec.name)) return true;
  if (rec.flags2 & kFlag2NeverRemove) return false;
  if (rec.flags2 & kFlag2Deleted) return true;
  if (opts.exemptLevel > 0 && rec.security1 >= static_cast<uint32_t>(opts.exemptLevel)) return false;
  if (opts.maxDays > 0) return DaysSinceCall(rec.lastCall, now) > opts.maxDays;
  if (opts.maxMonths > 0) return MonthsSinceCall(rec.lastCall, now) > opts.maxMonths;
  return false;
}

int RunStellig(const StelligOptions& opts, std::FILE* out, std::time_t now) {
  std::fputs("\033[1;33;44mStellig\033[40m \033[42m0.10\033[40m -- User File Packing Program for VantriVorex\n", out);
  if (!opts.error.empty()) {
    std::fprintf(out, "\033[1;31mInvalid option %s\n", opts.error.c_str());
    PrintUsage(out);
    return FatalMessage(kStelligErrors, kErrOption, out);
  }
  if (opts.usage) {
    PrintUsage(out);
    return -1;
  }
  if (opts.quiet) std::fputs("\033[37mQuiet Mode. FAST!\n", out);
  if (opts.maxDays > 0)
    std::fprintf(out, "\033[36mDeleting users not on in more than %d days\n", opts.maxDays);
  else if (opts.maxMonths > 0)
    std::fprintf(out, "\033[36mDeleting users not on in more than %d months\n", opts.maxMonths);
  if (opts.exemptLevel > 0)
    std::fprintf(out, "\033[35mUsers with security level %d or higher are exempt from packing\n", opts.exemptLevel);
  if (opts.killBackups) std::fputs("\033[31mDeleting Back-Ups\n", out);
  std::fputs("\n\033[32;44mWorking\033[40m...", out);
  int rc = Packer(opts, out, now).Run();
  // The indexes are closed: a lock companion nobody holds goes (one that
  // cannot go fails a run that went well; the next run removes it).
  for (const char* index : {kUserIndexFileName, kIndexNew})
    if (RemoveUnusedIndexLock(index, out) != 0 && rc == 0) rc = FatalMessage(kStelligErrors, kErrLastRead, out);
  return rc;
}

}  // namespace userbase
