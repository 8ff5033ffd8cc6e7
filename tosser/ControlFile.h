// The control file reader.
#pragma once

// Reads the control file (default "TOLLMR.CTL") and, when given, only the
// APPLICATION section named `appName`; fills Cfg(). 0, or -1 when the file
// cannot be opened (after a message box) or the configuration is unusable.
int ControlFileRead(const char* name, const char* appName);
