/*
 * A loopback FTP client for tests: the constructor opens the control connection and reads the
 * greeting, and commands then send a line and read one reply. Replies are built from `pending_`,
 * which keeps any bytes read past the end of one reply for the next. For a transfer, `Port()`
 * opens a listener and announces it, the test sends its command, `AcceptData()` takes the server's
 * connection, and `ReadData`, `DrainData` or `SendData` use it. Reading the data to its end also
 * closes it.
 */
#include "FtpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/FdIo.h"

namespace ftptest {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// `deadline` is absolute milliseconds on the steady clock. The result is false once it has passed,
// or when poll times out or fails.
bool WaitReadable(int fd, int64_t deadline) {
  const int64_t left = deadline - NowMs();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(left)) > 0;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

// When bind or connect fails, `control_` is left empty and `greeting_` keeps its default. Later
// sends are then skipped and reads return default replies.
FtpTestClient::FtpTestClient(uint16_t port, int receiveBuffer, const char* from) {
  control_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) setsockopt(control_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (from) {
    sockaddr_in me{};
    me.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &me.sin_addr) != 1 ||
        bind(control_.get(), reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) {
      control_.reset();
      return;
    }
  }
  const sockaddr_in a = Loopback(port);
  if (connect(control_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    control_.reset();
    return;
  }
  // The greeting is consumed here so that the first `Command` gets its own reply.
  greeting_ = ReadReply();
}

void FtpTestClient::SendRaw(const std::string& bytes) {
  // A server that hung up shows in the reply the test reads next.
  if (control_) (void)plat::WriteAll(control_.get(), bytes.data(), bytes.size());
}

// Sent as urgent (out-of-band) TCP data without blocking. `MSG_NOSIGNAL` keeps a closed peer from
// raising SIGPIPE.
void FtpTestClient::SendUrgent(const std::string& bytes) {
  if (control_ && !bytes.empty()) {
    (void)!send(control_.get(), bytes.data(), bytes.size(), MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void FtpTestClient::SendRawNonBlocking(const std::string& bytes) {
  if (control_) (void)!send(control_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

Reply FtpTestClient::Command(const std::string& line, int timeoutMs) {
  SendRaw(line + "\r\n");
  return ReadReply(timeoutMs);
}

// For example, "150-a\r\n150 b\r\n" gives `first` "150". The first line continues, and the second
// ends the reply with code 150 and both lines in `text`. On a timeout or a close, `code` keeps its
// default and `text` holds the lines read so far.
Reply FtpTestClient::ReadReply(int timeoutMs) {
  Reply r;
  const int64_t deadline = NowMs() + timeoutMs;
  std::string first;
  for (;;) {
    const size_t eol = pending_.find("\r\n");
    if (eol != std::string::npos) {
      const std::string line = pending_.substr(0, eol + 2);
      pending_.erase(0, eol + 2);
      r.text += line;
      if (first.empty()) first = line.substr(0, 3);
      // The reply ends at the line that starts with its code and a blank.
      if (line.size() >= 4 && line.compare(0, 3, first) == 0 && line[3] == ' ') {
        r.code = std::atoi(first.c_str());
        return r;
      }
      continue;
    }
    if (!control_ || !WaitReadable(control_.get(), deadline)) return r;
    char buf[4096];
    const ssize_t n = read(control_.get(), buf, sizeof buf);
    if (n <= 0) return r;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Anything the server still sends is discarded. The result is false if the deadline passes with
// the connection still open.
bool FtpTestClient::ClosedByServer(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (control_ && WaitReadable(control_.get(), deadline)) {
    char buf[4096];
    const ssize_t n = read(control_.get(), buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

bool FtpTestClient::Login(const std::string& user, const std::string& password) {
  if (Command("USER " + user).code != 331) return false;
  return Command("PASS " + password).code == 230;
}

Reply FtpTestClient::Port() {
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(0);
  bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener_.get(), 4);
  socklen_t len = sizeof a;
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const unsigned p = ntohs(a.sin_port);
  // Port 50000 is sent as 195,80, that is, 195*256+80.
  return Command("PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256));
}

// Call this between `Port()` and the server's connect: the accepted data socket takes its receive
// buffer from the listener.
void FtpTestClient::ShrinkDataReceiveBuffer() {
  const int small = 4096;
  setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

bool FtpTestClient::AcceptData(int timeoutMs) {
  // The listener turns readable once the server's connection is queued.
  if (!listener_ || !WaitReadable(listener_.get(), NowMs() + timeoutMs)) return false;
  data_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return data_.valid();
}

std::string FtpTestClient::ReadData(int timeoutMs) {
  std::string out;
  ReadDataInto(timeoutMs, [&out](const char* p, size_t n) { out.append(p, n); });
  return out;
}

size_t FtpTestClient::DrainData(int timeoutMs) {
  size_t total = 0;
  ReadDataInto(timeoutMs, [&total](const char*, size_t n) { total += n; });
  return total;
}

void FtpTestClient::ReadDataInto(int timeoutMs, const std::function<void(const char*, size_t)>& take) {
  const int64_t deadline = NowMs() + timeoutMs;
  // One 64 KiB buffer is shared by every call on a thread.
  static thread_local char buf[65536];
  while (data_ && WaitReadable(data_.get(), deadline)) {
    const ssize_t n = read(data_.get(), buf, sizeof buf);
    if (n <= 0) break;
    take(buf, static_cast<size_t>(n));
  }
  // The data connection is always closed here, so each transfer needs its own `AcceptData`.
  data_.reset();
}

void FtpTestClient::SendData(const std::string& bytes) {
  if (data_) (void)plat::WriteAll(data_.get(), bytes.data(), bytes.size());  // judged by what arrives
}

}  // namespace ftptest
