/*
 * Sets how the shared packed message reader takes group packet messages and turns its results into
 * the group parse codes. GroupPacketParse zeroes the header and message, bounds the read to the
 * buffer, and runs PackedMessageRead with GroupPacketRules and the caller's limits. On success it
 * moves the area tag and domains out of the toss state, passes the text pointer on, and marks the
 * header imported instead of local.
 */
#include "tosser/groupmail/GroupPacket.h"

#include <algorithm>
#include <cstring>

namespace tosser::groupmail {
using ftn::PackedMessageRules;
using ftn::PacketInput;
using msgbase::MsgHeader;

PackedMessageRules GroupPacketRules() {
  PackedMessageRules r;
  r.resync = PackedMessageRules::Resync::kReadEach;
  r.date = PackedMessageRules::Date::kFixedField;
  r.subjectWidth = 63;
  r.screenMessage = false;
  r.areaKludge = false;
  r.echomailNeedsTag = true;
  r.echoText = PackedMessageRules::EchoText::kCutAtPath;
  r.pointsAndZones = PackedMessageRules::PointsAndZones::kFmptDigitsOnly;
  r.kludgeAddresses = PackedMessageRules::KludgeAddresses::kAsWritten;
  r.returnReceipt = false;
  r.originLineAddress = false;
  r.completeNetmail = false;
  r.trace = false;
  r.cutMessageDamaged = false;
  return r;
}

namespace {

// Any reader result besides the four named ones becomes kGroupParseMinor, so the caller stops
// reading this packet.
int GroupResult(int packedResult) {
  switch (packedResult) {
    case ftn::kPackedReadOk: return kGroupParseOk;
    case ftn::kPackedReadEnd: return kGroupParseEnd;
    case ftn::kPackedReadSkipped: return kGroupParseEmpty;  // the only message these rules skip
    case ftn::kPackedReadGrunged: return kGroupParseGrunged;
    default: return kGroupParseMinor;
  }
}

}  // namespace

int GroupPacketParse(size_t readSize, std::span<char> buffer, PacketInput& in, MsgHeader& header, GroupMessage& msg,
                     const GroupParseLimits& limits) {
  std::memset(&header, 0, sizeof header);
  msg = GroupMessage{};
  // Fewer than two bytes leaves no room for one byte of message plus the terminator slot.
  if (buffer.size() < 2) return kGroupParseMinor;
  // Nothing to read in one go: nothing to find.
  if (readSize == 0) return kGroupParseEnd;
  // One byte of the buffer is always kept back: a 4096-byte buffer with readSize 10000 reads 4095,
  // and the span handed on is 4096 long.
  readSize = std::min(readSize, buffer.size() - 1);

  ftn::PackedReadLimits packed;
  packed.grungeAttempts = limits.grungeAttempts;
  packed.ownAddresses = limits.ownAddresses;
  packed.rules = GroupPacketRules();
  ftn::TossMessageState st;
  const int rc = GroupResult(ftn::PackedMessageRead(buffer.first(readSize + 1), in, header, st, packed));
  if (rc != kGroupParseOk) return rc;

  msg.areaTag = std::move(st.areaTag);
  msg.origDomain = std::move(st.origDomain);
  msg.destDomain = std::move(st.destDomain);
  // Only the pointer is copied, so msg.text refers into `buffer` and dies with it.
  msg.text = st.text;
  msg.textLength = st.textLength;
  // The message arrives from outside, so it loses the local mark and gets the imported one.
  msgbase::MsgAttributeClear(header, msgbase::kMsgAttrLocal);
  msgbase::MsgAttributeSet(header, msgbase::kMsgAttrImported);
  return kGroupParseOk;
}

}  // namespace tosser::groupmail
