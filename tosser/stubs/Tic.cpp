// Placeholder until the TIC phase lands.
#include "tosser/stubs/Tic.h"

namespace tosser::stubs {

int TicProcess() { return 0; }

}  // namespace tosser::stubs
