// libzarn.so exports exactly the ZARN interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

TEST(ZarnExports, ExactlyTheZarnInterface) {
  // The set starts with the 39 fixed calls. The loop below adds a getter and a setter for each of
  // 18 record fields, which gives 39 + 36 = 75 names.
  std::set<std::string> expected = {"ZARNINIT", "ZARNDEINIT", "ZARNOPEN", "ZARNCLOSE", "ZARNRESETFILEPTR",
                                    "ZARNRAWREADFILERECORD", "ZARNSETFILERECORD", "ZARNZEROFILERECORD",
                                    "ZARNSETREADDESCFLAG", "ZARNFINDEXACT", "ZARNFIRSTNAME", "ZARNFINDFIRSTNAME",
                                    "ZARNFINDNEXTNAME", "ZARNFINDPREVIOUSNAME", "ZARNLISTFIRST", "ZARNLISTNEXT",
                                    "ZARNSETINDEXFILENAME", "ZARNGETINDEXFILENAME", "ZARNSETINDEXRECORDOFFSET",
                                    "ZARNGETINDEXRECORDOFFSET", "ZARNSETINDEXENTRYDATE", "ZARNGETINDEXENTRYDATE",
                                    "ZARNSETINDEXAREANUMBER", "ZARNGETINDEXAREANUMBER", "ZARNADDINDEXENTRIES",
                                    "ZARNDELETEINDEXENTRIES", "ZARNGETFILEDESCRIPTION", "ZARNSETFILEDESCRIPTION",
                                    "ZARNGETDESCOFFSET", "ZARNSETDESCOFFSET", "ZARNRESETDESCFILEPTR",
                                    "ZARNREADDESCRIPTIONLINE", "ZARNGETPATHNAME", "ZARNREADFILEPATH",
                                    "ZARNWRITEFILEPATH", "ZARNGETPATHINDEX", "ZARNSETPATHINDEX", "ZARNVERSION",
                                    "ZARNLASTERROR"};
  for (const char* field : {"FILENAME", "FILESIZE", "UPLOADER", "PASSWORD", "FILEAREA", "FILEDATE", "SECLEVEL",
                            "TIMESDL", "AGE", "COST", "GROUP", "COPYFILE", "FREEFILE", "FREEBYTES", "FREETIME",
                            "LISTABLE", "DLABLE", "DESCMARK"}) {
    expected.insert(std::string("ZARNGET") + field);
    expected.insert(std::string("ZARNSET") + field);
  }
  // A std::set drops duplicates, so this count catches a name listed twice or a field that
  // collides with a fixed call.
  ASSERT_EQ(expected.size(), 75u);
  // -D reads the dynamic symbol table. --defined-only leaves out the symbols the library imports.
  const std::string cmd = std::string("nm -D --defined-only ") + ZARN_SO_PATH;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> functions, others;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[400];
    // Each defined symbol prints as address, type letter and name. Lines that do not split into
    // those three words are skipped.
    if (sscanf(line, "%63s %7s %399s", addr, type, name) != 3) continue;
    // "T" is a global function in the text section. Other upper-case letters are other global
    // symbols; lower-case letters are local ones and are ignored.
    if (std::string(type) == "T")
      functions.insert(name);
    else if (type[0] >= 'A' && type[0] <= 'Z')
      others.insert(name);
  }
  // If nm fails, both sets may be empty or partial, so the comparisons below would mean nothing.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(functions, expected);
  // The message names the first global symbol that is not a function.
  EXPECT_TRUE(others.empty()) << *others.begin();
}
