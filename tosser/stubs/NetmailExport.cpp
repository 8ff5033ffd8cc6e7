// Placeholder until the netmail export lands.
#include "tosser/stubs/NetmailExport.h"
void NetmailExport() {}
