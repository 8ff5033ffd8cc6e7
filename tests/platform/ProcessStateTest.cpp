// The platform layer's process state is one per process, however many of the
// system's shared libraries a host loads: a host that changes directory
// between its first calls into two libraries still has them meet in one
// named-object folder (else their named locks would silently stop excluding
// each other).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "chat/Mirrow.h"
#include "support/TempDir.h"
#include "userbase/Bastil.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Changes the current directory for the life of the object.
class ScopedCwd {
 public:
  ScopedCwd() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) old_ = cwd;
  }
  ~ScopedCwd() {
    if (!old_.empty()) (void)chdir(old_.c_str());
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  static void To(const std::string& dir) { ASSERT_EQ(chdir(dir.c_str()), 0) << dir << ": " << errno; }

 private:
  std::string old_;
};

// Restores (or removes again) one environment variable.
class ScopedUnsetEnv {
 public:
  explicit ScopedUnsetEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) {
      had_ = true;
      old_ = v;
    }
    unsetenv(name);
  }
  ~ScopedUnsetEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
  }
  ScopedUnsetEnv(const ScopedUnsetEnv&) = delete;
  ScopedUnsetEnv& operator=(const ScopedUnsetEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(ProcessState, TwoLibrariesMeetInOneIpcFolderAfterTheHostChangesDirectory) {
  plattest::TempDir root;
  const std::string first = root / "first";
  const std::string second = root / "second";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  ScopedCwd cwd;
  // No $VIPC: the named objects live in "IPC" under where the host started.
  ScopedUnsetEnv vipc("VIPC");

  ScopedCwd::To(first);
  UserHandle* users = nullptr;
  ASSERT_EQ(USEROPEN((root / "Users").c_str(), &users), 0);  // the user library's lock file

  ScopedCwd::To(second);
  ASSERT_EQ(ChatStartServer(4), 0);  // the conference library's server queue
  const bool queueWithTheLock = Exists(first + "/IPC/QUEUES");
  const bool secondFolder = Exists(second + "/IPC");
  ChatStopServer();
  USERCLOSE(users);

  EXPECT_TRUE(Exists(first + "/IPC/BASTIL.LOCK"));
  EXPECT_TRUE(queueWithTheLock) << "the conference queue is not beside the user library's lock";
  EXPECT_FALSE(secondFolder) << "a second named-object folder was made where the host moved to";
}

}  // namespace
