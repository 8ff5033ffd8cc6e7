/*
 * The windowed build's process entry, handing argc and argv unchanged to TosserMain.
 */
#include "tosser/run/window/TosserMain.h"

using namespace tosser::run;

int main(int argc, char** argv) { return TosserMain(argc, argv); }
