// Status lines: short texts shown in the windowed build's status window, or
// on standard output. Callable from any thread; the window only ever gets
// them posted, so no caller waits for it.
#pragma once
#include <functional>
#include <string>

#include "tosser/base/Log.h"

namespace tosser::run {

// Identifiers of the status window's text lines.
enum StatusLine : int {
  kStatusTop = 107,       // phase and start-up texts, waits, the end-of-run time
  kStatusPacket = 103,    // the packet being tossed; priority and abort texts
  kStatusFrom = 109,      // origin of the message being tossed
  kStatusArea = 104,      // the area being imported into
  kStatusProgram = 110,   // unpacking of bundles and output of started programs
  kStatusScanning = 106,  // the area being exported
};

// Where status lines and message boxes go. The windowed build installs its
// window here; without one they go to standard output (message boxes to
// standard error).
struct StatusSink {
  std::function<void(int id, std::string text)> show;
  std::function<void(const std::string& title, const std::string& text)> messageBox;
};
void StatusSetSink(StatusSink sink);

// Formats a status text (at most 2047 characters) and shows it on line `id`.
int StatusShow(int id, const char* fmt, ...) TOLLMR_PRINTF(2, 3);

// An error message box: a dialog in the windowed build, a line on standard
// error elsewhere.
void MessageBoxShow(const std::string& title, const std::string& text);

}  // namespace tosser::run
