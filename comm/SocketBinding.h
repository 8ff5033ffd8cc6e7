// The socket calls the library makes, taken through a table that each socket
// line carries. TCP counts as available only when every entry is there and
// the start-up probe (a TCP socket can be made) succeeds; the process's answer
// over the C library's calls is found once, so a program without networking
// still serves its serial and pipe lines.
#pragma once
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "comm/LineExport.h"
#include "comm/Lurva.h"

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

// The C library's calls.
LURVA_LINE_API const SocketApi& LibcSockets();

// A table and whether TCP works through it.
class LURVA_LINE_API SocketBinding {
 public:
  explicit SocketBinding(const SocketApi& table) : table_(&table) {}
  SocketBinding(const SocketBinding&) = delete;
  SocketBinding& operator=(const SocketBinding&) = delete;

  const SocketApi& Table() const { return *table_; }
  // Binds on the first call; every call answers whether TCP is available.
  // A failed binding is not tried again.
  bool TcpAvailable();

 private:
  const SocketApi* table_;
  std::once_flag once_;
  std::atomic<bool> available_{false};
};

// The process's binding, over the C library's calls: what the C interface
// and the FTP server use.
LURVA_LINE_API SocketBinding& ProcessSockets();

// The C interface's TCP calls (ComCanTCP, ComOpenNetServer, ComOpenNetClient)
// over a given binding; the lines they open use its table.
bool CanTcp(SocketBinding& binding);
uint32_t OpenNetServer(SocketBinding& binding, ComNetServer** out, const NetServerParams* params);
uint32_t OpenNetClient(SocketBinding& binding, ComHandle** out, const NetClientParams* params);

}  // namespace lurva
