// Rebuilding the personal-mail folder ("Personal_Mail\<user name>") from the
// message bases: the message base utility's pass (which also walks the
// Squish areas and gives a message to "**All" to every user who may read its
// area) and the stand-alone personal mail indexer.
//
// The new files are written into a private folder beside "Personal_Mail"
// while the bases are walked; only when all of them are written does the
// new folder take the old one's place, whole, in one exchange of the two
// names (the old folder is then removed). A run that fails or is killed
// leaves either the old folder or the new one, never a mix of their files.
#pragma once
#include "platform/UniqueFd.h"
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/MsgHeader.h"
#include "msgbase/PersonalMail.h"
#include "msgmaint/IndexAreas.h"
#include "userbase/UserRecord.h"

namespace msgmaint {

struct CalendarDay {
  int year = 0, month = 0, day = 0;  // 0: today by the local clock
};
CalendarDay CalendarToday();

// The user's age on `today`: a birthday counts from the day after it.
int UserAge(const userbase::UserRecord& user, CalendarDay today);

// May the user read the area? Security levels and flag sets, minimum age,
// the restricted flag; with `selectionBitmap` also the user's area selection
// (areas above 2048 have no bit and are not tested on it). A null area: no.
bool MsgAreaAccess(const userbase::UserRecord& user, const MsgAreaRecord* area, CalendarDay today,
                   bool selectionBitmap);

// The new folder, built beside the old one and put in its place at the end.
class PersonalMailFolderBuild {
 public:
  explicit PersonalMailFolderBuild(std::string folder = msgbase::kPersonalMailDir);
  ~PersonalMailFolderBuild();
  PersonalMailFolderBuild(const PersonalMailFolderBuild&) = delete;
  PersonalMailFolderBuild& operator=(const PersonalMailFolderBuild&) = delete;

  // Makes the private folder "<folder>.Rebuild.<random>", held by a lock on
  // it while this build lives, after removing the ones that builds killed
  // earlier left (those nobody holds) and finishing a swap a killed build
  // left half done (where the file system cannot exchange two names); 0
  // or an errno value.
  int Begin();
  // Notes an entry for the user's file; the name must be a plain file name.
  void Add(const std::string& userName, const msgbase::PersonalMailEntry& entry);
  // Writes what is pending, flushes the new files and puts the new folder
  // in the place of the old one; 0, or the errno of the first failure (the
  // old folder then stays, unless Swapped(): the new one is in place and
  // only the removal of the old one failed; the next build removes it).
  int Commit();
  bool Swapped() const { return swapped_; }
  // The folder holding both names could not be flushed after the exchange
  // (said on standard error): the new folder is in place but may not be on
  // disk.
  bool SyncFailed() const { return syncFailed_; }

 private:
  int Flush();
  void Discard();
  std::string folder_, staging_;
  plat::UniqueFd stagingLock_;  // open on staging_, locked (flock)
  std::map<std::string, std::string> pending_;
  size_t pendingBytes_ = 0;
  int error_ = 0;
  bool swapped_ = false;
  bool syncFailed_ = false;
};

// One pass over the message bases into a folder build.
struct PersonalMailPass {
  const std::vector<MsgAreaRecord>* areas = nullptr;
  CalendarDay today;
  bool selectionBitmap = false;  // the personal mail indexer's extra test
  bool allRule = false;          // "**All" reaches every user who may read the area
  PersonalMailFolderBuild* folder = nullptr;
  std::FILE* out = stdout;
  // Every record of "Users", read once for the first "**All".
  std::vector<userbase::UserRecord> users;
  bool usersLoaded = false;
  // The first file that is there (or whose folder should be) and could not
  // be opened or read, and its errno: the walk stops, and the new folder,
  // which would lack that file's entries, is not put in place.
  int error = 0;
  std::string errorFile;
  void Fail(const std::string& file, int err) {
    if (error) return;
    error = err ? err : EIO;
    errorFile = file;
  }
};

// The access test and the entry for the user at `recordOffset` of "Users".
void PersonalMailAdd(PersonalMailPass& pass, int64_t recordOffset, int32_t areaNumber, uint32_t messageNumber,
                     std::string_view from, std::string_view subject, std::string_view date);

// The rule for one header of ".Data".
void PersonalMailMessage(PersonalMailPass& pass, const msgbase::MsgHeader& header, uint32_t messageNumber,
                         int32_t areaNumber);

// Reads "<file>" (a ".Data" file) `blockRecords` headers at a time. A file
// that is not there while the board's `folder` is there is an empty board;
// false (and the pass failed) when the folder is missing or the file cannot
// be opened or read.
bool PersonalMailDataWalk(PersonalMailPass& pass, const std::string& file, const std::string& folder,
                          int32_t areaNumber, size_t blockRecords);

// The Squish areas of the list, found in `messageDir`.
void PersonalMailSquishWalk(PersonalMailPass& pass, const std::string& messageDir);

// The error table of both programs' user base opening.
extern const char* const kUserBaseErrors[4];

// The message base utility's pass over the indexing area list; 0, 1 to 3
// (the user base does not open), 4 (the area list, a board or a user record
// could not be read: the folder stays as it was; or the new folder could not
// be written or flushed).
int PersonalMailRun(const std::string& messageDir, CalendarDay today = {});

// The personal mail indexer's whole run; its exit code.
int VarnockRun(CalendarDay today = {});

}  // namespace msgmaint
