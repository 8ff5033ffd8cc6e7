/* The records of the file base in "Files": File.Data, File.Paths and the
 * date word, shared by the file base library, the tosser's TIC code, the file
 * base tools and the editor. Plain C, so C callers see the same layout.
 *
 * All fields are little-endian; text fields are NUL-terminated and
 * NUL-padded.
 */
#ifndef FILEBASE_FILERECORD_H
#define FILEBASE_FILERECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define FILEBASE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define FILEBASE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define FILE_RECORD_SIZE 100u       /* one record of File.Data */
#define FILE_PATH_RECORD_SIZE 514u  /* one record of File.Paths */
#define FILE_NAME_MAX 30u           /* characters of a file name */
#define FILE_UPLOADER_MAX 19u
#define FILE_PASSWORD_MAX 12u
#define FILE_PATH_MAX 259u          /* characters of a stored path, its final '\' included */

/* Flag byte 1 (flags1): set = yes. */
#define FILE_FLAG1_COPY 0x80u
#define FILE_FLAG1_FREE_FILE 0x10u
#define FILE_FLAG1_FREE_BYTES 0x04u
#define FILE_FLAG1_FREE_TIME 0x08u
/* Flag byte 2 (flags2): stored inverted, clear = yes, so a zeroed record is
 * listable and downloadable. */
#define FILE_FLAG2_NOT_LISTABLE 0x01u
#define FILE_FLAG2_NOT_DOWNLOADABLE 0x02u
/* Flag byte 4 (flags4): the builder's "this run already gave the record its
 * description" mark. */
#define FILE_FLAG4_DESC_MARK 0x80u

#pragma pack(push, 1)

/* One file of the base; File.Data is an array of these without a header,
 * each addressed by its byte offset (which the indexes store). A record
 * whose name is empty is blank (a deleted file).
 *
 *   0  name[31]      file name, at most 30 characters
 *  31  size          bytes
 *  35  uploader[20]  at most 19 characters
 *  55  password[13]  download password, at most 12 characters
 *  68  pathIndex     File.Paths record of the file's directory, from 0
 *  72  secLevel      security level
 *  76  area          area number
 *  80  flags1        FILE_FLAG1_*
 *  81  flags2        FILE_FLAG2_* (inverted)
 *  82  reserved      0
 *  83  flags4        FILE_FLAG4_DESC_MARK
 *  84  descOffset    File.Descriptions offset of the first description line
 *                    (just behind its header), 0 = none
 *  88  timesDl       times downloaded
 *  92  age           minimum age
 *  94  cost          cost (signed)
 *  96  group         group
 *  98  date          upload date (FileDate)
 */
typedef struct FileRecord {
  char name[31];
  uint32_t size;
  char uploader[20];
  char password[13];
  uint32_t pathIndex;
  uint32_t secLevel;
  uint32_t area;
  uint8_t flags1;
  uint8_t flags2;
  uint8_t reserved;
  uint8_t flags4;
  uint32_t descOffset;
  uint32_t timesDl;
  uint16_t age;
  int16_t cost;
  uint16_t group;
  uint16_t date;
} FileRecord;

/* One directory of File.Paths; record i lies at i * 514.
 *
 *   0    path[260]  upper-cased, ending in '\', NUL-padded (at most 259
 *                   characters)
 *   260  cr         '\r'
 *   261  lf         '\n'
 *   262  pad[252]   NUL
 */
typedef struct FilePathRecord {
  char path[260];
  char cr;
  char lf;
  char pad[252];
} FilePathRecord;

#pragma pack(pop)

FILEBASE_STATIC_ASSERT(sizeof(FileRecord) == FILE_RECORD_SIZE, "FileRecord is 100 bytes");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, name) == 0, "name at 0");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, size) == 31, "size at 31");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, uploader) == 35, "uploader at 35");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, password) == 55, "password at 55");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, pathIndex) == 68, "path index at 68");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, secLevel) == 72, "security level at 72");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, area) == 76, "area at 76");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, flags1) == 80, "flag byte 1 at 80");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, flags2) == 81, "flag byte 2 at 81");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, reserved) == 82, "reserved at 82");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, flags4) == 83, "flag byte 4 at 83");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, descOffset) == 84, "description offset at 84");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, timesDl) == 88, "times downloaded at 88");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, age) == 92, "age at 92");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, cost) == 94, "cost at 94");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, group) == 96, "group at 96");
FILEBASE_STATIC_ASSERT(offsetof(FileRecord, date) == 98, "date at 98");
FILEBASE_STATIC_ASSERT(sizeof(FilePathRecord) == FILE_PATH_RECORD_SIZE, "FilePathRecord is 514 bytes");
FILEBASE_STATIC_ASSERT(offsetof(FilePathRecord, cr) == 260, "CR at 260");
FILEBASE_STATIC_ASSERT(offsetof(FilePathRecord, lf) == 261, "LF at 261");

/* FileDate: the upload date word. Bits 0-4 day (1-31), bits 5-8 month
 * (1-12), bits 9-15 the year field.
 *
 * The year field holds (year - 1900) modulo 128, so it wraps in 2028. The
 * one rule for reading it back is the window of a DOS date, 1980 to 2107:
 * fields 80-127 are 1980-2027 and fields 0-79 are 2028-2107 (a DOS date
 * becomes a FileDate by adding 80 to its year field modulo 128, so the two
 * forms map one to one). Writing keeps a year inside that window: earlier
 * years are stored as 1980, later ones as 2107.
 *   2026-05-17 -> field 126;  2030-01-02 -> field 2, read back as 2030.
 * The word 0 (never dated) reads as year 2028, month 0, day 0. */
#define FILE_DATE_FIRST_YEAR 1980
#define FILE_DATE_LAST_YEAR 2107

/* A cast that is a C cast in C and a named cast in C++ (whose compilers
 * warn of the C form). */
#ifdef __cplusplus
#define FILEBASE_CAST(type, value) static_cast<type>(value)
#else
#define FILEBASE_CAST(type, value) ((type)(value))
#endif

static inline unsigned FileDateDay(uint16_t date) { return date & 0x1Fu; }
static inline unsigned FileDateMonth(uint16_t date) { return (date >> 5) & 0x0Fu; }
static inline int FileDateYear(uint16_t date) {
  return FILE_DATE_FIRST_YEAR + FILEBASE_CAST(int, ((FILEBASE_CAST(unsigned, date) >> 9) + 48u) & 0x7Fu);
}
static inline uint16_t FileDateMake(int year, unsigned month, unsigned day) {
  if (year < FILE_DATE_FIRST_YEAR) year = FILE_DATE_FIRST_YEAR;
  if (year > FILE_DATE_LAST_YEAR) year = FILE_DATE_LAST_YEAR;
  return FILEBASE_CAST(uint16_t, (FILEBASE_CAST(unsigned, (year - 1900) & 0x7F) << 9) | ((month & 0x0Fu) << 5) | (day & 0x1Fu));
}

#ifdef __cplusplus
}
#endif

#endif /* FILEBASE_FILERECORD_H */
