/* File transfers of the communications library (liblurva.so): XModem,
 * YModem and ZModem in both directions over an open line.
 *
 * The caller fills an XferControl with the line, a progress callback, the
 * priority to run at and the protocol options; the export runs the whole
 * transfer on the calling thread and reports its course through the
 * callback. Several transfers may run at once on different threads and
 * lines, each with its own control record; nothing is shared between them.
 *
 * Results:
 *   XModem and YModem exports: XFER_OK (0) or one of the XFER_ERR_* codes
 *   below; -1 also when no handle could be made or no memory was had
 *   (XferRecvXModem: -1 for a null path, -2 for no handle or memory).
 *   ZModem exports: 1 success, 0 failure; -1 no memory for the engine
 *   state, -2 no memory for its buffers, -3 no handle could be made.
 *
 * Received files: the name a sender announces is cut to its last
 * component (after the last '/', '\' or ':'); an empty name, ".", "..", or
 * one with control bytes is refused (callback XFER_CB_OPEN_FAILED).
 * Files are created without following a symbolic link and are held with an
 * exclusive lock while they are written. A null or empty directory means
 * the current directory. Directory and path texts may use '\' or '/'; a
 * leading drive letter ("C:") is dropped.
 */
#ifndef LURVA_COMM_XFER_H
#define LURVA_COMM_XFER_H

#include <stdint.h>

#include "comm/Lurva.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XferControl XferControl;

/* Progress callback: (code, data, control) -> answer. Called on the
 * transfer's thread; data is valid only during the call. The codes, their
 * data and the answers the engines act on are listed below. */
typedef int (*XferCallback)(int code, void* data, XferControl* control);

/* The caller's control record. The engines read it and write only the
 * handle field. Offsets (x86-64):
 *   0 void*        connection     the line's Connection object; used only when handle is null
 *   8 XferCallback callback       progress callback (null: no reports, every answer 0)
 *  16 uint32       priorityClass  0 no change, 1 idle, 2 regular, 3 time-critical, 4 foreground server
 *  20 int32        priorityDelta  -31 .. +31 within that class
 *  24 uint8        reserved24     not read
 *  25 uint8        options        XFER_OPT_* bits
 *  26 uint8        guardBits      XFER_GUARD_OFF: the ZModem exports run without the fault guard
 *  27 uint8        speedBits      XFER_SPEED_2400: the ZModem receiver takes the line as 2400 bps
 *  28 uint32       lineSpeed      bits per second; scales the ZModem time-outs, subpacket length
 *                                 and garbage limit (0 counts as XFER_DEFAULT_SPEED)
 *  32 uint32       reserved32     not read
 *  40 ComHandle*   handle         the line's handle, or null: the export makes one around the
 *                                 connection for the transfer and sets the field back to null
 * size 48. */
struct XferControl {
  void* connection;
  XferCallback callback;
  uint32_t priorityClass;
  int32_t priorityDelta;
  uint8_t reserved24;
  uint8_t options;
  uint8_t guardBits;
  uint8_t speedBits;
  uint32_t lineSpeed;
  uint32_t reserved32;
  ComHandle* handle;
};

#define XFER_OPT_1K 0x01u        /* XModem: CRC and 1024-byte blocks */
#define XFER_OPT_STREAM 0x02u    /* streaming: XModem-G (with XFER_OPT_1K), YModem-G */
#define XFER_OPT_BIGZ 0x04u      /* ZModem sender may use subpackets above 1024 bytes */
#define XFER_GUARD_OFF 0x10u     /* in guardBits */
#define XFER_SPEED_2400 0x10u    /* in speedBits */
#define XFER_DEFAULT_SPEED 38400u

/* One entry of the caller's send list (XferSendYModem, XferSendZModem).
 * Offsets (x86-64):
 *   0 XferFileEntry* next     next entry, null at the end
 *   8 const char*    path     file to send
 *  16 const char*    name     name to announce; null or empty: the path's last component
 *  24 int32          enabled  0: the entry is passed over
 * size 32. The list, paths and names stay the caller's and are never changed. */
typedef struct XferFileEntry {
  struct XferFileEntry* next;
  const char* path;
  const char* name;
  int32_t enabled;
} XferFileEntry;

/* Data of the callbacks that announce a file. properties is the text that
 * follows the name in the file header: YModem "length mtime" (decimal
 * length, octal seconds since 1970; a sender adds " mode" in octal), ZModem
 * "length mtime mode 0 files-left bytes-left". Offsets: 0 path, 8 properties; size 16. */
typedef struct XferFileInfo {
  const char* path;
  const char* properties;
} XferFileInfo;

/* Callback codes. Data (a pointer to the type given) and answer: */
#define XFER_CB_DONE 0             /* the transfer ended successfully */
#define XFER_CB_FAILED (-1)        /* the transfer failed or trapped */
#define XFER_CB_XMODEM_START 1     /* int: sending 0 (checksum or CRC), 1 (CRC, 1K), 2 (streaming);
                                      receiving 0, or 2 when streaming */
#define XFER_CB_YMODEM_START 2     /* int: 0 YModem, 1 YModem-G (the receiver reports it twice) */
#define XFER_CB_ZMODEM_START 3     /* int: 1 with XFER_OPT_BIGZ, else 0 */
#define XFER_CB_BLOCK_SENDING 10   /* int block length (128 or 1024) */
#define XFER_CB_ZDATA_SENT 11      /* uint32 bytes of the file sent so far */
#define XFER_CB_BLOCK_RECEIVED 12  /* int block length as received */
#define XFER_CB_ZDATA_WRITTEN 13   /* uint32 bytes of the file received so far */
#define XFER_CB_SKIPPED 20         /* ZModem: the file was skipped */
#define XFER_CB_FILE_END 21        /* int: XModem/YModem the file's result; ZModem send 0;
                                      ZModem receive 0 complete, 2 complete after a resume,
                                      1 failed (answer non-zero: delete the partial file) */
#define XFER_CB_RESUME 22          /* uint32 offset the transfer resumes at */
#define XFER_CB_XMODEM_OPENING 23  /* const char path */
#define XFER_CB_FILE_SENDING 24    /* XferFileInfo */
#define XFER_CB_XMODEM_CREATING 25 /* const char path */
#define XFER_CB_FILE_OFFERED 26    /* XferFileInfo; answer XFER_ANSWER_SKIP: YModem refuses (the
                                      transfer ends with 1001), ZModem skips the file;
                                      XFER_ANSWER_RESUME: ZModem resumes an existing file;
                                      anything else: create or replace */
#define XFER_CB_BAD_DATA 101       /* ZModem: a subpacket failed its CRC, or data for another position */
#define XFER_CB_TIMEOUT 102
#define XFER_CB_BAD_BLOCK 103      /* XModem/YModem: a block failed its check */
#define XFER_CB_TOO_LONG 104       /* ZModem: a subpacket was longer than the buffer */
#define XFER_CB_BAD_NUMBER 105     /* XModem/YModem: bad or repeated block number */
#define XFER_CB_RETRY 106          /* ZModem: the receiver asks again for the data */
#define XFER_CB_ABORTED 110        /* the caller asked to abort */
#define XFER_CB_CANCELLED 111      /* the other side cancelled */
#define XFER_CB_TOO_MANY_ERRORS 112
#define XFER_CB_POLL 200           /* polled while waiting; answer non-zero aborts the transfer */
#define XFER_CB_NO_SPACE 501       /* ZModem receive: less free space than the length + 1024 */
#define XFER_CB_OPEN_FAILED 502    /* XModem/YModem: const char path */
#define XFER_CB_READ_FAILED 503    /* XModem/YModem: const char path */
#define XFER_CB_WRITE_FAILED 504
#define XFER_CB_DATE_FAILED 506

#define XFER_ANSWER_SKIP 1
#define XFER_ANSWER_RESUME 2

/* Results of the XModem and YModem exports. */
#define XFER_OK 0
#define XFER_ERR_CARRIER (-1)   /* carrier lost (also: no handle or memory, a trap) */
#define XFER_ERR_OPEN 1001      /* the file cannot be opened or created, or was refused */
#define XFER_ERR_ABORTED 1002   /* the caller aborted through XFER_CB_POLL */
#define XFER_ERR_CANCELLED 1003 /* the other side cancelled; in streaming mode: NAK or CAN */
#define XFER_ERR_WRITE 1004     /* cannot write the data; sending: read error or empty file */
#define XFER_ERR_START 1005     /* ten errors waiting for a block's start or the start character */
#define XFER_ERR_BLOCKS 1007    /* ten errors in the block loop */
#define XFER_ERR_SEQUENCE 1008  /* a block began with something else than SOH, STX or EOT */

/* XModem: one file, from or to the given path. */
LURVA_API int XferSendXModem(const char* path, XferControl* control);
LURVA_API int XferRecvXModem(const char* path, XferControl* control);
/* YModem: every enabled entry of the list; received files go into the
 * directory (null or empty: the current directory). */
LURVA_API int XferSendYModem(XferFileEntry* first, XferControl* control);
LURVA_API int XferRecvYModem(const char* directory, XferControl* control);
/* ZModem. fixedName non-null: every received file is stored under that
 * name in the directory, whatever the sender announces. */
LURVA_API int XferSendZModem(XferFileEntry* first, XferControl* control);
LURVA_API int XferRecvZModem(const char* directory, XferControl* control, const char* fixedName);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif
