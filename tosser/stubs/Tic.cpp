// Placeholder until the TIC phase lands.
#include "tosser/Tic.h"
int TicProcess() { return 0; }
