/*
 * Checks the little-endian store and load helpers on char and unsigned char buffers. It also
 * checks a record writer and reader that append numbers and 32-bit length-prefixed text and read
 * them back in order, where one failed read makes every later read fail. Checked frames (a 4-byte
 * length, the payload, then a 4-byte check) must parse one after another and reject any cut-short
 * or oversized frame.
 */
#include "platform/LittleEndian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(LittleEndian, StoresLowByteFirstInEitherByteType) {
  unsigned char u[8] = {};
  char c[8] = {};
  plat::PutLe16(u, 0xA1B2);
  plat::PutLe16(c, 0xA1B2);
  // The low byte comes first, so 0xA1B2 is stored as B2 then A1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u), 2), "\xB2\xA1");
  EXPECT_EQ(std::string(c, 2), "\xB2\xA1");
  plat::PutLe32(u, 0x8899AABBu);
  plat::PutLe32(c, 0x8899AABBu);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u), 4), "\xBB\xAA\x99\x88");
  EXPECT_EQ(std::string(c, 4), "\xBB\xAA\x99\x88");
  plat::PutLe64(u, 0xF1E2D3C4B5A69788ull);
  plat::PutLe64(c, 0xF1E2D3C4B5A69788ull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u), 8), "\x88\x97\xA6\xB5\xC4\xD3\xE2\xF1");
  EXPECT_EQ(std::string(c, 8), "\x88\x97\xA6\xB5\xC4\xD3\xE2\xF1");
}

TEST(LittleEndian, LoadsWhatWasStoredWithHighBitsSet) {
  // Bytes at 0x80 and above read through a signed char must not spread
  // their sign into the higher bytes.
  const char bytes[8] = {'\xFF', '\x80', '\x7F', '\x01', '\xFE', '\x00', '\x90', '\xC0'};
  const auto* u = reinterpret_cast<const unsigned char*>(bytes);
  // FF then 80 load as 0x80FF; if 0xFF were sign-extended from a signed char, the high bits would
  // be set.
  EXPECT_EQ(plat::GetLe16(bytes), 0x80FFu);
  EXPECT_EQ(plat::GetLe32(bytes), 0x017F80FFu);
  EXPECT_EQ(plat::GetLe64(bytes), 0xC09000FE017F80FFull);
  EXPECT_EQ(plat::GetLe64(u), plat::GetLe64(bytes));
  // The static_assert shows that GetLe32 works in a constant expression on a string literal.
  static_assert(plat::GetLe32("\x01\x02\x03\x04") == 0x04030201u);
}

TEST(LittleEndian, RecordReadsBackWhatWasAppended) {
  std::string record;
  plat::AppendLe16(record, 0xBEEF);
  plat::AppendText32(record, "Inbound/00010002.PKT");
  plat::AppendLe32(record, 0xFFFFFFFFu);
  plat::AppendText32(record, "");
  plat::AppendLe64(record, 0x0102030405060708ull);
  record += '\x81';
  // The size adds up to 2, plus 4 length bytes and 20 text bytes, plus 4, plus a 4-byte length
  // with empty text, plus 8, plus 1, which is 43 bytes.
  ASSERT_EQ(record.size(), 2 + 4 + 20 + 4 + 4 + 8 + 1u);

  plat::LeReader r(record);
  EXPECT_EQ(r.Le16(), 0xBEEF);
  EXPECT_EQ(r.Text32(), "Inbound/00010002.PKT");
  EXPECT_EQ(r.Le32(), 0xFFFFFFFFu);
  EXPECT_EQ(r.Text32(), "");
  EXPECT_EQ(r.Le64(), 0x0102030405060708ull);
  // The byte 0x81 comes back as 0x81 and not as a negative value.
  EXPECT_EQ(r.Byte(), 0x81);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(r.Position(), record.size());
  // One read past the end fails the reader, and it stays failed.
  EXPECT_EQ(r.Byte(), 0);
  EXPECT_FALSE(r.Ok());
  // AtEnd is false once the reader has failed, even though its position is at the end.
  EXPECT_FALSE(r.AtEnd());
}

TEST(LittleEndian, RecordCutShortFailsTheReader) {
  std::string record;
  plat::AppendText32(record, "AREA.TAG");
  plat::AppendLe64(record, 42);
  // Every prefix shorter than the full 20 bytes must fail, and the failed Le64 returns 0.
  for (size_t keep = 0; keep < record.size(); ++keep) {
    SCOPED_TRACE(keep);
    plat::LeReader r(std::string_view(record).substr(0, keep));
    const std::string_view text = r.Text32();
    const uint64_t number = r.Le64();
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(number, 0u);
    // Text can come back only once the 4-byte length and the 8 bytes of "AREA.TAG" are present (12
    // bytes), and the Le64 then fails.
    EXPECT_TRUE(text.empty() || keep >= 12);
  }
  // A length that claims more than the record holds takes nothing, and no
  // read after it takes anything either.
  std::string lying;
  // The length claims nearly 4 GiB while only 8 bytes follow it.
  plat::AppendLe32(lying, 0xFFFFFFF0u);
  lying += "abcdefgh";
  plat::LeReader r(lying);
  EXPECT_EQ(r.Text32(), "");
  EXPECT_EQ(r.Le32(), 0u);
  EXPECT_EQ(r.Bytes(1), "");
  EXPECT_FALSE(r.Ok());
}

TEST(LittleEndian, CheckedFramesFollowOneAnother) {
  std::string journal;
  plat::AppendCheckedFrame(journal, "first", 0x11223344u);
  plat::AppendCheckedFrame(journal, "", 7);
  plat::AppendCheckedFrame(journal, std::string_view("a\0b", 3), 0xFFFFFFFFu);
  // The first frame's bytes are a length of 5 stored little-endian, then "first", then the check
  // 0x11223344 stored as 44 33 22 11.
  ASSERT_EQ(journal.substr(0, 13), std::string_view("\x05\0\0\0first\x44\x33\x22\x11", 13));

  std::string_view rest = journal;
  const std::pair<std::string_view, uint32_t> want[] = {
      {"first", 0x11223344u}, {"", 7}, {std::string_view("a\0b", 3), 0xFFFFFFFFu}};
  for (const auto& [payload, check] : want) {
    // The frame's size, which is the payload plus 8 bytes, is what moves the view to the next
    // frame.
    const std::optional<plat::CheckedFrame> f = plat::ReadCheckedFrame(rest);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, payload);
    EXPECT_EQ(f->check, check);
    EXPECT_EQ(f->size, payload.size() + 8);
    rest.remove_prefix(f->size);
  }
  EXPECT_TRUE(rest.empty());

  // A frame a kill cut short anywhere is no frame, even where a length of
  // its own would fit (the check's bytes are missing).
  for (size_t keep = 0; keep < 13; ++keep)
    EXPECT_FALSE(plat::ReadCheckedFrame(std::string_view(journal).substr(0, keep))) << keep;
  // A maximal length with a check and no payload must be rejected, not read past the 8 bytes
  // present.
  std::string huge;
  plat::AppendLe32(huge, 0xFFFFFFFFu);
  plat::AppendLe32(huge, 0);
  EXPECT_FALSE(plat::ReadCheckedFrame(huge));
}

}  // namespace
