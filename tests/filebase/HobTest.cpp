// HOB's string, path and file routines.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filebase/Hob.h"
#include "filebase/HobDetail.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder for one test.
class Scratch {
 public:
  // Joins a name onto the scratch folder and gives back the full path as a string, so a test can
  // pass it to open() or the DOS* routines with c_str().
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::string& Path() const { return dir_.path(); }
  // Replaces the whole file each call, which lets one Scratch serve every case of a table in turn
  // under the same name.
  void Write(const std::string& name, const std::string& data) const { plattest::WriteFile(dir_ / name, data); }

 private:
  plattest::TempDir dir_;
};

// Runs an in-place routine on a copy of the text, with room to grow.
template <typename F>
std::string Apply(F f, const std::string& text) {
  // The copy carries 16 spare NUL bytes, so routines that lengthen the text
  // (STRADDTRAILINGBACKSLASH turning "C:\Mail" into "C:\Mail\") have room. Routines that shorten
  // it are read back only up to their first NUL.
  std::vector<char> buf(text.begin(), text.end());
  buf.resize(text.size() + 16, '\0');
  f(buf.data());
  return buf.data();
}

// Each DOSREADLINE call yields one line without its terminator, plus the bytes it took from the
// file, terminator included. The end shows as ("", 0). `size` counts the NUL, so at most size-1
// characters come back: with 4, "ABCDEFG\n" comes back as "ABC", "DEF", then "G" with count 2.
TEST(HobReadLine, LinesCountsAndPieces) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t size;
    std::vector<std::pair<std::string, uint32_t>> expect;  // line, count; ends with ("", 0)
  } cases[] = {
      {"CR LF", std::string("AB\r\nCD", 6), 100, {{"AB", 4}, {"CD", 2}, {"", 0}}},
      {"LF only", "A\nB\n", 100, {{"A", 2}, {"B", 2}, {"", 0}}},
      {"lone CR", "A\rB", 100, {{"A", 2}, {"B", 1}, {"", 0}}},
      {"empty lines", "\r\n\r\n", 100, {{"", 2}, {"", 2}, {"", 0}}},
      {"empty file", "", 100, {{"", 0}}},
      // The buffer takes "ABC\r": the LF behind it belongs to the same line.
      {"CR LF split across reads", "ABC\r\nD", 5, {{"ABC", 5}, {"D", 1}, {"", 0}}},
      {"CR at the very end", "AB\r", 4, {{"AB", 3}, {"", 0}}},
      {"long line in pieces", "ABCDEFG\n", 4, {{"ABC", 3}, {"DEF", 3}, {"G", 2}, {"", 0}}},
      {"line exactly filling the buffer", "ABC\nD", 4, {{"ABC", 3}, {"", 1}, {"D", 1}, {"", 0}}},
      // A stray NUL ends its line; nothing behind it is skipped.
      {"embedded NUL", std::string("AB\0CD\n", 6), 100, {{"AB", 3}, {"CD", 3}, {"", 0}}},
  };
  Scratch dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("f", c.data);
    const plat::UniqueFd file(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const int fd = file.get();
    // The buffer is filled with 'x' and is 8 bytes longer than the size the routine is told. A
    // line written without its NUL then shows up as trailing x's in the compare.
    std::vector<char> buf(c.size + 8, 'x');
    for (const auto& [line, count] : c.expect) {
      // Seeded with a value no case expects, so a call that leaves the count unset fails the
      // check.
      uint32_t got = 99;
      ASSERT_EQ(DOSREADLINE(fd, buf.data(), c.size, &got), 0u);
      EXPECT_EQ(std::string(buf.data()), line);
      EXPECT_EQ(got, count);
    }
  }
}

// A buffer of 1 has room only for the NUL. The routine refuses it with the same code it gives a
// null buffer or a null count, yet still empties the buffer and zeroes the count. A bad descriptor
// gives some other non-zero error, with the count again 0.
TEST(HobReadLine, RefusesWhatItCannotUse) {
  char buf[8] = "x";
  uint32_t count = 7;
  EXPECT_EQ(DOSREADLINE(0, buf, 1, &count), 87u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(DOSREADLINE(0, nullptr, 8, &count), 87u);
  EXPECT_EQ(DOSREADLINE(0, buf, 8, nullptr), 87u);
  EXPECT_NE(DOSREADLINE(-1, buf, sizeof buf, &count), 0u);
  EXPECT_EQ(count, 0u);
}

// Routines that take extra arguments are wrapped in a lambda with no capture, so they fit Apply's
// single char* call like the rest.
TEST(HobStrings, InPlaceRoutines) {
  struct Case {
    const char* name;
    std::string (*run)(const std::string&);
    std::string in, out;
  } cases[] = {
      {"strip left", [](const std::string& s) { return Apply(STRSTRIPLEFT, s); }, " \t a b ", "a b "},
      {"strip left blanks only", [](const std::string& s) { return Apply(STRSTRIPLEFT, s); }, " \t ", ""},
      {"strip right", [](const std::string& s) { return Apply(STRSTRIPRIGHT, s); }, " a b\t \t", " a b"},
      {"strip crlf mixed", [](const std::string& s) { return Apply(STRSTRIPCRLF, s); }, "ab\n\r\n\r", "ab"},
      {"strip crlf keeps blanks", [](const std::string& s) { return Apply(STRSTRIPCRLF, s); }, "ab \r\n", "ab "},
      {"strip trailing slash", [](const std::string& s) { return Apply(STRSTRIPTRAILINGSLASH, s); },
       "a\\b/\\/", "a\\b"},
      {"strip left chars",
       [](const std::string& s) { return Apply([](char* t) { STRSTRIPLEFTCHARS(t, "-="); }, s); }, "=-=x-", "x-"},
      {"strip right chars",
       [](const std::string& s) { return Apply([](char* t) { STRSTRIPRIGHTCHARS(t, "-="); }, s); }, "-x=-=", "-x"},
      {"remove chars", [](const std::string& s) { return Apply([](char* t) { STRREMOVECHARS(t, "aeiou"); }, s); },
       "education", "dctn"},
      {"convert char", [](const std::string& s) { return Apply([](char* t) { STRCONVERTCHAR(t, '/', '\\'); }, s); },
       "a/b/c", "a\\b\\c"},
      {"convert a value above 255",
       [](const std::string& s) { return Apply([](char* t) { STRCONVERTCHAR(t, 0x2525, 'x'); }, s); }, "%%%", "%%%"},
      {"convert a high byte",
       [](const std::string& s) { return Apply([](char* t) { STRCONVERTCHAR(t, 0xE9, 'e'); }, s); }, "caf\xE9",
       "cafe"},
      {"cap name", [](const std::string& s) { return Apply(STRCAPNAME, s); }, "o'BRIEN mc3dONALD jOHN-paul",
       "O'Brien Mc3Donald John-Paul"},
      {"add backslash", [](const std::string& s) { return Apply(STRADDTRAILINGBACKSLASH, s); }, "C:\\Mail",
       "C:\\Mail\\"},
      {"add backslash after slash", [](const std::string& s) { return Apply(STRADDTRAILINGBACKSLASH, s); }, "a/",
       "a/"},
      {"add backslash to empty", [](const std::string& s) { return Apply(STRADDTRAILINGBACKSLASH, s); }, "", "\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(c.in), c.out) << c.name;
}

// In "COPY  \t a b" the word ends at index 4. The run of blanks (space, space, tab, space) ends at
// 8. With no next word the pointer stops on the terminator. STRFINDFIRSTOF also returns the
// terminator when no listed character occurs, and STRCOUNTCHAR matches 0xFF against high bytes of
// a plain char string.
TEST(HobStrings, PointersIntoTheText) {
  char text[] = "COPY  \t a b";
  EXPECT_EQ(STRSKIPWORD(text), text + 4);
  EXPECT_EQ(STRSKIPTONEXTWORD(text), text + 8);
  EXPECT_EQ(STRSKIPBLANKS(text + 4), text + 8);
  char word[] = "WORD";
  EXPECT_EQ(STRSKIPTONEXTWORD(word), word + 4);
  EXPECT_EQ(*STRSKIPTONEXTWORD(word), '\0');
  char path[] = "name.ext;1";
  EXPECT_EQ(STRFINDFIRSTOF(path, ".;"), path + 4);
  EXPECT_EQ(STRFINDFIRSTOF(path, "#"), path + 10);
  EXPECT_EQ(STRCOUNTCHAR("a.b.c", '.'), 2);
  EXPECT_EQ(STRCOUNTCHAR("", 0), 0);
  EXPECT_EQ(STRCOUNTCHAR("\xFF\xFF", 0xFF), 2);
}

// Null gives back null from the pointer routines, 0 from the counters, and 1 (no fit) from the
// wildcard compare. A null character set leaves the text as it was.
TEST(HobStrings, NullPointersAreHarmless) {
  EXPECT_EQ(STRSTRIPLEFT(nullptr), nullptr);
  EXPECT_EQ(STRSTRIPRIGHT(nullptr), nullptr);
  EXPECT_EQ(STRSTRIPCRLF(nullptr), nullptr);
  EXPECT_EQ(STRCAPNAME(nullptr), nullptr);
  EXPECT_EQ(STRSKIPTONEXTWORD(nullptr), nullptr);
  EXPECT_EQ(STRCONVERTCHAR(nullptr, 'a', 'b'), nullptr);
  EXPECT_EQ(STRADDTRAILINGBACKSLASH(nullptr), nullptr);
  EXPECT_EQ(STRSEARCH(nullptr, "a"), nullptr);
  EXPECT_EQ(STRSEARCHNOCASE("a", nullptr), nullptr);
  EXPECT_EQ(STRCOUNTCHAR(nullptr, 'a'), 0);
  EXPECT_EQ(STRWILDCARDCOMP(nullptr, "a"), 1);
  EXPECT_EQ(DOSFATNAME(nullptr), nullptr);
  EXPECT_EQ(DOSUNIQUENAME(nullptr), 0u);
  char text[] = "x";
  EXPECT_EQ(STRREMOVECHARS(text, nullptr), text);
  EXPECT_STREQ(text, "x");
}

// 0 means the name fits the pattern. The compare ignores case in both directions. '*' takes
// characters only up to the first '.', so "a.b.txt" misfits "*.TXT".
TEST(HobWildcard, FitsAndMisfits) {
  struct Case {
    const char* pattern;
    const char* name;
    int result;
  } cases[] = {
      {"*.TXT", "read.txt", 0},
      {"*.TXT", "a.b.txt", 1},  // the '*' stops at the first '.'
      {"A?Z", "abz", 0},
      {"A?Z", "az", 1},
      {"*", "", 0},
      {"*", "anything", 0},
      {"", "", 0},
      {"", "a", 1},
      {"ABC", "abcd", 1},
      {"abc*", "ABC", 0},
      {"*?.PKT", "1.pkt", 0},  // the '*' takes nothing before '?'
      {"**X", "aax", 0},
      {"*X", "aaa", 1},
      {"?", "", 1},
      {"0000FFFF.*", "0000ffff.mo1", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(STRWILDCARDCOMP(c.pattern, c.name), c.result) << c.pattern << " / " << c.name;
}

// A fixed seed makes any failure repeat. The texts are at most 40 characters and the patterns at
// most 6, both possibly empty, so empty patterns get checked too: memmem then points at the start
// of the text.
TEST(HobSearch, AgreesWithTheLibraryOracles) {
  std::mt19937 rng(20240611);
  // The oracles run in the default C locale, where only ASCII letters fold. The two high bytes
  // must therefore match exactly, and STRSEARCHNOCASE is checked not to fold them.
  const std::string alphabet = "abAB.\xE9\xC9";
  auto randomText = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string text = randomText(40);
    const std::string pattern = randomText(6);
    const void* expect = memmem(text.c_str(), text.size(), pattern.c_str(), pattern.size());
    ASSERT_EQ(static_cast<const void*>(STRSEARCH(text.c_str(), pattern.c_str())), expect)
        << "'" << text << "' / '" << pattern << "'";
    const char* expectNoCase = strcasestr(text.c_str(), pattern.c_str());
    ASSERT_EQ(STRSEARCHNOCASE(text.c_str(), pattern.c_str()), expectNoCase)
        << "'" << text << "' / '" << pattern << "'";
  }
  // The match points at the start of the text as given, keeping its original case.
  EXPECT_STREQ(STRSEARCHNOCASE("SEEN-BY: 1/2", "seen-by"), "SEEN-BY: 1/2");
  EXPECT_EQ(STRSEARCH("short", "longer pattern"), nullptr);
}

// Each name is cut to 8 characters plus an extension of 3. With no dot, the part after the last
// '_' becomes the extension: "long_file_name" gives "long_fil.nam". Dots before the last become
// '_', as do blanks, ';' and '+'. Folders in the path, "." and ".." are kept.
TEST(HobFatName, EightThreeRewrite) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"README", "README"},
      {"readme.txt", "readme.txt"},
      {"LongPacketName.pkt", "LongPack.pkt"},
      {"Outbound.Mail", "Outbound.Mai"},
      {"a.b.c", "a_b.c"},
      {"my_file", "my_file"},
      {"long_file_name", "long_fil.nam"},
      {"averyverylongname", "averyver"},
      {"C:\\Mail.Box\\LongPacketName.pkt", "C:\\Mail.Box\\LongPack.pkt"},
      {"in/a b;c.d+e", "in/a_b_c.d_e"},
      {"..\\up\\.", "..\\up\\."},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
    // The rewrite is called directly, because DOSFATNAME applies it only on FAT volumes.
    hob::FatNameRewrite(buf.data());
    EXPECT_STREQ(buf.data(), c.out) << c.in;
  }
  // Only FAT file systems get the rewrite; /tmp is none.
  char path[] = "/tmp/LongPacketName.pkt";
  EXPECT_STREQ(DOSFATNAME(path), "/tmp/LongPacketName.pkt");
  EXPECT_EQ(DOSDRIVEFSTYPE(3), 2);
}

// DOSPATHEXISTS gives 0 for a file found under any case, 2 for a missing file and 3 when a folder
// on the way is missing.
TEST(HobFiles, PathExistsAndCreatePath) {
  Scratch dir;
  dir.Write("File.Data", "x");
  EXPECT_EQ(DOSPATHEXISTS((dir / "File.Data").c_str()), 0u);
  EXPECT_EQ(DOSPATHEXISTS((dir / "FILE.DATA").c_str()), 0u);  // case-blind
  EXPECT_EQ(DOSPATHEXISTS((dir / "missing").c_str()), 2u);
  EXPECT_EQ(DOSPATHEXISTS((dir / "nodir/missing").c_str()), 3u);
  EXPECT_NE(DOSPATHEXISTS(""), 0u);

  const std::string deep = dir / "a\\b\\c";
  // Backslashes count as separators, and every missing level is made. A second call reports 80,
  // and a path under a regular file fails.
  EXPECT_EQ(DOSCREATEPATH(deep.c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(DOSCREATEPATH(deep.c_str()), 80u);  // exists already
  EXPECT_NE(DOSCREATEPATH((dir / "File.Data/sub").c_str()), 0u);
}

// A taken name has its extension replaced by the first free number from .001. A free name is left
// alone. Non-zero means a name was found.
TEST(HobFiles, UniqueNameCountsUp) {
  Scratch dir;
  dir.Write("IN.PKT", "");
  std::string name = dir / "IN.PKT";
  // Padding with NULs gives the routine room when the new extension is longer than the old one (or
  // the name had none, as "BUNDLE").
  name.resize(name.size() + 8, '\0');
  EXPECT_NE(DOSUNIQUENAME(name.data()), 0u);
  EXPECT_STREQ(name.c_str(), (dir / "IN.001").c_str());

  dir.Write("BUNDLE.001", "");
  dir.Write("BUNDLE.002", "");
  std::string bundle = dir / "BUNDLE";
  bundle.resize(bundle.size() + 8, '\0');
  EXPECT_NE(DOSUNIQUENAME(bundle.data()), 0u);
  EXPECT_STREQ(bundle.c_str(), (dir / "BUNDLE.003").c_str());

  std::string free = dir / "FREE.TXT";
  EXPECT_NE(DOSUNIQUENAME(free.data()), 0u);
  EXPECT_EQ(free, dir / "FREE.TXT");

  // Every one of the thousand names taken: the search ends, the result says so.
  for (int i = 0; i < 1000; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "F.%03d", i);
    dir.Write(n, "");
  }
  std::string full = dir / "F";
  full.resize(full.size() + 8, '\0');
  EXPECT_EQ(DOSUNIQUENAME(full.data()), 0u);
}

// The library is opened on its own with RTLD_LOCAL, so dlsym sees only what it exports. Every C
// routine must be found by its plain name. The mangled C++ helpers (hob::FatNameRewrite,
// plat::NormalizePath) must stay hidden.
TEST(HobLibrary, ExportsByNameAndNothingElse) {
  void* lib = dlopen(HOB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"DOSREADLINE", "STRSKIPTONEXTWORD", "STRSTRIPLEFT", "STRSTRIPRIGHT", "STRSTRIPCRLF", "STRCONVERTCHAR",
        "STRCAPNAME", "STRADDTRAILINGBACKSLASH", "STRWILDCARDCOMP", "STRSKIPWORD", "STRSKIPBLANKS",
        "STRSTRIPLEFTCHARS", "STRSTRIPRIGHTCHARS", "STRSTRIPTRAILINGSLASH", "STRREMOVECHARS", "STRFINDFIRSTOF",
        "STRCOUNTCHAR", "STRSEARCH", "STRSEARCHNOCASE", "DOSPATHEXISTS", "DOSCREATEPATH", "DOSDRIVEFSTYPE",
        "DOSFATNAME", "DOSUNIQUENAME"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  EXPECT_EQ(dlsym(lib, "_ZN3hob14FatNameRewriteEPc"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN4plat13NormalizePathESt17basic_string_viewIcSt11char_traitsIcEEPb"), nullptr);
  using Wild = int (*)(const char*, const char*);
  // A call through the looked-up pointer checks that the exported symbol is the routine with this
  // signature, not just a name.
  auto wild = reinterpret_cast<Wild>(dlsym(lib, "STRWILDCARDCOMP"));
  ASSERT_NE(wild, nullptr);
  EXPECT_EQ(wild("*.PKT", "0000ffff.pkt"), 0);
  dlclose(lib);
}

}  // namespace
