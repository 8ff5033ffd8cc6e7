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
// ONE.LINK, each with a MSGID of its own, one after the other, so the test
// process never holds the packet.
void PacketWrite(TossBbs& bbs, const std::string& name, uint32_t count) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::FILE* f = std::fopen(bbs.PathOf("Inbound/" + name).c_str(), "wb");
    if (!f) _exit(2);
    const std::string header = tossmail::EncodeHeader(PacketFrom(14, "SECRET"));
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
    for (uint32_t i = 1; ok && i <= count; ++i) {
      const std::string m = tossmail::EncodeMessage(Echo("ONE.LINK", 14, i, "Message " + std::to_string(i)));
      ok = std::fwrite(m.data(), 1, m.size(), f) == m.size();
    }
    ok = ok && std::fwrite("\0\0", 1, 2, f) == 2;
    _exit(std::fclose(f) == 0 && ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Tosses Inbound/<name> message by message in a child; the child's peak
// resident memory in KiB.
long TossPeakKiB(TossBbs& bbs, const std::string& name) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Under a file-size limit the toss writes message by message.
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || !bbs.BeginToss()) _exit(2);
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

// A packet ten times as long peaks at about the same memory: written
// message by message nothing else is kept from one message to the next, and
// the dupe keys of the packet's messages go into the journal as they fill
// its window instead of all at the end of the packet. (In batches the batch
// is the window: up to 32,768 messages.)
TEST(TossMemory, APacketTenTimesAsLongPeaksAtAboutTheSameMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory in quarantine and adds its shadow: a
  // child's peak then follows everything it ever allocated.
  GTEST_SKIP() << "peak memory is judged in the release build";
#endif
  constexpr uint32_t kShort = 10000, kLong = 100000;
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  ASSERT_NO_FATAL_FAILURE(PacketWrite(bbs, "short.pkt", kShort));
  ASSERT_NO_FATAL_FAILURE(PacketWrite(bbs, "long.pkt", kLong));
  const long shortPeak = TossPeakKiB(bbs, "short.pkt");
  ASSERT_EQ(StoredInOne(bbs), kShort);
  const long longPeak = TossPeakKiB(bbs, "long.pkt");
  ASSERT_EQ(StoredInOne(bbs), kShort + kLong);
  // The keys alone of 90,000 more messages took over 3 MB (a record holds
  // the ring's file name) while they waited for the end of the packet.
  EXPECT_LT(longPeak - shortPeak, 1024) << "peaks " << shortPeak << " and " << longPeak << " KiB";
}
