// TIC files on random text: they come from other systems. The reader keeps
// its field limits whatever it is given, and what the writer makes of a
// record reads back to the same fields.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tosser/ftn/Address.h"
#include "tosser/tic/TicFile.h"

namespace {

using namespace tosser::tic;

// Random text biased towards TIC lines: keywords, addresses, hex digits,
// blanks, ';', line ends, NUL and high bytes.
std::string RandomTic(std::mt19937& rng) {
  static const std::string pieces[] = {
      "Area ", "File ", "Desc ", "CRC ", "From ", "Origin ", "Seenby ", "Path ", "Pw ", "App ", "Replaces ",
      "Size ", "Magic ", "Author ", "Dest ", "2:5047/1", "/20", ".5", "@fidonet", "1A2B3C4D", "FOO.ZIP", " ",
      "\t", ";", "\r\n", "\n", "\r", std::string(1, '\0'), "\xB0\xDB", "#", "(", ")", ":", "..", "/"};
  std::string out;
  const size_t n = rng() % 300;
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 80 == 0)
      out.append(rng() % 1200, static_cast<char>('a' + rng() % 26));
    else if (rng() % 5 == 0)
      out += static_cast<char>(rng() % 256);
    else
      out += pieces[rng() % std::size(pieces)];
  }
  return out;
}

TEST(TicReadFuzz, ReaderKeepsItsLimitsAndTheWriterReadsBack) {
  tosser::ftn::NodeEntry own;
  own.zone = 2, own.net = 5047, own.node = 13, own.domain = "fidonet";
  const tosser::ftn::FtnAddress our = own;
  std::mt19937 rng(20261212);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = RandomTic(rng);
    TicRecord r;
    const int rc = TicParse(text, r, &own);
    ASSERT_TRUE(rc == kTicReadOk || rc == kTicReadBadAddress);
    ASSERT_LE(r.area.size(), kTicTagMax);
    ASSERT_LE(r.file.size(), kTicNameMax);
    ASSERT_LE(r.replaces.size(), kTicNameMax);
    ASSERT_LE(r.password.size(), kTicPasswordMax);
    ASSERT_LE(r.author.size(), kTicAuthorMax);
    ASSERT_LE(r.description.size(), kTicDescriptionMax);
    ASSERT_EQ(r.description.find(';'), std::string::npos);
    if (!r.description.empty()) {
      ASSERT_EQ(r.description.back(), '\n');
    }
    for (const TicKeptLine& l : r.others) {
      ASSERT_FALSE(l.text.empty());
      ASSERT_LE(l.text.size(), kTicLineMax);
      ASSERT_EQ(l.text.find_first_of("\n;"), std::string::npos);
    }

    TicOutbound out;
    out.ourAddress = &our;
    out.downlinkPassword = "pw";
    out.now = 1700000000 + round;
    TicRecord back;
    TicParse(TicFormat(r, out), back, &own);
    // Fields that hold no line end or NUL come back as they were.
    if (r.area.find('\0') == std::string::npos) {
      ASSERT_EQ(back.area, r.area) << text;
    }
    if (r.file.find('\0') == std::string::npos) {
      ASSERT_EQ(back.file, r.file) << text;
    }
    ASSERT_EQ(back.hasCrc, r.hasCrc);
    if (r.hasCrc) {
      ASSERT_EQ(back.crc, r.crc);
    }
    ASSERT_EQ(back.size, r.size);
    ASSERT_EQ(back.password, "pw");
  }
}

}  // namespace
