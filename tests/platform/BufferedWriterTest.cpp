#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/BufferedWriter.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace {

using plat::BufferedFileWriter;

plat::UniqueFd OpenForWrite(const std::string& path) {
  return plat::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Small pieces wait in the buffer; a piece that does not fit pushes the
// buffer out first; a piece as large as the buffer goes straight to the
// file after what was buffered. The order of the bytes never changes.
TEST(BufferedFileWriter, WritesThroughTheBufferAndAroundIt) {
  plattest::TempDir dir;
  const std::string path = dir / "out";
  BufferedFileWriter w(16);
  w.Attach(OpenForWrite(path));
  ASSERT_TRUE(w.IsOpen());

  ASSERT_TRUE(w.Write("abc", 3));
  ASSERT_TRUE(w.Write("0123456789", 10));
  EXPECT_EQ(SizeOf(path), 0) << "13 bytes fit the buffer";
  ASSERT_TRUE(w.Write("ABCDE", 5));
  EXPECT_EQ(plattest::ReadFile(path), "abc0123456789") << "the full buffer went out first";
  const std::string big(20, 'z');
  ASSERT_TRUE(w.Write(big.data(), big.size()));
  EXPECT_EQ(plattest::ReadFile(path), "abc0123456789ABCDE" + big) << "a large piece is not held back";
  ASSERT_TRUE(w.Write("!", 1));
  EXPECT_EQ(w.Position(), 39u);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(plattest::ReadFile(path), "abc0123456789ABCDE" + big + "!");
  ASSERT_TRUE(w.Write("tail", 4));
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(w.IsOpen());
  EXPECT_EQ(plattest::ReadFile(path), "abc0123456789ABCDE" + big + "!tail");
  EXPECT_EQ(w.Error(), 0);

  // A writer that goes away writes out what it still holds.
  {
    BufferedFileWriter last;
    last.Attach(OpenForWrite(path));
    ASSERT_TRUE(last.Write("kept", 4));
  }
  EXPECT_EQ(plattest::ReadFile(path), "kept");
}

// The first failure sticks: its errno stays, later writes and flushes are
// refused, and the close reports it, whether the failure came from a direct
// write, a flush or only the close's own flush.
TEST(BufferedFileWriter, AFailureSticksAndTheCloseReportsIt) {
  struct Case {
    const char* name;
    size_t firstWrite;  // into a 16-byte buffer
    bool flushBeforeClose;
  };
  const Case cases[] = {
      {"direct write", 32, false},
      {"explicit flush", 4, true},
      {"flush inside the close", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedFileWriter w(16);
    plat::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    w.Attach(std::move(full));
    const std::string data(c.firstWrite, 'x');
    const bool direct = c.firstWrite >= 16;
    EXPECT_EQ(w.Write(data.data(), data.size()), !direct);
    if (c.flushBeforeClose) {
      EXPECT_FALSE(w.Flush());
    }
    if (direct || c.flushBeforeClose) {
      EXPECT_EQ(w.Error(), ENOSPC);
      EXPECT_FALSE(w.Write("y", 1)) << "a later write is refused";
      EXPECT_FALSE(w.Flush());
    }
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(w.Error(), ENOSPC) << "the error outlives the close";
    EXPECT_FALSE(w.IsOpen());
    EXPECT_TRUE(w.Close()) << "nothing left to close";

    // The next file starts afresh.
    plattest::TempDir dir;
    w.Attach(OpenForWrite(dir / "next"));
    EXPECT_EQ(w.Error(), 0);
    ASSERT_TRUE(w.Write("ok", 2));
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(plattest::ReadFile(dir / "next"), "ok");
  }
}

TEST(BufferedFileWriter, WithoutAFileNothingIsTaken) {
  BufferedFileWriter w;
  EXPECT_FALSE(w.Write("x", 1));
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.Position(), 0u);
  EXPECT_TRUE(w.Close());
}

// A file given its size beforehand keeps its unused tail after a plain
// close and loses it after a cutting one.
TEST(BufferedFileWriter, CuttingCloseDropsTheUnusedTail) {
  plattest::TempDir dir;
  for (const auto mode : {BufferedFileWriter::CloseMode::kPlain, BufferedFileWriter::CloseMode::kCutAndSync}) {
    const std::string path = dir / "presized";
    plat::UniqueFd fd = OpenForWrite(path);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), 100), 0);
    BufferedFileWriter w(16);
    w.Attach(std::move(fd));
    ASSERT_TRUE(w.Write("0123456789", 10));
    ASSERT_TRUE(w.Close(mode));
    EXPECT_EQ(SizeOf(path), mode == BufferedFileWriter::CloseMode::kPlain ? 100 : 10);
    EXPECT_EQ(plattest::ReadFile(path).substr(0, 10), "0123456789");
  }
}

}  // namespace
