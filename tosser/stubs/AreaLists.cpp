// Placeholder until the area list loaders land.
#include "tosser/AreaLists.h"
int MessageAreasLoad() { return 0; }
int FileAreasLoad() { return 0; }
