/*
 * Hands the tosser's file base start and end to ZARNINIT and ZARNDEINIT.
 */
#include "tosser/run/FileBase.h"

#include "filebase/Zarn.h"

int TosserFileBaseInit() { return static_cast<int>(ZARNINIT()); }
void TosserFileBaseDeinit() { ZARNDEINIT(); }
