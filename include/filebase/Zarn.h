/* ZARN (libzarn.so): the file base library. Every program but the builder
 * reaches the file base in "Files" through it: File.Data (FileRecord),
 * File.Paths (FilePathRecord), File.Descriptions and the three indexes
 * File.Name.Index, File.Area.Name.Index and File.Area.Dated.Index.
 *
 * A program calls ZARNINIT once, opens a base directory into a
 * FileBaseHandle and then works on one current record at a time: a search,
 * a listing step or a sequential read makes a record current; accessors
 * read and change its fields; ZARNSETFILERECORD writes it back. The indexes
 * and the descriptions are kept in step by separate calls, which the caller
 * makes when it sees fit: the library checks nothing on its own behalf.
 *
 * Whenever a record is read, the index-entry fields (name, record offset,
 * date, area) are set from it, its directory path is taken from File.Paths
 * (when first asked for, by ZARNGETPATHNAME) and, while the read-description
 * flag is on (the default), its description is loaded; with the flag off the
 * description text is empty.
 *
 * Index keys (built from the index-entry fields):
 *   File.Area.Name.Index   "%05u%s" of area and name, upper-cased, cut to
 *                          25 characters (so 20 of the name); unique
 *   File.Area.Dated.Index  "%05u%03d%02u%02u" of area, year - 1900, month
 *                          and day of the FileDate; equal keys allowed
 *   File.Name.Index        the name upper-cased, cut to 20 characters;
 *                          equal keys allowed
 * Every area prefix has five digits, so the keys of area 1000 never mix with
 * those of area 10000, and the three-digit year keeps 1999, 2000 and 2028 in
 * date order.
 *
 * Descriptions: a block in File.Descriptions is a header ";NAME AREA\r\n"
 * followed by its lines, each ending in CR LF. Dead blocks have the first
 * byte of the header and of each line overwritten with ':'. A stored line
 * that would begin with ';' or ':' (or with the escape byte 0x10 itself) is
 * written with the escape byte 0x10 in front, which loading removes; a CR in
 * a text breaks the line like LF; stored lines are at most 510 bytes (longer
 * ones are wrapped) and a description keeps at most 50 lines and 4095
 * characters. So no text can end or take over another file's block.
 *
 * Concurrency: several programs may have one base open. Index changes and
 * description writes are serialised on the named mutex "\SEM32\ZarnSaveSem"
 * (5000 ms); appends to File.Data and File.Paths take an exclusive lock on
 * a range far past the end of the file, so two writers never get the same
 * offset. Rewrites in place take no lock. A handle belongs to one thread at
 * a time.
 *
 * Paths are stored as given, upper-cased, in DOS form; open the files they
 * name through the platform layer's case-blind lookup.
 */
#ifndef FILEBASE_ZARN_H
#define FILEBASE_ZARN_H

#include <stdint.h>

#include "filebase/FileRecord.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_EXPORT __attribute__((visibility("default")))

/* The open base; allocated by ZARNOPEN, freed by ZARNCLOSE. */
typedef struct FileBaseHandle FileBaseHandle;

/* Result codes. */
#define ZARN_OK 0
#define ZARN_NO_RECORD 1            /* searches and listings: no record there */
#define ZARN_DESC_MUTEX_TIMEOUT 1   /* ZARNSETFILEDESCRIPTION: mutex not obtained */
#define ZARN_BAD_HANDLE 6           /* a null handle */
#define ZARN_BAD_ARGUMENT 87        /* a null directory or out pointer */
#define ZARN_NO_MEMORY 90
#define ZARN_BPLUS_FAILED 91
#define ZARN_MUTEX_TIMEOUT 92       /* index changes: mutex not obtained in 5000 ms */
#define ZARN_OPEN_DATA 100
#define ZARN_OPEN_DESCRIPTIONS 101
#define ZARN_OPEN_PATHS 102
#define ZARN_OPEN_NAME_INDEX 103
#define ZARN_OPEN_DATED_INDEX 104
#define ZARN_OPEN_AREA_NAME_INDEX 105
#define ZARN_DATA_SEEK 150          /* a record offset below -1 */
#define ZARN_DATA_WRITE 151
#define ZARN_DATA_READ 152          /* no whole record there: also the end of sequential reading */
#define ZARN_READ_ERROR 153         /* a read of a file of the base failed (an I/O error, never
                                       the end of its data): ZARNLASTERROR names the file and
                                       the error */
#define ZARN_PATH_WRITE 160         /* File.Paths write failed or was short */
#define ZARN_PATH_TOO_LONG 161      /* path longer than 259 characters: refused */
#define ZARN_DESC_WRITE 170         /* File.Descriptions write failed */
#define ZARN_KEY_BUFFER 180
#define ZARN_DELETE_DATED 190
#define ZARN_DELETE_AREA_NAME 191
#define ZARN_DELETE_NAME 192
#define ZARN_ADD_DATED 200
#define ZARN_ADD_AREA_NAME 201
#define ZARN_ADD_NAME 202
#define ZARN_INDEX_FLUSH 210        /* ZARNCLOSE: an index could not be written to disk */

/* Buffer sizes the callers pass. */
#define ZARN_DESCRIPTION_SIZE 4096  /* ZARNGETFILEDESCRIPTION */
#define ZARN_LINE_SIZE 512          /* ZARNREADDESCRIPTIONLINE */
#define ZARN_PATH_SIZE 512          /* ZARNGETPATHNAME, ZARNREADFILEPATH */
#define ZARN_INDEX_NAME_SIZE 512    /* ZARNGETINDEXFILENAME */

/* ---- Lifecycle and records ---- */

/* Creates "\SEM32\ZarnSaveSem", or opens it when another program has it.
 * Calls nest; each ZARNINIT wants one ZARNDEINIT. 0 or the platform's
 * code. */
ZARN_EXPORT uint32_t ZARNINIT(void);
/* Closes the mutex after the last ZARNDEINIT. */
ZARN_EXPORT void ZARNDEINIT(void);

/* Opens the base in `directory` ("Files"): the three data files and the
 * three indexes. create 1 creates missing data files (existing content
 * stays) and makes the indexes new and empty. 0, or 87 (null argument),
 * 90, 91, 92, 180, 100-105, 153 (the ready mark of a set of new indexes is
 * there but cannot be read: the set may be half traded, so the base does
 * not open until it can be read; errno tells why). *handle is set only on
 * success.
 * First it finishes what a killed program left (under the save mutex): a
 * set of new indexes in "<directory>/Reindex" marked ready goes in place of
 * the old set as a whole (92 when the mutex is not had meanwhile; 103-105
 * when an index can neither be put in place nor taken back: the set is
 * finished by a later open), a new base in "<directory>/New" marked ready
 * is swapped in, a prune of the
 * descriptions between its renames is finished (or, before them, undone)
 * and its link pass run again, and the index entries of records that a
 * handle of a dead process was changing (noted in "File.Journal", which
 * the open creates) are put in step with the records. The handle keeps a
 * slot of File.Journal while it is open; ZARNCLOSE empties it. */
ZARN_EXPORT uint32_t ZARNOPEN(const char* directory, FileBaseHandle** handle, int create);
/* Closes everything and frees the handle (also on a failure). 0, or 210
 * when an index could not be written to disk as it closed: its last
 * changes may be lost. */
ZARN_EXPORT uint32_t ZARNCLOSE(FileBaseHandle* handle);

/* What the handle's last failure met: the errno (0: none) and, in *file
 * when file is not null, the name of the file or folder (valid until the
 * next call through the handle). It is set by
 *  - a call that returned ZARN_READ_ERROR: the file whose read failed
 *    ("File.Data", "File.Descriptions", "File.Paths" or an index);
 *  - ZARNREADDESCRIPTIONLINE, which gives 0 both at the end of the file and
 *    when a read failed: it clears the error first, so a 0 with an error
 *    here is a failed read;
 *  - ZARNOPEN, when it finished work a stopped program left (a new base or
 *    new descriptions swapped in) and the flush of that work to disk
 *    failed: the base is open and the work stands, but it may not be on
 *    disk (the name is then the folder, or File.Data). Right after an open
 *    that met no such failure it is 0.
 * Calls that succeed leave it as it was. */
ZARN_EXPORT int ZARNLASTERROR(FileBaseHandle* handle, const char** file);

/* Sequential reading of File.Data starts again at its first record. */
ZARN_EXPORT void ZARNRESETFILEPTR(FileBaseHandle* handle);
/* Reads the next record at the sequential position (and its description,
 * while descriptions are read). 0; 152 at the end of File.Data (a last
 * record cut short counts as the end); 153 when a read failed: the position
 * stays, nothing was read, and the data goes on behind it. */
ZARN_EXPORT uint32_t ZARNRAWREADFILERECORD(FileBaseHandle* handle);
/* Writes the current record at the index-entry record offset; with offset
 * -1 appends it and sets the offset to where it went (a partial record left
 * at the end by a crash is padded out first). 0, 150, 151 (also when the
 * note of the new record in File.Journal could not be written: nothing is
 * appended). */
ZARN_EXPORT uint32_t ZARNSETFILERECORD(FileBaseHandle* handle);
/* Clears the current record, its description text and line positions; the
 * index-entry fields and the path text stay. */
ZARN_EXPORT void ZARNZEROFILERECORD(FileBaseHandle* handle);
/* Whether reading a record also loads its description (on = non-zero). */
ZARN_EXPORT void ZARNSETREADDESCFLAG(FileBaseHandle* handle, int on);

/* ---- Searches and listings: 0 positioned (the record is current), 1 no
 * record there, 152 the index names a record File.Data does not hold, 153
 * the record, its description or the index could not be read (the current
 * record stays as it was). The library does not stop at area or name
 * boundaries: callers do. ---- */

/* The file `name` in `area`: the area-and-name entry is confirmed against
 * the record's whole name (case-blind) and area, so a file sharing only its
 * first 20 characters is not found. When nothing is found the current
 * record stays as it was. */
ZARN_EXPORT uint32_t ZARNFINDEXACT(FileBaseHandle* handle, const char* name, uint32_t area);
/* The first entry of File.Name.Index. */
ZARN_EXPORT uint32_t ZARNFIRSTNAME(FileBaseHandle* handle);
/* The first name not below the pattern's part before its first '*' or '?'
 * (at most 29 characters, upper-cased; compared over the 20 the key
 * holds). */
ZARN_EXPORT uint32_t ZARNFINDFIRSTNAME(FileBaseHandle* handle, const char* pattern);
ZARN_EXPORT uint32_t ZARNFINDNEXTNAME(FileBaseHandle* handle);
ZARN_EXPORT uint32_t ZARNFINDPREVIOUSNAME(FileBaseHandle* handle);

#define ZARN_LIST_BACKWARDS 2  /* listing flags */
#define ZARN_LIST_BY_DATE 4
#define ZARN_LIST_BY_NAME 8

/* Starts a listing of `area`. The index is File.Area.Name.Index, or
 * File.Area.Dated.Index with ZARN_LIST_BY_DATE; ZARN_LIST_BACKWARDS walks
 * down. The start: with `date` (seconds since 1970, not 0) that local day;
 * else with ZARN_LIST_BY_NAME and a name, the name's part before '*' or '?'
 * in File.Area.Name.Index; else the area's first entry (backwards: its
 * last). Backwards, the first record is the last entry below the start. */
ZARN_EXPORT uint32_t ZARNLISTFIRST(FileBaseHandle* handle, uint32_t area, uint32_t flags, int64_t date,
                                   const char* name);
/* The next entry of the listing's index in its direction. */
ZARN_EXPORT uint32_t ZARNLISTNEXT(FileBaseHandle* handle);

/* ---- Index entries ---- */

/* At most 511 characters; a null name is ignored. */
ZARN_EXPORT void ZARNSETINDEXFILENAME(FileBaseHandle* handle, const char* name);
/* Copies the name into a buffer of ZARN_INDEX_NAME_SIZE bytes (31 suffice
 * for names taken from records); returns the buffer, null for a null one. */
ZARN_EXPORT char* ZARNGETINDEXFILENAME(FileBaseHandle* handle, char* buffer);
/* -1 makes the next ZARNSETFILERECORD append. */
ZARN_EXPORT void ZARNSETINDEXRECORDOFFSET(FileBaseHandle* handle, int32_t offset);
ZARN_EXPORT int32_t ZARNGETINDEXRECORDOFFSET(FileBaseHandle* handle);
/* Copies the date in (a null pointer is ignored) or out; the getter returns
 * its pointer. */
ZARN_EXPORT void ZARNSETINDEXENTRYDATE(FileBaseHandle* handle, const uint16_t* date);
ZARN_EXPORT uint16_t* ZARNGETINDEXENTRYDATE(FileBaseHandle* handle, uint16_t* date);
ZARN_EXPORT void ZARNSETINDEXAREANUMBER(FileBaseHandle* handle, uint32_t area);
ZARN_EXPORT uint32_t ZARNGETINDEXAREANUMBER(FileBaseHandle* handle);

/* Adds the three entries of the index-entry fields, in the order area and
 * name (201), dated (200), name (202), each flushed to disk. An entry that
 * is already there with this offset counts as added in the indexes that
 * allow equal keys. When a later step fails the earlier entries of this call
 * are taken out again. 0, 92, 200, 201, 202. */
ZARN_EXPORT uint32_t ZARNADDINDEXENTRIES(FileBaseHandle* handle);
/* Deletes the three entries (all three are tried). 0, 92, or the first of
 * 190 (dated), 191 (area and name), 192 (name) that failed. 190 also when
 * the note of File.Journal could not be written: then nothing is deleted.
 * An entry an index could not take out (a failed write) stays noted through
 * the handle's close, and the next open of the base takes it out. */
ZARN_EXPORT uint32_t ZARNDELETEINDEXENTRIES(FileBaseHandle* handle);

/* ---- Descriptions and paths ---- */

/* Copies the current description (each line followed by LF) into a buffer
 * of ZARN_DESCRIPTION_SIZE bytes; a null buffer is ignored. 0. */
ZARN_EXPORT uint32_t ZARNGETFILEDESCRIPTION(FileBaseHandle* handle, char* buffer);
/* Replaces the current record's description: the old block (header and
 * lines, found from the record's description offset) is looked up first,
 * the new block is appended, and only when it is stored is the old one
 * marked dead, its lines before its header. A null or empty text removes
 * the description (offset 0). The record is not written: write it with
 * ZARNSETFILERECORD to keep the new offset. 0, 1 (mutex not obtained in
 * 5000 ms), 153 (File.Descriptions could not be read: nothing was written),
 * 170 (write failed: the old description and offset stay, or, when only
 * marking the old block failed, the new one is in place and the old block
 * keeps its header). */
ZARN_EXPORT uint32_t ZARNSETFILEDESCRIPTION(FileBaseHandle* handle, const char* text);
ZARN_EXPORT uint32_t ZARNGETDESCOFFSET(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETDESCOFFSET(FileBaseHandle* handle, uint32_t offset);
/* Sequential reading of File.Descriptions starts again at its beginning. */
ZARN_EXPORT void ZARNRESETDESCFILEPTR(FileBaseHandle* handle);
/* Reads the next line as stored (without its line end, escape byte kept)
 * into a buffer of ZARN_LINE_SIZE bytes. The file offset just behind the
 * line; 0 at the end of the file or when the read failed, which
 * ZARNLASTERROR tells apart (non-zero after a failed read; the position
 * stays). */
ZARN_EXPORT uint32_t ZARNREADDESCRIPTIONLINE(FileBaseHandle* handle, char* buffer);
/* Copies the current record's directory path (at most 259 characters) into
 * a buffer of ZARN_PATH_SIZE bytes; a null buffer is ignored. 0, or 153
 * when File.Paths could not be read (the buffer is then empty, and the
 * next call reads again). */
ZARN_EXPORT uint32_t ZARNGETPATHNAME(FileBaseHandle* handle, char* buffer);
/* Path record n into a buffer of ZARN_PATH_SIZE bytes; empty past the end.
 * 0, or 153 when the read failed (the buffer is then empty too: only the
 * result tells the end of the list from an error). */
ZARN_EXPORT uint32_t ZARNREADFILEPATH(FileBaseHandle* handle, int32_t n, char* buffer);
/* Writes path record n, or appends for n = -1: the path upper-cased (a-z),
 * with '\' appended unless it ends in '\' or '/' ("" becomes "\"). 0, 160
 * (failed, or n below -1), 161 (longer than 259 characters with its '\', or
 * null: nothing written). */
ZARN_EXPORT uint32_t ZARNWRITEFILEPATH(FileBaseHandle* handle, int32_t n, const char* path);
ZARN_EXPORT uint32_t ZARNGETPATHINDEX(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETPATHINDEX(FileBaseHandle* handle, uint32_t index);

/* ---- Fields of the current record. Text getters copy into the caller's
 * buffer (31, 20 and 13 bytes) and return it; text setters clear the field
 * and copy at most its length less one. Flag setters take 0 / non-zero,
 * flag getters return 0 or 1. ---- */

ZARN_EXPORT char* ZARNGETFILENAME(FileBaseHandle* handle, char* buffer);
ZARN_EXPORT void ZARNSETFILENAME(FileBaseHandle* handle, const char* name);
ZARN_EXPORT uint32_t ZARNGETFILESIZE(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETFILESIZE(FileBaseHandle* handle, uint32_t size);
ZARN_EXPORT char* ZARNGETUPLOADER(FileBaseHandle* handle, char* buffer);
ZARN_EXPORT void ZARNSETUPLOADER(FileBaseHandle* handle, const char* uploader);
ZARN_EXPORT char* ZARNGETPASSWORD(FileBaseHandle* handle, char* buffer);
ZARN_EXPORT void ZARNSETPASSWORD(FileBaseHandle* handle, const char* password);
ZARN_EXPORT uint32_t ZARNGETFILEAREA(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETFILEAREA(FileBaseHandle* handle, uint32_t area);
ZARN_EXPORT uint16_t* ZARNGETFILEDATE(FileBaseHandle* handle, uint16_t* date);
ZARN_EXPORT void ZARNSETFILEDATE(FileBaseHandle* handle, const uint16_t* date);
ZARN_EXPORT uint32_t ZARNGETSECLEVEL(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETSECLEVEL(FileBaseHandle* handle, uint32_t level);
ZARN_EXPORT uint32_t ZARNGETTIMESDL(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETTIMESDL(FileBaseHandle* handle, uint32_t times);
ZARN_EXPORT uint16_t ZARNGETAGE(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETAGE(FileBaseHandle* handle, uint16_t age);
ZARN_EXPORT int16_t ZARNGETCOST(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETCOST(FileBaseHandle* handle, int16_t cost);
ZARN_EXPORT uint16_t ZARNGETGROUP(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETGROUP(FileBaseHandle* handle, uint16_t group);
ZARN_EXPORT int ZARNGETCOPYFILE(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETCOPYFILE(FileBaseHandle* handle, int on);
ZARN_EXPORT int ZARNGETFREEFILE(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETFREEFILE(FileBaseHandle* handle, int on);
ZARN_EXPORT int ZARNGETFREEBYTES(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETFREEBYTES(FileBaseHandle* handle, int on);
ZARN_EXPORT int ZARNGETFREETIME(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETFREETIME(FileBaseHandle* handle, int on);
ZARN_EXPORT int ZARNGETLISTABLE(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETLISTABLE(FileBaseHandle* handle, int on);
ZARN_EXPORT int ZARNGETDLABLE(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETDLABLE(FileBaseHandle* handle, int on);
ZARN_EXPORT int ZARNGETDESCMARK(FileBaseHandle* handle);
ZARN_EXPORT void ZARNSETDESCMARK(FileBaseHandle* handle, int on);

/* 997. */
ZARN_EXPORT int ZARNVERSION(void);

#ifdef __cplusplus
}
#endif

#endif /* FILEBASE_ZARN_H */
