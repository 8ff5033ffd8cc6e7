// The file base library as the tosser starts and ends it: once at the start
// of a run, once on its one exit path.
#pragma once

namespace tosser::run {

int TosserFileBaseInit();
void TosserFileBaseDeinit();

}  // namespace tosser::run
