// One rename helper of the platform layer in a process of its own, run by
// the tests under a tracer that fails one of its flushes. Prints the
// helper's result ("done 0", "notdone <errno>", "notflushed <errno>" for the
// put-in-place calls, the number alone for the others):
//   platform_rename_probe commit NEW TARGET        CommitReplacement
//   platform_rename_probe write TARGET TEXT        WriteFileReplacing
//   platform_rename_probe copy FROM TO keep|replace  CopyFile
//   platform_rename_probe move FROM TO             RenameNoReplace
//   platform_rename_probe syncfolder PATH          SyncFolderOf
//   platform_rename_probe list PATTERN             FindFiles in the current
//                                                  folder: "<listError> <names>"
//   platform_rename_probe own NAME                 NamedMutex::Create owned
#include <cstdio>
#include <string>

#include "platform/NamedSem.h"
#include "platform/Path.h"

namespace {

int Placed(const plat::PlaceResult& r) {
  const char* name = "done";
  switch (r.outcome) {
    case plat::Placed::Done: break;
    case plat::Placed::NotDone: name = "notdone"; break;
    case plat::Placed::NotFlushed: name = "notflushed"; break;
  }
  std::printf("%s %d\n", name, r.error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  int rc;
  if (op == "commit" && argc == 4) {
    return Placed(plat::CommitReplacement(argv[2], argv[3]));
  } else if (op == "write" && argc == 4) {
    return Placed(plat::WriteFileReplacing(argv[2], argv[3]));
  } else if (op == "copy" && argc == 5) {
    return Placed(plat::CopyFile(argv[2], argv[3], std::string(argv[4]) == "replace"));
  } else if (op == "move" && argc == 4) {
    rc = plat::RenameNoReplace(argv[2], argv[3]);
  } else if (op == "syncfolder" && argc == 3) {
    rc = plat::SyncFolderOf(argv[2]);
  } else if (op == "own" && argc == 3) {
    plat::NamedMutex m;
    rc = static_cast<int>(m.Create(argv[2], true));
  } else if (op == "list" && argc == 3) {
    int listError = 0;
    const auto names = plat::FindFiles("", argv[2], plat::FindKind::Files, &listError);
    std::printf("%d %zu\n", listError, names.size());
    return 0;
  } else {
    std::fprintf(stderr, "usage: platform_rename_probe commit|write|copy|move|syncfolder|list|own ...\n");
    return 2;
  }
  std::printf("%d\n", rc);
  return 0;
}
