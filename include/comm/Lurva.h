/* The communications library's flat interface (liblurva.so).
 *
 * One ComHandle per open line, whatever its kind (serial port, named pipe,
 * TCP socket, Telnet), the Com* calls over it, a listening network server,
 * a network client, the bridge between two lines, CRC-16/CRC-32 and the
 * millisecond deadline helpers. Every call is a plain C function with the
 * platform's C calling convention.
 *
 * Results (uint32_t): 0 for success, one of the COM_ERR_* codes below, or
 * an error number passed through from the line:
 *   - serial ports and named pipes: the system's OS error numbers
 *     (2 not found, 5 access denied, 32 sharing violation, 87 invalid
 *     parameter, 109 broken pipe, 231 pipe busy, 233 pipe not connected);
 *   - sockets: the Linux errno value of the failed socket call.
 *
 * Time-outs and deadlines are milliseconds of the system's millisecond
 * counter, a 32-bit value that wraps after about 49.7 days; every compare
 * the library makes is wrap-safe.
 *
 * A handle is used by one thread at a time; nothing here locks.
 */
#ifndef LURVA_COMM_LURVA_H
#define LURVA_COMM_LURVA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LURVA_API __attribute__((visibility("default")))
#else
#define LURVA_API
#endif

/* Result codes of the library. */
#define COM_OK 0u
#define COM_ERR_BADARG 0xFF02u      /* bad argument, unknown handle kind, TCP/IP missing (server) */
#define COM_ERR_NOCONN 0xFF03u      /* no memory for the connection object */
#define COM_ERR_NOHANDLE 0xFF04u    /* no memory for the handle; nothing to accept */
#define COM_ERR_NETCLIENT 0xFF05u   /* network client: no TCP/IP, name not found, connect failed, no kind */
#define COM_ERR_BPS 0xFF06u         /* the line speed was refused */
#define COM_ERR_LINECTL 0xFF07u     /* the line settings were refused */
#define COM_ERR_CARRIER 0xFF08u     /* carrier lost (or the line died) */
#define COM_ERR_NODATA 0xFF09u      /* nothing received (ComRX) */
#define COM_ERR_TIMEOUT 0xFF0Cu     /* time-out with fewer bytes than asked */

/* ComOpen flags. */
#define COM_OPEN_KEEP 0x01u         /* OS handle: not closed by the library; name: a failure after the open keeps the handle */
#define COM_OPEN_EXCLUSIVE 0x02u    /* serial: nobody else may open the port */
#define COM_OPEN_WRITETHRU 0x04u    /* serial: write-through (no effect here) */
#define COM_OPEN_NOINHERIT 0x08u    /* not inherited (every descriptor is close-on-exec here anyway) */
#define COM_OPEN_PIPESERVER 0x10u   /* create a named-pipe server */
#define COM_OPEN_PIPECLIENT 0x20u   /* open a named-pipe client */
#define COM_OPEN_CARRIER 0x40u      /* serial: carrier always present */

/* A line handle. Offsets (x86-64):
 *   0  uint8_t  flagsA   bit 0: opened with COM_OPEN_KEEP; bit 6: carrier always present
 *   1  uint8_t  flagsB   bit 4: the handle owns its connection
 *   2  uint8_t  spare    0
 *   3  uint8_t  flagsC   bit 7: not a line device (pipe or network): line settings are skipped
 *   4  uint32_t reserved 0 (alignment of the pointer)
 *   8  void*    connection  the connection object behind the handle
 * size 16. Allocated zeroed by the library, freed by ComClose/ComDeinit. */
typedef struct ComHandle {
  uint8_t flagsA;
  uint8_t flagsB;
  uint8_t spare;
  uint8_t flagsC;
  uint32_t reserved;
  void* connection;
} ComHandle;

#define COM_HA_KEEP 0x01u
#define COM_HA_CARRIER 0x40u
#define COM_HB_OWNS 0x10u
#define COM_HC_NOTLINE 0x80u

/* The 12-byte device control block of a serial port (ComGetDCB/ComSetDCB).
 *   0 uint16 writeTimeout  hundredths of a second (a write waits (n+1)/100 s for room)
 *   2 uint16 readTimeout   hundredths of a second
 *   4 uint8  handshake     0x01 DTR on, 0x02 DTR input handshake, 0x08 CTS output handshake
 *   5 uint8  flowReplace   0x01 XON/XOFF on output, 0x02 XON/XOFF on input,
 *                          0x40 RTS on, 0x80 RTS input handshake
 *   6 uint8  timeoutMode   low three bits: 0x02 normal read time-out, 0x06 no wait
 *   7 uint8  errorReplace
 *   8 uint8  breakReplace
 *   9 uint8  xonChar
 *  10 uint8  xoffChar
 *  11 uint8  pad */
typedef struct ComDcb {
  uint16_t writeTimeout;
  uint16_t readTimeout;
  uint8_t handshake;
  uint8_t flowReplace;
  uint8_t timeoutMode;
  uint8_t errorReplace;
  uint8_t breakReplace;
  uint8_t xonChar;
  uint8_t xoffChar;
  uint8_t pad;
} ComDcb;

/* The 24-byte block ComGetBPS fills (little-endian, packed):
 *   0 uint32 current bit rate   4 uint8 its fraction (0)
 *   5 uint32 lowest bit rate    9 uint8 fraction
 *  10 uint32 highest bit rate  14 uint8 fraction
 *  15..23 zero */
#define COM_BPS_BLOCK_SIZE 24

/* Modem control masks for ComSetModemControl: bits of onMask are switched
 * on, bits clear in offMask are switched off (0x01 DTR, 0x02 RTS). */
typedef struct ComModemControl {
  uint8_t onMask;
  uint8_t offMask;
} ComModemControl;

/* Listening server parameters (read only), no pointers, offsets as stored:
 *   0 uint32 not read
 *   4 uint32 flag word: 0x80 or 0x400 must be set
 *   8 uint32 not read
 *  12 uint16 TCP port to listen on (0: the system picks one)
 * size 16. */
typedef struct NetServerParams {
  uint32_t reserved0;
  uint32_t flags;
  uint32_t reserved8;
  uint16_t port;
  uint16_t pad;
} NetServerParams;

#define NET_SERVER_TCP 0x80u
#define NET_SERVER_TCP2 0x400u

/* Network client parameters. Offsets (x86-64):
 *   0 uint8       kind: 0x01 Telnet client, 0x08 raw TCP
 *   8 const char* host name or dotted address
 *  16 uint16      TCP port
 * size 24. */
typedef struct NetClientParams {
  uint8_t kind;
  const char* host;
  uint16_t port;
} NetClientParams;

#define NET_CLIENT_TELNET 0x01u
#define NET_CLIENT_RAW 0x08u

/* Callbacks of the bridge; the first argument is the record's user value. */
typedef int (*LinkKeyPollFn)(uint16_t user, int reserved);  /* key or 0; above 255 not sent */
typedef int (*LinkBreakFn)(uint16_t user);                  /* non-zero stops the bridge */
typedef void (*LinkRxByteFn)(uint16_t user, uint8_t byte);  /* each byte from the remote side */
typedef uint8_t (*LinkFilterFn)(uint16_t user, uint8_t byte); /* local byte -> byte to send */

/* Bridge parameters, read and written by ComLinkConnections. Offsets (x86-64):
 *   0 uint8      flags: bit 0 stop (set by the bridge when the break callback
 *                answers non-zero; a record with it set ends the call at once)
 *   8 ComHandle* remote side
 *  16 uint16     user value
 *  24 keyPoll    32 onBreak    40 onRxByte    48 filter   (null: skipped)
 * size 56. */
typedef struct LinkParams {
  uint8_t flags;
  ComHandle* remote;
  uint16_t user;
  LinkKeyPollFn keyPoll;
  LinkBreakFn onBreak;
  LinkRxByteFn onRxByte;
  LinkFilterFn filter;
} LinkParams;

#define LINK_STOP 0x01u

typedef struct ComNetServer ComNetServer; /* opaque listening server */

/* Handles and lines. Every call taking a handle answers COM_ERR_BADARG for
 * a null handle (ComDeinit/ComClose answer 0). */
LURVA_API uint32_t ComHandleCreate(void* connection, ComHandle** out);
/* Opens a line. name: a serial device ("COM1" -> $VCOM1 or /dev/ttyS0, else
 * a device path) or a pipe name ("\PIPE\Node1", with COM_OPEN_PIPESERVER or
 * COM_OPEN_PIPECLIENT); osHandle: an open descriptor to wrap (0: open by
 * name). Serial lines get bps, parity ('N','E','O','M','S', any case), data
 * bits and stop bits (1, 2; other: 1.5 with 5 data bits, else 1).
 * Results: 0; COM_ERR_BADARG (null name, descriptor of a kind that is no
 * line); COM_ERR_NOCONN; COM_ERR_NOHANDLE; COM_ERR_BPS; COM_ERR_LINECTL;
 * an OS error of the open. On COM_ERR_BPS/COM_ERR_LINECTL the line is
 * closed and *out is null, unless COM_OPEN_KEEP was given: then *out holds
 * a handle that owns the still open line, for the caller to ComClose. */
LURVA_API uint32_t ComOpen(const char* name, int osHandle, uint32_t bps, char parity, uint16_t dataBits,
                           uint16_t stopBits, uint32_t flags, ComHandle** out);
LURVA_API uint32_t ComClose(ComHandle* h);
LURVA_API uint32_t ComDeinit(ComHandle* h);
LURVA_API uint32_t ComConnect(ComHandle* h);
LURVA_API uint32_t ComDisConnect(ComHandle* h);
LURVA_API uint32_t ComSetLineControl(ComHandle* h, char parity, uint16_t dataBits, uint16_t stopBits);
LURVA_API uint32_t ComSetFlowControl(ComHandle* h);
LURVA_API uint32_t ComSetDTR(ComHandle* h, uint16_t on);
LURVA_API uint32_t ComSetModemControl(ComHandle* h, ComModemControl masks);
LURVA_API uint32_t ComSetBPS(ComHandle* h, uint32_t bps);
LURVA_API uint32_t ComGetBPS(ComHandle* h, void* block24);
/* Carrier: serial 0x80 present / 0 absent (1 with COM_OPEN_CARRIER); other kinds their IsConnected. */
LURVA_API int ComGetDCD(ComHandle* h);
LURVA_API int ComGetCTS(ComHandle* h);
LURVA_API uint32_t ComXONEnable(ComHandle* h);
LURVA_API uint32_t ComXONDisable(ComHandle* h);
LURVA_API uint32_t ComGetDCB(ComHandle* h, ComDcb* dcb);
LURVA_API uint32_t ComSetDCB(ComHandle* h, const ComDcb* dcb);
LURVA_API uint32_t ComTXStart(ComHandle* h);
LURVA_API uint32_t ComTXStop(ComHandle* h);
LURVA_API uint32_t ComTXPurge(ComHandle* h);
LURVA_API uint32_t ComTXCharImm(ComHandle* h, uint8_t byte);
/* Sends one byte, retrying every 10 ms while the line takes nothing.
 * 0; COM_ERR_CARRIER when checked carrier is gone or the line reports a
 * hard error and is no longer connected; else that error. */
LURVA_API uint32_t ComTXChar(ComHandle* h, uint8_t byte, uint8_t checkCarrier);
LURVA_API uint32_t ComTXString(ComHandle* h, const char* text, uint8_t checkCarrier);
/* Sends the whole block. 0; COM_ERR_CARRIER; or the line's hard error. */
LURVA_API uint32_t ComTXBlock(ComHandle* h, const void* data, uint32_t length, uint8_t checkCarrier);
LURVA_API int ComTXEmpty(ComHandle* h);
LURVA_API uint32_t ComTXFlush(ComHandle* h, uint32_t ms);
LURVA_API uint32_t ComTXCount(ComHandle* h, uint16_t* count);
LURVA_API uint32_t ComRXPurge(ComHandle* h);
/* One byte into *value (zero-extended; 0xFFFF when nothing came).
 * 0; COM_ERR_NODATA; COM_ERR_CARRIER. */
LURVA_API uint32_t ComRX(ComHandle* h, uint16_t* value, uint32_t timeoutMs, uint8_t peek, uint8_t checkCarrier);
/* 0 all bytes; COM_ERR_TIMEOUT fewer (count written); COM_ERR_CARRIER (count not written).
 * The time-out counts from the last data received. */
LURVA_API uint32_t ComRXBlock(ComHandle* h, void* buffer, uint32_t length, uint32_t timeoutMs,
                              uint8_t checkCarrier, uint32_t* count);
/* Up to maxChars characters or the terminator (0: none); buffer holds maxChars + 1.
 * maxChars 0 stores an empty text and returns 0 at once. 0; COM_ERR_TIMEOUT; COM_ERR_CARRIER. */
LURVA_API uint32_t ComRXString(ComHandle* h, char* buffer, uint32_t maxChars, uint16_t terminator,
                               uint32_t timeoutMs, uint8_t checkCarrier);
LURVA_API int ComRXEmpty(ComHandle* h);
LURVA_API uint32_t ComRXCount(ComHandle* h, uint16_t* count);
LURVA_API uint32_t ComPause(ComHandle* h);
LURVA_API uint32_t ComResume(ComHandle* h);
LURVA_API uint32_t ComSendCancel(ComHandle* h);
LURVA_API uint32_t ComBreak(ComHandle* h, uint16_t on);
/* The descriptor of a serial or pipe line; -1 for sockets (not handed out). */
LURVA_API int ComGetHandle(ComHandle* h, int* out);
LURVA_API uint32_t ComSetInherit(ComHandle* h, uint16_t inherit);
LURVA_API int ComIsA(ComHandle* h); /* 1 serial, 2 named pipe, 3 TCP socket, 4 Telnet */
LURVA_API const char* ComGetConName(ComHandle* h);

/* Network. */
LURVA_API uint32_t ComOpenNetServer(ComNetServer** out, const NetServerParams* params);
/* Accepts one waiting caller (Telnet with telnet != 0). 0; COM_ERR_NOHANDLE when none waits. */
LURVA_API uint32_t ComGetNetConnect(ComNetServer* server, ComHandle** out, uint8_t telnet);
LURVA_API uint32_t ComCloseNetServer(ComNetServer* server);
LURVA_API uint32_t ComOpenNetClient(ComHandle** out, const NetClientParams* params);
LURVA_API int ComCanTCP(void);
/* Joins the local line (may be null) to params->remote until either side
 * loses its carrier or the break callback stops it. Returns 0. */
LURVA_API uint32_t ComLinkConnections(ComHandle* local, LinkParams* params);

/* CRC-16/XMODEM (start 0, no final xor) and CRC-32 (reflected 0xEDB88320,
 * start 0xFFFFFFFF, no final inversion). exact 0: 'a'..'z' count as upper case. */
LURVA_API uint32_t Crc16Blk(const void* data, uint32_t length);
LURVA_API uint32_t Crc16Str(const char* text, uint32_t exact);
LURVA_API uint32_t Crc32Blk(const void* data, uint32_t length);
LURVA_API uint32_t Crc32Str(const char* text, uint32_t exact);

/* Millisecond deadlines (the names say hundredths; they are milliseconds). */
LURVA_API uint32_t TimeHSecSet(uint32_t ms);
LURVA_API uint32_t TimeHSecLeft(uint32_t deadline);
LURVA_API int TimeHSecIsUp(uint32_t deadline);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif
