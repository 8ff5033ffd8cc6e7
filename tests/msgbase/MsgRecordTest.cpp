// The arithmetic over the header records that every program shares: record
// counts and places, whether a text lies inside ".Text", the bit tests and
// the import date.
#include <gtest/gtest.h>

#include <cstdint>

#include "msgbase/MsgHeader.h"

using namespace msgbase;

namespace {

// Packed record fields are copied out before gtest binds references to them.
template <typename T>
T Val(T v) {
  return v;
}

MsgHeader Header(uint16_t status, uint16_t attribute) {
  MsgHeader h{};
  h.status = status;
  h.attribute = attribute;
  return h;
}

TEST(MsgRecords, CountsAndPlaces) {
  // A partial record at the end of ".Data" (a writer killed mid-append) is no record.
  EXPECT_EQ(MsgRecordCount(0), 0u);
  EXPECT_EQ(MsgRecordCount(kMsgHeaderSize - 1), 0u);
  EXPECT_EQ(MsgRecordCount(3 * kMsgHeaderSize), 3u);
  EXPECT_EQ(MsgRecordCount(3 * kMsgHeaderSize + 100), 3u);
  // Places past 4 GB do not wrap (a base of 20 million records).
  EXPECT_EQ(MsgRecordOffset(20'000'000), uint64_t{20'000'000} * 295);
  EXPECT_EQ(MsgRecordOffset(1), 295u);
  EXPECT_EQ(MsgIndexBytes(20'000'000), uint64_t{20'000'000} * 22);
}

TEST(MsgRecords, TextInsideTheTextFile) {
  struct Case {
    uint32_t offset, length;
    uint64_t textBytes;
    bool inside, readable;
  } const cases[] = {
      {0, 10, 10, true, true},             // ends at the end of the file
      {1, 10, 10, false, false},           // one byte past it
      {10, 0, 10, true, false},            // empty: inside, but nothing to read
      {0xFFFFFFFFu, 2, 100, false, false}, // offset + length would wrap in 32 bits
      {0x80000000u, 0x80000000u, 0x100000000ull, true, true},
  };
  for (const Case& c : cases) {
    MsgHeader h{};
    h.textOffset = c.offset;
    h.textLength = c.length;
    EXPECT_EQ(MsgTextInside(h, c.textBytes), c.inside) << c.offset << "+" << c.length;
    EXPECT_EQ(MsgTextReadable(h, c.textBytes), c.readable) << c.offset << "+" << c.length;
  }
}

TEST(MsgRecords, BitsSetAndClearedAlone) {
  MsgHeader h = Header(kMsgStatusEchomail | kMsgStatusTagged, kMsgAttrLocal | kMsgAttrFileUpdateRequest);
  MsgStatusSet(h, kMsgStatusDeleted);
  MsgStatusClear(h, kMsgStatusTagged);
  EXPECT_EQ(Val(h.status), kMsgStatusEchomail | kMsgStatusDeleted);
  MsgAttributeSet(h, kMsgAttrSent);
  MsgAttributeClear(h, kMsgAttrFileUpdateRequest);  // the top bit
  EXPECT_EQ(Val(h.attribute), kMsgAttrLocal | kMsgAttrSent);
  MsgStatusClear(h, kMsgStatusNetmail);  // not set: nothing changes
  EXPECT_EQ(Val(h.status), kMsgStatusEchomail | kMsgStatusDeleted);
}

TEST(MsgRecords, ReceivedAndLocalToSend) {
  struct Case {
    const char* what;
    uint16_t status, attribute;
    bool received, receivedPrivate, echoToSend, netToSend;
  } const cases[] = {
      {"local echomail", kMsgStatusEchomail, kMsgAttrLocal, false, false, true, false},
      {"local netmail", kMsgStatusNetmail, kMsgAttrLocal, false, false, false, true},
      {"deleted", kMsgStatusEchomail | kMsgStatusDeleted, kMsgAttrLocal, false, false, false, false},
      {"imported", kMsgStatusEchomail, kMsgAttrLocal | kMsgAttrImported, false, false, false, false},
      {"not local", kMsgStatusEchomail, 0, false, false, false, false},
      {"received", kMsgStatusNetmail, kMsgAttrReceived, true, false, false, false},
      {"received private", kMsgStatusNetmail, kMsgAttrReceived | kMsgAttrPrivate, true, true, false, false},
      {"private unread", kMsgStatusNetmail, kMsgAttrPrivate, false, false, false, false},
  };
  for (const Case& c : cases) {
    const MsgHeader h = Header(c.status, c.attribute);
    EXPECT_EQ(MsgReceived(h, false), c.received) << c.what;
    EXPECT_EQ(MsgReceived(h, true), c.receivedPrivate) << c.what;
    EXPECT_EQ(MsgLocalToSend(h, kMsgStatusEchomail), c.echoToSend) << c.what;
    EXPECT_EQ(MsgLocalToSend(h, kMsgStatusNetmail), c.netToSend) << c.what;
  }
}

TEST(MsgRecords, ImportDateAsStored) {
  MsgHeader h{};
  h.importZero = 7;
  MsgImportDateSet(h, MsgDate{2026, 12, 13});
  EXPECT_EQ(Val(h.importYear), 37);
  EXPECT_EQ(Val(h.importMonth), 12);
  EXPECT_EQ(Val(h.importDay), 13);
  EXPECT_EQ(Val(h.importZero), 0);
  const MsgDate back = MsgImportDate(h);
  EXPECT_EQ(back.year, 2026);
  EXPECT_EQ(back.month, 12);
  EXPECT_EQ(back.day, 13);
  // The highest year the byte holds.
  h.importYear = 255;
  EXPECT_EQ(MsgImportDate(h).year, 2244);
}

}  // namespace
