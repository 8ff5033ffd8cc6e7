// Placeholder until the netmail export lands.
#include "tosser/NetmailExport.h"
void NetmailExport() {}
