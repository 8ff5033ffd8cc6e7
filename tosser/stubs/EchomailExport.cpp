// Placeholder until the echomail export lands.
#include "tosser/stubs/EchomailExport.h"

namespace tosser::stubs {

void EchomailScan() {}

}  // namespace tosser::stubs
