// Placeholder until the groupmail import lands.
#include "tosser/stubs/GroupmailImport.h"
int GroupmailImport() { return 0; }
