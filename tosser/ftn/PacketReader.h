// Reading inbound packets: the header the toss checks, and the packed
// message reader that turns the next message of a packet into a MsgHeader,
// its text and the facts the toss decides by (TossMessageState).
//
// Everything read comes from outside: every field is bounded by the buffer
// it is read into, and garbage between messages is skipped by looking for
// the next message marker, giving up after GRUNGEATTEMPTS failed searches.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"
#include "tosser/ftn/Address.h"
#include "msgbase/MsgHeader.h"
#include "tosser/PacketHeader.h"

namespace tosser::ftn {
using msgbase::MsgHeader;

// An inbound packet opened for reading, buffered, with a position that can
// be moved freely (resynchronising looks ahead and comes back).
class PacketInput {
 public:
  PacketInput() = default;
  ~PacketInput();  // Close()
  PacketInput(const PacketInput&) = delete;
  PacketInput& operator=(const PacketInput&) = delete;

  // Opens the file for reading (resolved case-blind). 0 or errno.
  int Open(const std::string& path);
  // Reads from a descriptor the caller keeps open.
  void Attach(int fd);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  uint64_t Tell() const { return pos_; }
  // Moves the position; clears the end mark.
  void Seek(uint64_t pos);
  // Copies up to n bytes from the position and moves past them. Fewer than
  // n at the end of the file (the end mark is then set) or on an error (the
  // error mark is set).
  size_t Read(char* dst, size_t n);
  // Up to n bytes at an offset, without moving: a view into the buffer that
  // stays valid until the next call.
  std::string_view Peek(uint64_t pos, size_t n);
  bool AtEnd() const { return eof_; }
  bool Error() const { return error_ != 0; }
  int ErrorNumber() const { return error_; }

 private:
  bool Fill(uint64_t pos, size_t n);
  int fd_ = -1;
  plat::UniqueFd owned_;  // fd_ when Open opened it
  uint64_t pos_ = 0;
  bool eof_ = false;
  int error_ = 0;
  std::vector<char> buf_;
  uint64_t bufStart_ = 0;
  size_t bufLen_ = 0;
  bool bufValid_ = false;  // the buffer holds what a fill read
};

// The origin and destination of an inbound packet and its password.
struct InboundPacketHeader {
  bool type22 = false;
  NodeEntry orig;       // completed from the own addresses when anything was set
  NodeEntry dest;       // as written; only shown in the log
  std::string password;  // up to 8 characters
};

// Reads the 58-byte header at the start of the stream (the toss has checked
// that the packet is longer than 60 bytes). Nothing when it cannot be read
// or its version word is not 2. `name` is only used in the log; an origin
// without zone, net or domain is completed from `ownList`.
std::optional<InboundPacketHeader> PacketHeaderRead(PacketInput& in, const std::string& name,
                                                    const NodeEntry* ownList);

// What the reader leaves for the toss besides the header and the text. The
// views point into the buffer given to PackedMessageRead and stay valid
// until the next read.
struct TossMessageState {
  bool echomail = false;       // the text began with an AREA line
  std::string areaTag;         // its value, blanks stripped; empty for netmail
  uint32_t msgIdCrc = 0;       // TextCrc32 of the upper-cased MSGID address (echomail)
  uint32_t msgIdSerial = 0;    // its hexadecimal serial; also the PSEUDOEIDS key
  std::string spth;            // the SPTH kludge lines, cut out of the text (CR between lines)
  std::string_view seenBy;     // SEEN-BY lines behind the last Origin line
  std::string_view path;       // PATH kludge lines behind the last Origin line
  std::string origDomain;      // at most 37 characters, cut at the first '.'
  std::string destDomain;
  bool areaKludge = false;     // the AREA line came as "\001AREA:"
  bool seenByKludges = false;  // the SEEN-BY lines came as "\001SEEN-BY:"
  const char* assoc = nullptr;  // the text behind "\001ASSOC: ", else null
  char* text = nullptr;        // the body, NUL-terminated, inside the buffer
  size_t textLength = 0;
  // With kPackedReadDamaged: where the damaged message begins in the packet
  // and what is wrong with it.
  uint64_t damageOffset = 0;
  const char* damage = nullptr;

  void Reset();
};

// The message's text with its SEEN-BY and PATH blocks joined back on, in
// the order they stood in the packet.
std::string TextWithBlocks(const TossMessageState& msg);

// Where the readers of packed messages differ: the toss reads a packet's
// messages one way (the defaults), the group mail import another
// (GroupPacketRules in groupmail/GroupPacket.cpp). Each rule is kept as its
// reader has always taken the message.
struct PackedMessageRules {
  // How the reader passes over what stands before a message marker.
  enum class Resync : uint8_t {
    // Looks ahead up to 4096 bytes: a 0x0002 anywhere in them is moved to
    // without counting; a look-ahead holding none counts as a failed search.
    kLookAhead,
    // Reads the whole limit each time and counts every read that does not
    // begin with the marker, then moves to the next 0x02 in it. A read of
    // fewer than 2 bytes ends the packet; one that fails is an error.
    kReadEach,
  };
  // How the date behind the fixed words is taken.
  enum class Date : uint8_t {
    kString,      // a NUL-ended string, at most 19 characters kept
    kFixedField,  // the 20-byte field (its last byte made NUL); a message
                  // shorter than the words and the date ends the packet
  };
  // What is done with an echomail text behind its AREA line.
  enum class EchoText : uint8_t {
    // EID lines (case as written) and VIA lines (any case) emptied at line
    // starts, SPTH lines cut out, SEEN-BY (plain or kludged) and PATH
    // lines split off behind the last Origin line and kept as views.
    kSplitBlocks,
    // "\001EID:" removed with its line wherever it stands; behind the last
    // Origin line the text is cut at the PATH line, else at the first
    // SEEN-BY line; a text not ending in CR gets one where there is room.
    kCutAtPath,
  };
  // How FMPT, TOPT and INTL are read.
  enum class PointsAndZones : uint8_t {
    // FMPT and TOPT, plain ("\001FMPT 1") or with colon ("\001FMPT: 1"),
    // blanks and a sign allowed; INTL gives the destination's zone (and
    // the origin's when not 0).
    kSignedBothForms,
    // Only the plain FMPT, its digits right behind the blank (none: no
    // point); TOPT is not read; INTL gives only the origin's zone, from a
    // second word that holds a ':' and begins with digits other than 0.
    kFmptDigitsOnly,
  };
  // How the MSGID and MSGTO addresses are taken.
  enum class KludgeAddresses : uint8_t {
    // The first word of the value, completed from the own addresses when
    // zone, net or domain is missing; a zone of 0 leaves the header's zone
    // (for MSGID first set from the value's leading number).
    kFirstWordCompleted,
    // The value behind its blanks parsed as it stands, its zone taken even
    // when 0.
    kAsWritten,
  };

  Resync resync = Resync::kLookAhead;
  Date date = Date::kString;
  size_t subjectWidth = 69;
  // Refuses a message with an empty body or too many high-bit characters in
  // its names or subject, and fills out (or with KILLBADDATES refuses) a
  // short date.
  bool screenMessage = true;
  bool areaKludge = true;          // a leading "\001AREA:" is the AREA line
  bool echomailNeedsTag = false;   // an AREA line with an empty tag is netmail
  EchoText echoText = EchoText::kSplitBlocks;
  PointsAndZones pointsAndZones = PointsAndZones::kSignedBothForms;
  KludgeAddresses kludgeAddresses = KludgeAddresses::kFirstWordCompleted;
  bool returnReceipt = true;       // RRQ sets the return receipt bit
  bool originLineAddress = true;   // echomail without MSGID: the Origin line's address
  bool completeNetmail = true;     // netmail addresses completed from the own addresses
  bool trace = true;               // the verbose (level 2) lines of what was found
  // A message whose header or text the end of the packet cuts short is
  // damaged (kPackedReadDamaged); else the cut message ends the packet.
  bool cutMessageDamaged = true;
};

// What PackedMessageRead is told by its caller.
struct PackedReadLimits {
  // Searches for the next message marker before a packet counts as grunged
  // (GRUNGEATTEMPTS).
  int32_t grungeAttempts = 48;
  // High-bit characters a to name, from name and subject may hold before the
  // message is refused (MAXTOHIBIT, MAXFROMHIBIT, MAXSUBJHIBIT).
  uint8_t maxToHibit = 2, maxFromHibit = 2, maxSubjHibit = 5;
  bool killBadDates = false;           // KILLBADDATES
  bool keepTrailingBlankLines = false; // KEEPPATH, KEEPSEENBYS or KEEPDUPES
  bool pseudoEids = false;             // PSEUDOEIDS
  // The own addresses (in list order) that complete partial addresses.
  const NodeEntry* ownAddresses = nullptr;
  PackedMessageRules rules;
};

// Results of PackedMessageRead.
enum PackedReadResult : int {
  kPackedReadOk = 0,
  kPackedReadError = -1,     // read error: the packet ends here
  kPackedReadEnd = -2,       // the end bytes or the end of the file
  kPackedReadSkipped = -3,   // a bad message was skipped; the stream stands at the next
  kPackedReadGrunged = -4,   // no message marker within GRUNGEATTEMPTS searches
  // The end of the packet cuts the message short, inside its header or its
  // text (state.damageOffset, state.damage): the packet ends here and the
  // message is not to be used. A packet ending right behind a whole message
  // (without its closing zero word) simply ends.
  kPackedReadDamaged = -5,
};

// Reads the next packed message. The buffer's size less one is the limit of
// what one message may take (its last byte holds the closing NUL); the
// header is zeroed and filled, the state reset and set, state.text points
// into the buffer. Texts longer than the limit are cut at it; their rest is
// skipped by the next call's resynchronising.
//
// The limits come from the caller (the toss: PackedReadLimitsOf in
// toss/PacketToss.h; the group mail import: GroupPacketParse); the reader
// reads no configuration of its own. Their rules say how the message is
// taken where the two differ.
int PackedMessageRead(std::span<char> buffer, PacketInput& in, MsgHeader& header, TossMessageState& state,
                      const PackedReadLimits& limits);

}  // namespace tosser::ftn
