// What the tests of the three file base tools share: a BBS folder of their
// own that is the current directory while the test runs, with its own
// named-object folder, an area list writer, a runner for the real programs,
// and the base read back through libzarn.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "filebase/Zarn.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace tooltest {

struct AreaEntry {
  AreaEntry(int n, std::string nm, std::string dl = "", std::string ul = "", int fl = 0)
      : number(n), name(std::move(nm)), dlPath(std::move(dl)), ulPath(std::move(ul)), flags(fl) {}
  int number = 0;
  std::string name;
  std::string dlPath;  // as the sysop writes it
  std::string ulPath;
  int flags = 0;
  int age = 0;
  int rsec1 = 0;
};

// One record as libzarn gives it back.
struct Rec {
  int32_t offset = 0;
  std::string name;
  uint32_t area = 0;
  uint32_t size = 0;
  uint16_t date = 0;
  std::string path;
  std::string description;
  uint32_t descOffset = 0;
  bool copyFile = false, listable = true, downloadable = true, freeFile = false, freeBytes = false;
  uint32_t secLevel = 0;
  uint16_t age = 0;
  std::string uploader;
  uint32_t timesDl = 0;
  int16_t cost = 0;
  uint16_t group = 0;
  bool freeTime = false;

  // Every field but the offsets, for comparing records across bases.
  std::string Fields() const {
    return name + '|' + std::to_string(area) + '|' + std::to_string(size) + '|' + std::to_string(date) + '|' + uploader +
           '|' + std::to_string(secLevel) + '|' + std::to_string(age) + '|' + std::to_string(timesDl) + '|' +
           std::to_string(cost) + '|' + std::to_string(group) + '|' + std::to_string(copyFile) + std::to_string(listable) +
           std::to_string(downloadable) + std::to_string(freeFile) + std::to_string(freeBytes) + std::to_string(freeTime) +
           '|' + description;
  }
};

class ToolBbs : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    ASSERT_EQ(plat::MakeDirectories("System"), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(oldCwd_.c_str()), 0); }

  std::string Path(const std::string& rel) const { return dir_ / rel; }

  void WriteAreas(const std::vector<AreaEntry>& areas, const std::string& file = "System/File_Areas") {
    std::string text;
    for (const AreaEntry& a : areas) {
      text += "AREABEGIN\r\nNAME     " + a.name + "\r\nNUMBER   " + std::to_string(a.number) + "\r\n";
      if (!a.dlPath.empty()) text += "DLPATH   " + a.dlPath + "\r\n";
      if (!a.ulPath.empty()) text += "ULPATH   " + a.ulPath + "\r\n";
      if (a.flags) text += "FLAGS    " + std::to_string(a.flags) + "\r\n";
      if (a.age) text += "AGE      " + std::to_string(a.age) + "\r\n";
      if (a.rsec1) text += "RSEC1    " + std::to_string(a.rsec1) + "\r\n";
      text += "AREAEND\r\n\r\n";
    }
    plattest::WriteFile(Path(file), text);
  }

  void Write(const std::string& rel, const std::string& data) {
    const std::string p = Path(rel);
    ASSERT_EQ(plat::MakeDirectories(p.substr(0, p.find_last_of('/'))), 0);
    plattest::WriteFile(p, data);
  }

  // Runs a real program in the BBS folder; its output lines in *output.
  int Run(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::ProcessOptions o;
    o.workDir = dir_.path();
    o.timeoutMs = 60000;
    std::string text;
    o.onOutputLine = [&text](std::string_view line) { text.append(line) += '\n'; };
    const plat::ProcessResult r = plat::RunProcess(argv, o);
    if (output) *output = text;
    EXPECT_TRUE(r.exited) << program << " did not end by itself:\n" << text;
    return r.exitCode;
  }

  // Runs library code that writes to a stream; its output in *output.
  template <typename Fn>
  static int Capture(Fn fn, std::string* output) {
    std::FILE* f = std::tmpfile();
    const int rc = fn(f);
    std::rewind(f);
    output->clear();
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) output->append(buf, n);
    std::fclose(f);
    return rc;
  }

  // Every record of File.Data in order, blank ones included.
  std::vector<Rec> Records(const std::string& files = "Files") {
    std::vector<Rec> out;
    FileBaseHandle* h = nullptr;
    EXPECT_EQ(ZARNOPEN(files.c_str(), &h, 0), 0u);
    if (!h) return out;
    ZARNRESETFILEPTR(h);
    while (ZARNRAWREADFILERECORD(h) == 0) out.push_back(Current(h));
    ZARNCLOSE(h);
    return out;
  }

  static Rec Current(FileBaseHandle* h) {
    Rec r;
    char name[31], path[ZARN_PATH_SIZE];
    std::vector<char> desc(ZARN_DESCRIPTION_SIZE);
    r.offset = ZARNGETINDEXRECORDOFFSET(h);
    r.name = ZARNGETFILENAME(h, name);
    r.area = ZARNGETFILEAREA(h);
    r.size = ZARNGETFILESIZE(h);
    ZARNGETFILEDATE(h, &r.date);
    ZARNGETPATHNAME(h, path);
    r.path = path;
    ZARNGETFILEDESCRIPTION(h, desc.data());
    r.description = desc.data();
    r.descOffset = ZARNGETDESCOFFSET(h);
    r.copyFile = ZARNGETCOPYFILE(h);
    r.listable = ZARNGETLISTABLE(h);
    r.downloadable = ZARNGETDLABLE(h);
    r.freeFile = ZARNGETFREEFILE(h);
    r.freeBytes = ZARNGETFREEBYTES(h);
    r.secLevel = ZARNGETSECLEVEL(h);
    r.age = ZARNGETAGE(h);
    char uploader[20];
    r.uploader = ZARNGETUPLOADER(h, uploader);
    r.timesDl = ZARNGETTIMESDL(h);
    r.cost = ZARNGETCOST(h);
    r.group = ZARNGETGROUP(h);
    r.freeTime = ZARNGETFREETIME(h);
    return r;
  }

  // The live records (non-blank), by "NAME/AREA".
  std::vector<std::string> LiveNames(const std::string& files = "Files") {
    std::vector<std::string> out;
    for (const Rec& r : Records(files))
      if (!r.name.empty()) out.push_back(r.name + "/" + std::to_string(r.area));
    return out;
  }

  // A record found the way every program finds one: through the indexes.
  bool Find(const std::string& name, uint32_t area, Rec* rec = nullptr, const std::string& files = "Files") {
    FileBaseHandle* h = nullptr;
    if (ZARNOPEN(files.c_str(), &h, 0) != 0) return false;
    const bool found = ZARNFINDEXACT(h, name.c_str(), area) == 0;
    if (found && rec) *rec = Current(h);
    ZARNCLOSE(h);
    return found;
  }

  // The names listed in one area, in index order.
  std::vector<std::string> ListArea(uint32_t area, const std::string& files = "Files") {
    std::vector<std::string> out;
    FileBaseHandle* h = nullptr;
    if (ZARNOPEN(files.c_str(), &h, 0) != 0) return out;
    char name[31];
    for (uint32_t rc = ZARNLISTFIRST(h, area, 0, 0, nullptr); rc == 0 && ZARNGETFILEAREA(h) == area;
         rc = ZARNLISTNEXT(h))
      out.push_back(ZARNGETFILENAME(h, name));
    ZARNCLOSE(h);
    return out;
  }

  plattest::ScopedIpcDir ipc_;
  plattest::TempDir dir_;
  std::string oldCwd_;
  struct Init {
    Init() { ZARNINIT(); }
    ~Init() { ZARNDEINIT(); }
  } init_;
};

}  // namespace tooltest
