// The index library in a process of its own, run by the tests under a
// tracer that fails one of its system calls. Prints what the process itself
// then sees, one line a step.
//
// kelvak_commit_probe INDEX: one commit into a unique index that holds
// "OLD" -> 1:
//   flush <BUFFERFLUSH of "NEW" -> 2>
//   old <FINDKEY "OLD"> <its data>
//   new <FINDKEY "NEW">
//   later <BUFFERFLUSH of "LATER" -> 3, or the failed ADDKEY>
//   close <CLOSEINDEX>
// kelvak_commit_probe deinit INDEX: "NEW" -> 2 added and the tree ended
// with the index still open:
//   deinit <DEINITBPLUS>
// kelvak_commit_probe make INDEX: a new unique index made and closed:
//   make <1 made, 0 null> <1 when a file of the name is there after, else 0>
//   close <CLOSEINDEX, or 0 when nothing was made>
// kelvak_commit_probe replace FROM TO:
//   replace <KelvakReplaceIndexFile: its outcome> <its error>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kelvak/Kelvak.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kelvak_commit_probe [deinit|make] INDEX | replace FROM TO\n");
  return 2;
}

KelvakIndex* OpenOrSay(KelvakTree* tree, const char* file) {
  KelvakIndex* index = tree ? OPENINDEX(tree, file, 0) : nullptr;
  if (index == nullptr) std::fprintf(stderr, "%s does not open\n", file);
  return index;
}

int Commit(const char* file) {
  KelvakTree* tree = INITBPLUS();
  KelvakIndex* index = OpenOrSay(tree, file);
  KelvakKey* key = index ? INITKEY(tree) : nullptr;
  if (key == nullptr) return 2;
  SETKEY(key, "NEW");
  SETRECORDOFFSET(key, 2);
  int rc = ADDKEY(tree, key, index);
  std::printf("flush %d\n", rc == 1 ? BUFFERFLUSH(tree, index) : rc);
  SETKEY(key, "OLD");
  rc = FINDKEY(tree, key, index);
  std::printf("old %d %u\n", rc, static_cast<unsigned>(GETRECORDOFFSET(key)));
  SETKEY(key, "NEW");
  std::printf("new %d\n", FINDKEY(tree, key, index));
  SETKEY(key, "LATER");
  SETRECORDOFFSET(key, 3);
  rc = ADDKEY(tree, key, index);
  std::printf("later %d\n", rc == 1 ? BUFFERFLUSH(tree, index) : rc);
  std::printf("close %d\n", CLOSEINDEX(tree, index));
  DEINITBPLUS(tree);
  return 0;
}

int Deinit(const char* file) {
  KelvakTree* tree = INITBPLUS();
  KelvakIndex* index = OpenOrSay(tree, file);
  KelvakKey* key = index ? INITKEY(tree) : nullptr;
  if (key == nullptr) return 2;
  SETKEY(key, "NEW");
  SETRECORDOFFSET(key, 2);
  if (ADDKEY(tree, key, index) != 1) return 3;
  std::printf("deinit %d\n", DEINITBPLUS(tree));
  return 0;
}

int Make(const char* file) {
  KelvakTree* tree = INITBPLUS();
  if (tree == nullptr) return 2;
  KelvakIndex* index = MAKEINDEX(tree, file, 0);
  std::printf("make %d %d\n", index != nullptr ? 1 : 0, access(file, F_OK) == 0 ? 1 : 0);
  std::printf("close %d\n", index != nullptr ? CLOSEINDEX(tree, index) : 0);
  DEINITBPLUS(tree);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return Commit(argv[1]);
  if (argc == 3 && std::strcmp(argv[1], "deinit") == 0) return Deinit(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "replace") == 0) {
    const KelvakReplaceResult put = KelvakReplaceIndexFile(argv[2], argv[3]);
    std::printf("replace %d %d\n", static_cast<int>(put.outcome), put.error);
    return 0;
  }
  return Usage();
}
