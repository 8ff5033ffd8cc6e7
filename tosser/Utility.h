// The tosser's file and directory utility routines.
#pragma once
#include <string>

// Records the current directory that archiver runs return to.
void DirSave();
// Changes back to the directory DirSave recorded.
void DirRestore();
// Deletes a file; a missing file is success. 0 or -1.
int FileDelete(const std::string& path);
// 1 when a regular file matching the path exists and is not empty, else 0.
int FileHasData(const std::string& path);
// Purge of old group files in GROUPOUT.
void GroupFilesPurge();
