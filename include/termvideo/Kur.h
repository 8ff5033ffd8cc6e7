/* Kur, the terminal video library (libkur.so): a virtual screen of 80 by 25
 * text cells that interprets ANSI and AVATAR output meant for a caller, and
 * may be shown on a Linux terminal by an update thread.
 *
 * A program makes a screen with KURINIT, feeds it text with KURPUTS and
 * either reads the cells through the record below (screen->cells, row by
 * row, 80 cells a row) or attaches a terminal ("VIO handle") so that an
 * update thread shows the changed rows every 192 ms. KURDEINIT ends it.
 *
 * The VIO handle is the file descriptor of the terminal the screen is shown
 * on (1 for standard output); 0 means "no window". The terminal gets ANSI
 * escape sequences; code page 437 characters are sent as UTF-8 when the
 * locale names UTF-8, else as their own bytes.
 *
 * A cell is 16 bits: the character (code page 437) in the low byte and the
 * PC text attribute in the high byte (bits 0-2 foreground blue-green-red as
 * 1-2-4, bit 3 bright, bits 4-6 background, bit 7 blink).
 *
 * Result codes: 0 done; 1 no screen (where a function says so); 288 a
 * resume without a stop before it; 436 the VIO handle is no open file
 * descriptor; 640 a time-out.
 *
 * Threads: KURPUTS and KURPUTCHAR write cells without a lock (the display may
 * briefly show a row being written); the clear and scroll functions take the
 * update lock. One thread at a time feeds a screen. */
#ifndef TERMVIDEO_KUR_H
#define TERMVIDEO_KUR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KUR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KUR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define KURAPI __attribute__((visibility("default")))

enum {
  KUR_COLUMNS = 80,
  KUR_ROWS = 25,
  KUR_PARAM_MAX = 128, /* characters of the parameter text; more are dropped */
  KUR_DEFAULT_ATTR = 0x07,
  KUR_RESULT_NOT_OWNER = 288,
  KUR_RESULT_INVALID_HANDLE = 436,
  KUR_RESULT_TIMEOUT = 640
};

/* Parser states (VirtualScreen.state). The state and the bytes collected so
 * far stay in the record between calls, so every sequence, ANSI or AVATAR,
 * may be split across calls of KURPUTS at any byte. */
enum {
  KUR_STATE_TEXT = 0,
  KUR_STATE_ESC = 1,           /* after ESC */
  KUR_STATE_CSI = 2,           /* inside ESC [ */
  KUR_STATE_AVATAR = 3,        /* after ^V: the AVATAR command comes next */
  KUR_STATE_AVATAR_GOTO = 4,   /* after ^V ^H: paramLen 0 waits for the row, 1 for the column (param[0] = row) */
  KUR_STATE_AVATAR_ATTR = 5,   /* after ^V ^A: the attribute byte comes next */
  KUR_STATE_AVATAR_REPEAT = 6  /* after ^Y: paramLen 0 waits for the character, 1 for the count (param[0] = character) */
};

/* The screen record; the handle is its address. Natural x86-64 layout:
 *
 * offset size field
 *      0   12 lastSgr         last SGR parameter text (at most 11 characters); starts as "\033[0m"
 *     12    4 paramLen        characters in param
 *     16    4 state           parser state (KUR_STATE_*)
 *     20    4 lastWasAnsi     1 after an SGR (and at start), 0 after an AVATAR ^A
 *     24    4 savedValid      ESC [ s saved the cursor
 *     32    8 cells           the cells in use: ownCells, or the terminal's buffer while attached
 *     40    2 vioBufLen       bytes of the terminal's buffer (4000)
 *     42    2 vioHandle       terminal descriptor while attached
 *     44    4 savedCol, savedRow
 *     48    4 lastCol, lastRow   last column and last row of the text area (79, 24 - status lines)
 *     52    4 cols, rows         80, 25
 *     56    4 curCol, curRow     the cursor
 *     60  129 param           parameter text, NUL-terminated
 *    189    1 attr            current attribute
 *    190    1 lastAvatarAttr  attribute of the last AVATAR ^A
 *    192    4 lineCount       line feeds counted; a clear sets it to 1
 *    196  240 changed         changed-row flags (rows 0 to 24 used)
 *    440    8 updateMutex     library-owned while attached, else null
 *    448    8 handleMutex     library-owned
 *    456    8 stopEvent       library-owned while attached, else null
 *    464    8 doneEvent       library-owned while attached, else null
 *    472    8 updateThread    the update thread (its pthread_t) while attached
 *    480    4 cursorMoved     tells the update thread to place the terminal's cursor
 *    484    4 ansiOn, 488 avatarOn
 *    492    4 updatesStopped  stops not yet resumed
 *    496    4 windowAttached
 *    500   20 stopChars       characters that end a run of plain text, NUL-terminated
 *    520 4000 ownCells
 * size 4520 */
typedef struct VirtualScreen {
  char lastSgr[12];
  int32_t paramLen;
  int32_t state;
  int32_t lastWasAnsi;
  int32_t savedValid;
  uint16_t* cells;
  uint16_t vioBufLen;
  uint16_t vioHandle;
  uint16_t savedCol, savedRow;
  uint16_t lastCol, lastRow;
  uint16_t cols, rows;
  uint16_t curCol, curRow;
  char param[KUR_PARAM_MAX + 1];
  uint8_t attr;
  uint8_t lastAvatarAttr;
  int32_t lineCount;
  uint32_t changed[60];
  void* updateMutex;
  void* handleMutex;
  void* stopEvent;
  void* doneEvent;
  uint64_t updateThread;
  int32_t cursorMoved;
  int32_t ansiOn;
  int32_t avatarOn;
  int32_t updatesStopped;
  int32_t windowAttached;
  char stopChars[20];
  uint16_t ownCells[KUR_COLUMNS * KUR_ROWS];
} VirtualScreen;

KUR_STATIC_ASSERT(offsetof(VirtualScreen, paramLen) == 12, "paramLen");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, cells) == 32, "cells");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, vioBufLen) == 40, "vioBufLen");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, lastCol) == 48, "lastCol");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, curCol) == 56, "curCol");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, param) == 60, "param");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, attr) == 189, "attr");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, lineCount) == 192, "lineCount");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, changed) == 196, "changed");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, updateMutex) == 440, "updateMutex");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, updateThread) == 472, "updateThread");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, cursorMoved) == 480, "cursorMoved");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, stopChars) == 500, "stopChars");
KUR_STATIC_ASSERT(offsetof(VirtualScreen, ownCells) == 520, "ownCells");
KUR_STATIC_ASSERT(sizeof(VirtualScreen) == 4520, "VirtualScreen size");

/* A new screen with `statusLines` rows kept below the text area (0 to 24;
 * more are refused: null). With a non-zero `vioHandle` the terminal is
 * attached as by KURINITVIOWINDOW. Null when there is no memory. */
KURAPI VirtualScreen* KURINIT(unsigned statusLines, uint16_t vioHandle);
/* Detaches the terminal when attached (its update thread has ended when this
 * returns) and frees the screen. 0; a null screen does nothing. */
KURAPI int KURDEINIT(VirtualScreen* screen);
/* Interprets a NUL-terminated text. The number of bytes consumed (its
 * length); 0 for a null screen, a null text or an empty text. */
KURAPI int KURPUTS(VirtualScreen* screen, const char* text);
/* 1 when the last attribute change was an ANSI SGR (and at start), 0 after
 * an AVATAR ^A; 0 for a null screen. */
KURAPI int KURGETLASTWAS(VirtualScreen* screen);
/* Copies the last SGR text into `out` (at least 12 bytes); an empty text for
 * a null screen. Returns `out`. */
KURAPI char* KURGETLASTANSISTR(VirtualScreen* screen, char* out);
/* Places the terminal's cursor (clamped to the screen) when attached. 0; 1
 * for a null screen (likewise the two below). */
KURAPI int KURPOSHARDCURSOR(VirtualScreen* screen, int column, int row);
/* Hides the terminal's cursor when attached. 0. */
KURAPI int KURHARDCURSOROFF(VirtualScreen* screen);
/* Shows the terminal's cursor at column, row (clamped) when attached. 0. */
KURAPI int KURHARDCURSORON(VirtualScreen* screen, int column, int row);
/* Stores one cell (coordinates clamped to the screen) and marks its row
 * changed; the cursor stays. Returns the row used; 0 for a null screen. */
KURAPI int KURPUTCHAR(VirtualScreen* screen, int character, int attribute, int column, int row);
/* Scrolls all 25 rows up one, the status lines too; row 24 becomes blanks
 * in `attribute`. 0; 1 for a null screen. */
KURAPI int KURSCROLLUP(VirtualScreen* screen, int attribute);
/* Fills the rectangle (clamped to the screen) with blanks in `attribute`,
 * puts the cursor at 0, 0 and the line counter at 1. 0; 1 for a null screen. */
KURAPI int KURCLEARWINDOW(VirtualScreen* screen, int left, int top, int right, int bottom, int attribute);
/* Fills column to lastColumn of row (clamped) with blanks. 0; 1 for a null screen. */
KURAPI int KURCLEARTOEOL(VirtualScreen* screen, int column, int row, int lastColumn, int attribute);
/* The current attribute; 7 for a null screen. */
KURAPI int KURGETATTR(VirtualScreen* screen);
/* The cursor into *column and *row; nothing for a null screen. */
KURAPI void KURGETXY(VirtualScreen* screen, uint16_t* column, uint16_t* row);
/* Cursor column, cursor row; 0 for a null screen. */
KURAPI int KURQUERYX(VirtualScreen* screen);
KURAPI int KURQUERYY(VirtualScreen* screen);
/* Sets the cursor (clamped to the screen), then KURPOSHARDCURSOR; returns
 * its result. */
KURAPI int KURSETXY(VirtualScreen* screen, int column, int row);
/* Sets the current attribute; returns it. */
KURAPI int KURSETATTR(VirtualScreen* screen, int attribute);
/* The line counter; KURSETLINECOUNT sets it and returns n. */
KURAPI int KURGETLINECOUNT(VirtualScreen* screen);
KURAPI int KURSETLINECOUNT(VirtualScreen* screen, int n);
/* The attribute of the last AVATAR ^A; 7 for a null screen. */
KURAPI int KURGETLASTATTR(VirtualScreen* screen);
/* Shows the whole screen on the terminal now and places its cursor. 0; 1
 * for a null screen. */
KURAPI int KURSHOWBUF(VirtualScreen* screen);
/* ANSI on (ESC joins the stop characters) or off (ESC leaves them). Returns
 * the stop characters; null for a null screen. */
KURAPI const char* KURSETANSIMODE(VirtualScreen* screen, int on);
/* AVATAR on (^V and ^Y join the stop characters) or off (both leave them).
 * Returns the stop characters; null for a null screen. */
KURAPI const char* KURSETAVATARMODE(VirtualScreen* screen, int on);
/* Stops showing the screen: waits up to 100 ms for a display pass under way
 * to end. 0, and nothing reaches the terminal until the matching resume;
 * 640 when the pass did not end in time (nothing stopped). Stops nest. 0 for
 * a null screen. */
KURAPI int KURSTOPVIDEOUPDATES(VirtualScreen* screen);
/* Ends one stop; when the last one ends, the rows changed meanwhile are
 * shown at the next pass. 0; 288 when no stop is in force; 1 for a null screen. */
KURAPI int KURRESUMEVIDEOUPDATES(VirtualScreen* screen);
/* Attaches the terminal `vioHandle` (a file descriptor): the cells are copied
 * to its buffer, shown whole, and an update thread starts. 0; 1 for a null
 * screen or one that is attached already; 436 when the descriptor is not open. */
KURAPI int KURINITVIOWINDOW(VirtualScreen* screen, uint16_t vioHandle);
/* Detaches the terminal: the update thread ends (it is joined) and the cells
 * go back to the screen's own block, with what they held when the terminal
 * was attached. When another thread is detaching or ending the screen at
 * that moment it prints "ByeBye" and leaves things as they are. 0; 1 for a
 * null screen. */
KURAPI int KURDEINITVIOWINDOW(VirtualScreen* screen);

#ifdef __cplusplus
}
#endif

#endif
