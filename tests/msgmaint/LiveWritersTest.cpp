// Packs of a board while BBS-style writers append to it through the message
// base library: every append that was told Ok is in the packed board, once,
// with its own text, and the last-read pointers set between packs still
// designate the messages they designated.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "BoardFixture.h"
#include "msgbase/MsgArea.h"
#include "msgmaint/MsgPack.h"
#include "platform/FileLock.h"
#include "support/LockWaits.h"

using namespace msgbase;
using namespace msgmaint;
using namespace vmsgtest;

namespace {

std::string Body(const std::string& subject) { return "Body of " + subject + "\r"; }

// Where the message with this subject stands in the board now (from 1), 0
// when it is not there.
uint32_t NumberOf(const std::string& base, const std::string& subject) {
  const auto headers = ReadRecords<MsgHeader>(base + ".Data");
  for (size_t i = 0; i < headers.size(); ++i)
    if (Subject(headers[i]) == subject) return static_cast<uint32_t>(i + 1);
  return 0;
}

}  // namespace

TEST(LiveWriters, PacksLoseNothingThatWasAppendedMeanwhile) {
  plattest::TempDir dir;
  const std::string base = dir / "Board";
  std::vector<Msg> start(20);
  for (size_t i = 0; i < start.size(); ++i) {
    start[i].subject = "p" + std::to_string(i + 1);
    start[i].text = Body(start[i].subject);
    if (i % 2 == 0) start[i].status |= kMsgStatusDeleted;
  }
  WriteBoard(dir.path(), "Board", start);
  constexpr int kWriters = 2;
  constexpr int kPerWriter = 1500;
  WriteLastRead(base + ".LMR", std::vector<uint32_t>(kWriters + 1, 0));

  // The packs and the last-read updates of the writers take turns (the BBS
  // sets a user's pointer between packs); the appends themselves race with
  // the packs.
  std::mutex lastReadTurn;
  std::atomic<int> writing{kWriters};
  std::vector<std::set<std::string>> stored(kWriters);
  std::vector<std::string> lastRead(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      msgbase::MsgArea area;
      EXPECT_TRUE(area.Open(base, true));
      for (int k = 0; k < kPerWriter && area.IsOpen(); ++k) {
        Msg m;
        m.subject = "w" + std::to_string(w) + "-" + std::to_string(k);
        // Every third message goes in deleted: each pack renumbers.
        if (k % 3 == 2) m.status |= kMsgStatusDeleted;
        MsgHeader h = HeaderOf(m);
        const std::string text = Body(m.subject) + std::string(1, '\0');
        h.textLength = static_cast<uint32_t>(text.size());
        if (area.Append(std::span<const char>(text.data(), text.size()), text, h).result !=
            msgbase::AppendResult::Ok)
          continue;
        if (k % 3 != 2) stored[static_cast<size_t>(w)].insert(m.subject);
        if (k % 97 == 0 && k % 3 != 2) {
          std::lock_guard<std::mutex> turn(lastReadTurn);
          const uint32_t number = NumberOf(base, m.subject);
          EXPECT_NE(number, 0u) << m.subject;
          if (number == 0) continue;
          auto values = ReadRecords<uint32_t>(base + ".LMR");
          values[static_cast<size_t>(w) + 1] = number;
          WriteLastRead(base + ".LMR", values);
          lastRead[static_cast<size_t>(w)] = m.subject;
        }
      }
      --writing;
    });
  }
  Quiet q;
  PackOptions o;
  o.noVerify = true;
  int packs = 0;
  while (writing > 0) {
    {
      std::lock_guard<std::mutex> turn(lastReadTurn);
      if (MessageBasePack(dir.path(), "Board", 1, o, q.streams()).result == PackResult::Packed) ++packs;
    }
    // The writers get in between packs, as they would between two boards.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& t : writers) t.join();
  // The race shows only when packs and appends overlap.
  EXPECT_GT(packs, 3);
  size_t ok = 0;
  for (const auto& mine : stored) ok += mine.size();
  std::printf("%d packs, %zu messages appended\n", packs, ok);

  const auto headers = ReadRecords<MsgHeader>(base + ".Data");
  const std::string text = plattest::ReadFile(base + ".Text");
  std::map<std::string, int> seen;
  for (const MsgHeader& h : headers) {
    const std::string subject = Subject(h);
    ++seen[subject];
    if (h.status & kMsgStatusDeleted) continue;
    EXPECT_EQ(TextOf(text, h).substr(0, Body(subject).size() + 1), Body(subject) + std::string(1, '\0')) << subject;
  }
  size_t lost = 0;
  for (const auto& mine : stored)
    for (const std::string& s : mine) lost += seen.count(s) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "of " << kWriters * kPerWriter;
  for (const auto& [subject, n] : seen) EXPECT_EQ(n, 1) << subject;
  EXPECT_EQ(ReadRecords<MsgIndexRecord>(base + ".Index").size(), headers.size());

  const auto values = ReadRecords<uint32_t>(base + ".LMR");
  for (int w = 0; w < kWriters; ++w) {
    const std::string& want = lastRead[static_cast<size_t>(w)];
    if (want.empty()) continue;
    const uint32_t v = values[static_cast<size_t>(w) + 1];
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, headers.size());
    EXPECT_EQ(Subject(headers[v - 1]), want);
  }
}

// A writer in the middle of an append holds the end of ".Text": the pack
// says it waits, waits for it, and then packs.
TEST(LiveWriters, APackWaitsForAWriterAndSaysSo) {
  plattest::TempDir dir;
  std::vector<Msg> msgs(3);
  msgs[1].status |= kMsgStatusDeleted;
  WriteBoard(dir.path(), "Board", msgs);
  const int writer = ::open((dir / "Board.Text").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const off_t end = ::lseek(writer, 0, SEEK_END);
  ASSERT_EQ(plat::LockRange(writer, static_cast<uint64_t>(end), msgbase::kTextLockLength, plat::LockKind::Exclusive, 0),
            plat::kNoError);
  // The writer finishes once the pack waits for it.
  plattest::LockWaitWatch watch;
  std::thread done([writer, &watch] {
    EXPECT_TRUE(watch.WaitForWaits(1));
    ::close(writer);
  });
  std::FILE* out = std::tmpfile();
  Quiet q;
  const PackReport r = MessageBasePack(dir.path(), "Board", 1, {}, PackStreams{out, q.f});
  done.join();
  EXPECT_EQ(r.result, PackResult::Packed);
  EXPECT_GE(watch.Waits(), 1u);
  std::string said(4096, '\0');
  std::rewind(out);
  said.resize(std::fread(said.data(), 1, said.size(), out));
  std::fclose(out);
  EXPECT_NE(said.find("Board #1 is being written to; waiting"), std::string::npos) << said;
  EXPECT_EQ(ReadRecords<MsgHeader>(dir / "Board.Data").size(), 2u);
}
