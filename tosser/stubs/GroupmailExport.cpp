// Placeholder until the groupmail export and update requests land.
#include "tosser/stubs/GroupmailExport.h"
void GroupmailExport() {}
void UpdateRequestsMake() {}
