// The toss's memory does not grow with the messages of one packet: what it
// keeps for a packet's messages is bounded by a window. Each toss runs in a child of its own and
// is judged by the child's peak resident memory as wait4 reports it; the
// children start as copies of the same test process, so what the test
// process holds is the same in each and the difference is the toss's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "TossFixture.h"
#include "TossMail.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/toss/TossBatch.h"

using namespace tosser::toss;

namespace {

// Writes Inbound/<name>: `count` echomail messages from the hub for
// ONE.LINK, each with a MSGID of its own and a text of at least `textBytes`,
// one after the other, so the test process never holds the packet.
void PacketWrite(TossBbs& bbs, const std::string& name, uint32_t count, size_t textBytes) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::FILE* f = std::fopen(bbs.PathOf("Inbound/" + name).c_str(), "wb");
    if (!f) _exit(2);
    const std::string header = tossmail::EncodeHeader(PacketFrom(14, "SECRET"));
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
    for (uint32_t i = 1; ok && i <= count; ++i) {
      std::string text = "Message " + std::to_string(i) + "\r";
      while (text.size() < textBytes) text += "A line of the message's text.\r";
      const std::string m = tossmail::EncodeMessage(Echo("ONE.LINK", 14, i, text));
      ok = std::fwrite(m.data(), 1, m.size(), f) == m.size();
    }
    ok = ok && std::fwrite("\0\0", 1, 2, f) == 2;
    _exit(std::fclose(f) == 0 && ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Tosses Inbound/<name> in a child, in batches or message by message; the
// child's peak resident memory in KiB.
long TossPeakKiB(TossBbs& bbs, const std::string& name, bool batched) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Under a file-size limit the toss writes message by message.
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    if ((!batched && setrlimit(RLIMIT_FSIZE, &limit) != 0) || !bbs.BeginToss()) _exit(2);
    const int rc = PacketToss(bbs.Session(), "Inbound/" + name, name);
    bbs.EndToss();
    _exit(rc == kTossDone ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return usage.ru_maxrss;
}

// Messages stored in the area One.
uint64_t StoredInOne(TossBbs& bbs) {
  struct stat st {};
  if (stat(bbs.PathOf("Message_Bases/One.Data").c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size) / msgbase::kMsgHeaderSize;
}

}  // namespace

// A packet ten times as long peaks at about the same memory. Message by
// message nothing else is kept from one message to the next, and the dupe
// keys of the packet's messages go into the journal as they fill its window
// instead of all at the end of the packet. In batches the batch is the
// window: it is flushed once it holds its share of memory, whatever the
// number of its messages. (The keys alone of 90,000 more short messages took
// over 3 MB while they waited for the end of the packet; a batch of 32,768
// messages of 320 bytes held about 29 MB more than one of 10,000.)
TEST(TossMemory, APacketTenTimesAsLongPeaksAtAboutTheSameMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory in quarantine and adds its shadow: a
  // child's peak then follows everything it ever allocated.
  GTEST_SKIP() << "peak memory is judged in the release build";
#endif
  constexpr uint32_t kShort = 10000, kLong = 100000;
  struct Case {
    const char* what;
    bool batched;
    size_t textBytes;
    long slackKiB;  // the most the long packet's peak may exceed the short one's
  };
  const Case cases[] = {
      {"message by message, short texts", false, 0, 1024},
      // 10,000 such messages fill a batch's share of memory already; a
      // batch cut short by its age leaves the short packet's peak lower.
      {"in batches, texts of 320 bytes", true, 320, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TossBbs bbs;
    ASSERT_TRUE(bbs.ok());
    ASSERT_NO_FATAL_FAILURE(PacketWrite(bbs, "short.pkt", kShort, c.textBytes));
    ASSERT_NO_FATAL_FAILURE(PacketWrite(bbs, "long.pkt", kLong, c.textBytes));
    const long shortPeak = TossPeakKiB(bbs, "short.pkt", c.batched);
    ASSERT_EQ(StoredInOne(bbs), kShort);
    const long longPeak = TossPeakKiB(bbs, "long.pkt", c.batched);
    ASSERT_EQ(StoredInOne(bbs), kShort + kLong);
    EXPECT_LT(longPeak - shortPeak, c.slackKiB) << "peaks " << shortPeak << " and " << longPeak << " KiB";
  }
}
