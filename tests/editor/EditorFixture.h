// A temporary BBS folder for the editor's tests: the current directory of
// the code under test, its own VIPC, users written through Bastil.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "userbase/Bastil.h"
#include "userbase/UserRecord.h"

namespace edtest {

class BbsDir {
 public:
  BbsDir() : ipc_(dir_ / "IPC") {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    ::setenv("VIPC", ipc_.c_str(), 1);
    if (chdir(dir_.path().c_str()) != 0) std::abort();
  }
  ~BbsDir() {
    if (chdir(old_.c_str()) != 0) std::abort();
  }
  std::string operator/(std::string_view name) const { return dir_ / name; }
  const std::string& path() const { return dir_.path(); }

 private:
  plattest::TempDir dir_;
  std::string ipc_;
  std::string old_;
};

inline userbase::UserRecord MakeUser(const std::string& name, const std::string& handle = "") {
  userbase::UserRecord r;
  std::memset(&r, 0, sizeof r);
  userbase::SetFieldText(r.name, name);
  userbase::SetFieldText(r.handle, handle);
  userbase::SetFieldText(r.city, "Springfield");
  r.security1 = 10;
  for (size_t i = 0; i < sizeof r.reserved686; ++i) r.reserved686[i] = static_cast<uint8_t>(i * 7 + 1);
  return r;
}

// Appends the users to "Users" (made with its index when missing).
inline void AddUsers(const std::vector<userbase::UserRecord>& users) {
  UserHandle* h = nullptr;
  ASSERT_EQ(USEROPEN("Users", &h), USER_OK);
  for (const auto& u : users) ASSERT_GT(USERSAVE(h, &u, -1, userbase::kUserRecordSize), -1);
  USERCLOSE(h);
}

// Reads users back through Bastil: the record a name or handle finds.
inline bool FindUser(const std::string& text, userbase::UserRecord* out, int32_t* offset = nullptr) {
  UserHandle* h = nullptr;
  if (USEROPEN("Users", &h) != USER_OK) return false;
  const int32_t at = USERSEARCH(h, text.c_str(), out, userbase::kUserRecordSize);
  USERCLOSE(h);
  if (offset) *offset = at;
  return at >= 0;
}

inline uint32_t UserCount() {
  UserHandle* h = nullptr;
  if (USEROPEN("Users", &h) != USER_OK) return 0;
  const uint32_t n = USERCOUNT(h, userbase::kUserRecordSize);
  USERCLOSE(h);
  return n;
}

}  // namespace edtest
