/*
 * Tests plat::SharedMemory across processes: a region created under a backslashed name is opened
 * by a Child, whose exit code reports what it found. Each test first points VIPC at a fresh folder
 * through ScopedIpcDir.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ChildProcess.h"
#include "support/TempDir.h"
#include "platform/SharedMemory.h"

namespace {

using plattest::Child;
using plattest::ScopedIpcDir;

TEST(SharedMemory, AnotherProgramSeesWhatTheCreatorWrites) {
  ScopedIpcDir ipc;
  plat::SharedMemory bbs;
  // A new region of 4744 bytes must read as all zeros.
  ASSERT_EQ(bbs.Create("\\SHAREMEM\\VANTRI\\BBS.0", 4744), plat::kNoError);
  ASSERT_EQ(bbs.size(), 4744u);
  for (uint8_t b : bbs.bytes()) ASSERT_EQ(b, 0);
  std::memcpy(static_cast<char*>(bbs.data()) + 100, "Vantri BBS", 11);

  Child editor([](int) {
    plat::SharedMemory cfg;
    // The lowercase name finds the region made under the uppercase one.
    if (cfg.Open("\\sharemem\\vantri\\bbs.0") != plat::kNoError) return 1;
    // Exit codes 1 to 3 tell which check failed in the child.
    if (cfg.size() != 4744 || cfg.data() != nullptr) return 2;  // read-only by default
    return std::memcmp(cfg.bytes().data() + 100, "Vantri BBS", 11) == 0 ? 0 : 3;
  });
  EXPECT_EQ(editor.Join(), 0);

  plat::SharedMemory rw;
  // Opened writable; a byte written through rw shows through bbs, so both map the same memory.
  ASSERT_EQ(rw.Open("\\SHAREMEM\\VANTRI\\BBS.0", true), plat::kNoError);
  static_cast<char*>(rw.data())[0] = 'X';
  EXPECT_EQ(bbs.bytes()[0], 'X');
}

TEST(SharedMemory, TheNameLivesAsLongAsAProgramHoldsIt) {
  ScopedIpcDir ipc;
  plat::SharedMemory m, other;
  EXPECT_EQ(m.Open("\\SHAREMEM\\VANTRI\\BBS.0"), plat::kFileNotFound);
  // A size of zero and a name with ".." in it are refused with different errors.
  EXPECT_EQ(m.Create("\\SHAREMEM\\X", 0), plat::kInvalidParameter);
  EXPECT_EQ(m.Create("\\SHAREMEM\\..\\X", 16), plat::kInvalidName);

  // A BBS that died leaves its file, but the name is gone with it: the
  // editor then reads the configuration file instead of stale memory.
  Child bbs([](int) {
    plat::SharedMemory s;
    if (s.Create("\\SHAREMEM\\VANTRI\\BBS.0", 64) != plat::kNoError) return 1;
    static_cast<char*>(s.data())[0] = 'S';
    // _exit skips the destructor, so the region is never closed; the name has to go away with the
    // process anyway.
    _exit(0);
  });
  ASSERT_EQ(bbs.Join(), 0);
  EXPECT_EQ(m.Open("\\SHAREMEM\\VANTRI\\BBS.0"), plat::kFileNotFound);
  ASSERT_EQ(m.Create("\\SHAREMEM\\VANTRI\\BBS.0", 32), plat::kNoError);
  EXPECT_EQ(m.bytes()[0], 0);  // laid out afresh
  EXPECT_EQ(other.Create("\\SHAREMEM\\VANTRI\\BBS.0", 32), plat::kAlreadyExists);
  m.Close();
  EXPECT_FALSE(m.IsOpen());
  // Once m, the last holder, closes, the name can no longer be opened.
  EXPECT_EQ(other.Open("\\SHAREMEM\\VANTRI\\BBS.0"), plat::kFileNotFound);
}

}  // namespace
