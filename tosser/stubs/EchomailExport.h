// Echomail export.
#pragma once
void EchomailScan();
