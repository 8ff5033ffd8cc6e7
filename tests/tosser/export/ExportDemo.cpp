// The demo's local mail: what the BBS's users write, and where the export
// sent it.
//
//   tosser_export_demo write <bbs>   appends a local echomail message to
//                                    LOCAL.CHAT (Local_Chat) and a local
//                                    netmail to 2:5047/15 (Netmail), as the
//                                    BBS stores them
//   tosser_export_demo show <bbs>    names every outbound packet or bundle
//                                    member that holds one of them, with its
//                                    messages
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TossMail.h"
#include "msgbase/MsgArea.h"
#include "msgbase/MsgHeader.h"
#include "platform/FtnText.h"
#include "platform/Process.h"

using namespace msgbase;
namespace fs = std::filesystem;

namespace {

// Show recognises the demo's own messages only by these two subjects, so they must stay distinct
// from other traffic.
const char* const kEchoSubject = "Local news";
const char* const kNetSubject = "Hello from 13";

// Stores the text with a trailing NUL, and textLength counts that NUL, so a 10-character text
// records 11. The header is taken by value so its length can be set without touching the caller's
// copy. The result is true only when the append reports AppendResult::Ok.
bool Append(const std::string& base, MsgHeader h, const std::string& text) {
  MsgArea area;
  if (!area.Open(base, true)) return false;
  std::string stored = text;
  stored.push_back('\0');
  h.textLength = static_cast<uint32_t>(stored.size());
  return area.Append(std::span<const char>(stored.data(), stored.size()), text, h).result == AppendResult::Ok;
}

// Builds the header of a message the sysop wrote locally at 2:5047/13. The destination fields stay
// zero for the caller to set on netmail.
MsgHeader Local(const char* to, const char* subject, uint16_t status) {
  MsgHeader h{};
  plat::SlotCopy(h.from, "Sysop Name");
  plat::SlotCopy(h.to, to);
  plat::SlotCopy(h.subject, subject);
  plat::SlotCopy(h.date, "12 Dec 26  21:00:00");
  h.origZone = 2, h.origNet = 5047, h.origNode = 13;
  h.status = status;
  h.attribute = kMsgAttrLocal;
  return h;
}

// The || stops at the first failed append, so a failed echomail leaves the netmail unwritten, and
// the exit code is 1.
int Write(const std::string& bbs) {
  const MsgHeader echo = Local("All", kEchoSubject, kMsgStatusEchomail);
  MsgHeader net = Local("Node Sysop", kNetSubject, kMsgStatusNetmail);
  net.destZone = 2, net.destNet = 5047, net.destNode = 15;
  if (!Append(bbs + "/Message_Bases/Local_Chat", echo,
              "\001MSGID: 2:5047/13@fidonet 65f0b001\rThe sample BBS has a new file area.\r\r--- \r"
              " * Origin: The sample BBS (2:5047/13)\r") ||
      !Append(bbs + "/Message_Bases/Netmail", net,
              "\001MSGID: 2:5047/13@fidonet 65f0b002\rHello,\r\rare you coming to the meeting?\r")) {
    std::fprintf(stderr, "could not write the local mail into %s/Message_Bases\n", bbs.c_str());
    return 1;
  }
  std::printf("local mail: echomail \"%s\" in LOCAL.CHAT, netmail \"%s\" to 2:5047/15\n", kEchoSubject, kNetSubject);
  return 0;
}

// The match is by subject alone; any one matching message makes the whole packet count.
bool HoldsLocal(const tossmail::ReadPacket& p) {
  for (const auto& m : p.messages)
    if (m.subject == kEchoSubject || m.subject == kNetSubject) return true;
  return false;
}

void ShowPacket(const std::string& name, const tossmail::ReadPacket& p) {
  std::printf("  %s: packet to %u:%u/%u.%u, %zu message%s\n", name.c_str(), p.destZone, p.destNet, p.destNode,
              p.destPoint, p.messages.size(), p.messages.size() == 1 ? "" : "s");
  for (const auto& m : p.messages) {
    std::string area = "netmail";
    // Echomail text begins with the AREA: line, and its tag lies between the prefix and the first
    // CR, so "AREA:LOCAL.CHAT\r..." gives LOCAL.CHAT. Text without that prefix is listed as
    // netmail.
    if (m.text.rfind("AREA:", 0) == 0) area = m.text.substr(5, m.text.find('\r') - 5);
    const bool local = m.subject == kEchoSubject || m.subject == kNetSubject;
    std::printf("    %s %-12s from %-12s to %-12s \"%s\"\n", local ? "*" : " ", area.c_str(), m.from.c_str(),
                m.to.c_str(), m.subject.c_str());
  }
}

int Show(const std::string& bbs) {
  // A missing outbound directory sets ec and yields no files rather than throwing. Sorting by path
  // keeps the output order stable between runs.
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bbs + "/Mailer/Outbound_Mail", ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::printf("== where the local mail went (* marks it)\n");
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    const std::string bytes = tossmail::ReadFile(f.string());
    // Anything not starting with these four bytes is decoded as a bare packet. The rest are
    // treated as bundles, whose member names unzip -Z1 prints one per output line.
    if (bytes.rfind("PK\x03\x04", 0) != 0) {
      const tossmail::ReadPacket p = tossmail::Decode(bytes);
      if (HoldsLocal(p)) ShowPacket(name, p);
      continue;
    }
    std::vector<std::string> members;
    plat::ProcessOptions list;
    list.onOutputLine = [&](std::string_view line) { members.emplace_back(line); };
    plat::RunProcess({"unzip", "-Z1", f.string()}, list);
    for (const std::string& member : members) {
      const std::string tmp = bbs + "/.member";
      plat::ProcessOptions opts;
      // The archive, member and temporary names go to sh as $1 to $3 rather than being spliced
      // into the script. Each member is extracted to the same temporary file, which is removed
      // once decoded.
      plat::RunProcess({"sh", "-c", "unzip -p \"$1\" \"$2\" > \"$3\"", "sh", f.string(), member, tmp}, opts);
      const tossmail::ReadPacket p = tossmail::Decode(tossmail::ReadFile(tmp));
      fs::remove(tmp);
      if (HoldsLocal(p)) ShowPacket(name + " (bundle), member " + member, p);
    }
  }
  return 0;
}

}  // namespace

// Exactly two arguments are accepted: write or show, then the BBS directory; anything else prints
// usage and exits 2.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "show") == 0) return Show(argv[2]);
  std::fprintf(stderr, "usage: %s write|show <bbs directory>\n", argv[0]);
  return 2;
}
