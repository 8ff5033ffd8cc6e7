/*
 * Program entry: passes the command line to RunKandrel and returns its exit code.
 */
#include "editor/Kandrel.h"

int main(int argc, char** argv) { return kandrel::RunKandrel(argc, argv); }
