// Kelvak: the B+tree index library of the user base and the file base.
//
// An index is one file holding ordered entries of (key text, 32-bit data);
// the data is the byte offset of a record in a data file. Keys are NUL-ended
// byte strings of 1 to KELVAK_MAX_KEY bytes compared as unsigned bytes, so
// "0005\xFF\xFF\xFF" sorts after every "0005..." name. An index allows equal
// keys (duplicates flag 1; equal keys then lie in ascending data order) or
// not (flag 0), fixed when it is made; an index must be opened with the flag
// it was made with.
//
// A caller starts one tree handle (INITBPLUS), opens indexes with it and
// works through key buffers (INITKEY). A key buffer carries the text and the
// data for the next search, add or delete, and its own position in every
// index it has been positioned in.
//
// Positions and walks: a position is the (key, data) pair the buffer was
// last positioned on in that index. NEXTKEY moves to the first entry after
// that pair and PREVKEY to the last entry before it, whatever was added or
// deleted meanwhile, so a walk that deletes or adds entries (through the same
// or another buffer) neither skips nor repeats an entry. ADDKEY, DELETEKEY,
// SETKEY and SETRECORDOFFSET never move a position. A LOCATEKEY or FINDKEY
// that finds nothing leaves the position just before its text, so PREVKEY
// then gives the last entry below the text (the last entry of the index when
// the text lies past the end).
//
// Changes and other processes: changes made by one thread are pending until
// BUFFERFLUSH or CLOSEINDEX (or until 262144 changes have piled up), and are
// then committed and written to disk as a whole. Until then that thread
// reads its own changes, other threads and processes read the committed
// state, and other writers of the same index wait. A reader never sees part
// of a commit. A change that fails (other than "exists" or "not there") ends
// the thread's pending changes: the next BUFFERFLUSH or CLOSEINDEX reports -1.
// A commit whose write fails (a full or failing disk) is reported the same
// way and leaves the index as the last commit left it, readable and, once
// the disk takes writes again, writable by the same process.
//
// Flushes: commits are written to the file at once but flushed to disk
// (fdatasync) by BUFFERFLUSH, CLOSEINDEX and DEINITBPLUS, which flush what
// this process committed to the index and report a flush that fails with
// -1. Such a failure is never retried into a success: the pages the disk
// did not take may be gone from memory too, so from then on every
// BUFFERFLUSH, CLOSEINDEX and DEINITBPLUS of that index in this process
// reports -1, until the last handle of the process on the file is closed.
// A caller that gets -1 must not put the index in place of another one.
//
// Threads: an index handle may be used from several threads; a key buffer
// belongs to one thread at a time; pending changes belong to the thread that
// made them and are committed by its own BUFFERFLUSH or CLOSEINDEX.
//
// Files: each index is one file; while it is open a companion "<file>-lock"
// lies beside it. Use KelvakRemoveIndexFile and KelvakRenameIndexFile to
// delete or move a closed index, so the companion follows.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELVAK_EXPORT __attribute__((visibility("default")))

// Longest key text in bytes (the system's keys are at most 33).
#define KELVAK_MAX_KEY 255

typedef struct KelvakTree KelvakTree;    // B+tree handle
typedef struct KelvakIndex KelvakIndex;  // one open index file
typedef struct KelvakKey KelvakKey;      // key buffer

// Starts a tree handle; null when out of memory.
KELVAK_EXPORT KelvakTree* INITBPLUS(void);
// Closes the indexes still open through the handle (as CLOSEINDEX), frees
// its key buffers and the handle. 1, or -1 when an index could not be
// written (its pending changes are lost) or flushed to disk.
KELVAK_EXPORT int DEINITBPLUS(KelvakTree* tree);

// Creates an empty index file (an existing one is replaced) and opens it;
// the empty index and its name in the folder are flushed to disk first.
// duplicates: 1 equal keys allowed, 0 unique keys. Null on failure (a full
// file system or a failed flush included: the blocks LMDB writes through
// its maps are taken before it maps them, so no process dies of SIGBUS),
// and then no file of that name is left.
KELVAK_EXPORT KelvakIndex* MAKEINDEX(KelvakTree* tree, const char* fileName, int duplicates);
// Opens an existing index (the name is resolved case-blind). Null when the
// file is missing, is no index, or was made with the other duplicates flag.
KELVAK_EXPORT KelvakIndex* OPENINDEX(KelvakTree* tree, const char* fileName, int duplicates);
// Commits the calling thread's pending changes, writes them to disk and
// closes the index. 1, or -1 when the changes could not be written or
// flushed (now or by an earlier flush of the index in this process).
KELVAK_EXPORT int CLOSEINDEX(KelvakTree* tree, KelvakIndex* index);

// A new key buffer (empty text, data 0, no positions); null on failure.
KELVAK_EXPORT KelvakKey* INITKEY(KelvakTree* tree);
// Frees a key buffer. 1, or -1 for a null argument.
KELVAK_EXPORT int DEINITKEY(KelvakTree* tree, KelvakKey* key);

// The text for the next search, add or delete. 1, or -1 when the text is
// null or longer than KELVAK_MAX_KEY (the buffer then holds no text and the
// operations that need one fail).
KELVAK_EXPORT int SETKEY(KelvakKey* key, const char* text);
// The data for the next add or delete.
KELVAK_EXPORT void SETRECORDOFFSET(KelvakKey* key, uint32_t data);
// The data of the entry the buffer was last positioned on (or the value of
// a later SETRECORDOFFSET); 0 for a null buffer.
KELVAK_EXPORT uint32_t GETRECORDOFFSET(const KelvakKey* key);

// Searches for an entry whose key equals the text exactly and positions on
// it (the lowest data among equal keys). 1 found, 0 not found, -1 error.
KELVAK_EXPORT int FINDKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index);
// Positions on the first entry whose key is not less than the text.
// 1 positioned, -1 when there is none (or on error).
KELVAK_EXPORT int LOCATEKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index);
// Positions on the first entry. 1, or -1 when the index is empty.
KELVAK_EXPORT int FIRSTKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index);
// Moves to the next / previous entry from the buffer's position in this
// index. 1 positioned, -1 at the end / start (the position then stays) or
// when the buffer was never positioned in this index.
KELVAK_EXPORT int NEXTKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index);
KELVAK_EXPORT int PREVKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index);

// Adds the entry (text, data). 1 added; 0 not added because the key exists
// in a unique index or the same pair exists in a duplicates index; -1 error
// (no text, write failure).
KELVAK_EXPORT int ADDKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index);
// ADDKEY for an index filled in key order (a rebuild writing its sorted
// keys into a new index): the entry goes behind the last one without a
// search, and the pages fill up. 1 added; 0 not added because the text does
// not sort after the index's last text (in a duplicates index too: a second
// entry under the last text goes in by ADDKEY); -1 error.
KELVAK_EXPORT int KelvakAppendKey(KelvakTree* tree, KelvakKey* key, KelvakIndex* index);
// Removes the entry whose text and data both equal the buffer's; an entry
// with the same text and other data stays. 1 removed, 0 no such entry,
// -1 error.
KELVAK_EXPORT int DELETEKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index);

// Commits the calling thread's pending changes and writes the index to
// disk. 1, or -1 when changes could not be written (or were lost earlier)
// or the flush failed (now or earlier, see "Flushes" above).
KELVAK_EXPORT int BUFFERFLUSH(KelvakTree* tree, KelvakIndex* index);

// A number that stays the same as long as nothing the calling thread would
// read in the index has changed: it moves with every commit of any thread or
// process. 0 (compare nothing) while the calling thread has changes of its
// own pending, or for a null index. A reader can keep an answer while the
// number it got with it stays.
KELVAK_EXPORT uint64_t KelvakIndexVersion(KelvakIndex* index);

// The device and inode numbers of the file the index has open, so a caller
// can tell whether the name still leads to it (another program may have put
// a new index in its place). 1, or -1 for a null argument.
KELVAK_EXPORT int KelvakIndexFileId(KelvakIndex* index, uint64_t* device, uint64_t* inode);

// Deletes a closed index file and its companion. 0, or the errno of the
// failed deletion (ENOENT when there was no index file).
KELVAK_EXPORT int KelvakRemoveIndexFile(const char* fileName);
// Renames a closed index file without replacing an existing target; the
// companions of both names are removed. 0, or an errno value (EEXIST when
// the target exists). Within a file system the folder is not flushed.
KELVAK_EXPORT int KelvakRenameIndexFile(const char* from, const char* to);
// What KelvakReplaceIndexFile did. KELVAK_REPLACED: the new index stands
// under the name and its folder was flushed. KELVAK_NOT_REPLACED: nothing
// was renamed (error: the errno, ENOENT when there was no index to put in
// place). KELVAK_REPLACED_NOT_FLUSHED: the new index stands under the name
// but its folder could not be flushed (error: the flush's errno), so a
// crash may yet bring the old index back; the caller reports that, and
// must not take it for "not replaced".
typedef enum KelvakReplaceOutcome {
  KELVAK_REPLACED = 0,
  KELVAK_NOT_REPLACED = 1,
  KELVAK_REPLACED_NOT_FLUSHED = 2
} KelvakReplaceOutcome;
typedef struct KelvakReplaceResult {
  KelvakReplaceOutcome outcome;
  int error;  // 0 with KELVAK_REPLACED
} KelvakReplaceResult;
// Puts a closed, complete index in place of another in one step (an
// existing target is replaced, so the target name always leads to a whole
// index) and makes the rename durable by flushing the target's folder.
KELVAK_EXPORT KelvakReplaceResult KelvakReplaceIndexFile(const char* from, const char* to);

#ifdef __cplusplus
}
#endif
