// The file base library reading data files that were damaged or written by
// something else: the sample base with its File.Data, File.Descriptions and
// File.Paths mutated at random (a fixed seed), read through every call that
// parses them, with buffers of exactly the documented sizes so the sanitizer
// build catches a byte written past one. The indexes stay sound; what they
// point at may not.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FileBaseFixture.h"
#include "filebase/Zarn.h"
#include "support/TempDir.h"

namespace filebasetest {
namespace {

// Applies one to twelve edits to a copy of a data file.
std::string Mutate(std::string data, std::mt19937& rng) {
  static const std::string pieces[] = {";", ":", "\r", "\n", "\r\n", std::string(1, '\0'), "\x10", ";X 1\r\n"};
  const int edits = 1 + static_cast<int>(rng() % 12);
  for (int e = 0; e < edits; ++e) {
    // at may equal data.size(), which suits insert and resize; case 0 takes it modulo the size.
    const size_t at = data.empty() ? 0 : rng() % (data.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!data.empty()) data[at % data.size()] = static_cast<char>(rng());
        break;
      case 1:
        // Cuts the file at a random point.
        data.resize(at);
        break;
      case 2:
        data.insert(at, pieces[rng() % std::size(pieces)]);
        break;
      case 3:
        // Inserts up to 1499 copies of one letter, making over-long lines and fields.
        data.insert(at, std::string(rng() % 1500, static_cast<char>('a' + rng() % 26)));
        break;
      case 4: {
        std::string noise(rng() % 64, '\0');
        for (char& c : noise) c = static_cast<char>(rng());
        data.insert(at, noise);
        break;
      }
      default:
        // The four bytes go at min(at, size - 4), so they stay inside the string. Two times in
        // three the value is below 4096, otherwise it is any 32-bit value.
        if (data.size() >= 4) {  // a 32-bit field pointing anywhere
          const auto v = static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 4096);
          std::memcpy(&data[std::min(at, data.size() - 4)], &v, 4);
        }
    }
  }
  return data;
}

// Buf puts exactly N bytes on the heap, so a write one byte past the documented size falls outside
// the allocation.
template <size_t N>
struct Buf {
  std::unique_ptr<char[]> p{new char[N]};
  char* get() { return p.get(); }
};

// A description must read back with result 0, hold at most 4095 characters, end in a newline when
// not empty, and have at most 50 lines.
void CheckDescription(FileBaseHandle* h) {
  Buf<ZARN_DESCRIPTION_SIZE> text;
  ASSERT_EQ(ZARNGETFILEDESCRIPTION(h, text.get()), 0u);
  const std::string t = text.get();
  ASSERT_LE(t.size(), 4095u);
  if (!t.empty()) {
    EXPECT_EQ(t.back(), '\n');
  }
  size_t lines = 0;
  for (char c : t) lines += c == '\n';
  EXPECT_LE(lines, 50u);
}

// Runs every parsing call on one open base. The caps of 200 records and 5000 lines stop a damaged
// base from keeping a loop going.
void Exercise(FileBaseHandle* h, std::mt19937& rng) {
  Buf<FILE_NAME_MAX + 1> name;
  Buf<FILE_UPLOADER_MAX + 1> uploader;
  Buf<FILE_PASSWORD_MAX + 1> password;
  Buf<ZARN_PATH_SIZE> path;
  Buf<ZARN_LINE_SIZE> line;
  Buf<ZARN_INDEX_NAME_SIZE> indexName;
  // The reset makes the raw record walk start from the first record.
  ZARNRESETFILEPTR(h);
  for (int n = 0; ZARNRAWREADFILERECORD(h) == 0 && n < 200; ++n) {
    EXPECT_LE(std::strlen(ZARNGETFILENAME(h, name.get())), FILE_NAME_MAX);
    EXPECT_LE(std::strlen(ZARNGETUPLOADER(h, uploader.get())), FILE_UPLOADER_MAX);
    EXPECT_LE(std::strlen(ZARNGETPASSWORD(h, password.get())), FILE_PASSWORD_MAX);
    EXPECT_LE(std::strlen(ZARNGETINDEXFILENAME(h, indexName.get())), FILE_NAME_MAX);
    ZARNGETPATHNAME(h, path.get());
    EXPECT_LE(std::strlen(path.get()), FILE_PATH_MAX);
    CheckDescription(h);
    // One record in four gets its description replaced, either with fixed text or with nullptr,
    // and then read back.
    if (rng() % 4 == 0) {
      // Replacing walks the old block on disk, wherever the offset points.
      const uint32_t rc = ZARNSETFILEDESCRIPTION(h, rng() % 2 ? "new\n;text\n" : nullptr);
      EXPECT_TRUE(rc == 0 || rc == ZARN_DESC_WRITE) << rc;
      CheckDescription(h);
    }
  }
  // Listing and name-search walks, each checking the description of every record they stop on.
  for (uint32_t rc = ZARNLISTFIRST(h, 1, rng() % 8, 0, nullptr); rc == 0; rc = ZARNLISTNEXT(h)) CheckDescription(h);
  for (uint32_t rc = ZARNFIRSTNAME(h); rc == 0; rc = ZARNFINDNEXTNAME(h)) CheckDescription(h);
  // The result is ignored; only the read must stay in bounds.
  ZARNFINDEXACT(h, "README.TXT", 1);
  ZARNRESETDESCFILEPTR(h);
  for (int n = 0; ZARNREADDESCRIPTIONLINE(h, line.get()) != 0 && n < 5000; ++n)
    EXPECT_LT(std::strlen(line.get()), static_cast<size_t>(ZARN_LINE_SIZE));
  // Reads path indexes 0 through 7, whether or not that many exist.
  for (int32_t n = 0; n < 8; ++n) {
    ZARNREADFILEPATH(h, n, path.get());
    EXPECT_LE(std::strlen(path.get()), FILE_PATH_MAX);
  }
}

TEST(ZarnFuzz, DamagedDataFilesAreReadWithinBounds) {
  plattest::ScopedIpcDir ipc;
  plattest::TempDir dir;
  ASSERT_EQ(ZARNINIT(), 0u);
  const SampleBase base = MakeStandardBase(dir.path());
  const std::string files = dir / "Files";
  // Each round mutates these pristine copies, so damage does not build up from round to round.
  const std::string pristine[] = {plattest::ReadFile(files + "/File.Data"),
                                  plattest::ReadFile(files + "/File.Descriptions"),
                                  plattest::ReadFile(files + "/File.Paths")};
  std::mt19937 rng(20261212);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    plattest::WriteFile(files + "/File.Data", Mutate(pristine[0], rng));
    plattest::WriteFile(files + "/File.Descriptions", Mutate(pristine[1], rng));
    plattest::WriteFile(files + "/File.Paths", Mutate(pristine[2], rng));
    FileBaseHandle* h = nullptr;
    ASSERT_EQ(ZARNOPEN(files.c_str(), &h, 0), 0u);
    Exercise(h, rng);
    // The second pass runs the same walks with the read-description flag set to 0.
    ZARNSETREADDESCFLAG(h, 0);
    Exercise(h, rng);
    ASSERT_EQ(ZARNCLOSE(h), 0u);
    // A fatal assertion inside Exercise returns only from that helper, so the test checks here and
    // stops.
    if (HasFatalFailure()) return;
  }
  ZARNDEINIT();
}

}  // namespace
}  // namespace filebasetest
