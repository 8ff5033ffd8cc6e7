#include "comm/SocketBinding.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace lurva {

namespace {

const SocketApi kLibc{::socket,  ::bind,        ::listen,      ::accept4,     ::connect,      ::send,
                      ::recv,    ::poll,        ::ioctl,       ::setsockopt,  ::shutdown,     ::close,
                      ::getpeername, ::getsockname, ::getaddrinfo, ::freeaddrinfo, ::getnameinfo, ::gethostname};

const SocketApi* gTable = &kLibc;
std::once_flag gOnce;
std::atomic<bool> gAvailable{false};

bool Bind() {
  const SocketApi& s = *gTable;
  const void* entries[] = {reinterpret_cast<const void*>(s.socket),      reinterpret_cast<const void*>(s.bind),
                           reinterpret_cast<const void*>(s.listen),      reinterpret_cast<const void*>(s.accept4),
                           reinterpret_cast<const void*>(s.connect),     reinterpret_cast<const void*>(s.send),
                           reinterpret_cast<const void*>(s.recv),        reinterpret_cast<const void*>(s.poll),
                           reinterpret_cast<const void*>(s.ioctl),       reinterpret_cast<const void*>(s.setsockopt),
                           reinterpret_cast<const void*>(s.shutdown),    reinterpret_cast<const void*>(s.close),
                           reinterpret_cast<const void*>(s.getpeername), reinterpret_cast<const void*>(s.getsockname),
                           reinterpret_cast<const void*>(s.getaddrinfo), reinterpret_cast<const void*>(s.freeaddrinfo),
                           reinterpret_cast<const void*>(s.getnameinfo), reinterpret_cast<const void*>(s.gethostname)};
  for (const void* e : entries)
    if (!e) return false;
  // The start-up probe: the stack can give us a TCP socket.
  const int fd = s.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  s.close(fd);
  return true;
}

}  // namespace

const SocketApi& Sockets() { return *gTable; }

bool TcpAvailable() {
  std::call_once(gOnce, [] { gAvailable = Bind(); });
  return gAvailable;
}

void ResetTcpBinding(const SocketApi* table) {
  gTable = table ? table : &kLibc;
  gAvailable = Bind();
  // Mark the binding as done, with the answer just found.
  std::call_once(gOnce, [] {});
}

}  // namespace lurva
