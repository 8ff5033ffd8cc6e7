/*
 * Builds the scratch BBS that each TIC test runs in, plus the helpers that feed and inspect it.
 * SetUp makes the folders, points VIPC at the IPC folder and initialises libzarn. It then opens
 * and closes the base in Files once so a base exists, and writes one file area. Configure must
 * come before RunTic: it writes the file-area control file, reads the main control file into the
 * shared TestRunStore, loads the file areas and starts the log. RunTic runs the phase on a copy of
 * the store's context with a fixed clock, and TearDown clears the store's clock before shutting
 * libzarn down.
 */
#include "TicFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "filebase/Zarn.h"
#include "platform/Crc.h"
#include "tosser/config/AreaLists.h"
#include "tosser/base/Log.h"
#include "tosser/config/RunContext.h"
#include "tosser/tic/Tic.h"
#include "TestRunStore.h"

namespace {
// Handed to TicProcess so every run sees the same time.
std::time_t FixedClock() { return 1700000000; }
}  // namespace

// CRC-32 started from all ones and inverted at the end, printed as eight zero-padded upper-case
// hex digits.
std::string TicCrcText(const std::string& content) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", ~plat::Crc32Update(0xFFFFFFFFu, content));
  return text;
}

void TicFixture::SetUp() {
  BbsFixture::SetUp();
  for (const char* dir : {"Inbound", "Hold", "Outbound", "Ul", "Dl", "Files", "IPC"}) ASSERT_EQ(mkdir(dir, 0755), 0);
  setenv("VIPC", PathOf("IPC").c_str(), 1);
  ASSERT_EQ(ZARNINIT(), 0u);
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 1), 0u);
  ZARNCLOSE(h);
  Write("System/File_Areas",
        "AREABEGIN\r\nNAME     Test files\r\nNUMBER   12\r\nULPATH   Ul\r\nDLPATH   Dl\r\n"
        "AGE      3\r\nRSEC1    10\r\nFLAGS    4096\r\nAREAEND\r\n");
}

void TicFixture::TearDown() {
  // Cleared so the next test does not start with a clock left in the shared store.
  TestRunStore().run.clock = nullptr;
  ZARNDEINIT();
  BbsFixture::TearDown();
}

// Returns the ReadControl result. The FILEAREA line names the file written just before, so the
// write has to come first.
int TicFixture::Configure(const std::string& extra, const std::string& fileControl) {
  Write("File.Control", fileControl);
  const int rc = ReadControl(
      "ADDRESS 2:5047/13@fidonet\nNETAREA 1\nINBOUND Inbound\nHOLD Hold\nOUTBOUND Outbound\n"
      "FILEAREA File.Control\n" + extra);
  // The file areas load after the control file, as at a run's start.
  EXPECT_EQ(TestRunStore().cfg.areaLists.FileAreasLoad(), 0);
  StartLog();
  tosser::run::LogSetVerbose(2);
  return rc;
}

int TicFixture::RunTic() {
  tosser::run::RunContext ctx = TestRunStore().Context();
  // Only the copy gets the fixed clock; the store itself is left as it is.
  ctx.run.clock = FixedClock;
  return tosser::tic::TicProcess(ctx);
}

void TicFixture::Tic(const std::string& ticName, const std::string& area, const std::string& file,
                     const std::string& content, const std::string& from, const std::string& pw,
                     const std::string& crc, const std::string& extra) {
  // Origin and From both take `from`. Two Desc lines are always written, which the stored
  // descriptions in other tests rely on.
  std::string text = "Area " + area + "\r\nOrigin " + from + "\r\nFrom " + from + "\r\nFile " + file +
                     "\r\nDesc First line\r\nDesc Second line\r\n";
  // An empty crc means the CRC of content, so a file written under another name needs its CRC
  // passed in.
  if (crc.empty()) text += "Crc " + TicCrcText(content) + "\r\n";
  else if (crc != "none") text += "Crc " + crc + "\r\n";
  text += "Pw " + pw + "\r\n" + extra;
  Write("Inbound/" + ticName, text);
  // With empty content no file is written, which lets a test leave the file out or write it
  // itself.
  if (!content.empty()) Write("Inbound/" + file, content);
}

std::optional<TicBaseEntry> TicFixture::Entry(const std::string& name, uint32_t area) {
  FileBaseHandle* h = nullptr;
  // The base is opened anew for each lookup and closed on every path after a successful open.
  // nullopt means it would not open or the exact name is not in that area.
  if (ZARNOPEN("Files", &h, 0) != 0) return std::nullopt;
  std::optional<TicBaseEntry> out;
  if (ZARNFINDEXACT(h, name.c_str(), area) == 0) {
    TicBaseEntry e;
    char text[ZARN_DESCRIPTION_SIZE] = {};
    // The name is copied out before the same buffer is reused for the path and the description.
    e.name = ZARNGETFILENAME(h, text);
    e.size = ZARNGETFILESIZE(h);
    e.area = ZARNGETFILEAREA(h);
    e.secLevel = ZARNGETSECLEVEL(h);
    e.age = ZARNGETAGE(h);
    ZARNGETFILEDATE(h, &e.date);
    e.copyFile = ZARNGETCOPYFILE(h) != 0;
    ZARNGETPATHNAME(h, text);
    e.path = text;
    ZARNGETFILEDESCRIPTION(h, text);
    e.description = text;
    out = e;
  }
  ZARNCLOSE(h);
  return out;
}

std::vector<std::string> TicFixture::Files(const std::string& dir) const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PathOf(dir))) names.push_back(e.path().filename());
  // Directory order is unspecified, hence the sort.
  std::sort(names.begin(), names.end());
  return names;
}

bool TicFixture::NeverLogged(const std::string& text) {
  for (const std::string& line : Log())
    if (line.find(text) != std::string::npos) return false;
  return true;
}
