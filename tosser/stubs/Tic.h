// TIC file echo processing.
#pragma once
// Handles every TIC file in the inbound directories; 0, or -1 when HOLD is missing.
int TicProcess();
