// Placeholder until the groupmail export and update requests land.
#include "tosser/GroupmailExport.h"
void GroupmailExport() {}
void UpdateRequestsMake() {}
