#include "msgmaint/PersonalMailIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "filebase/AreaList.h"
#include "kelvak/Kelvak.h"
#include "msgmaint/BoardFiles.h"
#include "msgmaint/FolderSync.h"
#include "msgmaint/Squish.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "userbase/FatalExit.h"
#include "userbase/UserIndex.h"
#include "userbase/UserLookup.h"

namespace msgmaint {

using msgbase::PersonalMailEntry;
using userbase::UserRecord;

const char* const kUserBaseErrors[4] = {"Complete, No Errors", "Error initializing BIndex",
                                        "Unable To Open User File", "Unable To Open User Index File"};

namespace {

// Entries held in memory before they are written to the new files.
constexpr size_t kPendingLimit = size_t{8} << 20;

CalendarDay Resolve(CalendarDay d) { return d.year ? d : CalendarToday(); }

const MsgAreaRecord* AreaByNumber(const std::vector<MsgAreaRecord>& areas, int32_t number) {
  for (const MsgAreaRecord& a : areas)
    if (a.number == number) return &a;
  return nullptr;
}

bool IsAllUsers(std::string_view to) { return plat::SameTextNoCase(to, "**All"); }

// Adds the entry for a user record already read, after the access test.
void AddForUser(PersonalMailPass& pass, const UserRecord& user, int32_t areaNumber, uint32_t messageNumber,
                std::string_view from, std::string_view subject, std::string_view date) {
  if (!MsgAreaAccess(user, AreaByNumber(*pass.areas, areaNumber), pass.today, pass.selectionBitmap)) return;
  const std::string name(userbase::FieldText(user.name));
  // The user's name becomes a file name: only a plain one will do.
  if (!plat::IsPlainComponent(name)) return;
  pass.folder->Add(name, msgbase::PersonalMailEntryMake(areaNumber, messageNumber, from, subject, date));
}

void UsersLoad(PersonalMailPass& pass) {
  pass.usersLoaded = true;
  const int fd = userbase::UserIndexGlobals().usersFd;
  if (fd < 0) return;
  UserRecord rec;
  for (off_t at = 0;; at += sizeof rec) {
    const ssize_t got = plat::ReadFullAt(fd, &rec, sizeof rec, at);
    if (got < 0) {
      pass.Fail("Users", errno);
      return;
    }
    // A record cut short at the end is no user.
    if (got != static_cast<ssize_t>(sizeof rec)) break;
    pass.users.push_back(rec);
  }
}

// The offset in "Users" of the user who answers to a to name (his record
// read into `user`), or -1 when nobody does. The index's answer is not
// taken from a cache: a lookup or a record read that fails is put in the
// pass (never taken for "no such user").
int64_t AddresseeLookup(PersonalMailPass& pass, std::string_view name, UserRecord& user) {
  userbase::UserIndexState& state = userbase::UserIndexGlobals();
  if (!state.tree || !state.index) return -1;
  KelvakKey* key = INITKEY(state.tree);
  if (!key) {
    pass.Fail("User.Name.Index", ENOMEM);
    return -1;
  }
  const auto text = userbase::UserIndexKey(name);
  const int found = SETKEY(key, text.data()) == 1 ? FINDKEY(state.tree, key, state.index) : 0;
  const int64_t offset = found == 1 ? static_cast<int64_t>(GETRECORDOFFSET(key)) : -1;
  DEINITKEY(state.tree, key);
  if (found < 0) {
    pass.Fail("User.Name.Index", EIO);
    return -1;
  }
  if (offset < 0) return -1;
  if (const int rc = userbase::UserRecordRead(offset, user); rc != 0) {
    pass.Fail("Users", rc);
    return -1;
  }
  // The key is a checksum: another name may share it.
  return userbase::UserAnswersTo(user, name) ? offset : -1;
}

// Removes a folder of plain files; 0 or the errno of the first failure.
int RemoveTree(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT ? 0 : errno;
  int err = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != ".." && ::unlink(plat::JoinPath(dir, n).c_str()) != 0 && errno != ENOENT && !err) err = errno;
  }
  ::closedir(d);
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && !err) err = errno;
  return err;
}

// Where two names cannot be exchanged in one step, the old folder steps
// aside under this name while the new one is renamed in.
std::string AsideName(const std::string& folder) { return folder + ".Old"; }

// Puts `fresh` in the place of `folder`. Both are there: their names are
// exchanged in one step, so `fresh` then names the old folder; a file
// system that cannot do that has the old folder step aside first. No
// folder yet: `fresh` is renamed in. 0 or an errno value.
int FolderSwapIn(const std::string& fresh, const std::string& folder) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) return 0;
  int err = errno;
  if (err == ENOENT && !plat::DirectoryExists(folder))
    return ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  const std::string aside = AsideName(folder);
  if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) return errno;
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    (void)!::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE);
    return err;
  }
  return ::rename(aside.c_str(), fresh.c_str()) == 0 ? 0 : errno;
}

// A swap that stepped the old folder aside and was killed before the new
// one came in: the old folder goes back (this build replaces it anyway);
// killed after: the old folder goes.
int HalfSwapFinish(const std::string& folder) {
  const std::string aside = AsideName(folder);
  if (!plat::DirectoryExists(aside)) return 0;
  if (!plat::DirectoryExists(folder))
    return ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  return RemoveTree(aside);
}

}  // namespace

CalendarDay CalendarToday() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

int UserAge(const UserRecord& user, CalendarDay today) {
  int age = today.year - user.birthYear;
  if (today.month < user.birthMonth || (today.month == user.birthMonth && today.day <= user.birthDay)) --age;
  return age;
}

bool MsgAreaAccess(const UserRecord& user, const MsgAreaRecord* area, CalendarDay today, bool selectionBitmap) {
  if (!area) return false;
  const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  if (u(area->readSecurity1) > user.security1 || u(area->readSecurity2) > user.security2) return false;
  if ((u(area->readFlags1) & ~user.flagSet1) != 0 || (u(area->readFlags2) & ~user.flagSet2) != 0) return false;
  if (area->age != 0 && UserAge(user, Resolve(today)) < area->age) return false;
  if ((area->flags & kMsgAreaRestricted) && !(user.flags1 & userbase::kFlag1ReadsRestrictedAreas)) return false;
  if (selectionBitmap && area->number >= 1 && u(area->number) <= userbase::kMaxBitmapArea &&
      !userbase::AreaSelected(user, u(area->number)))
    return false;
  return true;
}

// ---- the folder build ----

PersonalMailFolderBuild::PersonalMailFolderBuild(std::string folder) : folder_(std::move(folder)) {}

PersonalMailFolderBuild::~PersonalMailFolderBuild() { Discard(); }

namespace {

// Removes the private folders of builds that were killed: those of
// "<folder>.Rebuild.*" whose lock nobody holds (a build at work holds its own).
void LeftoverBuildsRemove(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : folder.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = folder.substr(slash == std::string::npos ? 0 : slash + 1) + ".Rebuild.";
  for (const std::string& name : plat::FindFiles(parent.empty() ? "." : parent, prefix + "*", plat::FindKind::Directories)) {
    const std::string path = plat::JoinPath(parent, name);
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) RemoveTree(path);
  }
}

}  // namespace

int PersonalMailFolderBuild::Begin() {
  Discard();
  error_ = 0;
  swapped_ = syncFailed_ = false;
  const std::string folder = plat::ResolveForCreate(folder_);
  if (const int rc = HalfSwapFinish(folder)) return rc;
  LeftoverBuildsRemove(folder);
  std::string pattern = folder + ".Rebuild.XXXXXX";
  if (!::mkdtemp(pattern.data())) return errno;
  ::chmod(pattern.c_str(), 0755);
  staging_ = pattern;
  stagingLock_.reset(::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (stagingLock_) (void)::flock(stagingLock_.get(), LOCK_EX | LOCK_NB);
  return 0;
}

void PersonalMailFolderBuild::Discard() {
  pending_.clear();
  pendingBytes_ = 0;
  if (!staging_.empty()) RemoveTree(staging_);
  staging_.clear();
  stagingLock_.reset();
}

void PersonalMailFolderBuild::Add(const std::string& userName, const PersonalMailEntry& entry) {
  if (staging_.empty()) return;
  pending_[userName].append(reinterpret_cast<const char*>(&entry), sizeof entry);
  pendingBytes_ += sizeof entry;
  if (pendingBytes_ >= kPendingLimit) Flush();
}

int PersonalMailFolderBuild::Flush() {
  for (auto& [name, bytes] : pending_) {
    if (error_) break;
    plat::UniqueFd fd(::open(plat::JoinPath(staging_, name).c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
      error_ = errno;
    else if (!plat::WriteAll(fd.get(), bytes.data(), bytes.size()))
      error_ = errno ? errno : EIO;
  }
  pending_.clear();
  pendingBytes_ = 0;
  return error_;
}

int PersonalMailFolderBuild::Commit() {
  if (staging_.empty()) return EINVAL;
  if (Flush() != 0) {
    const int err = error_;
    Discard();
    return err;
  }
  // The new files are on disk before they take the old ones' place.
  if (stagingLock_ && ::syncfs(stagingLock_.get()) != 0) {
    const int err = errno;
    Discard();
    return err;
  }
  const std::string folder = plat::ResolveForCreate(folder_);
  if (const int rc = FolderSwapIn(staging_, folder)) {
    Discard();
    return rc;
  }
  swapped_ = true;
  // The exchange is flushed in the folder that holds both names.
  const size_t slash = folder.rfind('/');
  if (!FolderSyncReported(slash == std::string::npos ? "." : folder.substr(0, slash == 0 ? 1 : slash), stderr))
    syncFailed_ = true;
  // The private name now holds the old folder (or nothing).
  pending_.clear();
  const int err = RemoveTree(staging_);
  staging_.clear();
  stagingLock_.reset();
  return err;
}

// ---- the walks ----

void PersonalMailAdd(PersonalMailPass& pass, int64_t recordOffset, int32_t areaNumber, uint32_t messageNumber,
                     std::string_view from, std::string_view subject, std::string_view date) {
  UserRecord user;
  if (const int rc = userbase::UserRecordRead(recordOffset, user); rc != 0) {
    pass.Fail("Users", rc);
    return;
  }
  AddForUser(pass, user, areaNumber, messageNumber, from, subject, date);
}

void PersonalMailMessage(PersonalMailPass& pass, const msgbase::MsgHeader& header, uint32_t messageNumber,
                         int32_t areaNumber) {
  const std::string_view to = plat::SlotText(header.to);
  const std::string_view from = plat::SlotText(header.from);
  const std::string_view subject = plat::SlotText(header.subject);
  const std::string_view date = plat::SlotText(header.date);
  if (pass.allRule && IsAllUsers(to)) {
    if (!pass.usersLoaded) UsersLoad(pass);
    // Deleted users get no mail, and nobody gets mail of an area he may not read.
    for (const UserRecord& user : pass.users)
      if (!(user.flags2 & userbase::kFlag2Deleted)) AddForUser(pass, user, areaNumber, messageNumber, from, subject, date);
    return;
  }
  if (msgbase::MsgReceived(header, false)) return;
  UserRecord user;
  if (AddresseeLookup(pass, to, user) < 0) return;
  AddForUser(pass, user, areaNumber, messageNumber, from, subject, date);
}

bool PersonalMailDataWalk(PersonalMailPass& pass, const std::string& file, const std::string& folder,
                          int32_t areaNumber, size_t blockRecords) {
  std::fprintf(pass.out, "\r%s\033[K", file.c_str());
  plat::UniqueFd fd(plat::OpenFile(file, O_RDONLY));
  if (!fd) {
    const int err = errno;
    // No ".Data" in the board's folder: a board without messages. No
    // folder: a mistyped path or a drive that is not there.
    if (err == ENOENT && plat::DirectoryExists(folder)) return true;
    pass.Fail(err == ENOENT ? folder : file, err);
    return false;
  }
  std::vector<msgbase::MsgHeader> block(blockRecords);
  uint32_t number = 0;
  for (;;) {
    const ssize_t got = plat::ReadFull(fd.get(), block.data(), block.size() * sizeof(msgbase::MsgHeader));
    if (got < 0) {
      pass.Fail(file, errno);
      return false;
    }
    if (got == 0) break;
    const size_t whole = static_cast<size_t>(got) / sizeof(msgbase::MsgHeader);
    for (size_t i = 0; i < whole; ++i) PersonalMailMessage(pass, block[i], ++number, areaNumber);
    if (pass.error) return false;
    if (whole < block.size()) break;
  }
  return true;
}

void PersonalMailSquishWalk(PersonalMailPass& pass, const std::string& messageDir) {
  for (const MsgAreaRecord& area : *pass.areas) {
    if (pass.error) return;
    if (!(area.flags & kMsgAreaSquish)) continue;
    int err = 0;
    auto files = SquishAreaOpen(messageDir, area.name, false, &err);
    if (err) pass.Fail(BoardFile(messageDir, area.name, ".SQI/.SQD"), err);
    if (!files) continue;
    std::fprintf(pass.out, "\r%s\033[K", files->sqiName.c_str());
    for (uint64_t i = 0; i < files->entries && i < UINT32_MAX && !pass.error; ++i) {
      // A damaged frame is passed over; the next entry may be whole. A read
      // that fails ends the pass.
      const auto m =
          SquishMessageRead(files->sqi.get(), files->sqd.get(), static_cast<uint32_t>(i), files->sqdSize, &err);
      if (err) pass.Fail(files->sqiName, err);
      if (!m || (m->attribute & kSquishAttrRead)) continue;
      UserRecord user;
      if (AddresseeLookup(pass, m->to, user) >= 0)
        AddForUser(pass, user, area.number, static_cast<uint32_t>(i + 1), m->from, m->subject, m->date);
    }
  }
}

// ---- the two programs' passes ----

namespace {

// Opens the user base, walks into a new folder and puts it in place.
// 0, 1 to 3 (the user base does not open), 4 (the folder could not be written).
template <typename Walk>
int PassRun(const std::vector<MsgAreaRecord>& areas, CalendarDay today, bool selectionBitmap, bool allRule, Walk walk) {
  if (const int rc = userbase::UserIndexOpen()) return userbase::FatalMessage(kUserBaseErrors, rc);
  PersonalMailFolderBuild folder;
  PersonalMailPass pass;
  pass.areas = &areas;
  pass.today = Resolve(today);
  pass.selectionBitmap = selectionBitmap;
  pass.allRule = allRule;
  pass.folder = &folder;
  int rc = folder.Begin();
  if (rc == 0) {
    walk(pass);
    if (pass.error) {
      // Entries of what could not be read would be missing: the old folder stays.
      (void)userbase::UserIndexClose();
      std::fprintf(stderr, "\n **Unable to read '%s' (%s); the personal mail folder stays as it was.\n",
                   pass.errorFile.c_str(), std::strerror(pass.error));
      return 4;
    }
    rc = folder.Commit();
  }
  if (userbase::UserIndexClose() != 0) {
    std::fprintf(stderr, "\n **The user index 'User.Name.Index' did not close cleanly.\n");
    if (rc == 0) return 4;
  }
  if (rc == 0 && !folder.SyncFailed()) return 0;
  if (folder.SyncFailed()) return 4;  // said as it happened
  if (folder.Swapped())
    std::printf("\nThe old personal mail folder could not be removed (%s); the next run removes it.\n",
                std::strerror(rc));
  else
    std::printf("\nThe personal mail folder could not be written (%s); it stays as it was.\n", std::strerror(rc));
  return 4;
}

// The area list could not be read whole: no walk, the folder stays.
int AreaListUnread(const std::string& file, int err) {
  std::fprintf(stderr, "\n **Unable to read the message area list '%s' (%s); the personal mail folder stays as it was.\n",
               file.c_str(), std::strerror(err));
  return 4;
}

}  // namespace

int PersonalMailRun(const std::string& messageDir, CalendarDay today) {
  plat::SetProcessPriority(plat::PriorityClass::ForegroundServer, 15);
  std::printf("\nLoading Message Areas ...");
  int listError = 0;
  const std::vector<MsgAreaRecord> areas = IndexAreasLoad(kMessageAreasFile, messageDir, &listError);
  if (listError) return AreaListUnread(kMessageAreasFile, listError);
  std::printf("\nMessage areas loaded ... Starting Varnock\n");
  return PassRun(areas, today, false, true, [&](PersonalMailPass& pass) {
    for (const MsgAreaRecord& area : areas) {
      if (pass.error) return;
      if (area.flags & (kMsgAreaSquish | kMsgAreaNotIndexed1 | kMsgAreaNotIndexed2)) continue;
      const std::string& dir = area.path.empty() ? messageDir : area.path;
      PersonalMailDataWalk(pass, BoardFile(dir, area.name, ".Data"), dir, area.number, 1000);
    }
    PersonalMailSquishWalk(pass, messageDir);
    std::printf("\r\nVarnock Complete...\r\n");
  });
}

int VarnockRun(CalendarDay today) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::printf("Varnock v0.99 -- Personal Mail Indexing Program");
  plat::SetProcessPriority(plat::PriorityClass::ForegroundServer, 15);
  const std::time_t started = std::time(nullptr);
  const char* system = std::getenv("VSYSTEM");
  const std::string listFile =
      system && *system ? plat::JoinPath(plat::NormalizePath(system), "Message_Areas") : kMessageAreasFile;
  int listError = 0;
  const std::vector<MsgAreaRecord> areas = VarnockAreasLoad(listFile, stdout, &listError);
  if (listError) return AreaListUnread(listFile, listError);
  return PassRun(areas, today, true, false, [&](PersonalMailPass& pass) {
    for (const MsgAreaRecord& area : areas)
      if (!PersonalMailDataWalk(pass, plat::ResolveForCreate(plat::JoinPath("Message_Bases", area.name + ".Data")),
                                "Message_Bases", area.number, 100))
        return;
    std::printf("\r\n\nTime used: %d seconds..\r\n", static_cast<int>(std::time(nullptr) - started));
  });
}

}  // namespace msgmaint
