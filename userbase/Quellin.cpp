#include "userbase/Quellin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvak/Kelvak.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "userbase/FatalExit.h"
#include "userbase/KeySet.h"
#include "userbase/UserBaseLock.h"
#include "userbase/UserBatchReader.h"
#include "userbase/UserPack.h"
#include "userbase/UserIndex.h"
#include "userbase/UserRecord.h"

namespace userbase {

namespace {

const char* const kQuellinErrors[] = {
    "Complete, No Errors",
    "Error initializing BIndex",
    "Unable To Open User File",
    "Unable To Create Files",
    "Unable To Create 'File.Paths'",
    "Reached End of Config File Before Phase 2",
    "Error opening 'File_List' directory",
    "Error reading 'File_Areas'",
    "Error creating index",
    "Index Replaced, But It May Not Be On Disk",
};
constexpr int kErrUsers = 2;
constexpr int kErrIndex = 8;
constexpr int kErrSync = 9;
constexpr const char* kRebuiltIndex = "User.Name.Index.New";

struct HandleEntry {
  uint32_t offset;
  char handle[36];
};

struct KeyEntry {
  uint32_t crc;  // the key is "%08X" of it, so keys sort as these numbers
  uint32_t offset;
};

// Every name goes in before any handle, so a handle can never take the key
// that another user's name needs. The new index starts empty, so whether a
// key can be added is known from the keys taken so far: the walk decides
// every key (and prints each refusal where the rebuild always printed it),
// and the keys then go into the index in key order, which is far quicker
// than in the file's order. False when "Users" could not be read to its end
// (a read error is never taken for the end of the file) or the index could
// not be written; the message has been written.
bool IndexAll(UserIndexState& st, UserBatchReader& reader, std::FILE* out) {
  std::vector<HandleEntry> handles;
  std::vector<KeyEntry> keys;
  KeySet taken;
  struct stat file {};
  if (::fstat(reader.fd(), &file) != 0) {
    std::fprintf(out, "Error %d reading \"%s\"\n", static_cast<int>(plat::ErrnoToApiRet(errno)), kUsersFileName);
    return false;
  }
  size_t records = static_cast<size_t>(file.st_size) / kUserRecordSize;
  taken.Reserve(records + records / 8);
  keys.reserve(records + records / 8);
  int total = 0;
  if (reader.Rewind()) {
    for (;;) {
      ssize_t n = reader.Read();
      if (n < 0) {
        std::fprintf(out, "\nError %d reading \"%s\": the old index stays\n",
                     static_cast<int>(plat::ErrnoToApiRet(errno)), kUsersFileName);
        return false;
      }
      std::fprintf(out, "%d\r", total);
      if (n == 0) break;
      total += static_cast<int>(reader.count());
      for (uint32_t i = 0; i < reader.count(); ++i) {
        const UserRecord& rec = reader[i];
        auto offset = static_cast<uint32_t>(reader.OffsetOf(i));
        std::string_view name = FieldText(rec.name);
        uint32_t crc = UserKeyCrc(name);
        if (taken.Insert(crc))
          keys.push_back({crc, offset});
        else
          std::fprintf(out, "Error adding name \"%.*s\"\n", static_cast<int>(name.size()), name.data());
        if (HandleNeedsKey(rec)) {
          HandleEntry& h = handles.emplace_back();
          h.offset = offset;
          std::memcpy(h.handle, rec.handle, sizeof h.handle);
        }
      }
    }
  }
  for (const HandleEntry& h : handles) {
    std::string_view text = FieldText(h.handle);
    uint32_t crc = UserKeyCrc(text);
    if (taken.Insert(crc))
      keys.push_back({crc, h.offset});
    else
      std::fprintf(out, "Error adding handle \"%.*s\"\n", static_cast<int>(text.size()), text.data());
  }
  std::sort(keys.begin(), keys.end(), [](const KeyEntry& a, const KeyEntry& b) { return a.crc < b.crc; });
  KelvakKey* key = INITKEY(st.tree);
  bool written = key != nullptr;
  for (size_t i = 0; written && i < keys.size(); ++i) {
    SETKEY(key, UserKeyText(keys[i].crc).data());
    SETRECORDOFFSET(key, keys[i].offset);
    written = KelvakAppendKey(st.tree, key, st.index) == 1;
  }
  if (key != nullptr) DEINITKEY(st.tree, key);
  if (!written) std::fprintf(out, "Error writing \"%s\"\n", kRebuiltIndex);
  return written;
}

}  // namespace

int RunQuellin(std::FILE* out) {
  std::fprintf(out, "Quellin 0.001 -- User File ReIndexing Program\n\n");
  uint32_t start = plat::MsCount();
  auto timeUsed = [&] {
    std::fprintf(out, "\r\nTime used: %d seconds..\r\n", static_cast<int>((plat::MsCount() - start) / 1000));
  };

  UserIndexState& st = UserIndexGlobals();
  st.tree = INITBPLUS();
  if (st.tree == nullptr) return FatalMessage(kQuellinErrors, 1, out);
  // A pack that a kill interrupted is finished first (UserPack.h). One
  // that cannot be put in place may have left "Users" and the index out of
  // step: nothing is rebuilt over it.
  switch (FinishInterruptedPack("", out, kToolWaitMs)) {
    case PackRecovery::None:
    case PackRecovery::Finished:
    case PackRecovery::Unfinished:
      break;
    case PackRecovery::Busy:
      std::fprintf(out, "A packer is at work on \"%s\"\n", kUsersFileName);
      break;
    case PackRecovery::Failed:
      std::fprintf(out, "The interrupted pack of \"%s\" could not be finished: the index stays\n", kUsersFileName);
      UserIndexClose(st);
      return FatalMessage(kQuellinErrors, kErrUsers, out);
  }
  st.usersFd = plat::OpenFile(kUsersFileName, O_RDWR);
  if (st.usersFd < 0) {
    // Without the user file there is nothing to rebuild from: the old
    // index stays as it is.
    if (errno != ENOENT)
      std::fprintf(out, "Error %d opening \"%s\"\n", static_cast<int>(plat::ErrnoToApiRet(errno)), kUsersFileName);
    UserIndexClose(st);
    return FatalMessage(kQuellinErrors, kErrUsers, out);
  }
  // Writers wait (UserBaseLock.h) until the new index is in place.
  if (!LockUserBaseForTool(st.usersFd, out)) {
    UserIndexClose(st);
    return FatalMessage(kQuellinErrors, kErrUsers, out);
  }
  // The new index is made beside the old one and replaces it whole, so a
  // full disk or a kill leaves the old index as it was.
  st.index = MAKEINDEX(st.tree, kRebuiltIndex, 0);
  if (st.index == nullptr) {
    UserIndexClose(st);
    timeUsed();
    return FatalMessage(kQuellinErrors, kErrIndex, out);
  }

  std::fprintf(out, "Recreating \"%s\"\n", kUserIndexFileName);
  int status = 0;
  UserBatchReader reader(st.usersFd);
  if (!reader.Ok()) {
    std::fprintf(out, "Error allocating pCurrUser\n");
    status = kErrIndex;
  } else {
    if (!IndexAll(st, reader, out)) status = kErrIndex;
  }
  // The index is written and put in place while the user base lock is
  // still held. The flush reports a failed write or sync of the new index,
  // which then never replaces the old one.
  if (status == 0 && BUFFERFLUSH(st.tree, st.index) != 1) {
    std::fprintf(out, "Error writing \"%s\": the old index stays\n", kRebuiltIndex);
    status = kErrIndex;
  }
  if (CLOSEINDEX(st.tree, st.index) != 1 && status == 0) {
    std::fprintf(out, "Error writing \"%s\": the old index stays\n", kRebuiltIndex);
    status = kErrIndex;
  }
  st.index = nullptr;
  if (status == 0) {
    const KelvakReplaceResult put = KelvakReplaceIndexFile(kRebuiltIndex, kUserIndexFileName);
    switch (put.outcome) {
      case KELVAK_REPLACED:
        break;
      case KELVAK_NOT_REPLACED:
        std::fprintf(out, "Error %d replacing \"%s\": the old index stays\n",
                     static_cast<int>(plat::ErrnoToApiRet(put.error)), kUserIndexFileName);
        status = kErrIndex;
        break;
      case KELVAK_REPLACED_NOT_FLUSHED:
        // The rename was made; what failed was making it durable.
        std::fprintf(out, "Error %d syncing the folder of \"%s\": the new index may not be on disk\n",
                     static_cast<int>(plat::ErrnoToApiRet(put.error)), kUserIndexFileName);
        status = kErrSync;
        break;
    }
  }
  if (status != 0 && status != kErrSync) KelvakRemoveIndexFile(kRebuiltIndex);
  timeUsed();
  if (UserIndexClose(st) != 0 && status == 0) status = kErrIndex;
  for (const char* index : {kUserIndexFileName, kRebuiltIndex})
    if (RemoveUnusedIndexLock(index, out) != 0) status = kErrIndex;
  if (status != 0) return FatalMessage(kQuellinErrors, status, out);
  return 0;
}

}  // namespace userbase
