/*
 * Supplies the C library's socket calls as a table and decides, once per binding, whether TCP
 * works through it. TcpAvailable runs Bind under a once flag: every entry must be non-null and a
 * TCP socket must open, and that answer is kept for all later calls.
 */
#include "comm/SocketBinding.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace lurva {

namespace {

// The initializers follow the field order of SocketApi, since the struct is filled by position.
const SocketApi kLibc{::socket,  ::bind,        ::listen,      ::accept4,     ::connect,      ::send,
                      ::recv,    ::poll,        ::ioctl,       ::setsockopt,  ::shutdown,     ::close,
                      ::getpeername, ::getsockname, ::getaddrinfo, ::freeaddrinfo, ::getnameinfo, ::gethostname};

bool Bind(const SocketApi& s) {
  const void* entries[] = {reinterpret_cast<const void*>(s.socket),      reinterpret_cast<const void*>(s.bind),
                           reinterpret_cast<const void*>(s.listen),      reinterpret_cast<const void*>(s.accept4),
                           reinterpret_cast<const void*>(s.connect),     reinterpret_cast<const void*>(s.send),
                           reinterpret_cast<const void*>(s.recv),        reinterpret_cast<const void*>(s.poll),
                           reinterpret_cast<const void*>(s.ioctl),       reinterpret_cast<const void*>(s.setsockopt),
                           reinterpret_cast<const void*>(s.shutdown),    reinterpret_cast<const void*>(s.close),
                           reinterpret_cast<const void*>(s.getpeername), reinterpret_cast<const void*>(s.getsockname),
                           reinterpret_cast<const void*>(s.getaddrinfo), reinterpret_cast<const void*>(s.freeaddrinfo),
                           reinterpret_cast<const void*>(s.getnameinfo), reinterpret_cast<const void*>(s.gethostname)};
  // All 18 entries must be present; a single null entry makes TCP unavailable before any call is
  // made.
  for (const void* e : entries)
    if (!e) return false;
  // The start-up probe: the stack can give us a TCP socket.
  const int fd = s.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  s.close(fd);
  return true;
}

}  // namespace

const SocketApi& LibcSockets() { return kLibc; }

bool SocketBinding::TcpAvailable() {
  // call_once makes concurrent first callers wait for the one probe; a false result stays false.
  std::call_once(once_, [this] { available_ = Bind(*table_); });
  return available_;
}

SocketBinding& ProcessSockets() {
  // Made on first use; the language makes this initialization thread-safe.
  static SocketBinding binding(kLibc);
  return binding;
}

}  // namespace lurva
