// Groupmail import.
#pragma once
int GroupmailImport();
