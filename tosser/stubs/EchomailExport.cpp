// Placeholder until the echomail export lands.
#include "tosser/EchomailExport.h"
void EchomailScan() {}
