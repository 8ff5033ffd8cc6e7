// Inside the file base library: the open base and the pieces its two source
// files share.
#pragma once
#include <cstdint>
#include <string>

#include "filebase/FileRecord.h"
#include "kelvak/Kelvak.h"
#include "platform/UniqueFd.h"

struct FileBaseHandle {
  KelvakTree* tree = nullptr;
  KelvakIndex* nameIndex = nullptr;
  KelvakIndex* datedIndex = nullptr;
  KelvakIndex* areaNameIndex = nullptr;
  plat::UniqueFd data;
  plat::UniqueFd descriptions;
  plat::UniqueFd paths;

  // The index-entry fields: what the next add or delete of index entries
  // uses. Set from every record read.
  char indexName[512] = {};
  int32_t indexOffset = 0;  // -1: the next record write appends
  uint16_t indexDate = 0;
  uint32_t indexArea = 0;

  KelvakKey* key = nullptr;

  // The listing in progress: its index (null before the first) and direction.
  KelvakIndex* listIndex = nullptr;
  bool listBackwards = false;

  bool readDescription = true;
  FileRecord record = {};
  // The directory path of the record read last: path record `pathIndexRead`,
  // fetched from File.Paths when first asked for (a search that only looks
  // at names never pays for it). -1: the text is pathText as it stands.
  int64_t pathIndexRead = -1;
  char pathText[512] = {};
  char descriptionText[4096] = {};

  // Sequential positions in File.Data and File.Descriptions.
  uint64_t dataPos = 0;
  uint64_t descPos = 0;
};

namespace zarn {

// Serialises index changes and description writes between all programs:
// "\SEM32\ZarnSaveSem", requested for at most `timeoutMs`. A holder that died
// leaves it to the next requester, which goes on.
class SaveLock {
 public:
  explicit SaveLock(uint32_t timeoutMs);
  ~SaveLock();
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

inline constexpr uint32_t kSaveWaitMs = 5000;

// Appends a record of `size` bytes to a file of such records, at the end
// rounded up to a whole record, under the append lock (an exclusive lock on
// one byte far past any real data, which every appender of the base takes),
// so two writers never get the same offset. True with *where set.
bool AppendRecord(int fd, const void* record, size_t size, uint64_t* where);

// Reads path record n (from 0) into out (512 bytes): the text up to its
// first NUL, at most FILE_PATH_MAX characters; empty past the end.
void ReadPathRecord(int fd, int64_t n, char* out);

// Loads the current record's description into descriptionText (empty when
// its offset is 0).
void LoadDescription(FileBaseHandle* h);

// Stored form of a description text: the lines as they go into the file,
// escaped and wrapped (see Zarn.h), and the text that loading them gives.
struct StoredDescription {
  std::string lines;   // each line followed by CR LF
  std::string text;    // each line followed by LF, at most 4095 characters
  uint32_t count = 0;  // lines
};
StoredDescription StoreDescription(const char* text);

// The escape byte put in front of a stored line that would begin with ';',
// ':' or itself.
inline constexpr char kLineEscape = '\x10';
// The longest stored line, escape byte included: a reader's 512-byte buffer
// takes it with its CR in one piece.
inline constexpr size_t kStoredLineMax = 510;
inline constexpr uint32_t kDescriptionLinesMax = 50;
inline constexpr size_t kDescriptionTextMax = 4095;

}  // namespace zarn
