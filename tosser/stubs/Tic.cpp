// Placeholder until the TIC phase lands.
#include "tosser/stubs/Tic.h"
int TicProcess() { return 0; }
