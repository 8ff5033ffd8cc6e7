// zarn_change_probe FILES NAME AREA: takes the record NAME of AREA out of
// the base as a program replacing a file does (its entries deleted, the
// record written blank) and closes the base; run by the tests under a
// tracer that fails the writes of one index. Prints, one line a step:
//   delete <ZARNDELETEINDEXENTRIES>
//   blank <ZARNSETFILERECORD>
//   other <ZARNFINDEXACT of the first other record of the name index>
//   close <ZARNCLOSE>
// zarn_change_probe --close FILES: opens the base, takes the entries of its
// first name out and puts them back (changes for the close to flush), and
// closes it again, printing "close <ZARNCLOSE>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filebase/Zarn.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--close") {
    FileBaseHandle* h = nullptr;
    if (ZARNINIT() != ZARN_OK || ZARNOPEN(argv[2], &h, 0) != ZARN_OK) return 2;
    // Their own results do not matter here: the close must report what
    // could not be flushed.
    if (ZARNFIRSTNAME(h) == ZARN_OK && ZARNDELETEINDEXENTRIES(h) == ZARN_OK) static_cast<void>(ZARNADDINDEXENTRIES(h));
    std::printf("close %u\n", ZARNCLOSE(h));
    ZARNDEINIT();
    return 0;
  }
  if (argc != 4 || ZARNINIT() != ZARN_OK) return 2;
  FileBaseHandle* h = nullptr;
  if (ZARNOPEN(argv[1], &h, 0) != ZARN_OK) return 2;
  const uint32_t area = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  // The index stays readable in this process whatever its writes did.
  char name[ZARN_INDEX_NAME_SIZE] = {};
  uint32_t otherArea = 0;
  for (uint32_t rc = ZARNFIRSTNAME(h); rc == ZARN_OK; rc = ZARNFINDNEXTNAME(h)) {
    ZARNGETFILENAME(h, name);
    otherArea = ZARNGETFILEAREA(h);
    if (std::string(name) != argv[2] || otherArea != area) break;
  }
  if (ZARNFINDEXACT(h, argv[2], area) != ZARN_OK) return 3;
  std::printf("delete %u\n", ZARNDELETEINDEXENTRIES(h));
  ZARNZEROFILERECORD(h);
  std::printf("blank %u\n", ZARNSETFILERECORD(h));
  std::printf("other %u\n", ZARNFINDEXACT(h, name, otherArea));
  std::printf("close %u\n", ZARNCLOSE(h));
  ZARNDEINIT();
  return 0;
}
