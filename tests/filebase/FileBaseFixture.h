// A small file base for tests: the library's own tests, and those of the
// file base tools and the editor.
//
// The sample holds three download directories on disk (mixed-case names,
// stored upper-cased as the BBS stores them) and files in areas 1, 2, 3,
// 1000, 1001, 10000 and 10001, dated from 1985 to 2030 (across 2000 and
// across the 2028 wrap of the FileDate year), with names that share their
// first 20 characters, names that begin with a digit ("0README.TXT" in area
// 1000 beside "README.TXT" in area 10000), descriptions with empty lines and
// lines that begin with ';' or ':', and one deleted (blank) record whose
// description block is dead.
//
// It can be written two ways that give the same bytes: byte by byte from the
// format (WriteBaseRaw, with the indexes through Kelvak), or through the
// ZARN calls (WriteBaseWithLibrary), so the tests can compare the two.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "filebase/FileRecord.h"

typedef struct FileBaseHandle FileBaseHandle;

namespace filebasetest {

struct SampleFile {
  std::string name;
  uint32_t area = 0;
  uint32_t size = 0;
  uint16_t date = 0;  // FileDate
  uint32_t pathIndex = 0;
  std::string uploader;
  uint32_t secLevel = 0;
  uint16_t age = 0;
  int16_t cost = 0;
  uint16_t group = 0;
  uint32_t timesDl = 0;
  bool freeFile = false;
  bool listable = true;
  // The description as the library gives it back (each line followed by
  // LF); empty: none.
  std::string description;
  // A deleted file: a blank record, in no index, its description block dead.
  bool blank = false;
  // Made on disk in its directory (with `size` bytes) by MakeDiskFiles.
  bool onDisk = true;
};

struct SampleBase {
  std::vector<std::string> paths;  // directories as they are on disk, path index = position
  std::vector<SampleFile> files;   // File.Data order: record i at i * 100
};

// The standard sample, its directories under `bbsDir`.
SampleBase StandardSample(const std::string& bbsDir);

// Creates the directories of the sample and the files marked onDisk.
void MakeDiskFiles(const SampleBase& base);

// Writes the six files of a base into `filesDir` (created when missing)
// straight from the format. Throws std::runtime_error when a write fails.
void WriteBaseRaw(const std::string& filesDir, const SampleBase& base);

// Writes the same base through the library (ZARNINIT must have been
// called). 0, or the first ZARN code that failed.
uint32_t WriteBaseWithLibrary(const std::string& filesDir, const SampleBase& base);

// The stored path text of a directory: upper-cased, ending in '\'.
std::string StoredPath(const std::string& dir);

// The record the sample gives a file.
FileRecord RecordOf(const SampleFile& file);

// A whole bbs folder: "<bbsDir>/Files" with the standard sample written raw,
// and the directories and files on disk. Returns the sample.
SampleBase MakeStandardBase(const std::string& bbsDir);

// Every line of File.Descriptions as stored (ZARNREADDESCRIPTIONLINE from the
// start), as the re-indexer and the prune see them.
std::vector<std::string> DescriptionLines(FileBaseHandle* h);

}  // namespace filebasetest
