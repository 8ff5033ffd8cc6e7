/*
 * Tallies the messages found in decoded packets, keyed by the node each packet is addressed to and
 * by the MSGID serial, so a test can compare copies per message. AddFolder walks a folder in name
 * order. It unpacks bundles with the external unzip into a scratch folder, feeds every member and
 * loose packet through AddPacket, and collects failure lines in `why`.
 */
#include "OutboundMail.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "TossMail.h"
#include "platform/Process.h"

namespace outboundmail {
namespace fs = std::filesystem;

uint32_t SerialOf(const std::string& text) {
  const size_t at = text.find("\001MSGID: ");
  if (at == std::string::npos) return 0;
  const size_t blank = text.find(' ', at + 8);
  if (blank == std::string::npos) return 0;
  // Reads at most 8 hex digits after the blank that ends the address, and strtoul stops at the
  // first non-hex byte such as CR. For example, "\001MSGID: 2:5047/14 0000abcd\r" gives 0xabcd.
  return static_cast<uint32_t>(std::strtoul(text.substr(blank + 1, 8).c_str(), nullptr, 16));
}

bool AddPacketAs(const std::string& bytes, uint16_t node, Copies& copies) {
  const tossmail::ReadPacket p = tossmail::Decode(bytes);
  // Messages decoded before a packet turns out not to be whole are still counted.
  for (const tossmail::ReadBack& m : p.messages) ++copies[{node, SerialOf(m.text)}];
  return p.ok;
}

bool AddPacket(const std::string& bytes, Copies& copies) {
  return AddPacketAs(bytes, tossmail::Decode(bytes).destNode, copies);
}

namespace {

bool HasSuffix(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), name.rbegin(),
                    [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) ==
                                                std::toupper(static_cast<unsigned char>(b)); });
}

}  // namespace

bool AddFolder(const std::string& folder, const std::string& scratch, Copies& copies, std::string* why) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  bool ok = true;
  auto fail = [&](const std::string& text) {
    if (why) *why += text + "\n";
    ok = false;
  };
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    // The member names the router keeps beside a bundle are no mail.
    if (name.rfind("RETRY.", 0) == 0 || HasSuffix(name, ".names")) continue;
    // Bundle names start with A and contain a dot; AREDUPES.$$$ fits that pattern but is kept out
    // of this branch.
    if (name.rfind("A", 0) == 0 && name.find('.') != std::string::npos && name != "AREDUPES.$$$") {
      // The scratch folder is emptied before and after each bundle, so the members of one bundle
      // are never counted under another.
      fs::remove_all(scratch);
      fs::create_directories(scratch);
      plat::ProcessOptions opts;
      opts.timeoutMs = 60000;
      opts.onOutputLine = [](std::string_view) {};
      const plat::ProcessResult r = plat::RunProcess({"unzip", "-qq", "-o", path, "-d", scratch}, opts);
      // Any members that did unpack are still counted after a failed unzip.
      if (!r.exited || r.exitCode != 0) fail("bundle " + name + " does not unpack");
      for (const auto& member : fs::directory_iterator(scratch, ec))
        if (!AddPacket(tossmail::ReadFile(member.path().string()), copies))
          fail("member " + member.path().filename().string() + " of " + name + " is not whole");
      fs::remove_all(scratch);
    } else if (name.rfind("P.", 0) == 0 || HasSuffix(name, ".PKT") || HasSuffix(name, ".$$$")) {
      if (!AddPacket(tossmail::ReadFile(path), copies)) fail("packet " + name + " is not whole");
    }
  }
  return ok;
}

std::string Describe(const Copies& copies, int want) {
  std::string text;
  for (const auto& [key, n] : copies) {
    // With the default want of -1, every entry is listed, since a count is at least 1.
    if (n == want) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%u/%08x x%d\n", key.first, key.second, n);
    text += line;
  }
  return text;
}

}  // namespace outboundmail
