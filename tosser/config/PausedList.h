// The paused-node list "TollMr.Pse" in the BBS directory: nodes whose
// echomail is held back on their own request through area control. One
// address per line ("2:5047/14.0@fidonet"); the pause itself is the known
// node's `paused` mark.
#pragma once
#include "tosser/config/NodeLists.h"

namespace tosser::config {

// Pauses every node listed in "TollMr.Pse" (a missing file pauses none);
// lines that are no address are logged at verbose level 2 and skipped.
// Called by the control file reader once the own addresses are known.
// False (logged with the error) when the list is there but cannot be
// opened or read whole: a run on part of it would send echomail to nodes
// that asked for none, and its save would drop their pause.
[[nodiscard]] bool PausedListLoad(NodeLists& nodes);

// When a pause changed during the run (NodeLists::NodePause and
// NodeUnpause set `pausedChanged`), writes the list of paused known nodes:
// "TollMr.Pse.New" is written and flushed, the old list gets the second
// name "TollMr.Pse.Old" and the new one takes the name "TollMr.Pse". With
// no node paused no "TollMr.Pse" remains. A step that fails leaves the old
// list in place and `pausedChanged` set (the list is old or new, never
// missing).
void PausedListSave(NodeLists& nodes);

}  // namespace tosser::config
