// Adding one packet to a bundle, from start to end, so that a kill or a
// failed call at any moment leaves nothing the next run does not find.
//
// The live bundle is never moved away and never handed to the archiver:
// the archiver works in the work folder "TOLLMR.BN$" beside the bundle on
// a copy of it, and the grown copy takes the bundle's name by one rename.
// Each step is a job of three files in the work folder, named by the
// number of the packet's member name ("1a2b3c4d"):
//   1a2b3c4d.JOB  the job (what goes where, and how far it got), written
//                 and flushed before anything moves;
//   1a2b3c4d.PKT  the packet, moved out of its outbound name (so the next
//                 toss writes a fresh packet there), under the name it gets
//                 as a member of the bundle;
//   1a2b3c4d.MO0  the copy of the bundle the archiver adds the packet to.
// The job says "started" until the archiver has ended well, the copy
// reads back whole (a zip with a piece missing is the archiver's failure)
// and is flushed, then "archived" with the copy's inode: from then on the
// packet is in the copy, the flow file is made, the copy takes the
// bundle's name (unless the bundle changed meanwhile: then the copy is
// stale and the archiving is done again), and the packet and the job go.
// A run finds the jobs an earlier run left and takes them to their end
// before it routes anything (BundleJobsResume): a job still "started"
// is archived again from a fresh copy; an "archived" one whose bundle
// already has the copy's inode only needs its last steps.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tosser/config/RunContext.h"

namespace tosser::outbound {

// What came of one packet's bundling.
enum class BundleOutcome {
  Added,         // the packet is in the bundle, the bundle has its flow file
  Failed,        // the archiver failed on it: the packet waits for the next run
  LeftForLater,  // the bundle is held or a step could not be done now; the log says which
  PassStopped,   // calls keep failing in the outbound: no more bundling in this run
};

// One packet for one bundle.
struct BundleRequest {
  std::string archiveCommand;  // the archiver, run with the bundle and the member as its two names
  std::string bundle;          // the bundle's path ("out/A.2.250.0.0.fidonet")
  std::string packet;          // the packet's path
  std::string flowFile;        // made (empty) before the bundle is in place; none when empty
  // The router's bundles keep the names they gave in "<bundle>.names" and
  // give each packet a member name no member has; a group bundle (fetched
  // with a "<tag>.*" request, so no other file may stand beside it) takes
  // the packet under its own name ("%08X.PKT").
  // `membersOf` adds the numbers of the names an existing bundle holds
  // (false: they cannot be known, and nothing is added); none of them is
  // given again.
  bool memberNames = true;
  std::function<bool(const std::string& bundle, std::unordered_set<uint32_t>& taken)> membersOf;
  // A packet the archiver fails on goes back under its own name (true), or
  // waits in the work folder for the next run (a group packet, whose folder
  // is cleared of loose packets by the next export).
  bool packetBack = true;
};

// Per run: the member names handed out (the clock plus this count) and the
// failed calls of the bundling, after a few of which the run stops bundling.
struct BundleRun {
  uint32_t namesGiven = 0;
  unsigned failedCalls = 0;
};

// The archive program's name for the log: the command up to its first '.',
// else up to its first blank ("zip -j" -> "zip").
std::string ArchiverShownName(const std::string& command);

// True when the bundle can be opened for reading and writing and nobody
// else (the mailer sending it) holds it.
bool BundleOpenableForUpdate(const std::string& path);

// The number of a member name "1a2b3c4d.<ext>" (8 hex digits, any case,
// then a '.'), or nothing.
std::optional<uint32_t> MemberNumber(std::string_view name);

// The work folder of the bundles in `dir`.
std::string BundleWorkFolder(const std::string& dir);

// Adds the packet to the bundle as above.
BundleOutcome BundleAdd(const run::RunContext& ctx, BundleRun& state, const BundleRequest& request);

// Takes every job an earlier run left in the work folder of `dir` to its
// end (or back, as BundleAdd would); removes what a finished job left.
// False when a job is left pending (the
// log says why).
// `commandNow` gives the archiver configured now for a packet's path (a
// job waiting for an archiver that failed takes the one configured since);
// when it gives none, the job's own.
bool BundleJobsResume(const run::RunContext& ctx, BundleRun& state, const std::string& dir,
                      const std::function<std::string(const std::string& packet)>& commandNow = {});

}  // namespace tosser::outbound
