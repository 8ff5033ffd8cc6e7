// The script packer run as a program on scratch folders: every ".erx" it
// writes is read back by the tests' own unpacker (Crypto++ and zlib).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ErxUnpacker.h"
#include "PackKey.h"
#include "ScriptPacker.h"
#include "platform/Process.h"
#include "platform/TextCase.h"
#include "support/TempDir.h"

namespace {

using erxtest::Bytes;
using plattest::ReadFile;
using plattest::WriteFile;

// The tests' own key: its text and the packing key its block enciphers.
constexpr std::string_view kTestKeyText = "the packer tests' own key text";
// The packing key itself: UnpackErx is given it directly, and BlockHex enciphers it so that the
// packer finds it through the key file.
constexpr std::string_view kTestPackingKey = "a packing key only the tests use";

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Two upper-case hexadecimal digits per byte, high nibble first: byte 0x3A gives "3A".
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// The 192 hexadecimal digits of a block that deciphers to `packingKey`
// (NUL-padded to 96 bytes) under `keyText`.
std::string BlockHex(std::string_view keyText, std::string_view packingKey) {
  // 96 bytes are twelve whole 8-byte blocks, so FormatEcb drops nothing and the hex is 192 digits
  // long.
  Bytes plain = ToBytes(packingKey);
  plain.resize(96, 0);
  return Hex(erxtest::FormatEcb(keyText, plain, true));
}

// The mode is 0600 by default, since the refused rows below show the packer rejecting key files
// that the group or others can read or the group can write.
void WriteKeyFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  WriteFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A key file as the packer reads it: the key text on the first line and the block's hexadecimal
// digits on the second.
std::string TestKeyFileText() {
  return std::string(kTestKeyText) + "\n" + BlockHex(kTestKeyText, kTestPackingKey) + "\n";
}

struct TraskoRun {
  int exitCode = -1;
  std::vector<std::string> lines;  // standard output and error
};

// Runs trasko in `dir`. TRASKO_KEY is set to `keyFile` when given, else
// removed from the environment.
TraskoRun RunTrasko(const std::string& dir, const std::vector<std::string>& args,
              const std::optional<std::string>& keyFile) {
  // env sets TRASKO_KEY, or removes it with -u, for the child alone, so the test process's own
  // environment never changes.
  std::vector<std::string> argv{"/usr/bin/env"};
  if (keyFile) {
    argv.push_back("TRASKO_KEY=" + *keyFile);
  } else {
    argv.insert(argv.end(), {"-u", "TRASKO_KEY"});
  }
  argv.push_back(TRASKO_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  TraskoRun run;
  plat::ProcessOptions opts;
  opts.workDir = dir;
  opts.timeoutMs = 60000;
  opts.onOutputLine = [&](std::string_view line) { run.lines.emplace_back(line); };
  const auto result = plat::RunProcess(argv, opts);
  // These are EXPECT rather than ASSERT because an ASSERT cannot return from a function that
  // returns a value; the exit code is kept either way.
  EXPECT_EQ(result.startError, 0);
  EXPECT_TRUE(result.exited) << "trasko did not exit normally (signal " << result.signal << ")";
  run.exitCode = result.exitCode;
  return run;
}

// symlink_status does not follow links, so a dangling link counts as present.
bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

class Trasko : public ::testing::Test {
 protected:
  // Each test starts with the test key file written at mode 0600 in its own folder.
  void SetUp() override { WriteKeyFile(keyFile, TestKeyFileText()); }

  // Packs `source` as "script" with the test key; the ".erx" read back.
  erxtest::Unpacked PackAndUnpack(const std::string& source) {
    WriteFile(dir / "script.srx", source);
    const TraskoRun run = RunTrasko(dir.path(), {"script"}, keyFile);
    EXPECT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.front());
    // The packer's temporary must not outlive a successful run.
    EXPECT_FALSE(Exists(dir / "script.erx.New"));
    return erxtest::UnpackErx(ToBytes(ReadFile(dir / "script.erx")), kTestPackingKey);
  }

  // keyDir is declared before keyFile, and members are initialized in declaration order, so the
  // folder exists when keyFile's initializer takes a path inside it.
  plattest::TempDir dir;
  plattest::TempDir keyDir;
  const std::string keyFile = keyDir / "trasko.key";
};

// A source of `length` bytes of script lines.
std::string ScriptText(size_t length, uint32_t seed) {
  // A fixed seed gives the same text on every run; the final resize may cut the last line short.
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < length) {
    text += "call Line" + std::to_string(rng() % 5000) + " 'user', " + std::to_string(rng()) + "\r\n";
  }
  text.resize(length);
  return text;
}

// A source whose deflated form is a whole number of blocks: no pad bytes.
std::string DeflatesToWholeBlocks() {
  // Tries seeds until the packer's own DeflateScript gives a length divisible by 8, so that the
  // body needs no pad bytes and the pad check runs with nothing to check.
  for (uint32_t seed = 1;; ++seed) {
    std::string text = ScriptText(200, seed);
    const size_t deflated = trasko::DeflateScript(ToBytes(text)).size();
    if (deflated % 8 == 0) return text;
  }
}

TEST_F(Trasko, PacksScriptsThatUnpackToTheSource) {
  // 3 << 20 is 3 MiB of script text.
  std::string large = ScriptText(3 << 20, 3);
  // A stretch that deflate stores rather than compresses.
  std::mt19937 rng(11);
  // Bytes from 1 MiB up to 1 MiB + 300000 are replaced by random ones.
  for (size_t i = 1 << 20; i < (1 << 20) + 300000; ++i) large[i] = static_cast<char>(rng());
  const struct {
    const char* name;
    std::string source;
  } rows[] = {{"empty", ""},
              {"tiny", "say 'hi'\r\n"},
              {"64 bytes", ScriptText(64, 1)},
              {"deflates to a multiple of 8", DeflatesToWholeBlocks()},
              {"large", large}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An older ".erx" is replaced.
    WriteFile(dir / "script.erx", "an older packed script");
    const auto u = PackAndUnpack(row.source);
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_TRUE(u.source == ToBytes(row.source));
    // header[4] is the source length word, so it must equal the source's size.
    EXPECT_EQ(u.header[4], row.source.size());
  }
}

TEST_F(Trasko, EmptySourceHeader) {
  const auto u = PackAndUnpack("");
  ASSERT_TRUE(u.ok) << u.error;
  EXPECT_EQ(u.header[1], 0xFFFFFFFFu);  // the checksum of no bytes
  EXPECT_EQ(u.header[4], 0u);
  EXPECT_GT(u.header[5], 0u);  // even no bytes deflate to an end block
}

// Without TRASKO_KEY the packer uses DefaultPackKey, whose 40-byte packing key the test derives
// with its own PackingKeyOf; each key must open only the file made with it, checked both ways.
TEST_F(Trasko, WithoutSettingUsesTheBuiltInKey) {
  WriteFile(dir / "script.srx", "say 'default'\r\n");
  ASSERT_EQ(RunTrasko(dir.path(), {"script"}, std::nullopt).exitCode, 0);
  const Bytes packed = ToBytes(ReadFile(dir / "script.erx"));
  const auto setting = trasko::DefaultPackKey();
  const std::string key =
      erxtest::PackingKeyOf(setting.keyText, Bytes(setting.block.begin(), setting.block.end()));
  EXPECT_EQ(key.size(), 40u);
  const auto u = erxtest::UnpackErx(packed, key);
  ASSERT_TRUE(u.ok) << u.error;
  EXPECT_FALSE(erxtest::UnpackErx(packed, kTestPackingKey).ok);

  // With the setting the test key is used instead.
  ASSERT_EQ(RunTrasko(dir.path(), {"script"}, keyFile).exitCode, 0);
  const Bytes withKey = ToBytes(ReadFile(dir / "script.erx"));
  EXPECT_TRUE(erxtest::UnpackErx(withKey, kTestPackingKey).ok);
  EXPECT_FALSE(erxtest::UnpackErx(withKey, key).ok);
}

// Each row writes a key file in a form the packer must still accept and checks that the packed
// script opens with the test key.
TEST_F(Trasko, KeyFileFormsThatAreAccepted) {
  const std::string block = BlockHex(kTestKeyText, kTestPackingKey);
  const std::string lower = plat::AsciiLower(block);
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
  } rows[] = {
      {"read-only for the owner", TestKeyFileText(), 0400},
      {"CR LF line ends", std::string(kTestKeyText) + "\r\n" + block + "\r\n", 0600},
      {"lower-case digits, no last line end", std::string(kTestKeyText) + "\n" + lower, 0600},
      {"lines after the block", TestKeyFileText() + "a note\n", 0600},
  };
  WriteFile(dir / "script.srx", "say 'key'\r\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file is removed before each row because a row leaves it read-only (0400), and writing
    // over it in place may then fail.
    const std::string path = keyDir / "accepted.key";
    std::filesystem::remove(path);
    WriteKeyFile(path, row.content, row.mode);
    ASSERT_EQ(RunTrasko(dir.path(), {"script"}, path).exitCode, 0);
    EXPECT_TRUE(erxtest::UnpackErx(ToBytes(ReadFile(dir / "script.erx")), kTestPackingKey).ok);
  }
}

TEST_F(Trasko, KeyFilesThatAreRefused) {
  const std::string block = BlockHex(kTestKeyText, kTestPackingKey);
  const std::string good = TestKeyFileText();
  const std::string bad = keyDir / "bad.key";
  // Each row prepares a bad setting and returns the value TRASKO_KEY gets; "block too short" drops
  // two digits, leaving 190, and "block not hexadecimal" keeps 192 digits but ends in G.
  const struct {
    const char* name;
    std::function<std::string()> setUp;  // returns TRASKO_KEY's value
  } rows[] = {
      {"readable by the group", [&] { WriteKeyFile(bad, good, 0640); return bad; }},
      {"readable by others", [&] { WriteKeyFile(bad, good, 0604); return bad; }},
      {"writable by the group", [&] { WriteKeyFile(bad, good, 0620); return bad; }},
      {"a symbolic link", [&] { std::filesystem::create_symlink(keyFile, bad); return bad; }},
      {"a folder", [&] { std::filesystem::create_directory(bad); chmod(bad.c_str(), 0700); return bad; }},
      {"missing", [&] { return bad; }},
      {"variable empty", [&] { return std::string(); }},
      {"empty key text", [&] { WriteKeyFile(bad, "\n" + block + "\n"); return bad; }},
      {"block too short", [&] { WriteKeyFile(bad, std::string(kTestKeyText) + "\n" + block.substr(2) + "\n"); return bad; }},
      {"block not hexadecimal", [&] { WriteKeyFile(bad, std::string(kTestKeyText) + "\n" + block.substr(1) + "G\n"); return bad; }},
      {"no block", [&] { WriteKeyFile(bad, std::string(kTestKeyText) + "\n"); return bad; }},
      {"block deciphers to an empty key", [&] { WriteKeyFile(bad, std::string(kTestKeyText) + "\n" + BlockHex(kTestKeyText, "") + "\n"); return bad; }},
  };
  WriteFile(dir / "script.srx", "say 'key'\r\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all clears whatever the last row left at bad, whether a file, a folder or a symbolic
    // link, without following the link to the test key file.
    std::filesystem::remove_all(bad);
    // A refusal must leave this older file untouched and leave no temporary behind.
    WriteFile(dir / "script.erx", "the packed script of yesterday");
    const TraskoRun run = RunTrasko(dir.path(), {"script"}, row.setUp());
    EXPECT_EQ(run.exitCode, trasko::kExitKey);
    ASSERT_FALSE(run.lines.empty());
    // The first line of output must name the setting at fault.
    EXPECT_NE(run.lines.front().find("TRASKO_KEY"), std::string::npos) << run.lines.front();
    EXPECT_EQ(ReadFile(dir / "script.erx"), "the packed script of yesterday");
    EXPECT_FALSE(Exists(dir / "script.erx.New"));
  }
}

// Failures leave an existing ".erx" as it was and no temporary behind.
TEST_F(Trasko, FailuresKeepTheOldPackedScript) {
  WriteFile(dir / "script.erx", "the packed script of yesterday");

  TraskoRun run = RunTrasko(dir.path(), {"script"}, keyFile);  // no "script.srx"
  EXPECT_EQ(run.exitCode, trasko::kExitSource);
  EXPECT_EQ(ReadFile(dir / "script.erx"), "the packed script of yesterday");

  // A source past the header's 32-bit count (sparse: no disk used).
  {
    WriteFile(dir / "script.srx", "");
    // 2^32 + 1 bytes is one more than the header's 32-bit length word can hold.
    std::filesystem::resize_file(dir / "script.srx", (uint64_t{1} << 32) + 1);
    run = RunTrasko(dir.path(), {"script"}, keyFile);
    EXPECT_EQ(run.exitCode, trasko::kExitTooLarge);
    EXPECT_EQ(ReadFile(dir / "script.erx"), "the packed script of yesterday");
    std::filesystem::remove(dir / "script.srx");
  }

  // The output name is taken by a folder: nothing is written anywhere.
  WriteFile(dir / "other.srx", "say 'x'\r\n");
  // A folder where other.erx would go makes the output step fail; the folder must stay empty, and
  // neither name may leave a .New temporary.
  std::filesystem::create_directory(dir / "other.erx");
  run = RunTrasko(dir.path(), {"other"}, keyFile);
  EXPECT_EQ(run.exitCode, trasko::kExitOutput);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "other.erx"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "other.erx"));
  EXPECT_FALSE(Exists(dir / "other.erx.New"));
  EXPECT_FALSE(Exists(dir / "script.erx.New"));
}

// The source is found as Logon.SRX though the argument is lower case, and the output takes the
// argument's spelling, logon.erx.
TEST_F(Trasko, SourceNameFoundWithoutRegardToCase) {
  WriteFile(dir / "Logon.SRX", "say 'welcome'\r\n");
  ASSERT_EQ(RunTrasko(dir.path(), {"logon"}, keyFile).exitCode, 0);
  const auto u = erxtest::UnpackErx(ToBytes(ReadFile(dir / "logon.erx")), kTestPackingKey);
  ASSERT_TRUE(u.ok) << u.error;
  EXPECT_TRUE(u.source == ToBytes("say 'welcome'\r\n"));
}

// A wrong call is a usage error, never a success: a script calling the
// packer must see that nothing was packed.
TEST_F(Trasko, WrongArgumentCountIsAUsageErrorThatPacksNothing) {
  WriteFile(dir / "a.srx", "say 'a'\r\n");
  WriteFile(dir / "b.srx", "say 'b'\r\n");
  // No argument and two arguments both count as wrong.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    SCOPED_TRACE(args.size());
    const TraskoRun run = RunTrasko(dir.path(), args, keyFile);
    EXPECT_EQ(run.exitCode, trasko::kExitUsage);
    ASSERT_EQ(run.lines.size(), 3u);
    // rfind from position 0 returning 0 tests that the line begins with the banner text.
    EXPECT_EQ(run.lines[0].rfind("VantriVorex REXX compiler", 0), 0u);
    EXPECT_EQ(run.lines[1], "");
    EXPECT_EQ(run.lines[2], "trasko filename");
    EXPECT_FALSE(Exists(dir / "a.erx"));
    EXPECT_FALSE(Exists(dir / "b.erx"));
  }
}

// The fixture was made once with its own key; the packer must still make
// the same bytes, and the tests' unpacker must read them.
TEST(TraskoGolden, FixtureIsReproducedAndReadable) {
  // The packing key comes from the tests' own PackingKeyOf applied to the packer's parsed key
  // file, so both sides must agree on the block format.
  const std::string fixtures = TRASKO_FIXTURES;
  const std::string source = ReadFile(fixtures + "/golden.srx");
  const std::string keyText = ReadFile(fixtures + "/golden.key");
  const Bytes golden = ToBytes(ReadFile(fixtures + "/golden.erx"));
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(keyText.empty());
  ASSERT_FALSE(golden.empty());

  std::string error;
  const auto setting = trasko::ParsePackKey(keyText, error);
  ASSERT_TRUE(setting) << error;
  const std::string packingKey =
      erxtest::PackingKeyOf(setting->keyText, Bytes(setting->block.begin(), setting->block.end()));
  EXPECT_EQ(packingKey, "golden fixture packing key");
  const auto u = erxtest::UnpackErx(golden, packingKey);
  ASSERT_TRUE(u.ok) << u.error;
  EXPECT_TRUE(u.source == ToBytes(source));

  plattest::TempDir dir;
  WriteFile(dir / "golden.srx", source);
  WriteKeyFile(dir / "golden.key", keyText);
  // Packing the same source with the same key must reproduce the fixture byte for byte, so any
  // change to the deflate settings, header or cipher shows here.
  ASSERT_EQ(RunTrasko(dir.path(), {"golden"}, dir / "golden.key").exitCode, 0);
  EXPECT_TRUE(ToBytes(ReadFile(dir / "golden.erx")) == golden);
}

}  // namespace
