/* The library used from a C program, through its header only: reads the
 * cells through the record as a C caller does. Exit code 0 when all holds. */
#include <stdio.h>
#include <string.h>

#include "termvideo/Kur.h"

static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  VirtualScreen* s = KURINIT(1, 0);
  char sgr[12];
  uint16_t col = 0, row = 0;
  Check(s != NULL, "KURINIT");
  if (s == NULL) return 1;
  Check(KURINIT(25, 0) == NULL, "25 status lines refused");
  Check(KURPUTS(s, "\033[5;10H\033[1;34mC\x16\x01\x4Fx") == 19, "KURPUTS count");
  Check(s->cells[4 * KUR_COLUMNS + 9] == (0x0900 | 'C'), "cell written");
  Check(s->cells[4 * KUR_COLUMNS + 10] == (0x0900 | 0x16), "AVATAR off: ^V is a character");
  KURSETAVATARMODE(s, 1);
  KURPUTS(s, "\x16\x01\x4Fy");
  Check(KURGETATTR(s) == 0x4F && KURGETLASTATTR(s) == 0x4F && KURGETLASTWAS(s) == 0, "AVATAR attribute");
  KURGETXY(s, &col, &row);
  Check(col == 15 && row == 4, "cursor");
  Check(strcmp(KURGETLASTANSISTR(s, sgr), "1;34") == 0, "last SGR");
  Check(s->lastRow == 23, "text area");
  Check(KURPUTCHAR(s, 'Z', 0x70, 500, 500) == 24 && s->cells[24 * KUR_COLUMNS + 79] == (0x7000 | 'Z'), "clamped");
  Check(KURDEINIT(s) == 0, "KURDEINIT");
  return failures == 0 ? 0 : 1;
}
