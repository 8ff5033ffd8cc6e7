// Placeholder until the archiver definitions and program runners land.
#include "tosser/Archivers.h"
int ArchiversLoad() { return -1; }
int ProgramRun(const std::string&) { return 0; }
