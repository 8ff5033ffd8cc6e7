// HOB: the string, path and file utility routines that the system editor,
// the file base utility, the message base utility and the file base library
// call, and that the file base builder and the tosser carry compiled in.
//
// Every routine works in place on a NUL-terminated byte string and takes a
// null pointer without harm: it then returns null (or 0, or "no fit") and
// changes nothing. Paths may be written with '\' or '/' separators and a
// drive letter; the file routines resolve them case-blind.
//
// Result codes of the file routines are the system's numbers (0 success,
// 2 file not found, 3 path not found, 5 access denied, 80 file exists,
// 87 invalid parameter ...).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
#define HOB_API extern "C" __attribute__((visibility("default")))
#else
#define HOB_API __attribute__((visibility("default")))
#endif

// Reads one text line from the descriptor at its current position into
// buffer (at most size-1 bytes and a NUL). *count is the number of bytes
// consumed, line end included, and the file position moves just behind
// them: "AB\r\nCD" gives "AB" (count 4), then "CD" (count 2), then "" (0).
// A line longer than size-1 bytes comes back in pieces. Returns 0 (also at
// the end of the file: empty buffer, count 0), 87 for size below 2 or a null
// buffer or count, else the error of the read or seek.
HOB_API uint32_t DOSREADLINE(int handle, char* buffer, uint32_t size, uint32_t* count);

// Pointer behind the first word (ended by blank, tab or the end) and the
// blanks and tabs after it: "COPY a b" -> "a b"; "WORD" -> "" (its NUL).
HOB_API char* STRSKIPTONEXTWORD(char* text);
// Pointer to the first blank, tab or end of the text.
HOB_API char* STRSKIPWORD(char* text);
// Pointer to the first byte that is neither blank nor tab.
HOB_API char* STRSKIPBLANKS(char* text);

// Removers; each returns the text.
HOB_API char* STRSTRIPLEFT(char* text);                       // leading blanks and tabs
HOB_API char* STRSTRIPRIGHT(char* text);                      // trailing blanks and tabs
HOB_API char* STRSTRIPCRLF(char* text);                       // trailing CR and LF in any mix
HOB_API char* STRSTRIPTRAILINGSLASH(char* path);              // trailing '/' and '\'
HOB_API char* STRSTRIPLEFTCHARS(char* text, const char* set);   // leading bytes of the set
HOB_API char* STRSTRIPRIGHTCHARS(char* text, const char* set);  // trailing bytes of the set
HOB_API char* STRREMOVECHARS(char* text, const char* set);      // every byte of the set

// Replaces every byte equal to `from` by `to`; a `from` outside 0..255
// matches nothing. Returns the text.
HOB_API char* STRCONVERTCHAR(char* text, int from, int to);

// In every run of letters (A-Z, a-z) the first becomes upper case and the
// rest lower case: "o'BRIEN mc3dONALD" -> "O'Brien Mc3Donald".
HOB_API char* STRCAPNAME(char* text);

// Appends '\' unless the path ends in '\' or '/'; "" becomes "\". The
// caller leaves room for one more byte.
HOB_API char* STRADDTRAILINGBACKSLASH(char* path);

// 0 when the name fits the pattern, 1 otherwise; letters compare without
// regard to case. '?' takes one character; a run of '*' fits the rest when
// it ends the pattern, takes nothing when a '?' follows, and otherwise
// skips up to and including the first name character equal to the next
// pattern character, never trying a later one: "*.TXT" fits "read.me.txt"
// not, "A?Z" fits "abz".
HOB_API int STRWILDCARDCOMP(const char* pattern, const char* name);

// Pointer to the first byte of the text that is in the set, or to its end.
HOB_API char* STRFINDFIRSTOF(char* text, const char* set);
// Number of bytes equal to `byte` (0..255); 0 for an empty text.
HOB_API int STRCOUNTCHAR(const char* text, int byte);

// First occurrence of the pattern in the text, or null; an empty pattern is
// found at the start. The second compares letters without regard to case.
HOB_API char* STRSEARCH(const char* text, const char* pattern);
HOB_API char* STRSEARCHNOCASE(const char* text, const char* pattern);

// 0 when the path exists; else 2 (or 3 when a directory on the way is
// missing).
HOB_API uint32_t DOSPATHEXISTS(const char* path);
// Creates the directory, creating missing parents first. 0, else the error
// of the first creation that failed (80 when it exists already).
HOB_API uint32_t DOSCREATEPATH(const char* path);
// 1 when the file system of the current directory is FAT, else 2. Drive
// letters have no meaning here, so the drive number is not looked at.
HOB_API int DOSDRIVEFSTYPE(int drive);
// When the path lies on a FAT file system, rewrites it into 8.3 names;
// elsewhere it is left as it is. Returns the path.
HOB_API char* DOSFATNAME(char* path);
// Makes the path name a file that does not exist yet: without a '.' in its
// last component ".001" is appended (the caller leaves room for 4 bytes),
// then the last three characters count up as decimal digits while the name
// is taken: "IN.PKT" -> "IN.001" -> "IN.002" ... Returns the result of the
// last existence query: non-zero when the name is free, 0 when all 1000
// names are taken (or for a null path).
HOB_API uint32_t DOSUNIQUENAME(char* path);
