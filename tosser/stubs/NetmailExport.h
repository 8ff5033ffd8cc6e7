// Netmail export.
#pragma once
void NetmailExport();
