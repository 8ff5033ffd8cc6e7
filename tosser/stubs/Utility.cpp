// Placeholder until the utility routines land: plain forms of the calls the
// run frame makes.
#include "tosser/Utility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Path.h"

namespace {
std::string gSavedDir;
}

void DirSave() {
  char buf[4096];
  if (getcwd(buf, sizeof buf)) gSavedDir = buf;
}

void DirRestore() {
  if (!gSavedDir.empty() && chdir(gSavedDir.c_str()) != 0) {
    // Nothing to fall back to: the next file operation reports the problem.
  }
}

int FileDelete(const std::string& path) {
  auto resolved = plat::ResolveExisting(path);
  if (!resolved) return 0;
  return ::unlink(resolved->c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

int FileHasData(const std::string& path) {
  auto resolved = plat::ResolveExisting(path);
  struct stat st {};
  return resolved && ::stat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? 1 : 0;
}

void GroupFilesPurge() {}
