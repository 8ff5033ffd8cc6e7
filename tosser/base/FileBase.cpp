/*
 * Wraps the file base library's start and end; the start's result returns as int.
 */
#include "tosser/base/FileBase.h"

#include "filebase/Zarn.h"

namespace tosser::run {

int TosserFileBaseInit() { return static_cast<int>(ZARNINIT()); }
void TosserFileBaseDeinit() { ZARNDEINIT(); }

}  // namespace tosser::run
