// The display pass of the update thread, open to the tests and benchmarks.
#pragma once
#include "ScreenOps.h"

namespace kur {

class VioDevice;

// Shows the rows whose changed flags are set, each run of consecutive rows
// with one ShowBuf, clearing the flags; then, when anything was shown or the
// cursor moved, shows the terminal's cursor at the screen's cursor. Returns
// the number of rows shown.
int ShowChangedRows(VirtualScreen* s, VioDevice& vio);

// For tests: the number of passes the update thread of an attached screen
// has finished (shown or not), 0 when none is attached. A test that shows
// that nothing is shown waits for passes after its change.
uint64_t UpdatePasses(VirtualScreen* s);

}  // namespace kur
