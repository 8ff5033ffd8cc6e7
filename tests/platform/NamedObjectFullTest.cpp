// Named objects on a full file system: creating a mutex, an event or shared
// memory gives an error, and nothing dies of SIGBUS when the object is used.
//
// Each case runs in a child that mounts a small tmpfs of its own (in a
// private mount namespace, as root or in a user namespace), fills it and
// makes the object there. Where no mount can be had the test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/NamedSem.h"
#include "platform/SharedMemory.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

namespace {

constexpr int kNoMount = 77;

// Runs `make` in a child on a full tmpfs that is the named-object folder:
// its exit code (the ApiRet of the create, 0 when it worked and the object
// could be used), or 100 + the signal that killed it.
template <typename F>
int OnFullFileSystem(const std::string& dir, F make) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!smalldisk::MountTmpfs(dir, "64k")) _exit(kNoMount);
    setenv("VIPC", dir.c_str(), 1);
    // The objects' folders are there before the blocks run out.
    if (mkdir((dir + "/SEM32").c_str(), 0700) != 0 || mkdir((dir + "/SHAREMEM").c_str(), 0700) != 0) _exit(4);
    smalldisk::FillLeaving(dir, 0);
    _exit(make());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return smalldisk::Status(status);
}

TEST(NamedObjectFull, CreateOnAFullFileSystemIsAnError) {
  struct Case {
    const char* what;
    int (*make)();
  };
  const Case cases[] = {
      {"mutex",
       [] {
         plat::NamedMutex m;
         const plat::ApiRet rc = m.Create("\\SEM32\\FULL.MTX", true);
         if (rc == plat::kNoError) m.Release();
         return static_cast<int>(rc);
       }},
      {"event",
       [] {
         plat::NamedEvent e;
         const plat::ApiRet rc = e.Create("\\SEM32\\FULL.EVT", true);
         if (rc == plat::kNoError) e.Post();
         return static_cast<int>(rc);
       }},
      {"shared memory",
       [] {
         plat::SharedMemory mem;
         const plat::ApiRet rc = mem.Create("\\SHAREMEM\\FULL", 256 * 1024);
         if (rc == plat::kNoError) static_cast<char*>(mem.data())[200 * 1024] = 1;
         return static_cast<int>(rc);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plattest::TempDir dir;
    const int result = OnFullFileSystem(dir.path(), c.make);
    if (result == kNoMount) GTEST_SKIP() << "no tmpfs can be mounted here (no mount namespace allowed)";
    EXPECT_EQ(result, static_cast<int>(plat::kDiskFull)) << "100 + n: killed by signal n";
  }
}

}  // namespace
