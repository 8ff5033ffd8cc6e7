// One rename helper of the platform layer in a process of its own, run by
// the tests under a tracer that fails one of its flushes. Prints the
// helper's result:
//   platform_rename_probe commit NEW TARGET        CommitReplacement
//   platform_rename_probe write TARGET TEXT        WriteFileReplacing
//   platform_rename_probe copy FROM TO keep|replace  CopyFile
//   platform_rename_probe move FROM TO             RenameNoReplace
//   platform_rename_probe syncfolder PATH          SyncFolderOf
//   platform_rename_probe list PATTERN             FindFiles in the current
//                                                  folder: "<listError> <names>"
#include <cstdio>
#include <string>

#include "platform/Path.h"

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  int rc;
  if (op == "commit" && argc == 4) {
    rc = plat::CommitReplacement(argv[2], argv[3]);
  } else if (op == "write" && argc == 4) {
    rc = plat::WriteFileReplacing(argv[2], argv[3]);
  } else if (op == "copy" && argc == 5) {
    rc = plat::CopyFile(argv[2], argv[3], std::string(argv[4]) == "replace");
  } else if (op == "move" && argc == 4) {
    rc = plat::RenameNoReplace(argv[2], argv[3]);
  } else if (op == "syncfolder" && argc == 3) {
    rc = plat::SyncFolderOf(argv[2]);
  } else if (op == "list" && argc == 3) {
    int listError = 0;
    const auto names = plat::FindFiles("", argv[2], plat::FindKind::Files, &listError);
    std::printf("%d %zu\n", listError, names.size());
    return 0;
  } else {
    std::fprintf(stderr, "usage: platform_rename_probe commit|write|copy|move|syncfolder|list ...\n");
    return 2;
  }
  std::printf("%d\n", rc);
  return 0;
}
