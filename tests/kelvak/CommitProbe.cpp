// kelvak_commit_probe INDEX: one commit into a unique index that holds
// "OLD" -> 1, run by the tests under a tracer that fails one of its writes.
// Prints what the process itself then sees, one line a step:
//   flush <BUFFERFLUSH of "NEW" -> 2>
//   old <FINDKEY "OLD"> <its data>
//   new <FINDKEY "NEW">
//   later <BUFFERFLUSH of "LATER" -> 3, or the failed ADDKEY>
//   close <CLOSEINDEX>
#include <cstdio>

#include "kelvak/Kelvak.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvak_commit_probe INDEX\n");
    return 2;
  }
  KelvakTree* tree = INITBPLUS();
  KelvakIndex* index = tree ? OPENINDEX(tree, argv[1], 0) : nullptr;
  KelvakKey* key = index ? INITKEY(tree) : nullptr;
  if (key == nullptr) {
    std::fprintf(stderr, "%s does not open\n", argv[1]);
    return 2;
  }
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
