// The file base library as the tosser starts and ends it: once at the start
// of a run, once on its one exit path.
#pragma once
int TosserFileBaseInit();
void TosserFileBaseDeinit();
