// Groupmail export and update requests.
#pragma once
void GroupmailExport();
void UpdateRequestsMake();
