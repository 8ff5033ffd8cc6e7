#include "userbase/Quellin.h"

#include <fcntl.h>

#include <cstdint>

#include "kelvak/Kelvak.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "userbase/FatalExit.h"
#include "userbase/UserBatchReader.h"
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
};
constexpr int kErrIndex = 8;

enum class Pass { Names, Handles };

// Adds one key of one record; a key buffer per record, as the tools always had.
void IndexText(UserIndexState& st, std::string_view text, uint64_t offset, Pass pass, std::FILE* out) {
  KelvakKey* key = INITKEY(st.tree);
  if (key == nullptr) return;
  SETKEY(key, UserIndexKey(text).data());
  SETRECORDOFFSET(key, static_cast<uint32_t>(offset));
  if (ADDKEY(st.tree, key, st.index) != 1)
    std::fprintf(out, pass == Pass::Names ? "Error adding name \"%.*s\"\n" : "Error adding handle \"%.*s\"\n",
                 static_cast<int>(text.size()), text.data());
  DEINITKEY(st.tree, key);
}

// Every name goes in before any handle, so a handle can never take the key
// that another user's name needs.
bool IndexAll(UserIndexState& st, UserBatchReader& reader, Pass pass, std::FILE* out) {
  if (!reader.Rewind()) return false;
  int total = 0;
  for (;;) {
    ssize_t n = reader.Read();
    if (n < 0) return false;
    if (pass == Pass::Names) std::fprintf(out, "%d\r", total);
    if (n == 0) return true;
    total += static_cast<int>(reader.count());
    for (uint32_t i = 0; i < reader.count(); ++i) {
      const UserRecord& rec = reader[i];
      if (pass == Pass::Names)
        IndexText(st, FieldText(rec.name), reader.OffsetOf(i), pass, out);
      else if (HandleNeedsKey(rec))
        IndexText(st, FieldText(rec.handle), reader.OffsetOf(i), pass, out);
    }
  }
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
  st.usersFd = plat::OpenFile(kUsersFileName, O_RDWR);
  if (st.usersFd < 0) {
    // Without the user file there is nothing to rebuild from: the old
    // index stays as it is.
    UserIndexClose(st);
    return FatalMessage(kQuellinErrors, 2, out);
  }
  KelvakRemoveIndexFile(kUserIndexFileName);
  st.index = MAKEINDEX(st.tree, kUserIndexFileName, 0);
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
    // A read error ends each pass where it happens, as the old rebuild did.
    IndexAll(st, reader, Pass::Names, out);
    IndexAll(st, reader, Pass::Handles, out);
  }
  timeUsed();
  if (UserIndexClose(st) != 0) status = kErrIndex;
  if (status != 0) return FatalMessage(kQuellinErrors, status, out);
  return 0;
}

}  // namespace userbase
