// The toss phase: the packets and bundles the mailer left in the inbound
// directories are tossed, directory by directory in INBOUND order; loose
// packets ("*.PKT", "*.?UT", any case) first, then the bundles (archives of
// packets, "*.MO0" ... "*.SUz"). A packet a crash interrupted is finished
// first, then the retry packet of the last run.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "tosser/config/RunContext.h"
#include "tosser/outbound/Archivers.h"
#include "tosser/toss/PacketToss.h"

namespace tosser::toss {

// The toss phase of a run. 0, or -1 when nothing could be tossed (the user
// base or the resume file would not open). The toss tests and adds to the
// run's `dupes` and writes them back at its end; bundles are unpacked with
// the run's `archivers`; what goes on is written into the run's `packets`.
int InboundToss(const run::RunContext& ctx, mailstore::DupeRings& dupes, const outbound::Archivers& archivers,
                outbound::OutboundPackets& packets);

// Tosses the loose packets of one directory; the total size of the packets
// found (counted before those skipped for access or disk space). In an
// inbound directory "U.*" names are the tosser's own unknown-area packets
// and left alone; in a bundle's unpack folder (`unpacked`) every packet
// name is tossed with its sender's checks.
uint32_t PacketsToss(TossSession& session, const std::string& directory, bool unpacked = false);

// The bundle of each directory that failed last in a toss: not tried again
// in it.
using FailedBundles = std::map<std::string, std::string>;

// Unpacks and tosses the bundles of one directory. 0.
int BundlesUnpack(TossSession& session, const outbound::Archivers& archivers, FailedBundles& failed,
                  const std::string& directory);

}  // namespace tosser::toss
