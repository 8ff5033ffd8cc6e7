// The socket calls the library makes, taken through one table. TCP counts as
// available only when every entry is there and the start-up probe (a TCP
// socket can be made) succeeds; the answer is found once per process, so a
// program without networking still serves its serial and pipe lines.
#pragma once
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>

namespace lurva {

struct SocketApi {
  int (*socket)(int, int, int);
  int (*bind)(int, const sockaddr*, socklen_t);
  int (*listen)(int, int);
  int (*accept4)(int, sockaddr*, socklen_t*, int);
  int (*connect)(int, const sockaddr*, socklen_t);
  ssize_t (*send)(int, const void*, size_t, int);
  ssize_t (*recv)(int, void*, size_t, int);
  int (*poll)(pollfd*, nfds_t, int);
  int (*ioctl)(int, unsigned long, ...);
  int (*setsockopt)(int, int, int, const void*, socklen_t);
  int (*shutdown)(int, int);
  int (*close)(int);
  int (*getpeername)(int, sockaddr*, socklen_t*);
  int (*getsockname)(int, sockaddr*, socklen_t*);
  int (*getaddrinfo)(const char*, const char*, const addrinfo*, addrinfo**);
  void (*freeaddrinfo)(addrinfo*);
  int (*getnameinfo)(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);
  int (*gethostname)(char*, size_t);
};

// The table in force (the C library's calls unless a test replaced it).
const SocketApi& Sockets();

// Binds on the first call; every call answers whether TCP is available.
// A failed binding is not tried again in the life of the process.
bool TcpAvailable();

// Tests: replace the table (null restores the C library's) and forget the
// earlier answer, so the next TcpAvailable binds again.
void ResetTcpBinding(const SocketApi* table);

}  // namespace lurva
