// Named objects on a full file system: creating a mutex, an event or shared
// memory gives an error, and nothing dies of SIGBUS when the object is used.
//
// Each case runs in a child that mounts a small tmpfs of its own (in a
// private mount namespace, as root or in a user namespace), fills it and
// makes the object there. Where no mount can be had the test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/NamedSem.h"
#include "platform/SharedMemory.h"
#include "support/TempDir.h"

namespace {

constexpr int kNoMount = 77;

bool WriteText(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A private mount namespace with a 64 KiB tmpfs on `dir`; false when the
// system allows none.
bool MountSmallTmpfs(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("vipc", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// Fills the file system of `dir` to the last block.
void Fill(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) _exit(3);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

// Runs `make` in a child on a full tmpfs that is the named-object folder:
// its exit code (the ApiRet of the create, 0 when it worked and the object
// could be used), or 100 + the signal that killed it.
template <typename F>
int OnFullFileSystem(const std::string& dir, F make) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!MountSmallTmpfs(dir)) _exit(kNoMount);
    setenv("VIPC", dir.c_str(), 1);
    // The objects' folders are there before the blocks run out.
    if (mkdir((dir + "/SEM32").c_str(), 0700) != 0 || mkdir((dir + "/SHAREMEM").c_str(), 0700) != 0) _exit(4);
    Fill(dir);
    _exit(make());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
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
