// Placeholder until the echomail export lands.
#include "tosser/stubs/EchomailExport.h"
void EchomailScan() {}
