// Names of the named objects that more than one program of the system opens,
// kept here so that both sides of a pairing use the very same name.
#pragma once

namespace plat {

// Held by the mail tosser for its whole run; the message base utility waits
// for it (it never runs beside the tosser).
inline constexpr const char* kTosserRunMutex = "\\SEM32\\TOLLMR.RUN";
// Held by the message base utility for its whole run; the tosser waits for
// it before it touches the message bases.
inline constexpr const char* kVmsgRunMutex = "\\SEM32\\VMSG.RUN";

}  // namespace plat
