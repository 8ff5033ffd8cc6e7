/* The FTP server library's interface (libwelkaftp.so).
 *
 * A host program gets an FTP server in one call, FTP(port, table): the
 * library listens, runs one thread per control connection and speaks FTP in
 * stream mode with active (PORT) data connections; everything about users,
 * directories and files is the host's, through the eleven callbacks of its
 * FtpHostTable. The callbacks answer either with a result code the session
 * turns into a reply, or by calling one of the entry points they are handed
 * (FtpHostReply, FtpHostSendList, FtpHostSendFile, FtpHostReceiveFile).
 *
 * Several session threads may call the host's callbacks at the same time;
 * the library does not serialise them.
 *
 * Exports: FTP, FtpServe, FtpResolvePath, and the Thread class (C++ only,
 * at the end of this file). The entry points are not exported: the host
 * receives them as pointers.
 *
 * What a host must do to keep clients inside its served folder:
 *   - Never hand FtpHostSendFile, FtpHostReceiveFile or a listing a path
 *     built from the client's argument by hand. Resolve the argument with
 *     FtpResolvePath (root = the served folder, cwd = the session's virtual
 *     folder) and hand on only the path it returns; refuse the command
 *     (FTP_HOST_NO_PERMISSION) when it returns an error.
 *   - Keep the session's virtual folder as a virtual path ("/a/b"), never
 *     as a real one, so ".." cannot climb above the root.
 * The library does its part on every transfer: it never follows a link in
 * the last part of the path it is handed (a dangling link cannot make a
 * STOR create a file where the link points), and it moves only regular
 * files (a FIFO or a device is refused at once with 550, never waited on).
 * A path beneath a folder that FtpResolvePath has resolved in is opened
 * from that folder down, one part at a time, taking no link at all (the
 * resolved path names none): a folder that a local user swaps for a link
 * after FtpResolvePath cannot lead the transfer outside (the transfer
 * fails with 550). What stays the host's: the folders' own permissions,
 * and any path it builds by hand.
 *
 * A STOR writes beside its target and gives the file the target's name in
 * one step once it is whole: nobody sees a half-written file, a failed or
 * aborted upload leaves the old file as it was, and of two uploads to one
 * name the one that ends last stands, whole. A RETR sends the file as it
 * was when it was opened; a file cut short under it ends in 451, never in
 * 226.
 *
 * Every record here takes the natural x86-64 layout; the offsets are
 * checked below.
 */
#ifndef WELKAFTP_FTP_WELKAFTP_H
#define WELKAFTP_FTP_WELKAFTP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define WELKAFTP_API __attribute__((visibility("default")))
#else
#define WELKAFTP_API
#endif

/* One FTP session (one control connection), as the host sees it. The host
 * receives a pointer to it with every call and hands it back to the entry
 * points; it may read the fields (peer name, user name, type), never write
 * them. Offsets (x86-64):
 *   0   char     peerName[256]    the client's host name (reverse lookup) or dotted address
 *   256 char*    lineBuffer       the 1024-byte command line buffer
 *   264 uint16_t lineBufferSize   1024
 *   266 uint16_t lineLength       characters of the current line read so far
 *   268 uint8_t  alive            1 while the session runs
 *   270 uint16_t controlPort      the server's port
 *   272 void*    controlConnection  the Telnet connection of the control line
 *   280 void*    dataLink         the data transfer in progress, or null
 *   288 uint8_t  type             0 ASCII (A), 1 image (I)
 *   289 uint8_t  mode             0 stream
 *   290 uint8_t  structure        0 file
 *   291 uint8_t  loggedIn         1 after a successful login
 *   292 uint8_t  portAddress[4]   h1..h4 of the last accepted PORT
 *   296 uint16_t portPort         p1 * 256 + p2 of the last accepted PORT
 *   304 int64_t  lastCommandTime  seconds (monotonic) of the last command
 *   312 uint32_t idleLimit        seconds a session may stay without a command (900)
 *   320 void*    hostHandle       what the host's open callback stored
 *   328 const struct FtpHostTable* hostTable
 *   336 char*    userName         copy of the last USER argument, or null
 *   344 char*    password         null outside the PASS callback (the copy is wiped after it)
 * size 352. */
typedef struct FtpSession {
  char peerName[256];
  char* lineBuffer;
  uint16_t lineBufferSize;
  uint16_t lineLength;
  uint8_t alive;
  uint8_t reserved1;
  uint16_t controlPort;
  void* controlConnection;
  void* dataLink;
  uint8_t type;
  uint8_t mode;
  uint8_t structure;
  uint8_t loggedIn;
  uint8_t portAddress[4];
  uint16_t portPort;
  uint8_t reserved2[6];
  int64_t lastCommandTime;
  uint32_t idleLimit;
  uint32_t reserved3;
  void* hostHandle;
  const struct FtpHostTable* hostTable;
  char* userName;
  char* password;
} FtpSession;

/* Entry points handed to the host (cdecl). */

/* Copies at most `size` characters of `source` to `destination` and fills
 * the rest with NULs; no NUL is added when the source is as long or longer.
 * Returns 0. */
typedef int (*FtpHostCopyStringFn)(const char* source, char* destination, uint32_t size);

/* Sends a reply of `count` lines (count >= 1): the first count - 1 as
 * "code-text", the last as "code text". A line longer than 256 bytes with
 * its code and CR LF is cut; CR and LF inside a line become blanks.
 * Returns 0; 1 when count is below 1, lines is null or the line is dead. */
typedef int (*FtpHostReplyFn)(FtpSession* s, int code, int count, const char* const* lines);

/* Sends `count` lines, each ended by CR LF, over a new data connection to
 * the client's last PORT, with replies 150 and 226 (426 when the data
 * connection fails on the way). Returns 0; 1 when the data connection could
 * not be built (the library has replied 425). */
typedef int (*FtpHostSendListFn)(FtpSession* s, int count, const char* const* lines);

/* Sends the file at `path` (RETR) or stores into it (STOR), with replies
 * 150 and then 226 on success, 426 when the data connection fails or the
 * client aborts, 451 on a local read or write error. Returns 0; 1 when the
 * transfer did not start (the file cannot be opened: 550; no data
 * connection: 425). The file must be a regular file and the path's last
 * part not a link: anything else is refused with 550 as a file that cannot
 * be opened. The library has replied in every case. */
typedef int (*FtpHostSendFileFn)(FtpSession* s, const char* path);
typedef int (*FtpHostReceiveFileFn)(FtpSession* s, const char* path);

/* A reply function a USER or PASS callback hands back through its last
 * argument; the session calls it as (h, s, code, FtpHostReply) and it
 * answers the client itself. */
typedef int (*FtpHostLoginReplyFn)(void* h, FtpSession* s, int code, FtpHostReplyFn reply);

/* Results of the open callback: 0 accepts the session; low 16 bits 1:
 * busy, the minutes to wait in the high 16 bits; any other low word refuses. */
#define FTP_OPEN_ACCEPT 0
#ifdef __cplusplus
#define FTP_OPEN_BUSY(minutes) (static_cast<int32_t>((static_cast<uint32_t>(minutes) << 16) | 1u))
#else
#define FTP_OPEN_BUSY(minutes) ((int32_t)(((uint32_t)(minutes) << 16) | 1u))
#endif

/* Results of the USER callback. Only FTP_USER_LOGGED_IN and
 * FTP_USER_LOGGED_IN_REPLY log the session in; any number not listed here
 * is taken as "user invalid". */
#define FTP_USER_NEED_PASS 0        /* 331 "Password Needed for {name}" */
#define FTP_USER_NEED_PASS_REPLY 1  /* the reply function with 331 */
#define FTP_USER_INVALID 2          /* 530 "User invalid" */
#define FTP_USER_INVALID_REPLY 3    /* the reply function with 530 */
#define FTP_USER_LOGGED_IN 4        /* 230 "User logged in" */
#define FTP_USER_LOGGED_IN_REPLY 5  /* the reply function with 230 */

/* Results of the PASS callback. Only the first two log the session in. */
#define FTP_PASS_LOGGED_IN 0        /* 230 "User logged in" */
#define FTP_PASS_LOGGED_IN_REPLY 1  /* the reply function with 230 */
#define FTP_PASS_INVALID 2          /* 530 "User/Password Combo are invalid" */
/* any other: the reply function with 530, or that 530 */

/* A RETR of the folder itself (no argument, "/" or ".") is answered with
 * the PWD and NLST callbacks; every other name, one letter long or more,
 * goes to the RETR callback.
 * Results of LIST, NLST, RETR and STOR: 1 bad parameters (501), 2 no
 * permission (530), anything else: the host has answered (normally through
 * the entry point it was handed). PWD: 1 general error (550). CWD and
 * CDUP: 1 success (250 / 200), 2 no permission (530). */
#define FTP_HOST_BAD_PARAMETERS 1
#define FTP_HOST_NO_PERMISSION 2
#define FTP_HOST_ANSWERED 0
#define FTP_HOST_OK 1

/* The host's table, read only. h is the host's session handle that the
 * open callback stored; every function uses the C calling convention.
 * Offsets (x86-64): open 0, user 8, pass 16, list 24, nlst 32, retr 40,
 * stor 48, pwd 56, cwd 64, cdup 72, close 80; size 88. */
typedef struct FtpHostTable {
  int (*open)(void** h, FtpSession* s, FtpHostCopyStringFn copy);
  int (*user)(void* h, const char* name, FtpHostLoginReplyFn* replyOut);
  int (*pass)(void* h, const char* name, const char* password, FtpHostLoginReplyFn* replyOut);
  int (*list)(void* h, FtpSession* s, const char* argument, FtpHostSendListFn send);
  int (*nlst)(void* h, FtpSession* s, const char* argument, FtpHostSendListFn send);
  int (*retr)(void* h, FtpSession* s, const char* argument, FtpHostSendFileFn send);
  int (*stor)(void* h, FtpSession* s, const char* argument, FtpHostReceiveFileFn receive);
  int (*pwd)(void* h, FtpSession* s, int code, FtpHostReplyFn reply);
  int (*cwd)(void* h, FtpSession* s, int code, const char* argument, FtpHostReplyFn reply);
  int (*cdup)(void* h, FtpSession* s, int code, const char* argument, FtpHostReplyFn reply);
  void (*close)(void* h);
} FtpHostTable;

/* Runs the server on `port` (0: the port of the "ftp" service) on the
 * caller's thread. Returns 1 when the listening socket cannot be opened (or
 * another process of this installation already serves); otherwise it does
 * not return. Progress lines go to the standard error stream. */
WELKAFTP_API int FTP(uint16_t port, const FtpHostTable* table);

/* As FTP, for a host that lets the system choose the port (a test, or a
 * host that tells its clients the port some other way): `port` 0 takes any
 * free port, not the "ftp" service's. Once the server listens, `listening`
 * (when not null) is called on the caller's thread with the port it got and
 * `context`, before the first connection is accepted. Returns as FTP. */
WELKAFTP_API int FtpServe(uint16_t port, const FtpHostTable* table, void (*listening)(uint16_t port, void* context),
                          void* context);

/* Resolves the client's path `argument`, taken from the virtual folder `cwd`
 * ("/" is the root itself; null means "/"), beneath the served folder
 * `root`, and writes the real path into `out` (`size` bytes with the NUL).
 * ".." never climbs above the root. A link is followed only when what it
 * leads to exists inside the root, relative or absolute (an absolute link
 * is taken when the place it names, links resolved, lies inside); the path
 * returned names no link. A folder on the way that does not exist ends the
 * walk: the rest is appended as named, and the transfer's open fails.
 * Returns 0, or an errno: EXDEV the path leads out of the root; ELOOP
 * through a link that may not be taken (a dangling link, which a create
 * would follow); ENOTDIR a part on the way is not a folder; ENAMETOOLONG
 * `out` is too small; EINVAL a null root or out; ENOENT or EACCES the root
 * itself cannot be opened.
 * Example: root "/srv/ftp", cwd "/pub", argument "../etc/x" gives
 * "/srv/ftp/etc/x"; argument "/pub/a.zip" gives "/srv/ftp/pub/a.zip". */
WELKAFTP_API int FtpResolvePath(const char* root, const char* cwd, const char* argument, char* out, uint32_t size);

/* The entry of every Thread (below): runs the object's Run. */
WELKAFTP_API void ThreadStarter(void* thread);

#ifdef __cplusplus
}  /* extern "C" */

static_assert(sizeof(FtpSession) == 352, "FtpSession layout");
static_assert(offsetof(FtpSession, lineBuffer) == 256 && offsetof(FtpSession, lineBufferSize) == 264 &&
                  offsetof(FtpSession, lineLength) == 266 && offsetof(FtpSession, alive) == 268 &&
                  offsetof(FtpSession, controlPort) == 270 && offsetof(FtpSession, controlConnection) == 272 &&
                  offsetof(FtpSession, dataLink) == 280 && offsetof(FtpSession, type) == 288 &&
                  offsetof(FtpSession, loggedIn) == 291 && offsetof(FtpSession, portAddress) == 292 &&
                  offsetof(FtpSession, portPort) == 296 && offsetof(FtpSession, lastCommandTime) == 304 &&
                  offsetof(FtpSession, idleLimit) == 312 && offsetof(FtpSession, hostHandle) == 320 &&
                  offsetof(FtpSession, hostTable) == 328 && offsetof(FtpSession, userName) == 336 &&
                  offsetof(FtpSession, password) == 344,
              "FtpSession offsets");
static_assert(sizeof(FtpHostTable) == 88 && offsetof(FtpHostTable, pass) == 16 &&
                  offsetof(FtpHostTable, cdup) == 72 && offsetof(FtpHostTable, close) == 80,
              "FtpHostTable layout");

#include <atomic>
#include <chrono>
#include <thread>

/* A thread around an object: a derived class supplies Run, Start runs it on
 * a new thread. Suspend, resume and kill are cooperative: they ask, and the
 * thread obeys at its next CheckPoint() (or when Run tests StopRequested()),
 * so it never stops while it holds a lock or a half-written file.
 *
 * Offsets (x86-64): vtable 0, lastResult 8, threadId 12 (the kernel's
 * thread id), stackSize 16, state 20 (bit 0 started, bit 1 suspended, bit 2
 * running, bit 3 ended), requests 21 (bit 0 suspend, bit 1 stop); size 24.
 * The object must outlive its thread: a thread still running when the
 * object goes is the owner's fault; KillThread first. */
class WELKAFTP_API Thread {
 public:
  static constexpr uint8_t kStarted = 0x01, kSuspended = 0x02, kRunning = 0x04, kEnded = 0x08;
  static constexpr uint8_t kAskSuspend = 0x01, kAskStop = 0x02;

  /* The stack size of new objects that do not name one; a stack is never
   * smaller than the system's safe minimum. */
  static unsigned long DefaultStackSize;
  static void SetDefaultStackSize(unsigned long size);

  explicit Thread(unsigned long stackSize);

  /* Starts Run on a new thread and keeps its id. lastResult: 0, or the error
   * number when no thread could be made (started stays clear). */
  void Start();
  /* Asks the thread to pause at its next CheckPoint. When started: result
   * 0, suspended set. */
  void SuspendThread();
  /* Asks the thread to end (waking it when suspended) and waits up to 5
   * seconds for Run to return. Result 0 with started and suspended cleared;
   * ETIMEDOUT (110) when Run did not return in time (it is still asked to
   * stop and may be killed again). Not started: nothing changes. */
  void KillThread();
  /* When suspended: lets the thread go on; result 0, suspended cleared. */
  void ResumeThread();
  /* Sets the thread's priority: class 0 no change, 1 idle time, 2 regular,
   * 3 time critical, 4 foreground server, with a delta of -31..31 (passed
   * as an unsigned long, so -1 is ULONG_MAX). Result 0 or the errno. */
  void ChangePR(unsigned long priorityClass, unsigned long delta);

  virtual void Run() = 0;
  /* Ends nothing: the owner has ended the thread (KillThread) before. */
  virtual ~Thread();

  uint32_t LastResult() const { return lastResult_; }
  uint32_t ThreadId() const { return threadId_; }
  uint8_t State() const { return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(state_)).load(); }
  bool Started() const { return State() & kStarted; }
  bool Running() const { return State() & kRunning; }
  bool Suspended() const { return State() & kSuspended; }

 protected:
  /* True once KillThread asked Run to return. */
  bool StopRequested() const {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(requests_)).load() & kAskStop;
  }
  /* Waits here while the thread is suspended; false when it is asked to
   * stop. Run calls it where it holds nothing. */
  bool CheckPoint() {
    std::atomic_ref<uint8_t> r(requests_);
    for (;;) {
      const uint8_t v = r.load();
      if (v & kAskStop) return false;
      if (!(v & kAskSuspend)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  uint32_t lastResult_;
  uint32_t threadId_;
  uint32_t stackSize_;
  uint8_t state_;
  uint8_t requests_;

  friend void ::ThreadStarter(void*);
};

static_assert(sizeof(Thread) == 24, "Thread layout");

#endif /* __cplusplus */

#endif /* WELKAFTP_FTP_WELKAFTP_H */
