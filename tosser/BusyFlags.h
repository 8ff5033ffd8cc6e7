// The mailer's busy flags and the paused-node list.
#pragma once

// Removes this process's own marks from the busy-flag files.
void BusyFlagsClear();
