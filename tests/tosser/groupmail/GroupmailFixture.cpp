/*
 * Supplies the groupmail fixture's helpers. SetUp adds the group folders and copies the demo
 * archiver file, and TearDown removes that file again. ConfigureGroups reads the control file and
 * then loads archivers_, so tests call it before they use either. Header, TopPacket and
 * AreaMessage build packet bytes in memory. Bundle, Shell and ZipMembers run the real zip, arj and
 * unzip in the scratch folder. AreaHeaders, AreaTexts and LocalMessage read and append the Grp<n>
 * message bases directly.
 */
#include "GroupmailFixture.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "msgbase/MsgArea.h"
#include "tosser/outbound/Archivers.h"
#include "TestRunStore.h"

using namespace tosser::outbound;
using msgbase::MsgHeader;

void GroupmailFixture::SetUp() {
  PacketFixture::SetUp();
  for (const char* dir : {"gin", "gout", "ghold", "work"}) std::filesystem::create_directories(PathOf(dir));
  std::filesystem::copy_file(std::string(VANTRI_SOURCE_DIR) + "/demo/Archivers", PathOf("Archivers"));
}

void GroupmailFixture::TearDown() {
  std::filesystem::remove(PathOf("Archivers"));
  PacketFixture::TearDown();
}

int GroupmailFixture::ConfigureGroups(const std::string& extra) {
  const int rc = Configure("GROUPIN gin\nGROUPOUT gout\n" + extra);
  if (rc != 0) return rc;
  // Archiver definitions come from the run's BBS directory; if they cannot be loaded the result is
  // -1 rather than the control reader's result.
  if (archivers_.Load(tosser::run::BbsDirectory(TestRunStore().run)) != 0) return -1;
  std::string areas;
  // The names Grp10 to Grp13 are the base file names that LocalMessage, AreaHeaders and AreaTexts
  // open.
  for (int n = 10; n <= 13; ++n) areas += "AREABEGIN\nNAME Grp" + std::to_string(n) + "\nNUMBER " + std::to_string(n) + "\nAREAEND\n";
  return LoadMessageAreas(areas);
}

tosser::run::RunContext GroupmailFixture::Ctx() const { return TestRunStore().Context(); }

std::string GroupmailFixture::Header(const PacketAddress& orig, const PacketAddress& dest, const std::string& password) {
  PacketHeaderFields f;
  f.variant = PacketVariant::Type2Plus;
  f.orig = orig;
  f.dest = dest;
  f.password = password;
  const auto bytes = PacketHeaderEncode(f);
  return std::string(bytes.begin(), bytes.end());
}

std::string GroupmailFixture::TopPacket(const std::string& body) {
  // The two zero bytes end the packet; the default destination gives an all-zero destination
  // address.
  return Header({1, 2, 3, 0, ""}, {}) + body + std::string(2, '\0');
}

std::string GroupmailFixture::AreaMessage(const std::string& tag, const std::string& text, const std::string& subject) {
  RawMessage m;
  m.subject = subject;
  m.text = "AREA:" + tag + "\r" + text;
  return EncodeMessage(m);
}

int GroupmailFixture::Shell(const std::string& command) {
  // Output is silenced, so only the exit status comes back; a command ended by a signal gives -1.
  const int rc = std::system(("cd '" + PathOf("") + "' && " + command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool GroupmailFixture::Bundle(const std::string& archiver, const std::string& bundle,
                              const std::vector<std::pair<std::string, std::string>>& files) {
  // Clearing "work" first keeps files of an earlier call out of this bundle.
  std::filesystem::remove_all(PathOf("work"));
  std::string names;
  for (const auto& [name, bytes] : files) {
    WriteBytes("work/" + name, bytes);
    names += " '" + name + "'";
  }
  // The archiver runs inside "work", so "../" makes the bundle path relative to the scratch folder
  // again.
  const std::string target = "../" + bundle;
  if (archiver == "zip") return Shell("cd work && zip -q -j '" + target + "'" + names) == 0;
  // Any archiver name other than "zip" is packed with arj.
  return Shell("cd work && arj a -e -y -i '" + target + "'" + names) == 0;
}

std::vector<std::string> GroupmailFixture::ZipMembers(const std::string& bundle) {
  const std::string list = PathOf("members.txt");
  // The exit status is ignored: a missing or unreadable bundle yields an empty list.
  std::system(("unzip -Z1 '" + PathOf(bundle) + "' > '" + list + "' 2>/dev/null").c_str());
  std::vector<std::string> names;
  std::istringstream in(Read("members.txt"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  std::filesystem::remove(list);
  return names;
}

std::vector<MsgHeader> GroupmailFixture::AreaHeaders(int number) const {
  const std::string base = "Message_Bases/Grp" + std::to_string(number);
  // Headers() would hand memcpy a null pointer for an empty area.
  if (SizeOf(base + ".Data") < static_cast<long long>(sizeof(MsgHeader))) return {};
  return Headers(base);
}

std::vector<std::string> GroupmailFixture::AreaTexts(int number) const {
  const std::string text = Read("Message_Bases/Grp" + std::to_string(number) + ".Text");
  std::vector<std::string> texts;
  for (const MsgHeader& h : AreaHeaders(number)) {
    const std::string stored = text.substr(h.textOffset, h.textLength);
    // LocalMessage stores the text plus a NUL and counts it, so "One\r" has length 5 and cutting
    // at the NUL returns "One\r".
    texts.push_back(stored.substr(0, stored.find('\0')));
  }
  return texts;
}

void GroupmailFixture::LocalMessage(int number, const std::string& text, uint16_t attribute, uint16_t status) {
  msgbase::MsgArea area;
  ASSERT_TRUE(area.Open(PathOf("Message_Bases/Grp" + std::to_string(number)), false));
  MsgHeader h{};
  std::strcpy(h.from, "Sysop");
  std::strcpy(h.to, "All");
  std::strcpy(h.subject, "Local");
  std::strcpy(h.date, "05 Mar 24  06:07:08");
  h.origZone = 1;
  h.origNet = 2;
  h.origNode = 1;
  // The Local attribute is always set; the argument only adds bits.
  h.attribute = static_cast<uint16_t>(msgbase::kMsgAttrLocal | attribute);
  h.status = status;
  h.textLength = static_cast<uint32_t>(text.size() + 1);
  std::vector<char> stored(text.begin(), text.end());
  stored.push_back('\0');
  // A failed ASSERT here returns only from this helper, so the calling test goes on running.
  ASSERT_EQ(area.Append(stored, {}, h).result, msgbase::AppendResult::Ok);
}
