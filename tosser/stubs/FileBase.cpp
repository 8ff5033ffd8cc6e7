// Placeholder until the file base library lands.
#include "tosser/FileBase.h"
int TosserFileBaseInit() { return 0; }
void TosserFileBaseDeinit() {}
