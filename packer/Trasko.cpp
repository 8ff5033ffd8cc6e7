// trasko: packs a script source into the BBS's packed script form.
#include "ScriptPacker.h"

int main(int argc, char** argv) { return trasko::TraskoMain(argc, argv); }
