// TIC file echo processing.
#pragma once

namespace tosser::stubs {

// Handles every TIC file in the inbound directories; 0, or -1 when HOLD is missing.
int TicProcess();

}  // namespace tosser::stubs
