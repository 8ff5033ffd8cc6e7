// Netmail export.
#pragma once

namespace tosser::stubs {

void NetmailExport();

}  // namespace tosser::stubs
