/*
 * Tests MessageImport storing tossed messages in message bases of three files per area: ".Text",
 * ".Data" (295-byte headers) and ".Index" (22-byte records). The fixture sets up four areas and an
 * own address. Each test imports through Writer() with TestRunStore().Context(), changing
 * TestRunStore().cfg first where it needs to. It then reads the files back to check offsets,
 * sizes, stored text forms, compression, header fields and index records. Some tests fork children
 * under a file-size limit or with a second writer, or run a BBS-side writer on a thread, to check
 * that failed or concurrent appends leave the files in step.
 */
#include "tosser/toss/MessageImport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BbsFixture.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/base/Log.h"
#include "msgbase/MsgArea.h"
#include "msgbase/MsgCompress.h"
#include "TestRunStore.h"

using namespace tosser::toss;
using namespace tosser::config;
using namespace tosser::run;
using namespace msgbase;

namespace {

// Packed record fields are copied out before gtest binds references to them.
template <typename T>
T Val(T v) {
  return v;
}

// The header is value-initialized, so text fields shorter than their copy limit end in zeros. The
// Local attribute lets the checks below tell the kinds apart: imports into echo or net areas come
// back Imported|Private, while group imports keep Local|Private.
MsgHeader HeaderFor(const std::string& from, const std::string& to, const std::string& subject, uint32_t length) {
  MsgHeader h{};
  std::strncpy(h.from, from.c_str(), 35);
  std::strncpy(h.to, to.c_str(), 35);
  std::strncpy(h.subject, subject.c_str(), 69);
  std::strcpy(h.date, "01 Jan 24  12:00:00");
  h.attribute = kMsgAttrLocal | kMsgAttrPrivate;
  h.textLength = length;  // as the packet reader sets it
  return h;
}

// The text a header addresses, as the BBS would read it.
std::string StoredText(const std::string& textFile, const MsgHeader& h) {
  // An offset or length past the end of the file yields a marker instead of a read out of bounds,
  // so SameText reports a mismatch rather than crashing.
  if (h.textOffset + h.textLength > textFile.size()) return "<out of range>";
  // A compressed text is unpacked first. An empty result counts as unreadable, and the string is
  // taken up to the first NUL of the unpacked buffer.
  if (h.status & kMsgStatusCompressed) {
    std::vector<char> text = MsgTextUncompress(std::span<const char>(textFile.data() + h.textOffset, h.textLength));
    return text.empty() ? "<unreadable>" : std::string(text.data());
  }
  // strnlen stops at the first NUL inside the length. A plain length counts that NUL, so "hello\r"
  // stored with length 7 reads back as its 6 characters.
  return std::string(textFile.data() + h.textOffset, strnlen(textFile.data() + h.textOffset, h.textLength));
}

// Compares long texts without flooding the output with them.
::testing::AssertionResult SameText(const std::string& got, const std::string& want) {
  // On a mismatch, it reports both lengths and 20 characters from the first differing position.
  // For "abcX" against "abcY" that position is 3.
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                       << ", first difference at " << at << ": \"" << got.substr(at, 20) << "\" vs \""
                                       << want.substr(at, 20) << "\"";
}

// The area names show how base file names are formed: "Net*Mail" becomes Message_Bases/Net_Mail,
// "Echo One" keeps its space, and "Echo/Two" with PATH Other/Bases/ becomes Other/Bases/Echo_Two.
class MessageBaseTest : public BbsFixture {
 protected:
  void SetUp() override {
    BbsFixture::SetUp();
    AddOwnAddress("1:2/3.0@fidonet");
    ASSERT_EQ(LoadMessageAreas("AREABEGIN\nNAME Net*Mail\nNUMBER 1\nAREAEND\n"
                               "AREABEGIN\nNAME Echo One\nNUMBER 2\nAREAEND\n"
                               "AREABEGIN\nNAME Echo/Two\nNUMBER 3\nPATH Other/Bases/\nAREAEND\n"
                               "AREABEGIN\nNAME Group\nNUMBER 4\nAREAEND\n"),
              0);
    // Area 3's directory must exist before the first import: an area whose PATH does not exist
    // fails with "Can't open message base file(s)" (see MessagesThatAreNotStored).
    ASSERT_EQ(mkdir("Other", 0755), 0);
    ASSERT_EQ(mkdir("Other/Bases", 0755), 0);
    // With netArea 1, a message given neither an echo nor a group is stored in Net_Mail, which is
    // how the random test sends its which == 0 messages.
    TestRunStore().cfg.netArea = 1;
    echo1_.tag = "ECHO.ONE";
    echo1_.areaNumber = 2;
    echo2_.tag = "ECHO.TWO";
    echo2_.areaNumber = 3;
    passThrough_.tag = "PASS";
    // Area number 0 makes this echo pass-through: the import counts it and writes nothing.
    passThrough_.areaNumber = 0;
    group_.id = "GRP";
    group_.areaNumber = 4;
  }
  EchoArea echo1_, echo2_, passThrough_;
  GroupArea group_;
};

TEST_F(MessageBaseTest, ManyImportsKeepEveryFileInStep) {
  // With PACKSIZE 300, texts of up to about 950 bytes fall on both sides of the limit. Every
  // compressed text is checked to be longer than 300 bytes.
  TestRunStore().cfg.packSize = 300;
  // A fixed seed makes the area choices and body lengths the same on every run.
  std::mt19937 rng(42);
  struct Expect {
    std::string text;
    uint16_t kindBit;
    bool group;
  };
  std::map<std::string, std::vector<Expect>> byArea;
  const char* bases[] = {"Message_Bases/Net_Mail", "Message_Bases/Echo One", "Other/Bases/Echo_Two",
                         "Message_Bases/Group"};
  std::uniform_int_distribution<int> pick(0, 3), len(1, 900);
  for (int i = 0; i < 400; ++i) {
    const int which = pick(rng);
    std::string text = "\001MSGID: 1:2/3 " + std::to_string(1000 + i) + "\r";
    if (i % 3 == 0) text += "\001REPLY: 2:5/6 " + std::to_string(i) + "\r";
    std::string body;
    const int n = len(rng);
    for (int k = 0; k < n; ++k) body += static_cast<char>('a' + (k * 7 + i) % 26);
    text += "Message " + std::to_string(i) + " " + body + "\r";
    MsgHeader h = HeaderFor("From " + std::to_string(i), "To " + std::to_string(i), "Subject " + std::to_string(i),
                            static_cast<uint32_t>(text.size()));
    const EchoArea* echo = which == 1 ? &echo1_ : which == 2 ? &echo2_ : nullptr;
    const GroupArea* group = which == 3 ? &group_ : nullptr;
    ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), text, h, echo, group, static_cast<uint32_t>(i)), 0) << i;
    // Only area 1's messages carry the netmail status bit. Echo and group messages both carry the
    // echomail bit.
    byArea[bases[which]].push_back({text, static_cast<uint16_t>(which == 0 ? kMsgStatusNetmail : kMsgStatusEchomail),
                                    which == 3});
  }
  std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  int compressed = 0;
  for (const auto& [base, expects] : byArea) {
    SCOPED_TRACE(base);
    // Each stored message adds one 295-byte header and one 22-byte index record, so the file sizes
    // follow from the message counts alone.
    ASSERT_EQ(SizeOf(base + ".Data"), static_cast<long long>(expects.size() * 295));
    ASSERT_EQ(SizeOf(base + ".Index"), static_cast<long long>(expects.size() * 22));
    const std::string textFile = Read(base + ".Text");
    const std::vector<MsgHeader> headers = Headers(base);
    const std::vector<MsgIndexRecord> index = IndexRecords(base);
    uint64_t expectedOffset = 0;
    for (size_t i = 0; i < headers.size(); ++i) {
      const MsgHeader& h = headers[i];
      const Expect& e = expects[i];
      // Texts lie one behind the other, each followed by two NULs (a plain
      // text's length counts the first of them).
      EXPECT_EQ(Val(h.textOffset), expectedOffset) << i;
      // A plain length counts the first of the two trailing NULs and a compressed length counts
      // neither. For example, plain "hi\r" at offset 0 has length 4, so the next text starts at 5.
      expectedOffset = h.textOffset + h.textLength + ((h.status & kMsgStatusCompressed) ? 2 : 1);
      EXPECT_TRUE(SameText(StoredText(textFile, h), e.text)) << i;
      if (h.status & kMsgStatusCompressed) {
        ++compressed;
        EXPECT_GT(e.text.size(), 300u);
      } else {
        EXPECT_EQ(Val(h.textLength), e.text.size() + 1);
      }
      // The byte just past the length is NUL in both forms: the second NUL of a plain text, the
      // first of a compressed one.
      EXPECT_EQ(textFile[Val(h.textOffset) + Val(h.textLength)], '\0');
      EXPECT_EQ(Val(h.status) & (kMsgStatusEchomail | kMsgStatusNetmail), e.kindBit) << i;
      if (e.group) {
        EXPECT_EQ(Val(h.attribute), kMsgAttrLocal | kMsgAttrPrivate) << i;
      } else {
        EXPECT_EQ(Val(h.attribute), kMsgAttrImported | kMsgAttrPrivate) << i;
      }
      // The import year is stored relative to 1989, so 2024 (tm_year 124) is stored as 124 + 1900
      // - 1989 = 35.
      EXPECT_EQ(Val(h.importYear), today.tm_year + 1900 - 1989);
      EXPECT_EQ(Val(h.importMonth), today.tm_mon + 1);
      EXPECT_EQ(Val(h.importDay), today.tm_mday);
      EXPECT_EQ(Val(h.importZero), 0);
      // The index record is that of the message in the same place.
      MsgIndexRecord want{};
      // Rebuilding the index record from the stored header and bytes must match the one on disk
      // byte for byte. Its MSGID CRC is that of the address "1:2/3", and its serial is nonzero.
      MsgIndexBuild(h, want, std::string_view(textFile.data() + h.textOffset, h.textLength));
      EXPECT_EQ(std::memcmp(&index[i], &want, sizeof want), 0) << i;
      EXPECT_EQ(Val(index[i].msgIdCrc), TextCrc32("1:2/3")) << i;
      EXPECT_NE(Val(index[i].msgIdSerial), 0u) << i;
    }
    EXPECT_EQ(expectedOffset, textFile.size());
  }
  // With lengths drawn from 1 to 900 over 400 messages, more than 50 must have crossed PACKSIZE
  // 300 and been compressed.
  EXPECT_GT(compressed, 50);
  EXPECT_EQ(Writer().Counts().netmailImported, byArea["Message_Bases/Net_Mail"].size());
}

TEST_F(MessageBaseTest, MessagesThatAreNotStored) {
  // The reader length of 30 is kept the same for every case. Each case is rejected before that
  // length matters.
  MsgHeader h = HeaderFor("a", "b", "c", 30);
  // Kludge lines only: nothing is written, the area is not even opened.
  EXPECT_EQ(MessageImport(Writer(), TestRunStore().Context(), "\001MSGID: 1:2/3 1\r\001PID: x\r", h, &echo1_, nullptr, 1), -1);
  // A kludge line without its closing CR still counts as kludges only.
  EXPECT_EQ(MessageImport(Writer(), TestRunStore().Context(), "\001MSGID: 1:2/3 1", h, &echo1_, nullptr, 1), -1);
  EXPECT_FALSE(Exists("Message_Bases/Echo One.Data"));
  // A pass-through echo is counted, nothing written.
  EXPECT_EQ(MessageImport(Writer(), TestRunStore().Context(), "text\r", h, &passThrough_, nullptr, 1), -1);
  EXPECT_EQ(Writer().Counts().passThrough, 1u);
  // An area number in no message area.
  StartLog();
  TestRunStore().cfg.verbose = 2;
  LogSetVerbose(2);
  EchoArea missing;
  missing.areaNumber = 99;
  EXPECT_EQ(MessageImport(Writer(), TestRunStore().Context(), "text\r", h, &missing, nullptr, 1), -1);
  EXPECT_EQ(Log(), std::vector<std::string>{"Area 99 not found!"});
  // A directory that does not exist.
  ASSERT_EQ(LoadMessageAreas("AREABEGIN\nNAME X\nNUMBER 5\nPATH Nowhere\nAREAEND\n"), 0);
  missing.areaNumber = 5;
  EXPECT_EQ(MessageImport(Writer(), TestRunStore().Context(), "text\r", h, &missing, nullptr, 1), -1);
  EXPECT_EQ(Log().back(), "Can't open message base file(s)");
  EXPECT_EQ(Writer().Current(), 0);
}

// The existing text is 10 bytes ("old text" plus two NULs), so the new text goes at offset 10. One
// header and one index record are added after the fake ones already present, giving 590 and 44
// bytes.
TEST_F(MessageBaseTest, OpeningKeepsExistingFilesAndNoIndexesLeavesTheIndexAlone) {
  // Another writer's messages are already there: they stay, the new one is
  // appended behind them.
  Write("Message_Bases/Echo One.Text", std::string("old text\0\0", 10));
  Write("Message_Bases/Echo One.Data", std::string(295, 'D'));
  Write("Message_Bases/Echo One.Index", std::string(22, 'I'));
  MsgHeader h = HeaderFor("a", "b", "c", 6);
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "hello\r", h, &echo1_, nullptr, 1), 0);
  EXPECT_EQ(Val(h.textOffset), 10u);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Data"), 590);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Index"), 44);
  EXPECT_EQ(Read("Message_Bases/Echo One.Text").substr(0, 10), std::string("old text\0\0", 10));
  // Opening area 2 again must not truncate or extend the files.
  EXPECT_EQ(Writer().Open(TestRunStore().cfg, 2), 0);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Data"), 590);

  // With NOINDEXES, a base's ".Data" is created but no ".Index" is.
  TestRunStore().cfg.options |= kOptNoIndexes;
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "hello\r", h, &echo2_, nullptr, 1), 0);
  EXPECT_TRUE(Exists("Other/Bases/Echo_Two.Data"));
  EXPECT_FALSE(Exists("Other/Bases/Echo_Two.Index"));
}

// Each import opens its area's files by name again if they are gone, instead of writing through a
// handle whose file was unlinked.
TEST_F(MessageBaseTest, FilesThatWentAreOpenedAgainNotWrittenIntoTheVoid) {
  MsgHeader h = HeaderFor("a", "b", "c", 6);
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "first\r", h, &echo1_, nullptr, 1), 0);
  // A stays current: the next append finds its ".Data" gone and makes it anew.
  ASSERT_EQ(unlink(PathOf("Message_Bases/Echo One.Data").c_str()), 0);
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "second\r", h, &echo1_, nullptr, 2), 0);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Data"), 295);
  // A, B, A: A's files stay open across the change of area, and one that
  // went meanwhile is opened again too.
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "other\r", h, &echo2_, nullptr, 3), 0);
  ASSERT_EQ(unlink(PathOf("Message_Bases/Echo One.Text").c_str()), 0);
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "third\r", h, &echo1_, nullptr, 4), 0);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Data"), 590);
  // Only ".Text" was unlinked, so it is made anew holding just the third text at offset 0. ".Data"
  // keeps the earlier header, giving two headers (590 bytes).
  EXPECT_EQ(Read("Message_Bases/Echo One.Text"), std::string("third\r\0\0", 8));
  // Replaced by other files of their names (as a packer does) while the
  // toss holds the area's ends: the next message is in the new files.
  for (const char* ext : {".Text", ".Index", ".Data"}) {
    Write(std::string("Message_Bases/New") + ext, "");
    ASSERT_EQ(::rename(PathOf(std::string("Message_Bases/New") + ext).c_str(),
                       PathOf(std::string("Message_Bases/Echo One") + ext).c_str()),
              0);
  }
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "fourth\r", h, &echo1_, nullptr, 5), 0);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Data"), 295);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Index"), 22);
  EXPECT_EQ(Read("Message_Bases/Echo One.Text"), std::string("fourth\r\0\0", 9));
}

// The toss holds the ends of the areas it writes while it tosses; the BBS,
// appending to the same area meanwhile, still gets in within a moment each
// time (it gives up after ten seconds; a toss that never let go would keep it
// out for good), and every message of both is there.
TEST_F(MessageBaseTest, TheBbsAppendsBetweenTheTosssHeldAppends) {
  // The BBS thread sets this once it is done or has given up, which ends the toss loop.
  std::atomic<bool> bbsDone{false};
  // How long the BBS waited to open the area and for each of its appends.
  auto bbs = std::async(std::launch::async, [&] {
    std::vector<double> waits;
    // Each BBS step is timed in seconds, whether it succeeds or fails.
    auto timed = [&](auto&& step) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = step();
      waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      return ok;
    };
    MsgArea theirs;
    if (timed([&] { return theirs.Open(PathOf("Message_Bases/Echo One"), true); })) {
      for (int i = 0; i < 3; ++i) {
        MsgHeader h = HeaderFor("Sysop", "All", "bbs " + std::to_string(i), 4);
        // The BBS appends the form a plain text takes on disk: the text followed by two NULs.
        const std::string stored = std::string("bbs\r") + std::string(2, '\0');
        // A failed append ends the loop early, so fewer than four waits are returned and the size
        // check below fails.
        if (!timed([&] { return theirs.Append(stored, "bbs\r", h).result == AppendResult::Ok; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    bbsDone = true;
    return waits;
  });
  int tossed = 0;
  // The 15-second cap ends the toss loop even if the BBS thread never finishes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Packets interleave areas: every other message goes to another area.
  for (int n = 0; !bbsDone && std::chrono::steady_clock::now() < until; ++n) {
    MsgHeader h = HeaderFor("a", "b", "c", 6);
    // Even n go to Echo One and are counted. Odd n go to Echo Two, so the toss switches areas on
    // every message.
    ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "toss\r", h, n % 2 ? &echo2_ : &echo1_, nullptr, 1), 0);
    if (n % 2 == 0) ++tossed;
  }
  Writer().LetGo();
  const std::vector<double> waits = bbs.get();
  // Four waits are expected: the open and three appends.
  ASSERT_EQ(waits.size(), 4u) << "the BBS could not append";
  // Five seconds stays well under the BBS's ten-second give-up.
  for (const double w : waits) EXPECT_LT(w, 5.0) << "the BBS waited " << w << " s for its turn";
  Writer().Close();
  const std::string data = Read("Message_Bases/Echo One.Data");
  ASSERT_EQ(data.size() % sizeof(MsgHeader), 0u);
  int bbsCount = 0, tossCount = 0;
  // Headers from "Sysop" are the BBS's. All others are the toss's, so both counts must match what
  // each side wrote.
  for (size_t at = 0; at < data.size(); at += sizeof(MsgHeader)) {
    MsgHeader h;
    std::memcpy(&h, data.data() + at, sizeof h);
    (std::strcmp(h.from, "Sysop") == 0 ? bbsCount : tossCount)++;
  }
  EXPECT_EQ(bbsCount, 3);
  EXPECT_EQ(tossCount, tossed);
}

TEST_F(MessageBaseTest, StoredForms) {
  const std::string body(1300, 'x');
  const std::string text = "\001MSGID: 1:2/3 abc\r" + body + "\r";
  struct Case {
    const char* what;
    int32_t packSize;
    uint32_t options;
    uint32_t readerLength;  // the header's length as the packet reader set it
    bool compressed;
    std::string stored;  // plain form: what the header's length covers
  };
  const std::string seenBy = "SEEN-BY: 2/3 4/5", path = "\001PATH: 2/3", spth = "\001SPTH: 1:2/3@fidonet";
  // The reader length, not the real text size (over 1300 bytes), decides compression: 1200 exceeds
  // PACKSIZE 1000 and compresses, 900 does not. Any kept block keeps the text plain, with SPTH
  // placed before the text and SEEN-BY and PATH after it.
  const Case cases[] = {
      {"no PACKSIZE", 0, 0, 1200, false, text + '\0'},
      {"PACKSIZE 1000, length 1200", 1000, 0, 1200, true, ""},
      {"PACKSIZE 1000, length 900", 1000, 0, 900, false, text + '\0'},
      {"KEEPSEENBYS stays plain", 1000, kOptKeepSeenBys, 1200, false, text + "\r" + seenBy + '\0'},
      {"KEEPPATH", 0, kOptKeepPath, 1200, false, spth + "\r" + text + "\r" + path + '\0'},
      {"both", 0, kOptKeepPath | kOptKeepSeenBys, 1200, false,
       spth + "\r" + text + "\r" + seenBy + "\r" + path + '\0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestRunStore().cfg.packSize = c.packSize;
    // Only the two keep bits are cleared and set, so each case starts from the same options.
    TestRunStore().cfg.options = (TestRunStore().cfg.options & ~(kOptKeepPath | kOptKeepSeenBys)) | c.options;
    MsgHeader h = HeaderFor("a", "b", "c", c.readerLength);
    ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), text, h, &echo1_, nullptr, 1, MsgTextBlocks{spth, seenBy, path}), 0);
    Writer().Close();
    const std::string textFile = Read("Message_Bases/Echo One.Text");
    EXPECT_EQ((Val(h.status) & kMsgStatusCompressed) != 0, c.compressed);
    if (c.compressed) {
      EXPECT_TRUE(SameText(StoredText(textFile, h), text));
      // The compressed form starts with readable lines: the unpacked size and the MSGID. Here that
      // is 18 MSGID bytes + 1300 + 1 CR = 1319, plus 1, giving "1320\r1:2/3 abc\r\r".
      const std::string lines = std::to_string(text.size() + 1) + "\r1:2/3 abc\r\r";
      EXPECT_EQ(textFile.substr(Val(h.textOffset), lines.size()), lines);
    } else {
      // Text bytes + kept blocks + their CRs + 1.
      EXPECT_EQ(Val(h.textLength), c.stored.size());
      EXPECT_TRUE(SameText(textFile.substr(Val(h.textOffset), Val(h.textLength)), c.stored));
    }
    // The two bytes after the length must be zero in every case.
    EXPECT_EQ(textFile.substr(Val(h.textOffset) + Val(h.textLength), 2).find_first_not_of('\0'), std::string::npos);
  }
}

TEST_F(MessageBaseTest, LongTextsAreCutBeforeCompression) {
  // The text grows past 40000 bytes, but with MAXMSGSIZE 65536 the stored text still comes back
  // cut to its first 32767 bytes.
  TestRunStore().cfg.packSize = 128;
  TestRunStore().cfg.maxMsgSize = 65536;
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i) + "\r";
  MsgHeader h = HeaderFor("a", "b", "c", static_cast<uint32_t>(text.size()));
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), text, h, &echo1_, nullptr, 1), 0);
  ASSERT_TRUE(Val(h.status) & kMsgStatusCompressed);
  EXPECT_TRUE(SameText(StoredText(Read("Message_Bases/Echo One.Text"), h), text.substr(0, 32767)));
}

TEST_F(MessageBaseTest, FailedHeaderWriteLeavesTheBaseAsItWas) {
  MsgHeader h = HeaderFor("a", "b", "c", 3);
  // 100 texts of 4 + 1 bytes give about 500 bytes of ".Text" against 29500 of ".Data". A limit of
  // data + 100 therefore lets the new text and index record through but stops the header at 100 of
  // its 295 bytes.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "hi\r", h, &echo1_, nullptr, 1), 0);
  Writer().Close();
  const long long text = SizeOf("Message_Bases/Echo One.Text");
  const long long data = SizeOf("Message_Bases/Echo One.Data");
  const long long index = SizeOf("Message_Bases/Echo One.Index");
  ASSERT_LT(text + 100, data);
  // In a child whose file size limit lets the text and the index record
  // through but stops the header half-way.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {static_cast<rlim_t>(data + 100), static_cast<rlim_t>(data + 100)};
    setrlimit(RLIMIT_FSIZE, &limit);
    MsgHeader hc = HeaderFor("a", "b", "c", 30);
    // The child exits 0 only if the import reports -1 for the cut-off header.
    _exit(MessageImport(Writer(), TestRunStore().Context(), "a text that does get written\r", hc, &echo1_, nullptr, 1) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // All three sizes unchanged means the text and index record written before the header failed
  // were taken back.
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Text"), text);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Index"), index);
  EXPECT_EQ(SizeOf("Message_Bases/Echo One.Data"), data);
  // The next message goes where the failed one would have.
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "next\r", h, &echo1_, nullptr, 1), 0);
  // The next message reuses the offset the failed text would have had.
  EXPECT_EQ(Val(h.textOffset), static_cast<uint32_t>(text));
}

TEST_F(MessageBaseTest, TwoProcessesAppendingAtOnceNeverOverlap) {
  // PACKSIZE 400 with text lengths up to about 730 bytes mixes compressed and plain appends from
  // both processes.
  TestRunStore().cfg.packSize = 400;
  constexpr int kEach = 1000;
  auto textOf = [](char who, int i) {
    std::string t = "\001MSGID: 1:2/3 " + std::to_string(i) + "\r";
    t += std::string(1, who) + " message " + std::to_string(i) + "\r";
    t += std::string(static_cast<size_t>((i * 37) % 700), static_cast<char>('a' + i % 26)) + "\r";
    return t;
  };
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      const char who = c == 0 ? 'A' : 'B';
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string t = textOf(who, i);
        MsgHeader h = HeaderFor(std::string(1, who) + std::to_string(i), "All", "s", static_cast<uint32_t>(t.size()));
        // Any failed import makes that child exit 1, which the parent's status check reports.
        if (MessageImport(Writer(), TestRunStore().Context(), t, h, &echo1_, nullptr, static_cast<uint32_t>(i)) != 0) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const std::string base = "Message_Bases/Echo One";
  const std::string textFile = Read(base + ".Text");
  const std::vector<MsgHeader> headers = Headers(base);
  const std::vector<MsgIndexRecord> index = IndexRecords(base);
  ASSERT_EQ(headers.size(), 2u * kEach);
  ASSERT_EQ(index.size(), 2u * kEach);
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < headers.size(); ++i) {
    const MsgHeader& h = headers[i];
    const std::string from(h.from);
    // The sender name encodes process and message number: "B12" gives n = 12, whose expected text
    // is rebuilt with textOf.
    const int n = std::stoi(from.substr(1));
    EXPECT_TRUE(SameText(StoredText(textFile, h), textOf(from[0], n))) << from;
    ++seen[from];
    EXPECT_EQ(Val(index[i].fromHash), NameHash16(from)) << i;
    ranges.emplace_back(Val(h.textOffset), h.textLength + ((h.status & kMsgStatusCompressed) ? 2 : 1));
  }
  // 2000 distinct sender names means each of the two processes' messages is there exactly once.
  EXPECT_EQ(seen.size(), 2u * kEach);
  std::sort(ranges.begin(), ranges.end());
  uint64_t next = 0;
  // Sorted by offset, the text ranges must follow one another with no gap or overlap up to the end
  // of the file.
  for (const auto& [offset, size] : ranges) {
    EXPECT_EQ(offset, next);
    next = uint64_t{offset} + size;
  }
  EXPECT_EQ(next, textFile.size());
}

TEST_F(MessageBaseTest, LastScannedFind) {
  struct Case {
    const char* what;
    std::vector<uint16_t> statuses;
    uint32_t found;
  };
  // The result is the newest record whose status has bit 0x40, never looking at record 0. It is 0
  // when none has the bit. In "middle", record 2 (0x41) qualifies, while 0 and 0x200 do not.
  const Case cases[] = {
      {"none marked", {0, 0, 0, 0}, 0},
      {"newest marked", {0, 0x40, 0, 0x40}, 3},
      {"middle", {0x40, 0x40, 0x41, 0, 0x200}, 2},
      {"only record 0 is never looked at", {0x40, 0, 0}, 0},
      {"one record", {0x40}, 0},
  };
  for (const auto& c : cases) {
    std::string data;
    for (uint16_t s : c.statuses) {
      MsgHeader h{};
      h.status = s;
      data.append(reinterpret_cast<const char*>(&h), sizeof h);
    }
    // Trailing bytes shorter than a record must not count as a record.
    Write("scan.Data", data + "partial record");
    const int fd = open(PathOf("scan.Data").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(msgbase::LastScannedFind(fd), c.found) << c.what;
    close(fd);
  }
}

}  // namespace
