// Archiver definitions and the runners of external programs.
#pragma once
#include <string>

// Reads "Archivers"; 0, or -1 when no definition could be read.
int ArchiversLoad();
// Runs a configured command line through the configured program runner;
// the program's result code.
int ProgramRun(const std::string& commandLine);
