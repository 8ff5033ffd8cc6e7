// Archiver definitions, signatures of real archives, the program runner and
// the safe unpacking of bundles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PacketFixture.h"
#include "platform/Clock.h"
#include "tosser/outbound/Archivers.h"
#include "tosser/config/Config.h"
#include "tosser/base/ProgramRun.h"
#include "TestRunStore.h"

using namespace tosser::outbound;
using namespace tosser::config;
using namespace tosser::run;

using namespace std::string_literals;

namespace {

// The BBS directory of the test store's run: the scratch BBS the test stands in.
std::string BbsDir() { return BbsDirectory(TestRunStore().run); }

// Test fixture on top of PacketFixture: each test works in the scratch BBS folder and loads its
// own archiver definitions into archivers_, which starts with none.
class ArchiversTest : public PacketFixture {
 protected:
  void SetUp() override {
    PacketFixture::SetUp();
    // Configure must succeed before any test runs, because BundleUnpack and the program runner
    // read the test store's configuration.
    ASSERT_EQ(Configure(), 0);
  }
  void TearDown() override {
    // Removes the Archivers file that a test wrote or copied from the demo.
    std::filesystem::remove(PathOf("Archivers"));
    PacketFixture::TearDown();
  }
  // An executable script in System/.
  void Script(const std::string& name, const std::string& body) {
    const std::string path = "System/" + name;
    WriteBytes(path, "#!/bin/sh\n" + body);
    // Mode 0755 makes the script executable; ProgramLocate does not count a file that cannot run
    // as a program.
    chmod(PathOf(path).c_str(), 0755);
  }
  void UseDemoArchivers() {
    // VANTRI_SOURCE_DIR must be defined at build time; the demo's definitions are loaded from the
    // BBS folder, just like a test's own.
    std::filesystem::copy_file(std::string(VANTRI_SOURCE_DIR) + "/demo/Archivers", PathOf("Archivers"));
    ASSERT_EQ(archivers_.Load(BbsDir()), 0);
  }
  // Runs a shell command line in the scratch folder; its exit status.
  int Shell(const std::string& command) {
    // Output is thrown away, and the result is std::system's status, so 0 means the archiver
    // command succeeded.
    return std::system(("cd '" + PathOf("") + "' && " + command + " >/dev/null 2>&1").c_str());
  }
  Archivers archivers_;  // the test's own definitions
};

// One 22-line definition.
std::string Def(const std::string& name, int offset, const std::string& extract, const std::string& signature) {
  // The offset is written in decimal, so a negative value such as -2 goes in as "-2".
  std::string d = name + "\nEXT\n" + std::to_string(offset) + "\nadd\n" + extract + "\n";
  for (int line = 6; line <= 13; ++line) d += "\n";
  d += signature + "\ntext one\ntext two\n1\n2 ; two\n3\n4\n5\nC\n";
  return d;
}

// An LHA archive of one stored member (lhasa reads what it cannot write).
std::string LhaArchive(const std::string& name, const std::string& data) {
  auto crc16 = [](const std::string& s) {
    uint16_t c = 0;
    for (unsigned char b : s) {
      c ^= b;
      // A bitwise CRC taken low bit first over the member data; the result is stored after the
      // name with its low byte first.
      for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
  };
  auto u32 = [](uint32_t v) {
    std::string s(4, '\0');
    // Little-endian: 0x00000102 becomes the bytes 02 01 00 00.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  const uint16_t crc = crc16(data);
  // Packed size and original size are the same because the member is stored. The name length takes
  // one byte, so only names of up to 255 bytes fit.
  std::string body = "-lh0-" + u32(static_cast<uint32_t>(data.size())) + u32(static_cast<uint32_t>(data.size())) +
                     u32(0x58A50000) + std::string(1, '\x20') + std::string(1, '\0') +
                     std::string(1, static_cast<char>(name.size())) + name +
                     std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
  unsigned sum = 0;
  for (unsigned char b : body) sum += b;
  // The header starts with the body length and the low byte of the body's byte sum, and one zero
  // byte ends the archive. For "0000abcd.pkt" the body is 5+4+4+4+1+1+1+12+2 = 34 bytes.
  return std::string(1, static_cast<char>(body.size())) + std::string(1, static_cast<char>(sum & 0xFF)) + body +
         data + std::string(1, '\0');
}

TEST_F(ArchiversTest, EscapesExpand) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"PK\\x03\\x04", std::string("PK\x03\x04")},
      {"\\026", std::string(1, 26)},  // decimal, not octal
      {"\\1234", std::string(1, 123) + "4"},
      {"\\x4142", "A42"},
      {"\\xg", "g"},
      {"\\a\\b\\n\\r\\t", "\a\b\n\r\t"},
      {"\\\"\\'\\\\", "\"'\\"},
      {"\\q", ""},
      {"end\\", "end"},
      {"a/*b/*c*/d*/e", "ae"},
      {"a/b*c", "a/b*c"},
      {"x\\0y", "x"},
      {"unzip -o /* overwrite */ -j", "unzip -o  -j"},
  };
  // Each input is checked through both entry points; the in-place form works on a copy so that
  // c.in stays whole for the message.
  for (const Case& c : cases) {
    EXPECT_EQ(EscapesExpand(c.in), c.out) << c.in;
    std::string copy = c.in;
    EXPECT_EQ(std::string(EscapesExpandInPlace(copy.data())), c.out) << c.in;
  }
  // A null string gives back null and is not dereferenced.
  EXPECT_EQ(EscapesExpandInPlace(nullptr), nullptr);
}

TEST_F(ArchiversTest, DefinitionFileLayout) {
  // 30-line definitions: lines 23 to 30 are skipped; comments and blank
  // lines between definitions are passed over.
  std::string extra;
  for (int i = 23; i <= 30; ++i) extra += "skipped " + std::to_string(i) + "\n";
  // The first line "30 ; lines" sets the definition length to 30, so the 8 extra lines after each
  // 22-line Def must be read past.
  const std::string file = "30 ; lines\n\n; a comment\n" + Def("ONE", 0, "one -x", "AB") + extra + "\n" +
                           Def("TWO", -2, "two -x", "YZ") + extra;
  // The same behind an editor's byte-order mark.
  for (const std::string& mark : {""s, "\xEF\xBB\xBF"s}) {
    SCOPED_TRACE(mark.empty() ? "plain" : "byte-order mark");
    Write("Archivers", mark + file);
    ASSERT_EQ(archivers_.Load(BbsDir()), 0);
    ASSERT_EQ(archivers_.Definitions().size(), 2u);
    const ArchiverDef& one = archivers_.Definitions()[0];
    EXPECT_EQ(one.name, "ONE");
    EXPECT_EQ(one.extension, "EXT");
    EXPECT_EQ(one.extractCommand, "one -x");
    EXPECT_EQ(one.signature, "AB");
    EXPECT_EQ(one.texts[0], "text one");
    EXPECT_EQ(one.numbers[1], 2);
    EXPECT_EQ(one.character, 'C');
    EXPECT_EQ(archivers_.Definitions()[1].name, "TWO");
    EXPECT_EQ(archivers_.Definitions()[1].signatureOffset, -2);
  }

  // A file ending inside its third definition yields the first two.
  std::string third = Def("THREE", 0, "three", "Q");
  third.resize(third.find("\n\n\n\n\n") + 1);  // cut after line 5
  Write("Archivers", "\n" + Def("ONE", 0, "one", "AB") + Def("TWO", 0, "two", "CD") + third);
  ASSERT_EQ(archivers_.Load(BbsDir()), 0);
  EXPECT_EQ(archivers_.Definitions().size(), 2u);

  // With only a cut-off definition the load yields no definitions and fails with -1.
  Write("Archivers", "22\n" + third);
  EXPECT_EQ(archivers_.Load(BbsDir()), -1);
  std::filesystem::remove(PathOf("Archivers"));
  // A missing file also gives -1, and the definitions loaded before are gone.
  EXPECT_EQ(archivers_.Load(BbsDir()), -1);
  EXPECT_TRUE(archivers_.Definitions().empty());
}

TEST_F(ArchiversTest, SignaturesByOffsetWithShortFilesMatchingNothing) {
  // ANY comes last and has an empty signature, so it takes every file that no other definition
  // claims.
  Write("Archivers", "\n" + Def("PKZIP", 0, "unzip", "PK\\x03\\x04") + Def("TAIL", -2, "tail", "YZ") +
                         Def("DEEP", 100, "deep", "D") + Def("ANY", 0, "any", ""));
  ASSERT_EQ(archivers_.Load(BbsDir()), 0);
  struct Case {
    const char* name;
    std::string bytes;
    const char* archiver;
  } const cases[] = {
      {"zip", std::string("PK\x03\x04rest", 8), "PKZIP"},
      {"tail", "xxxxYZ", "TAIL"},
      {"zip prefix only", "PK", "ANY"},         // a short read is no match
      {"one byte", "Z", "ANY"},                 // -2 lies before the start
      {"deep", std::string(100, '.') + "D", "DEEP"},
      {"nothing known", "hello world", "ANY"},  // the empty signature fits every file
  };
  for (const Case& c : cases) {
    WriteBytes(c.name, c.bytes);
    // TAIL's offset -2 counts from the end: in "xxxxYZ" it reads bytes 4 and 5, "YZ". DEEP reads
    // byte 100, the first byte after the 100 dots.
    const ArchiverDef* def = archivers_.Identify(PathOf(c.name)).def;
    ASSERT_NE(def, nullptr) << c.name;
    EXPECT_EQ(def->name, c.archiver) << c.name;
  }
  // A file that cannot be opened matches nothing, not even ANY.
  EXPECT_EQ(archivers_.Identify(PathOf("missing")).def, nullptr);
}

TEST_F(ArchiversTest, RealArchivesAreRecognisedAndUnpackedWithTheDemoDefinitions) {
  UseDemoArchivers();
  const std::string packet = RawPacket(EncodeMessage(RawMessage{}));
  WriteBytes("work/0000abcd.pkt", packet);
  // zip -j stores the packet without its work/ path.
  ASSERT_EQ(Shell("cd work && zip -q -j ../in/00000001.mo0 0000abcd.pkt"), 0);
  ASSERT_EQ(Shell("cd work && arj a -e -y -i ../in/00000002.tu1 0000abcd.pkt"), 0);
  // The LHA bundle is built by hand by LhaArchive instead of by an external program.
  WriteBytes("in/00000003.WEa", LhaArchive("0000abcd.pkt", packet));
  struct Case {
    const char* bundle;
    const char* archiver;
  } const cases[] = {{"00000001.mo0", "ZIP"}, {"00000002.tu1", "ARJ"}, {"00000003.WEa", "LHA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    const ArchiverDef* def = archivers_.Identify(PathOf(std::string("in/") + c.bundle)).def;
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name, c.archiver);
    // The bundle is unpacked into a fresh folder under in/; r.files lists the packets that were
    // taken.
    BundleUnpackResult r = BundleUnpack(TestRunStore().cfg, BbsDir(), archivers_, "in", c.bundle);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.programResult, 0);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(r.files[0]).filename(), "0000abcd.pkt");
    std::ifstream in(r.files[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), packet);
    // The unpack folder sits directly inside the inbound folder passed in.
    EXPECT_EQ(std::filesystem::path(r.folder).parent_path(), std::filesystem::path(PathOf("in")));
    // UnpackFolderRemove removes the folder together with what is in it.
    UnpackFolderRemove(r.folder);
    EXPECT_FALSE(std::filesystem::exists(r.folder));
  }
  WriteBytes("plain.txt", "just text");
  EXPECT_EQ(archivers_.Identify(PathOf("plain.txt")).def, nullptr);
}

// Two members of one name in different folders ("a/x.pkt", "b/x.pkt"):
// the demo's extract commands drop the paths, so the second lands on the
// first. The bundle fails as a whole, whatever the archiver, and says why.
TEST_F(ArchiversTest, MembersOfOneNameNeverReplaceEachOther) {
  UseDemoArchivers();
  const std::string first = RawPacket(EncodeMessage(RawMessage{}));
  RawMessage other;
  other.subject = "the other one";
  const std::string second = RawPacket(EncodeMessage(other));
  WriteBytes("work/a/x.pkt", first);
  WriteBytes("work/b/x.pkt", second);
  WriteBytes("work/c/y.pkt", second);
  ASSERT_EQ(Shell("cd work && zip -q ../in/00000001.mo0 a/x.pkt b/x.pkt c/y.pkt"), 0);
  ASSERT_EQ(Shell("cd work && arj a -y ../in/00000002.tu1 a/x.pkt b/x.pkt c/y.pkt"), 0);
  std::string lha = LhaArchive("a\\x.pkt", first);
  // Removing the zero end byte lets the second member follow straight on, with its own end byte
  // closing the archive.
  lha.pop_back();  // the end mark goes behind the last member
  WriteBytes("in/00000003.WEa", lha + LhaArchive("b\\x.pkt", second));
  for (const char* bundle : {"00000001.mo0", "00000002.tu1", "00000003.WEa"}) {
    SCOPED_TRACE(bundle);
    BundleUnpackResult r = BundleUnpack(TestRunStore().cfg, BbsDir(), archivers_, "in", bundle);
    // -2 marks a bundle that was refused because of its contents; wantsSpace false shows the
    // failure is not blamed on disk space.
    EXPECT_EQ(r.result, -2);
    EXPECT_FALSE(r.wantsSpace);
    EXPECT_TRUE(r.files.empty());
    EXPECT_TRUE(Logged("Bundle \"" + std::string(bundle) + "\" holds more than one member named \"x.pkt\""));
    UnpackFolderRemove(r.folder);
  }
}

TEST_F(ArchiversTest, UnpackTakesOnlyPlainFilesAndChecksTheBundleName) {
  // The environment is passed on to the script, which writes this mark file only if the extractor
  // actually ran.
  setenv("UNPACK_MARK", PathOf("ran").c_str(), 1);
  Script("fakearc",
         "echo ran > \"$UNPACK_MARK\"\n"
         "cp \"$1\" good.pkt\n"
         "mkdir sub && echo x > sub/inner.pkt\n"
         "ln -s /etc/passwd link.pkt\n"
         "ln \"$1\" hard.pkt\n"
         "printf x > \"$(printf 'ctl\\001name')\"\n");
  // archivers_ is empty here, so the bundle goes to the configured unarchive program.
  TestRunStore().cfg.unarchive = "fakearc";
  WriteBytes("in/00000001.fr0", "bundle bytes");
  BundleUnpackResult r = BundleUnpack(TestRunStore().cfg, BbsDir(), archivers_, "in", "00000001.fr0");
  ASSERT_EQ(r.result, 0);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(r.files[0]).filename(), "good.pkt");
  // Four entries are refused: the folder sub, the symlink, the hard link and the name with a
  // control character. Only good.pkt is left in the folder.
  EXPECT_EQ(r.refused.size(), 4u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(r.folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"good.pkt"});
  EXPECT_TRUE(Logged("Refused link \"link.pkt\""));
  EXPECT_TRUE(Logged("Refused path \"sub\""));
  // Refusing the symlink leaves its target alone.
  EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
  UnpackFolderRemove(r.folder);

  // Names that are no bundle names never reach the extractor.
  std::filesystem::remove(PathOf("ran"));
  for (const char* bad : {"x.pkt", "x.we!", "a.mo", "../a.mo1", ".mo1", "a/b.mo1", "link.mo1"}) {
    // A symlink to a real bundle is still refused by name; it is made just before its own turn in
    // the loop.
    if (std::string(bad) == "link.mo1") std::filesystem::create_symlink(PathOf("in/00000001.fr0"), PathOf("in/link.mo1"));
    EXPECT_EQ(BundleUnpack(TestRunStore().cfg, BbsDir(), archivers_, "in", bad).result, -1) << bad;
  }
  // No mark file means the extractor never started for any of the bad names.
  EXPECT_FALSE(std::filesystem::exists(PathOf("ran")));
  unsetenv("UNPACK_MARK");
}

TEST_F(ArchiversTest, HostileNamesArriveAsOneArgumentEachAndNothingElseRuns) {
  setenv("ARGDUMP_OUT", PathOf("args.out").c_str(), 1);
  Script("argdump", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ARGDUMP_OUT\"\n");
  const std::vector<std::string> names = {
      "-rf", "a b", "$(touch pwned1)", "`touch pwned2`", "x;touch pwned3", "*", "'q'", "\"dq\"", "new\nline",
      "|touch pwned4", "&& touch pwned5"};
  // The command line's own arguments come first, with their quotes removed: "-x" and "two words".
  std::string expected = "-x\0two words\0"s;
  // A name that starts with '-' arrives as "./-rf", so it cannot be read as an option; every other
  // name arrives as it is, one argument each.
  for (const std::string& n : names) expected += (n[0] == '-' ? "./" + n : n) + '\0';
  for (const bool useSystem : {false, true}) {
    for (const bool child : {false, true}) {
      SCOPED_TRACE(std::string(useSystem ? "shell" : "argv") + (child ? " child" : " session"));
      std::filesystem::remove(PathOf("args.out"));
      // All four ways of running are covered: argv or shell, combined with session or child.
      EXPECT_EQ(CommandRun(BbsDir(), ProgramStyle{child, useSystem}, "argdump -x \"two words\"", names, PathOf("in")), 0);
      EXPECT_EQ(Read("args.out"), expected);
    }
  }
  // No command hidden in a name ran: no pwned file appears in either folder.
  for (const std::string& dir : {PathOf(""), PathOf("in")})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().rfind("pwned", 0), std::string::npos) << e.path();
  unsetenv("ARGDUMP_OUT");
}

TEST_F(ArchiversTest, ProgramsRunInTheirOwnFolderWhileTheTosserStaysInItsOwn) {
  // The tosser's threads share one working directory: a program is given
  // its folder as its own, never by changing the tosser's.
  char before[4096];
  // Records the process's working directory so it can be checked as unchanged after every run.
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  const auto here = [&] {
    char now[4096];
    return getcwd(now, sizeof now) ? std::string(now) : std::string();
  };
  Script("where", "pwd -P > where.out\n");
  // Canonical, because pwd -P resolves symlinks.
  const std::string in = std::filesystem::canonical(PathOf("in")).string();
  for (const bool useSystem : {false, true}) {
    for (const bool child : {false, true}) {
      SCOPED_TRACE(std::string(useSystem ? "shell" : "argv") + (child ? " child" : " session"));
      std::filesystem::remove(PathOf("in/where.out"));
      EXPECT_EQ(CommandRun(BbsDir(), ProgramStyle{child, useSystem}, "where", {}, PathOf("in")), 0);
      EXPECT_EQ(Read("in/where.out"), in + "\n");
      EXPECT_EQ(here(), before);
    }
  }
  // The unpacker runs in the bundle's folder of its own.
  setenv("UNPACK_WHERE", PathOf("unpacked.where").c_str(), 1);
  Script("fakearc", "pwd -P > \"$UNPACK_WHERE\"\ncp \"$1\" good.pkt\n");
  TestRunStore().cfg.unarchive = "fakearc";
  WriteBytes("in/00000001.fr0", "bundle bytes");
  BundleUnpackResult r = BundleUnpack(TestRunStore().cfg, BbsDir(), archivers_, "in", "00000001.fr0");
  unsetenv("UNPACK_WHERE");
  ASSERT_EQ(r.result, 0);
  ASSERT_EQ(r.files.size(), 1u);
  // The unpacker's folder is compared after resolving it the same way.
  EXPECT_EQ(Read("unpacked.where"), std::filesystem::canonical(r.folder).string() + "\n");
  EXPECT_EQ(here(), before);
  UnpackFolderRemove(r.folder);
}

TEST_F(ArchiversTest, MissingAndKilledProgramsGiveDistinctResults) {
  // kill -9 $$ kills the script's own shell, so the program ends by signal 9 rather than by an
  // exit code.
  Script("killer", "kill -9 $$\n");
  Script("exiter", "exit 3\n");
  ProgramResult r = ProgramExecute(BbsDir(), "nonesuch arg");
  EXPECT_EQ(r.kind, ProgramResult::NotFound);
  r = ProgramExecute(BbsDir(), "killer");
  EXPECT_EQ(r.kind, ProgramResult::Killed);
  EXPECT_EQ(r.code, 9);
  r = ProgramExecute(BbsDir(), "exiter");
  EXPECT_EQ(r.kind, ProgramResult::Exited);
  EXPECT_EQ(r.code, 3);
  // The three outcomes stay distinct in session mode: -ENOENT, kProgramSignalBase plus the signal
  // number, and the plain exit code.
  EXPECT_EQ(ProgramRunSession(BbsDir(), "nonesuch"), -ENOENT);
  EXPECT_EQ(ProgramRunSession(BbsDir(), "killer"), kProgramSignalBase + 9);
  EXPECT_EQ(ProgramRunSession(BbsDir(), "exiter"), 3);
  // Child mode gives 0 even for a missing program; the failure shows only in the two log lines.
  EXPECT_EQ(ProgramRunChild(BbsDir(), "nonesuch"), 0);
  EXPECT_TRUE(Logged("Error starting program: 'nonesuch' (2)"));
  EXPECT_TRUE(Logged("StartPgm Error=2 'nonesuch'"));
  // A command line without a blank runs the program without parameters.
  EXPECT_EQ(ProgramRunSession(BbsDir(), "exiter"), 3);
}

TEST_F(ArchiversTest, ProgramsAreFoundOnlyInTheConfiguredPlaces) {
  // A program lying in the working directory (or the inbound) is not run by
  // its bare name, even with "." on the search path.
  WriteBytes("lurker", "#!/bin/sh\nexit 0\n");
  chmod(PathOf("lurker").c_str(), 0755);
  WriteBytes("in/lurker2", "#!/bin/sh\nexit 0\n");
  chmod(PathOf("in/lurker2").c_str(), 0755);
  // PATH is saved here and restored after the checks.
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (".:" + oldPath).c_str(), 1);
  EXPECT_EQ(ProgramLocate(BbsDir(), "lurker"), "");
  // The program's own working folder is not searched either.
  EXPECT_EQ(ProgramExecute(BbsDir(), "lurker2", {}, PathOf("in")).kind, ProgramResult::NotFound);
  setenv("PATH", oldPath.c_str(), 1);
  // System/ and Mailer/ of the BBS directory, APATH, then the system path.
  Script("sysprog", "exit 0\n");
  EXPECT_EQ(ProgramLocate(BbsDir(), "sysprog"), PathOf("System/sysprog"));
  WriteBytes("tools/aprog", "#!/bin/sh\n");
  chmod(PathOf("tools/aprog").c_str(), 0755);
  setenv("APATH", PathOf("tools").c_str(), 1);
  // A program found through APATH, after System/ and Mailer/ have been searched.
  EXPECT_EQ(ProgramLocate(BbsDir(), "aprog"), PathOf("tools/aprog"));
  unsetenv("APATH");
  // sh is found through the system PATH.
  EXPECT_FALSE(ProgramLocate(BbsDir(), "sh").empty());
  // An empty file is no program; the data file kind finds the BBS directory's own.
  WriteBytes("System/empty", "");
  chmod(PathOf("System/empty").c_str(), 0755);
  // A file that is executable but empty is not taken as a program.
  EXPECT_EQ(ProgramLocate(BbsDir(), "empty"), "");
  WriteBytes("Archivers", "22\n");
  // The DataFile kind finds a non-executable file in the BBS directory itself.
  EXPECT_EQ(ProgramLocate(BbsDir(), "Archivers", LocateKind::DataFile), PathOf("Archivers"));
}

TEST_F(ArchiversTest, DetachedProgramsRunWithoutBeingWaitedFor) {
  // The program waits until the test lets it go (a minute at most): the
  // start returns while it still waits, so it was not waited for.
  setenv("DETACH_MARK", PathOf("detached").c_str(), 1);
  setenv("DETACH_GO", PathOf("go").c_str(), 1);
  Script("slow",
         "i=0; while [ ! -e \"$DETACH_GO\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
         "echo \"$1\" > \"$DETACH_MARK.new\" && mv \"$DETACH_MARK.new\" \"$DETACH_MARK\"\n");
  EXPECT_EQ(ProgramStartDetached(BbsDir(), "slow", {"-arg"}), 0);
  // The start has already returned while the script is still waiting, which shows it was not
  // waited for.
  EXPECT_FALSE(std::filesystem::exists(PathOf("detached")));
  { std::ofstream go(PathOf("go")); }
  // Polls every 10 ms, up to 60 s, for the detached script's mark.
  for (int i = 0; i < 6000 && !std::filesystem::exists(PathOf("detached")); ++i) plat::SleepMs(10);
  // A leading '-' is guarded here too, as in the argument test.
  EXPECT_EQ(Read("detached"), "./-arg\n");
  // A missing program gives ENOENT as a positive value, unlike the negative value from a session
  // run.
  EXPECT_EQ(ProgramStartDetached(BbsDir(), "nonesuch"), ENOENT);
  unsetenv("DETACH_MARK");
  unsetenv("DETACH_GO");
}

}  // namespace
