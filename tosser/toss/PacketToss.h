// The toss of one inbound packet: the header and its password, then each
// packed message to where it belongs: a message base, the links of its area,
// its netmail destination, a stored "*.MSG" file or program, area control,
// or one of the special packets. The resume file "TOLLMR.SF$" names the
// packet being tossed and how far it got, so a toss broken off by a crash
// goes on where it stopped; the open node packets are routed every MAXFEED
// forwarded messages.
//
// A message that cannot be stored for a reason that may pass (a message base
// that does not open, a lock not obtained, a failed write) goes into the
// retry packet "RETRY.$$$" of the first inbound directory, whose messages
// the next run stores without testing or forwarding them again; when even
// that cannot be written the toss stops in front of the message (see
// TossSession::Stopped), which goes to no link meanwhile.
//
// Worker thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tosser/config/Config.h"
#include "tosser/ftn/PacketReader.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/toss/TossBatch.h"
#include "tosser/config/RunContext.h"

namespace tosser::outbound {
class OutboundPackets;
}  // namespace tosser::outbound

namespace tosser::toss {
using tosser::config::NodeLists;
using tosser::config::TosserConfig;
using tosser::ftn::PackedReadLimits;

// The packet reader's limits as the configuration and the own addresses
// set them.
PackedReadLimits PackedReadLimitsOf(const TosserConfig& cfg, const NodeLists& nodes);

// Results of PacketToss.
enum PacketTossResult : int {
  kTossDone = 0,           // also for a short packet
  kTossCannotOpen = -1,    // left in place
  kTossNoMemory = -2,
  kTossReadError = -3,     // renamed to "*.ERR" (what was tossed before stays); kept as it is when no name is free
  kTossNotType2 = -4,      // left in place
  kTossRefused = -5,       // password mismatch or a message cut short (".BAD"), or no message start
                           // found (".BKT"); kept likewise
  kTossStopped = -6,       // a message could be neither passed on nor kept: left in place (see TossSession::Stopped)
};

// The names of the retry packets in the first inbound directory: the one
// written during a run, and the one of the last run while it is stored.
inline constexpr const char* kRetryPacketName = "RETRY.$$$";
inline constexpr const char* kRetryTossName = "RETRY.IMP";

// Counters of the toss (the run's proc and toss totals are in TosserRun).
struct TossTotals {
  uint32_t read = 0;                // whole messages read from the packets, whatever became of them
  uint32_t dupes = 0;               // dupe echomail
  uint32_t netmailForwarded = 0;
  uint32_t netmailNotForwarded = 0; // kept in FORWARD.$$$ or trashed
  uint32_t receipts = 0;            // return receipts sent
  uint32_t retried = 0;             // messages put into the retry packet
  uint32_t badAreaLines = 0;        // dropped for a kludged AREA line
  uint32_t badSeenByLines = 0;      // dropped for kludged SEEN-BYs without origin
};
// Where the toss spent its time, in nanoseconds: reading packed messages,
// storing them (message bases, personal mail) and passing them on
// (forwarding, special packets); the benchmark turns the timing on (it
// costs clock reads each message) and reports it.
struct TossTimings {
  uint64_t readNs = 0, importNs = 0, forwardNs = 0;
};

// One toss of a run, over all its packets, as a scope. Its making begins
// the toss with fresh counters (and forgets the bytes an earlier toss of
// the process sent to links): it opens the resume file (creating it), sets
// up the message buffer and starts the batch. The toss ends (the batch
// written or left in its log, the retry packet and the resume file closed,
// the resume file deleted unless the toss stopped) at End or, at the
// latest, when the scope is left on any path; then the message areas close.
// The session holds everything the toss changes: the resume file, the
// message buffer, the counters, the retry packet, the batch and the writer
// into the message bases; the packets it writes are the run's.
class TossSession {
 public:
  // The toss tests and adds to the run's dupe rings and writes into the
  // run's outbound packets.
  TossSession(const run::RunContext& ctx, mailstore::DupeRings& dupes, outbound::OutboundPackets& packets);
  ~TossSession();
  TossSession(const TossSession&) = delete;
  TossSession& operator=(const TossSession&) = delete;

  // False when the toss could not begin (the resume file could not be
  // opened, no memory for the buffer, or the last run's batch is not
  // complete): nothing is tossed.
  bool Begun() const { return begun_; }
  // Ends the toss before the scope does (the routing and the report follow
  // it); a second call does nothing.
  void End();

  const run::RunContext& Context() const { return ctx_; }
  outbound::OutboundPackets& Packets() const { return packets_; }
  MessageWriter& Writer();
  TossBatch& Batch();
  TossTotals& Counts();
  TossTimings& Times();
  void TimingsOn(bool on);

  // True once a packet's toss stopped at a message that could be neither
  // passed on nor kept aside (a link's packet and the resend packet could
  // not be written), neither stored nor kept in the retry packet, or an
  // area-control request whose changes could be neither saved nor kept for
  // the next run: the packet stays where it is, the resume file names it
  // at that message, and nothing more is tossed until the next run, which
  // goes on from there. End then keeps the resume file.
  bool Stopped() const;

  // Echomail received for an area in this toss.
  uint32_t ReceivedFor(const struct EchoArea* area) const;

  // The packet the resume file names (its first line), when it names one.
  std::optional<std::string> ResumePacketPath() const;

  struct State;
  State& state() { return *state_; }

 private:
  const run::RunContext ctx_;  // its references: the run's configuration, node lists and state
  outbound::OutboundPackets& packets_;
  std::unique_ptr<State> state_;
  bool begun_ = false;
  bool ended_ = false;
};

// Tosses one packet; `name` is its file name (for the log and renames).
// A packet named kRetryTossName is stored without tests or forwarding.
int PacketToss(TossSession& session, const std::string& path, const std::string& name);

// Removes a packet whose every message is done (stored, passed on or kept
// aside). One that cannot be deleted is emptied down to its header: a
// short packet holds no message, so whatever run meets it next deletes it
// without tossing anything again. False when neither worked (logged): the
// caller must keep its own mark that the packet is done.
bool TossedPacketRemove(const std::string& path);

// The end-of-toss report into the log.
void TossReport(TossSession& session);

}  // namespace tosser::toss
