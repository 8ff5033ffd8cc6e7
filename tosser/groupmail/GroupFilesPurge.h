// The purge of old group bundles, a phase of its own in the run.
#pragma once

#include "tosser/config/RunContext.h"

namespace tosser::groupmail {

// Deletes the group bundles in GROUPOUT that are older than their group's
// keep days (in units of 84000 seconds); groups with keep days 0 are left
// alone, and files with an ordinary extension are never touched.
void GroupFilesPurge(const run::RunContext& ctx);

}  // namespace tosser::groupmail
