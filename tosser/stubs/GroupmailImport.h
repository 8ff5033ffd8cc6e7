// Groupmail import.
#pragma once

namespace tosser::stubs {

int GroupmailImport();

}  // namespace tosser::stubs
