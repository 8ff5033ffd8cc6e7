// prubo: the console test program.
#include "ConsoleTest.h"

int main() { return kur::RunConsoleTest(); }
