/* A caller of libzarn.so written in C, as the BBS's own programs call it:
 * only the C header, the record sizes of the header and buffers of exactly
 * the sizes the calls document (allocated one by one, so the sanitizer build
 * sees any byte written past them). Exit code 0 when every check holds. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filebase/Zarn.h"

/* Counts the failed checks; main turns a nonzero count into exit code 1, and each check keeps
   running after a failure. */
static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* Callback for nftw: it removes each entry it is given, and a nonzero result from remove stops the
   walk. */
static int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

int main(void) {
  const char* tmp = getenv("TMPDIR");
  char root[512];
  /* mkdtemp replaces the trailing XXXXXX, so each run gets a fresh root under TMPDIR, or under
     /tmp when TMPDIR is unset or empty. */
  snprintf(root, sizeof root, "%s/zarnc-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(root)) return 2;
  char ipc[600], files[600];
  snprintf(ipc, sizeof ipc, "%s/ipc", root);
  snprintf(files, sizeof files, "%s/Files", root);
  /* VIPC points the library at a directory inside the temporary root, so it is set before
     ZARNINIT. */
  setenv("VIPC", ipc, 1);
  mkdir(files, 0755);

  CHECK(sizeof(FileRecord) == 100);
  CHECK(sizeof(FilePathRecord) == 514);
  CHECK(ZARNVERSION() == 997);
  CHECK(ZARNINIT() == 0);
  FileBaseHandle* h = NULL;
  CHECK(ZARNOPEN(files, &h, 1) == ZARN_OK);
  if (!h) return 1;

  /* Each buffer is exactly the documented size and is allocated on its own, so a write one byte
     past it shows up under the sanitizer. */
  char* path = malloc(ZARN_PATH_SIZE);
  char* line = malloc(ZARN_LINE_SIZE);
  char* text = malloc(ZARN_DESCRIPTION_SIZE);
  char* indexName = malloc(ZARN_INDEX_NAME_SIZE);
  /* The name, uploader and password buffers take the field maximum plus one byte for the
     terminator. */
  char* name = malloc(FILE_NAME_MAX + 1);
  char* uploader = malloc(FILE_UPLOADER_MAX + 1);
  char* password = malloc(FILE_PASSWORD_MAX + 1);

  CHECK(ZARNWRITEFILEPATH(h, -1, "c:\\downloads\\new") == 0);
  CHECK(ZARNREADFILEPATH(h, 0, path) == 0);
  /* The path is expected back in upper case with a trailing backslash added. */
  CHECK(strcmp(path, "C:\\DOWNLOADS\\NEW\\") == 0);

  const uint16_t date = FileDateMake(2026, 5, 17);
  ZARNZEROFILERECORD(h);
  ZARNSETFILENAME(h, "Hello_World_From_A_C_Caller.zip");
  ZARNSETUPLOADER(h, "A Caller Written In C");
  ZARNSETPASSWORD(h, "longerthantwelve");
  ZARNSETFILEAREA(h, 42);
  ZARNSETFILESIZE(h, 1234);
  ZARNSETFILEDATE(h, &date);
  ZARNSETPATHINDEX(h, 0);
  ZARNSETINDEXRECORDOFFSET(h, -1);
  ZARNSETINDEXFILENAME(h, ZARNGETFILENAME(h, name));
  ZARNSETINDEXAREANUMBER(h, 42);
  ZARNSETINDEXENTRYDATE(h, &date);
  CHECK(ZARNSETFILERECORD(h) == 0);
  /* An offset of -1 appends the record; on an empty base the first record lands at offset 0. */
  CHECK(ZARNGETINDEXRECORDOFFSET(h) == 0);
  CHECK(ZARNADDINDEXENTRIES(h) == 0);
  CHECK(ZARNSETFILEDESCRIPTION(h, "line one\n;line two\n") == 0);
  CHECK(ZARNSETFILERECORD(h) == 0);

  ZARNZEROFILERECORD(h);
  /* The 31-character name is expected back cut to 30, so the search uses the cut form in upper
     case. */
  CHECK(ZARNFINDEXACT(h, "HELLO_WORLD_FROM_A_C_CALLER.ZI", 42) == 0);
  CHECK(strcmp(ZARNGETFILENAME(h, name), "Hello_World_From_A_C_Caller.zi") == 0);
  CHECK(strcmp(ZARNGETUPLOADER(h, uploader), "A Caller Written In") == 0);
  CHECK(strcmp(ZARNGETPASSWORD(h, password), "longerthantw") == 0);
  CHECK(strcmp(ZARNGETINDEXFILENAME(h, indexName), "Hello_World_From_A_C_Caller.zi") == 0);
  CHECK(ZARNGETFILEDESCRIPTION(h, text) == 0 && strcmp(text, "line one\n;line two\n") == 0);
  CHECK(ZARNGETPATHNAME(h, path) == 0 && strcmp(path, "C:\\DOWNLOADS\\NEW\\") == 0);
  uint16_t got = 0;
  CHECK(*ZARNGETFILEDATE(h, &got) == date && FileDateYear(got) == 2026);
  CHECK(ZARNGETFILESIZE(h) == 1234);

  CHECK(ZARNLISTFIRST(h, 42, ZARN_LIST_BY_DATE | ZARN_LIST_BACKWARDS, 0, NULL) == 0);
  CHECK(ZARNGETFILEAREA(h) == 42);
  /* Area 42 holds only this record, so the next listing step must report failure. */
  CHECK(ZARNLISTNEXT(h) != 0);
  CHECK(ZARNFINDFIRSTNAME(h, "hello*") == 0);

  ZARNRESETDESCFILEPTR(h);
  /* The first description line is expected to be a header of the name and the area; a stored line
     starting with ';' is expected back prefixed by byte 0x10. */
  CHECK(ZARNREADDESCRIPTIONLINE(h, line) != 0 && strcmp(line, ";Hello_World_From_A_C_Caller.zi 42") == 0);
  CHECK(ZARNREADDESCRIPTIONLINE(h, line) != 0 && strcmp(line, "line one") == 0);
  CHECK(ZARNREADDESCRIPTIONLINE(h, line) != 0 && strcmp(line, "\x10;line two") == 0);
  CHECK(ZARNREADDESCRIPTIONLINE(h, line) == 0);

  CHECK(ZARNDELETEINDEXENTRIES(h) == 0);
  /* Once its index entries are deleted, the record can no longer be found. */
  CHECK(ZARNFINDEXACT(h, "Hello_World_From_A_C_Caller.zi", 42) == ZARN_NO_RECORD);
  CHECK(ZARNCLOSE(h) == 0);
  ZARNDEINIT();

  free(path);
  free(line);
  free(text);
  free(indexName);
  free(name);
  free(uploader);
  free(password);
  /* FTW_DEPTH removes the files before their directories, and FTW_PHYS does not follow symbolic
     links. */
  nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
