// Placeholder until the file base library lands.
#include "tosser/stubs/FileBase.h"
int TosserFileBaseInit() { return 0; }
void TosserFileBaseDeinit() {}
