/*
 * Hands the command line to RunOmbrel and exits with its result.
 */
#include "chat/ombrel/Ombrel.h"

int main(int argc, char** argv) { return ombrel::RunOmbrel(argc, argv); }
