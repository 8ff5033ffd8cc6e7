// Random input for the FTP command line: the parser's pieces must always
// describe the line they came from, PORT arguments are taken only whole and
// in range, reply lines stay bounded; and a live session fed random bytes
// (Telnet commands, stray line ends, long runs) keeps serving.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "FtpTestClient.h"
#include "TestHost.h"
#include "comm/ftp/CommandLine.h"
#include "comm/ftp/Server.h"
#include "support/TempDir.h"

namespace {

using welkaftp::ParseCommandLine;
using welkaftp::ParsePortArgument;

// Command words in both cases, PORT fields, numbers at and past the byte range, an over-long
// number, blanks, line ends and an empty piece.
const char* const kPieces[] = {"USER", "pass", "PORT", "port ", "RETR", "NOOP", " ", ",", "255", "256", "0",
                               "1",    "-",    "\t",   "\xff",  "\r",   "\n",   "",  "99999999999", "Type"};

// Builds 0 to 11 pieces, about a third of them single random bytes.
std::string RandomLine(std::mt19937& rng) {
  std::string s;
  const int parts = static_cast<int>(rng() % 12);
  for (int i = 0; i < parts; ++i) {
    if (rng() % 3 == 0) {
      s += static_cast<char>(rng() & 0xFF);
    } else {
      s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    }
  }
  return s;
}

TEST(FtpCommandLineFuzz, PiecesDescribeTheLine) {
  std::mt19937 rng(20261212);
  for (int i = 0; i < 200000; ++i) {
    const std::string line = RandomLine(rng);
    const welkaftp::CommandLine c = ParseCommandLine(line);
    // command is an index from 0 up to kUnknown.
    ASSERT_GE(c.command, 0);
    ASSERT_LE(c.command, welkaftp::kUnknown);
    const size_t space = line.find(' ');
    // word is everything before the first space, or the whole line when there is none.
    ASSERT_EQ(c.word, std::string_view(line).substr(0, space));
    if (space == std::string::npos) {
      ASSERT_TRUE(c.argument.empty());
    } else {
      // argument is everything after the first space, untrimmed.
      ASSERT_EQ(c.argument, std::string_view(line).substr(space + 1));
    }
    if (c.command != welkaftp::kUnknown) {
      // Only a word of up to four characters names a known command.
      ASSERT_LE(c.word.size(), 4u);
    }
  }
}

// Half the inputs are near-valid, half random. Whatever is accepted is formatted back and must
// parse to the same address and port.
TEST(FtpCommandLineFuzz, PortArgumentsRoundTrip) {
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      // Near-valid: six numbers, sometimes out of range or with blanks.
      for (int f = 0; f < 6; ++f) {
        // One comma in fifty is doubled, which leaves an empty field.
        if (f) text += rng() % 50 ? "," : ",,";
        text += std::to_string(rng() % 300);
        if (rng() % 20 == 0) text += " ";
      }
    } else {
      text = RandomLine(rng);
    }
    const auto p = ParsePortArgument(text);
    if (!p) continue;
    ++accepted;
    // The port is split into its high and low bytes: port 5001 gives 19 and 137, since 19 * 256 +
    // 137 = 5001.
    const std::string again = std::to_string(p->address[0]) + "," + std::to_string(p->address[1]) + "," +
                              std::to_string(p->address[2]) + "," + std::to_string(p->address[3]) + "," +
                              std::to_string(p->port / 256) + "," + std::to_string(p->port % 256);
    const auto q = ParsePortArgument(again);
    ASSERT_TRUE(q) << text;
    ASSERT_EQ(q->address, p->address);
    ASSERT_EQ(q->port, p->port);
  }
  // More than a thousand acceptances show that the near-valid half reaches the accepting path.
  EXPECT_GT(accepted, 1000);
}

TEST(FtpCommandLineFuzz, ReplyLinesStayBounded) {
  std::mt19937 rng(99);
  for (int i = 0; i < 50000; ++i) {
    std::string text(rng() % 600, '\0');
    for (char& ch : text) ch = static_cast<char>(rng() & 0xFF);
    // Codes from 100 to 599, a random flag, and up to 599 random bytes of text.
    const std::string line = welkaftp::FormatReplyLine(static_cast<int>(100 + rng() % 500), rng() % 2, text);
    ASSERT_LE(line.size(), welkaftp::kReplyLineMax);
    ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
    // The first CR or LF is the final pair, so no CR or LF from the text survives.
    ASSERT_EQ(line.find_first_of("\r\n"), line.size() - 2);
  }
}

TEST(FtpSessionFuzz, RandomBytesDoNotStopTheServer) {
  plattest::TempDir dir;
  ftptest::TestHost host(dir.path(), "user", "password");
  welkaftp::ServerOptions options;
  options.replyStallMs = 2000;
  welkaftp::Server server(host.Table(), options);
  // Port 0 lets the system choose a free port, which Port() then reports.
  ASSERT_EQ(server.Listen(0), 0u);
  std::thread run([&] { server.Run(false); });
  std::mt19937 rng(4242);
  for (int client = 0; client < 12; ++client) {
    ftptest::FtpTestClient c(server.Port());
    ASSERT_EQ(c.Greeting().code, 220);
    // Every third client logs in first, so the random bytes also reach a logged-in session.
    if (client % 3 == 0) c.Login("user", "password");
    for (int chunk = 0; chunk < 60; ++chunk) {
      std::string bytes;
      const int n = static_cast<int>(rng() % 300);
      for (int k = 0; k < n; ++k) {
        switch (rng() % 8) {
          // Sends an 0xFF byte followed by one of 0xF0 to 0xFF.
          case 0: bytes += "\xff"; bytes += static_cast<char>(0xF0 + rng() % 16); break;
          case 1: bytes += "\r\n"; break;
          case 2: bytes += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])]; break;
          default: bytes += static_cast<char>(rng() & 0xFF); break;
        }
      }
      // Now and then as urgent data, whose last byte the Telnet filter
      // looks at for a Data Mark.
      if (rng() % 6 == 0) {
        c.SendUrgent(bytes);
      } else {
        c.SendRawNonBlocking(bytes);
      }
      c.ReadReply(5);  // take some replies, leave others
    }
  }
  // After all the noise, a fresh client must still get the 220 greeting and a 200 reply to NOOP.
  ftptest::FtpTestClient last(server.Port());
  EXPECT_EQ(last.Greeting().code, 220);
  EXPECT_EQ(last.Command("NOOP").code, 200);
  // Stop ends Run, so the thread can be joined.
  server.Stop();
  run.join();
}

}  // namespace
