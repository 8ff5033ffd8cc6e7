#include "tosser/run/window/TosserMain.h"

int main(int argc, char** argv) { return TosserMain(argc, argv); }
