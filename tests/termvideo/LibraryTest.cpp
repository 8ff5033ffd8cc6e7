// libkur.so from outside: it exports the functions the header declares and
// nothing else, and they work when bound by name at run time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "termvideo/Kur.h"

namespace {

// Reads the header text and keeps each name of KUR and capitals that opens a parenthesis after
// KURAPI with no ';' or '(' in between; an unreadable header yields an empty set.
std::set<std::string> DeclaredInHeader() {
  std::ifstream in(KUR_HEADER_PATH);
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  std::set<std::string> names;
  const std::regex decl(R"(KURAPI[^;(]*\b(KUR[A-Z]+)\s*\()");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

// Lists the library's defined dynamic symbols with nm and keeps those of type T only, so data
// symbols are left out; if popen fails the set is empty.
std::set<std::string> DynamicFunctions() {
  const std::string cmd = std::string("nm -D --defined-only ") + KUR_SO_PATH;
  FILE* p = popen(cmd.c_str(), "r");
  std::set<std::string> names;
  if (p == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[400];
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && std::string(type) == "T") names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(Library, ExportsExactlyTheHeadersFunctions) {
  const auto declared = DeclaredInHeader();
  EXPECT_EQ(declared.size(), 28u);
  // Set equality fails on any exported function the header lacks, and on any declared one not
  // exported.
  EXPECT_EQ(DynamicFunctions(), declared);
}

TEST(Library, WorksBoundByNameAtRunTime) {
  void* lib = dlopen(KUR_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<VirtualScreen* (*)(unsigned, uint16_t)>(dlsym(lib, "KURINIT"));
  auto puts = reinterpret_cast<int (*)(VirtualScreen*, const char*)>(dlsym(lib, "KURPUTS"));
  auto deinit = reinterpret_cast<int (*)(VirtualScreen*)>(dlsym(lib, "KURDEINIT"));
  ASSERT_TRUE(init && puts && deinit);
  VirtualScreen* s = init(0, 0);
  ASSERT_NE(s, nullptr);
  // The 15 bytes are 6 for ESC[2;3H, 7 for ESC[1;32m and 2 for "ok"; 'o' lands on row 1, column 2,
  // in bright green 0x0A (green 2 plus bright 8).
  EXPECT_EQ(puts(s, "\033[2;3H\033[1;32mok"), 15);
  EXPECT_EQ(s->cells[80 + 2], 0x0A00 | 'o');
  EXPECT_EQ(deinit(s), 0);
  dlclose(lib);
}

}  // namespace
