// The file base library as the tosser starts and ends it.
#pragma once
int TosserFileBaseInit();
void TosserFileBaseDeinit();
