// Dupe rings and the dupe cache.
#pragma once

// Sets up the dupe cache at start-up.
void DupeCacheStart();
// Saves and closes every cached ring at the end of the run.
void DupeCacheEnd();
