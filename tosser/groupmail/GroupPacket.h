// The packed messages of a group packet, as the group import reads them.
//
// A group packet is an ordinary type 2 packet, but its messages are taken
// more loosely than the toss takes echomail: no dupe ring, no SEEN-BY or
// PATH handling beyond cutting them off, and garbage between messages is
// skipped byte by byte up to the next 0x02 marker. Everything read comes
// from outside: every field is bounded by what one read brought in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "msgbase/MsgHeader.h"
#include "tosser/ftn/Address.h"
#include "tosser/ftn/PacketReader.h"

namespace tosser::groupmail {

// What the parser is told by its caller.
struct GroupParseLimits {
  // Resyncs of one message before the packet counts as garbage
  // (GRUNGEATTEMPTS).
  int32_t grungeAttempts = 48;
  // The own addresses (in list order) that complete MSGID and MSGTO
  // addresses without zone, net or domain.
  const ftn::NodeEntry* ownAddresses = nullptr;
};

// One message besides its header. The text points into the caller's
// buffer, NUL-terminated, and stays valid until the next parse.
struct GroupMessage {
  std::string areaTag;     // the AREA line's value; empty: no AREA line
  std::string origDomain;  // of the MSGID address, cut at its first '.'
  std::string destDomain;  // of the MSGTO address
  char* text = nullptr;
  size_t textLength = 0;
};

// How the packed message reader takes a group packet's messages (where it
// differs from the toss: see GroupPacketParse).
ftn::PackedMessageRules GroupPacketRules();

enum GroupParseResult : int {
  kGroupParseOk = 0,
  kGroupParseMinor = -1,    // the packet could not be read on
  kGroupParseEnd = -2,      // the end bytes or the end of the file
  kGroupParseEmpty = -3,    // to, from and subject all empty: skip it
  kGroupParseGrunged = -4,  // more than GRUNGEATTEMPTS resyncs
};

// Reads the next message from the packet's position: at most `readSize`
// bytes (no more than the buffer's size less one) are read into the buffer
// in one go, so a longer message is cut there and its rest skipped as
// garbage by the next call. The header is zeroed and filled: names (to and
// from at most 35 characters, subject 63), the date (19 characters), orig
// and dest node and net, zones and points from the INTL, FMPT, MSGID and
// MSGTO kludges, the attribute with 0x40 set and 0x100 cleared, status 0x04
// with an AREA line, else 0x08, and the text length without its NUL. With an
// AREA line the EID kludges go, and behind the last origin line the text is
// cut at the PATH line, else at the first SEEN-BY line. The position is
// left behind the message's NUL.
int GroupPacketParse(size_t readSize, std::span<char> buffer, ftn::PacketInput& in, msgbase::MsgHeader& header,
                     GroupMessage& msg, const GroupParseLimits& limits);

}  // namespace tosser::groupmail
