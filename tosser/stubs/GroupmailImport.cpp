// Placeholder until the groupmail import lands.
#include "tosser/GroupmailImport.h"
int GroupmailImport() { return 0; }
