// Bastil (libbastil.so): the user record server through which the system
// editor reads, finds, creates and changes user records.
//
// It opens a user file with the "User.Name.Index" beside it, finds records
// by name or handle, appends new records with their index keys, rewrites
// records in place under a byte-range lock and moves a record's key when its
// name or handle changes. It knows only the name (the first 36 bytes of a
// record) and the handle (the next 36); every call that reads, writes or
// counts takes the record size from the caller (1266 for a UserRecord).
// Offsets are byte offsets: record n (from 1) lies at (n - 1) * size.
//
// Threads: appends and key changes are serialised by the library's mutex;
// searches and reads take no lock.
//
// The index rebuild and the packer: every write (USERSAVE, USERWRITERECORD,
// USERCHANGE) holds the user base lock shared (UserBaseLock.h), so it waits
// (2000 ms at most, then fails with -1 or 0 and changes nothing) while one
// of those tools reads and replaces the base, and it opens the new files
// the tool left before it writes. After a pack has moved the records, a
// rewrite or key change at an offset that the calling thread learnt before
// the pack (by a search, read or count through this handle) is refused with
// -1 or 0: search again and write at the new offset. USEROPEN, and a write
// that finds "Users" missing, first finish a pack that a kill interrupted
// ("Users.Journal" beside "Users"). One process at a time works with the
// library: the first USEROPEN takes an exclusive lock in the named-object
// directory, held until the last handle is closed.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BASTIL_EXPORT __attribute__((visibility("default")))

typedef struct KelvakTree KelvakTree;
typedef struct KelvakIndex KelvakIndex;
typedef struct KelvakKey KelvakKey;

// Allocated zeroed by USEROPEN and freed by USERCLOSE; callers only pass it.
typedef struct UserHandle {
  KelvakTree* tree;    // the B+tree handle
  KelvakIndex* index;  // "User.Name.Index"
  int fd;              // the user file
  KelvakKey* key;      // the key buffer
} UserHandle;

// USEROPEN results.
#define USER_OK 0
#define USER_NO_MEMORY 1          // no memory for the handle
#define USER_INIT_FAILED 2        // the B+tree handle cannot be started
#define USER_KEY_FAILED 3         // the key buffer cannot be made
#define USER_MAKE_INDEX_FAILED 4  // a new user file's index cannot be made (or an index is already there)
#define USER_OPEN_INDEX_FAILED 5  // the index of an existing user file cannot be opened
#define USER_OPEN_FILE_FAILED 6   // the user file cannot be opened (or another process has the library)

// Opens the user file and "User.Name.Index" in the same directory. A missing
// user file is created empty together with a new index; an existing user
// file or index is never truncated or replaced: a new user file beside an
// index that already holds keys fails with 4 (the new file is removed
// again). A missing user file beside "<file>.New" (a pack cut short) is not
// made: 6. A pack that a kill interrupted is finished first; when it cannot
// be (its journal unreadable, its files not put in place) or a packer is at
// work: 6. On failure *handle is not set and nothing stays open.
BASTIL_EXPORT int USEROPEN(const char* fileName, UserHandle** handle);

// Closes the index and the user file and frees the handle. The result of
// closing the user file (0), or -1 when no file was open or the index could
// not be written (the handle is freed either way).
BASTIL_EXPORT int USERCLOSE(UserHandle* handle);

// The byte offset of the record whose name or handle is `name` (A-Z
// folded), or -1 when there is none. The index hit is confirmed against the
// record's own name and handle, so a text that only shares the checksum is
// not found. When found and `record` is not null, recordSize bytes at the
// offset are read into it. USER_SEARCH_ERROR (-2) when the index or the
// record could not be read: whether the user is there is not known (a
// caller that only tests for a negative result takes it as not found).
#define USER_SEARCH_ERROR (-2)
BASTIL_EXPORT int32_t USERSEARCH(UserHandle* handle, const char* name, void* record, uint32_t recordSize);

// Writes a record. offset -1 appends: a record without a name, or whose
// name's key is taken, is refused with 0 and nothing written; otherwise the
// name's key (and the handle's, when it needs one and is free) is added and
// the record written at count * size. An append whose keys could not be
// written and flushed to disk fails with -1 and its record is taken back;
// so does one that cannot learn the file's size. Another offset rewrites that record in
// place without touching its keys (move them with USERCHANGE).
// Result: the offset written; 0 when an append is refused; -1 when the
// write failed (an append then takes its keys back) or the mutex was not
// obtained within 2000 ms.
BASTIL_EXPORT int32_t USERSAVE(UserHandle* handle, const void* record, int32_t offset, uint32_t recordSize);

// Whole records in the user file: its size divided by recordSize (0 also
// when the size cannot be had).
BASTIL_EXPORT uint32_t USERCOUNT(UserHandle* handle, uint32_t recordSize);

// Moves a record's key from the old text to the new one. The new key is
// added first; only then is the old entry (old key with this offset)
// deleted, so a failed change leaves the user findable by the old text.
// When both texts give the same key nothing moves. 1 when the record now
// has the new key, else 0 (also when the mutex was not obtained).
BASTIL_EXPORT int USERCHANGE(UserHandle* handle, const char* oldName, const char* newName, int32_t offset);

// Writes recordSize bytes at the offset under a byte-range lock. 0, or -1
// when the write failed or was short.
BASTIL_EXPORT int USERWRITERECORD(UserHandle* handle, int32_t offset, const void* record, uint32_t recordSize);

// Reads recordSize bytes at the offset. 0, or -1 when the read failed or
// was short.
BASTIL_EXPORT int USERREADRECORD(UserHandle* handle, int32_t offset, void* buffer, uint32_t recordSize);

#ifdef __cplusplus
}
#endif
