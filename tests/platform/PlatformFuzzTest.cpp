// Bounded random input (fixed seeds) for the routines that take names and
// text from outside: every result is checked against a plain reference or
// a property that must always hold. Runs under the sanitizers in the
// ASan build.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/TempDir.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"
#include "platform/TextFile.h"

namespace {

// The length is uniform over 0..maxLen inclusive, and each character is drawn uniformly from
// alphabet, which must be non-empty.
std::string RandomText(std::mt19937& rng, std::string_view alphabet, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(0, maxLen);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (auto& c : s) c = alphabet[pick(rng)];
  return s;
}

// All 256 byte values, NUL included, are equally likely.
std::string RandomBytes(std::mt19937& rng, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(0, maxLen);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), ' ');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// Folds ASCII A–Z only; every other byte is left as it is.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The obvious exponential matcher, fine for short strings.
bool SlowGlob(std::string_view p, std::string_view n) {
  if (p.empty()) return n.empty();
  // A star either matches nothing, or eats one character of n and stays in place.
  if (p[0] == '*') return SlowGlob(p.substr(1), n) || (!n.empty() && SlowGlob(p, n.substr(1)));
  if (n.empty()) return false;
  if (p[0] != '?' && Fold(p[0]) != Fold(n[0])) return false;
  return SlowGlob(p.substr(1), n.substr(1));
}

// Adds the trailing ".*" rule. For example, with "ECHO.*" and "echo", SlowGlob fails, but the name
// has no dot and "ECHO" matches "echo", so the result is true.
bool SlowWildcard(std::string_view p, std::string_view n) {
  if (SlowGlob(p, n)) return true;
  return p.size() >= 2 && p.substr(p.size() - 2) == ".*" && n.find('.') == std::string_view::npos &&
         SlowGlob(p.substr(0, p.size() - 2), n);
}

TEST(PlatformFuzz, WildcardMatchAgreesWithTheReference) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    // Small alphabets with both cases make case folding, stars and dots collide often.
    const std::string pat = RandomText(rng, "aAb.*?", 8);
    const std::string name = RandomText(rng, "aAbB.", 10);
    ASSERT_EQ(plat::WildcardMatch(pat, name), SlowWildcard(pat, name)) << pat << " ~ " << name;
  }
}

// Every accepted name, joined to base, must have base as its parent, be unchanged by lexical
// normalization (no ".", ".." or extra slash), and be unchanged by NormalizePath (no backslash or
// drive prefix).
TEST(PlatformFuzz, PlainComponentsStayInTheirFolder) {
  std::mt19937 rng(77);
  const std::string base = "/bbs/Mail/Outbound";
  int plain = 0;
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds use separator-heavy text and even rounds use raw bytes.
    const std::string name = (i % 2) ? RandomText(rng, "./\\:aZ0 \x01", 6) : RandomBytes(rng, 12);
    if (!plat::IsPlainComponent(name)) continue;
    ++plain;
    const std::filesystem::path joined(plat::JoinPath(base, name));
    ASSERT_EQ(joined.parent_path().string(), base) << name;
    ASSERT_EQ(joined.lexically_normal(), joined) << name;
    ASSERT_EQ(plat::NormalizePath(name), name) << name;
  }
  EXPECT_GT(plain, 1000);  // the generator does reach the accepting side
}

// Every accepted name must map under dir with a non-empty relative path and no ".", ".." or empty
// component.
TEST(PlatformFuzz, ObjectNamesNeverLeaveTheIpcFolder) {
  plattest::ScopedIpcDir ipc;
  const std::string dir = plat::IpcDirectory();
  std::mt19937 rng(4242);
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = (i % 3) ? RandomText(rng, "\\/.aB", 10) : RandomBytes(rng, 10);
    const auto p = plat::IpcPath(name);
    if (!p) continue;
    ++accepted;
    // rfind with start position 0 only checks for a prefix.
    ASSERT_EQ(p->rfind(dir + "/", 0), 0u) << name;
    const std::filesystem::path rel(p->substr(dir.size() + 1));
    ASSERT_FALSE(rel.empty()) << name;
    for (const auto& part : rel) {
      ASSERT_NE(part, "..") << name;
      ASSERT_NE(part, ".") << name;
      ASSERT_FALSE(part.empty()) << name;
    }
  }
  EXPECT_GT(accepted, 100);
}

// With stopAtCtrlZ the text is cut at the first 0x1A (npos keeps all of it). Lines split on '\n'
// with one trailing '\r' removed. A final piece without a newline is kept, and no empty line
// follows a trailing newline.
std::vector<std::string> ReferenceLines(std::string text, bool stopAtCtrlZ) {
  if (stopAtCtrlZ) text = text.substr(0, text.find('\x1A'));
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string line = text.substr(from, nl - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

TEST(PlatformFuzz, LineReaderAgreesWithTheReference) {
  plattest::TempDir dir;
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    // Mostly line-ish text, sometimes long runs that cross the buffer.
    std::string text = RandomText(rng, "ab\r\n\x1A", (i % 10 == 0) ? 9000 : 200);
    const bool stop = i % 2 == 0;
    plattest::WriteFile(dir / "t", text);
    plat::LineReader r;
    ASSERT_TRUE(r.Open(dir / "t", stop));
    std::vector<std::string> got;
    std::string line;
    while (r.ReadLine(line)) got.push_back(line);
    ASSERT_EQ(got, ReferenceLines(text, stop)) << "case " << i;
  }
}

// A dropped drive prefix shortens the output by exactly its two characters. For example, "C:\\a"
// (4 chars) becomes "/a" (2) with dropped set.
TEST(PlatformFuzz, NormalizedPathsUseOnlySlashes) {
  std::mt19937 rng(5);
  for (int i = 0; i < 10000; ++i) {
    const std::string raw = RandomText(rng, "C:\\/a.", 10);
    bool dropped = false;
    const std::string out = plat::NormalizePath(raw, &dropped);
    ASSERT_EQ(out.find('\\'), std::string::npos) << raw;
    ASSERT_EQ(out.size() + (dropped ? 2 : 0), raw.size()) << raw;
  }
}

}  // namespace
