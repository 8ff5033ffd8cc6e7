// Echomail export.
#pragma once

namespace tosser::stubs {

void EchomailScan();

}  // namespace tosser::stubs
