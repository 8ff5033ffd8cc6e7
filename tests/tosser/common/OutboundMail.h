// Where the mail of a run of the real tollmr_vio went: every message in the
// outbound (inside the bundles, unpacked with the real unzip, and in loose
// packets) and in the special packets of the inbound, counted message by
// message by the node its packet is for and its MSGID serial, so that a
// test sees a message lost or sent twice.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace outboundmail {

// (node the packet is addressed to, MSGID serial) -> copies found.
using Copies = std::map<std::pair<uint16_t, uint32_t>, int>;

// The MSGID serial of a message text ("\001MSGID: 2:5047/14 0000abcd"); 0
// when it has none.
uint32_t SerialOf(const std::string& text);

// Adds the messages of one packet's bytes; false when the packet is not
// whole.
bool AddPacket(const std::string& bytes, Copies& copies);
// The same, counting every message as one for `node` whatever the header says.
bool AddPacketAs(const std::string& bytes, uint16_t node, Copies& copies);

// Every message of the folder's bundles ("A*", zip) and packets ("P.*",
// "*.PKT", "*.$$$"), but the retry packets ("RETRY.*": mail that waits to
// be stored here, the caller's to count); `scratch` is an empty folder for
// unpacking. False when
// a bundle could not be unpacked or a packet is not whole (`why` says
// which).
bool AddFolder(const std::string& folder, const std::string& scratch, Copies& copies, std::string* why);

// The copies as text ("15/00000003 x2"), those found `want` times left out.
std::string Describe(const Copies& copies, int want = -1);

}  // namespace outboundmail
