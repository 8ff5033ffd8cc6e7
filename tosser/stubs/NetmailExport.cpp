// Placeholder until the netmail export lands.
#include "tosser/stubs/NetmailExport.h"

namespace tosser::stubs {

void NetmailExport() {}

}  // namespace tosser::stubs
