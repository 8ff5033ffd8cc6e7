// The groupmail import: the group bundles the toss moved into GROUPIN are
// unpacked and their messages appended to the group's message area, passed
// on to GROUPOUT when this system distributes the group further, and the
// group date file ("<GROUPIN>/<tag>.!") records the newest bundle.
//
// A bundle is unpacked into a private folder inside GROUPIN (the inbound
// bundles' unpacker: argv only, plain member names), then moved into that
// folder beside its packets, and only then passed on or deleted; the folder
// holds a note naming the group. So a run that ends half-way leaves a folder
// the next run finishes, and a bundle is never imported twice. Packets that
// cannot be imported yet (not type 2, no message base) stay in the folder
// and are tried again by every run; messages that could not be appended
// wait in a retry packet beside them.
//
// A packet is imported only when it comes from the group's uplink (at the
// top of the group: from a node with a packet password) and carries the
// packet password this system has for that node; group packets written by
// a top for no node (destination 0:0/0.0) carry no password at all and are
// taken from the uplink without one. Anything else is set aside as *.BAD.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/MsgArea.h"
#include "msgbase/MsgHeader.h"
#include "tosser/config/Config.h"
#include "tosser/config/RunContext.h"
#include "tosser/outbound/Archivers.h"

namespace tosser::groupmail {

// The import phase; 0. Bundles are unpacked with the run's `archivers`.
int GroupmailImport(const run::RunContext& ctx, const outbound::Archivers& archivers);

// Results of GroupPacketImport.
enum GroupPacketResult : int {
  kGroupPacketDone = 0,         // imported (or discarded as short) and deleted
  kGroupPacketNotOpened = -1,
  kGroupPacketNoMemory = -2,
  kGroupPacketNoArea = -3,      // no message area (packet kept), or a minor error (renamed to *.BKT)
  kGroupPacketNotType2 = -4,    // not a type 2 packet, or the message base would not open (packet kept)
  kGroupPacketMajorError = -5,  // renamed to *.BKT (kept as it is when no name is free)
  kGroupPacketRefused = -6,     // not from the group's source; set aside as *.BAD
};

// Imports one packet of the group. Messages that cannot be appended are
// written into a new packet "R<n>.PKT" in the packet's folder (with the
// packet's own header) before the packet is deleted; when even that fails
// the packet is kept.
int GroupPacketImport(const run::RunContext& ctx, const std::string& path, const config::GroupArea& group);

// Appends one parsed message (its text ends at its NUL or the view's end)
// to the group's open area, compressed when PACKSIZE asks for it; counts it
// for the group. A group with NUMBER 0 counts and stores nothing. 0, or -1
// when the message was not stored (a lock conflict or a failed write).
int GroupMessageAppend(const run::RunContext& ctx, const config::GroupArea& group, std::string_view text,
                       msgbase::MsgHeader& header, msgbase::MsgArea& area);

// "Imported %u msg%s to area #%u ..." per group, then the total.
void GroupImportReport(const run::RunContext& ctx);

// Which of a group's run counters holds its exports (the toss's imports
// and forwards hold the first two).
inline constexpr size_t kGroupCounterExported = 2;

// A directory of the control file as a path of this system (resolved
// case-blind where it exists).
std::string GroupDirectory(const std::string& configured);

// One line per group with a non-zero run counter ("<verb> %u msg%s
// <preposition> area #%u \"tag\""), then "Total msgs <verb>: %lu".
void GroupCountsReport(const run::RunContext& ctx, size_t counter, const char* verb, const char* preposition);

// Moves a file, or copies it over an existing target and deletes the
// source; logs "Error (%u) copying ..." when the copy fails. 0 or errno.
int GroupFileMove(const std::string& from, const std::string& to);

}  // namespace tosser::groupmail
