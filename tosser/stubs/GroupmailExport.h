// Groupmail export and update requests.
#pragma once

namespace tosser::stubs {

void GroupmailExport();
void UpdateRequestsMake();

}  // namespace tosser::stubs
