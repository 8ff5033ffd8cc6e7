// Placeholder until the groupmail export and update requests land.
#include "tosser/stubs/GroupmailExport.h"

namespace tosser::stubs {

void GroupmailExport() {}
void UpdateRequestsMake() {}

}  // namespace tosser::stubs
