// Placeholder until the groupmail import lands.
#include "tosser/stubs/GroupmailImport.h"

namespace tosser::stubs {

int GroupmailImport() { return 0; }

}  // namespace tosser::stubs
