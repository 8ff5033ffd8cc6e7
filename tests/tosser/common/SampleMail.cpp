// The sample mail of the demo BBS, and a look at what the toss made of it.
//
//   tosser_sample_mail make <bbs>   writes the sample user base ("Users",
//                                   "User.Name.Index") and the inbound mail:
//                                   a zip bundle and a loose packet from the
//                                   hub 2:5047/14 (echomail for LOCAL.CHAT and
//                                   FIDO.NEWS, a dupe, netmail to a user, an
//                                   area this system does not carry)
//   tosser_sample_mail show <bbs>   prints the messages per message base, the
//                                   outbound packets, bundles and flow files,
//                                   and the personal-mail entries
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TossMail.h"
#include "platform/Process.h"
#include "msgbase/MsgHeader.h"
#include "tosser/toss/PersonalMail.h"

using namespace msgbase;
using namespace tosser::toss;

namespace {

namespace fs = std::filesystem;
using tossmail::Address;
using tossmail::Message;
using tossmail::Packet;

// All the sample mail comes from the hub, and every packet and message is addressed to kUs.
const Address kHub{2, 5047, 14, 0, "fidonet"};
const Address kUs{2, 5047, 13, 0, "fidonet"};

// Builds echomail from 2:5020/1 that reached us through the hub, with SEEN-BY and PATH lines
// naming both systems.
Message EchoMail(const std::string& area, uint32_t serial, const std::string& to, const std::string& subject,
                 const std::string& body) {
  Message m;
  m.orig = {2, 5020, 1, 0, "fidonet"};
  m.dest = kUs;
  m.from = "Remote Writer";
  m.to = to;
  m.subject = subject;
  char msgid[40];
  // The serial is printed as 8 hex digits, so serial 4 gives "2:5020/1 00000004", the form that
  // SerialOf reads back.
  std::snprintf(msgid, sizeof msgid, "2:5020/1 %08x", serial);
  m.text = tossmail::EchoText(area, msgid, body, m.orig, {"SEEN-BY: 5020/1 5047/14", "\001PATH: 5020/1 5047/14"});
  return m;
}

Message NetMail(const std::string& to, const std::string& subject, const std::string& body) {
  Message m;
  m.orig = kHub;
  m.dest = kUs;
  m.from = "Hub Sysop";
  m.to = to;
  m.subject = subject;
  // The INTL and MSGID lines are fixed, so every netmail built here carries the same MSGID.
  m.text = "\001INTL 2:5047/13 2:5047/14\r\001MSGID: 2:5047/14 65f0a001\r" + body;
  return m;
}

Packet FromHub() {
  Packet p;
  p.orig = kHub;
  p.dest = kUs;
  p.password = "HUBPKT";
  return p;
}

int Make(const std::string& bbs) {
  // The handle after the bar belongs to Bob Jones, and the loose packet's mail to "captain" relies
  // on it; any failure ends Make with 1.
  if (!tossmail::WriteUserBase(bbs, {"Ann Smith", "Bob Jones|Captain", "Sysop Name"})) {
    std::fprintf(stderr, "could not write the user base in %s\n", bbs.c_str());
    return 1;
  }
  const std::string inbound = bbs + "/Mailer/Inbound";
  fs::create_directories(inbound);

  // The bundle: one packet, zipped as the hub's mailer sends it.
  Packet bundled = FromHub();
  bundled.messages = {
      EchoMail("LOCAL.CHAT", 1, "All", "Hello chat", "Hello everybody in the chat area.\r"),
      EchoMail("LOCAL.CHAT", 2, "Ann Smith", "Re: Hello chat", "Hello Ann, nice to see you here.\r"),
      EchoMail("FIDO.NEWS", 3, "All", "Network news", "The news of the week.\r"),
      NetMail("Ann Smith", "Your point", "Hi Ann,\r\ryour point address is ready.\r\rHub Sysop\r"),
  };
  // The packet is zipped in a hidden staging folder under the BBS. The bundle moves into the
  // inbound only once it is complete, and then the staging folder is removed.
  const std::string stage = bbs + "/.sample";
  fs::create_directories(stage);
  if (!tossmail::WriteFile(stage + "/0000a001.pkt", tossmail::Encode(bundled))) return 1;
  plat::ProcessOptions opts;
  opts.workDir = stage;
  opts.onOutputLine = [](std::string_view) {};
  // -j stores the packet without its folder, and the working directory is the staging folder, so
  // the relative names resolve.
  if (!plat::RunProcess({"zip", "-q", "-j", "bundle.zip", "0000a001.pkt"}, opts).Ok()) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  fs::rename(stage + "/bundle.zip", inbound + "/0000fff3.we0");
  fs::remove_all(stage);

  // The loose packet, named in lower case as Linux mailers do: a dupe of
  // the first chat message, a new one, an area we do not carry and echomail
  // to a user by his handle.
  Packet loose = FromHub();
  // Serial 1 repeats the bundle's first chat message and is the dupe.
  loose.messages = {
      EchoMail("LOCAL.CHAT", 1, "All", "Hello chat", "Hello everybody in the chat area.\r"),
      EchoMail("LOCAL.CHAT", 4, "All", "Weather", "Sunny here today.\r"),
      EchoMail("SOME.OTHER.ECHO", 5, "All", "Elsewhere", "An area this system does not carry.\r"),
      EchoMail("FIDO.NEWS", 6, "captain", "For the captain", "A news item for you.\r"),
  };
  // A failed write ends Make with 1 before the summary is printed.
  if (!tossmail::WriteFile(inbound + "/0000a002.pkt", tossmail::Encode(loose))) return 1;
  std::printf("sample mail: %s/0000fff3.we0 (zip bundle, 4 messages), %s/0000a002.pkt (4 messages)\n",
              inbound.c_str(), inbound.c_str());
  std::printf("sample users: Ann Smith, Bob Jones (handle Captain), Sysop Name\n");
  return 0;
}

// Returns sorted paths for a stable listing; a missing folder gives an empty list.
std::vector<fs::path> FilesOf(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string AddressText(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  // Formats zone:net/node.point, so 2, 5047, 14, 0 gives "2:5047/14.0".
  return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) + "." + std::to_string(point);
}

void ShowPacket(const std::string& indent, const std::string& bytes) {
  const tossmail::ReadPacket p = tossmail::Decode(bytes);
  std::printf("%spacket %s -> %s, %zu message%s%s\n", indent.c_str(),
              AddressText(p.origZone, p.origNet, p.origNode, p.origPoint).c_str(),
              AddressText(p.destZone, p.destNet, p.destNode, p.destPoint).c_str(), p.messages.size(),
              p.messages.size() == 1 ? "" : "s", p.ok ? "" : " (not whole!)");
  for (const auto& m : p.messages) {
    std::string area = "netmail";
    // The area is the first line's text after "AREA:"; with no CR, find returns npos and substr
    // takes the rest of the text. Texts without AREA: count as netmail.
    if (m.text.rfind("AREA:", 0) == 0) area = m.text.substr(5, m.text.find('\r') - 5);
    std::printf("%s  %-12s to %-12s \"%s\"\n", indent.c_str(), area.c_str(), m.to.c_str(), m.subject.c_str());
  }
}

std::vector<std::string> Lines(const std::vector<std::string>& argv) {
  std::vector<std::string> lines;
  plat::ProcessOptions opts;
  // Every output line is kept, but the exit status is not checked, so a failing command just
  // yields fewer lines.
  opts.onOutputLine = [&](std::string_view l) { lines.emplace_back(l); };
  plat::RunProcess(argv, opts);
  return lines;
}

int Show(const std::string& bbs) {
  std::printf("== messages per message base\n");
  // .Data holds fixed-size headers, so the file size divided by sizeof(MsgHeader) is the message
  // count.
  for (const fs::path& f : FilesOf(bbs + "/Message_Bases"))
    if (f.extension() == ".Data")
      std::printf("  %-16s %3ju message(s)\n", f.stem().c_str(),
                  static_cast<uintmax_t>(fs::file_size(f) / sizeof(MsgHeader)));

  std::printf("\n== outbound (packets, bundles and flow files for the links)\n");
  for (const fs::path& f : FilesOf(bbs + "/Mailer/Outbound_Mail")) {
    const std::string name = f.filename().string();
    const std::string bytes = tossmail::ReadFile(f.string());
    std::printf("  %s (%zu bytes)\n", name.c_str(), bytes.size());
    // PK\x03\x04 is the zip local-file signature; such files are bundles, and their members are
    // listed with unzip -Z1.
    if (bytes.rfind("PK\x03\x04", 0) == 0) {
      for (const std::string& member : Lines({"unzip", "-Z1", f.string()})) {
        plat::ProcessOptions opts;
        // The members are packets: show what they hold.
        const std::string tmp = bbs + "/.member";
        // The names go to sh as the positional parameters $1 to $3, so the shell quotes them and
        // they are not spliced into the command text.
        plat::RunProcess({"sh", "-c", "unzip -p \"$1\" \"$2\" > \"$3\"", "sh", f.string(), member, tmp}, opts);
        std::printf("    member %s:\n", member.c_str());
        ShowPacket("      ", tossmail::ReadFile(tmp));
        fs::remove(tmp);
      }
    } else if (name.rfind("P.", 0) == 0 || name.rfind("T.", 0) == 0) {
      // Files named P.* or T.* are decoded as loose packets.
      ShowPacket("    ", bytes);
    } else if (!bytes.empty() && bytes.size() < 4096) {
      // Any other non-empty file under 4096 bytes, such as a flow file, is printed as text with
      // its CRs turned into spaces.
      std::string text = bytes;
      std::replace(text.begin(), text.end(), '\r', ' ');
      std::printf("    %s", text.c_str());
      if (!text.empty() && text.back() != '\n') std::printf("\n");
    }
  }

  std::printf("\n== personal mail\n");
  for (const fs::path& f : FilesOf(bbs + "/Personal_Mail")) {
    const std::string bytes = tossmail::ReadFile(f.string());
    std::printf("  %s:\n", f.filename().c_str());
    // Entries are fixed-size records, and a trailing partial entry is not read.
    for (size_t at = 0; at + sizeof(PersonalMailEntry) <= bytes.size(); at += sizeof(PersonalMailEntry)) {
      PersonalMailEntry e;
      std::memcpy(&e, bytes.data() + at, sizeof e);
      // The numbers are copied into uint32_t locals to match %u, and the precisions bound how much
      // of each text field is printed.
      const uint32_t area = e.areaNumber, number = e.messageNumber;
      std::printf("    area %u, message %u, from \"%.60s\", \"%.70s\", %.20s\n", area, number, e.from, e.subject,
                  e.date);
    }
  }

  std::printf("\n== left in the inbound directory\n");
  for (const fs::path& f : FilesOf(bbs + "/Mailer/Inbound")) {
    // Hidden names that start with a dot are skipped.
    if (f.filename().string()[0] == '.') continue;
    std::printf("  %s\n", f.filename().c_str());
    const std::string bytes = tossmail::ReadFile(f.string());
    // Only files over 60 bytes are decoded as packets; smaller ones are listed by name only.
    if (bytes.size() > 60) ShowPacket("    ", bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly two arguments are accepted; anything else prints the usage and returns 2.
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "show") == 0) return Show(argv[2]);
  std::fprintf(stderr, "usage: %s make|show <bbs directory>\n", argv[0]);
  return 2;
}
