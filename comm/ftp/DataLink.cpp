#include "comm/ftp/DataLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "comm/LineClock.h"
#include "comm/ftp/CommandLine.h"
#include "comm/ftp/EntryPoints.h"
#include "comm/ftp/SafePath.h"
#include "platform/FdIo.h"
#include "platform/Path.h"

namespace welkaftp {

namespace {

constexpr size_t kFileBuffer = 16384;      // reads of a file sent in type A
constexpr size_t kReceiveBuffer = 65536;   // the data connection's receive buffer
constexpr size_t kSendfileChunk = 1 << 20;  // one sendfile call of a type I send
constexpr size_t kSpliceChunk = 1 << 20;    // one splice of a type I receive
constexpr int kWaitSliceMs = 200;           // the longest wait between looks at the abort flag

uint32_t ConnectWithin(int fd, const sockaddr_in& to, uint32_t limitMs) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
  if (errno != EINPROGRESS) return static_cast<uint32_t>(errno);
  pollfd p{fd, POLLOUT, 0};
  const int n = poll(&p, 1, static_cast<int>(limitMs));
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return static_cast<uint32_t>(errno);
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return static_cast<uint32_t>(errno);
  return static_cast<uint32_t>(err);
}

const char* TypeName(const ::FtpSession& r) { return r.type == 0 ? "ASCII" : "BINARY"; }

bool Reply150(FtpSessionBase& s, const char* what) {
  char text[kReplyLineMax];
  std::snprintf(text, sizeof text, "Opening %s transfer for %s", TypeName(*s.Record()), what);
  return s.Reply(150, text);
}

// Type A on the wire ends lines with CR LF; files here end them with LF.
// Sending adds the CR that a LF lacks (a CR LF already in the file stays as
// it is); `lastWasCr` carries the state across buffers.
void ToNetworkAscii(const uint8_t* in, size_t n, std::vector<uint8_t>& out, bool& lastWasCr) {
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    if (in[i] == '\n' && !lastWasCr) out.push_back('\r');
    out.push_back(in[i]);
    lastWasCr = in[i] == '\r';
  }
}

// Receiving takes the CR of each CR LF away; a lone CR stays. A CR at the
// end of one buffer waits in `heldCr` for the next byte.
void FromNetworkAscii(const uint8_t* in, size_t n, std::vector<uint8_t>& out, bool& heldCr) {
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    if (heldCr) {
      heldCr = false;
      if (in[i] != '\n') out.push_back('\r');
    }
    if (in[i] == '\r') {
      heldCr = true;
      continue;
    }
    out.push_back(in[i]);
  }
}

}  // namespace

void FtpDataThread::Run() {
  BlockPipeSignal();
  link_->Move();
}

FtpDataLink::FtpDataLink(FtpSessionBase* s) : session(s), thread(this) {}

FtpDataLink::~FtpDataLink() {
  if (data) CloseData(false);
}

uint32_t FtpDataLink::Build() {
  const ::FtpSession& r = *session->Record();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr.s_addr, r.portAddress, 4);
  to.sin_port = htons(r.portPort);
  if (r.portPort == 0) return EDESTADDRREQ;  // no PORT yet
  const uint32_t limit = session->Context().options->connectLimitMs;
  // Data comes from the port below the control port where that is free;
  // clients do not insist on it, so any port serves when it is taken.
  const uint16_t wanted = r.controlPort > 1 ? static_cast<uint16_t>(r.controlPort - 1) : 0;
  uint32_t rc = 0;
  for (uint16_t local : {wanted, uint16_t{0}}) {
    plat::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return static_cast<uint32_t>(errno);
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const linger lg{1, 40};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(local);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      rc = static_cast<uint32_t>(errno);
      if (local != 0) continue;
      return rc;
    }
    rc = ConnectWithin(fd.get(), to, limit);
    if (rc == 0) {
      data = std::make_unique<lurva::SocketConnection>(fd.release(), true);
      lastProgress_ = lurva::NowMs();
      return 0;
    }
    if (local == 0 || (rc != EADDRINUSE && rc != EADDRNOTAVAIL)) return rc;
  }
  return rc;
}

void FtpDataLink::CloseData(bool graceful) {
  if (!data) return;
  if (!graceful) {
    // A reset: a client that stopped reading cannot hold the close.
    const linger lg{1, 0};
    setsockopt(data->Socket(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  data->Close();
  data.reset();
}

bool FtpDataLink::WaitReady(short events) {
  const uint32_t stall = session->Context().options->dataStallMs;
  for (;;) {
    if (Cancelled()) return false;
    pollfd p{data->Socket(), events, 0};
    const int n = poll(&p, 1, kWaitSliceMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (lurva::NowMs() - lastProgress_ >= stall) return false;
  }
}

uint32_t FtpDataLink::SendBytes(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (Cancelled()) return kLinkFailed;
    const ssize_t k = send(data->Socket(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      lastProgress_ = lurva::NowMs();
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitReady(POLLOUT)) return kLinkFailed;
    } else {
      return kLinkFailed;
    }
  }
  return kLinkOk;
}

void FtpDataLink::Send() {
  // The reader is owed at least the file as it was opened: one cut short
  // under it ends in an error, never in a transfer done.
  uint64_t sent = 0;
  auto atEnd = [&] {
    if (sent < fileSize) result.store(kLinkLocalError);
  };
  if (!ascii) {
    // Image type moves the file's bytes as they are: the kernel copies them.
    for (;;) {
      if (Cancelled()) return;
      const ssize_t k = sendfile(data->Socket(), file.get(), nullptr, kSendfileChunk);
      if (k > 0) {
        sent += static_cast<uint64_t>(k);
        lastProgress_ = lurva::NowMs();
        continue;
      }
      if (k == 0) return atEnd();
      if (errno == EAGAIN || errno == EINTR) {
        if (!WaitReady(POLLOUT)) return result.store(kLinkFailed);
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS) break;  // a file sendfile cannot take: read it below
      return result.store(errno == EIO ? kLinkLocalError : kLinkFailed);
    }
  }
  std::vector<uint8_t> buffer(kFileBuffer);
  std::vector<uint8_t> wire;
  bool lastWasCr = false;
  for (;;) {
    if (Cancelled()) return;
    const ssize_t got = plat::ReadFull(file.get(), buffer.data(), buffer.size());
    if (got < 0) return result.store(kLinkLocalError);
    if (got == 0) return atEnd();
    sent += static_cast<uint64_t>(got);
    uint32_t rc;
    if (ascii) {
      ToNetworkAscii(buffer.data(), static_cast<size_t>(got), wire, lastWasCr);
      rc = SendBytes(wire.data(), wire.size());
    } else {
      rc = SendBytes(buffer.data(), static_cast<size_t>(got));
    }
    if (rc != kLinkOk) return result.store(rc);
  }
}

bool FtpDataLink::ReceiveBySplice() {
  // Image type: the bytes go from the socket to the file through a pipe,
  // without a copy in this process.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  plat::UniqueFd out(ends[0]), in(ends[1]);
  fcntl(in.get(), F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  for (;;) {
    if (Cancelled()) return true;
    ssize_t k = splice(data->Socket(), nullptr, in.get(), nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (k > 0) {
      lastProgress_ = lurva::NowMs();
      while (k > 0) {
        const ssize_t w = splice(out.get(), nullptr, upload.Fd(), nullptr, static_cast<size_t>(k), SPLICE_F_MOVE);
        if (w <= 0) {
          if (w < 0 && errno == EINTR) continue;
          result.store(kLinkLocalError);
          return true;
        }
        k -= w;
      }
      continue;
    }
    if (k == 0) break;  // the client closed the data connection: the end of the file
    if (errno == EAGAIN || errno == EINTR) {
      if (!WaitReady(POLLIN)) {
        result.store(kLinkFailed);
        return true;
      }
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) return false;  // a file splice cannot take: copy it by hand
    result.store(kLinkFailed);  // reset: the file is not whole
    return true;
  }
  return true;
}

void FtpDataLink::Receive() {
  if (!ascii && ReceiveBySplice()) return;
  std::vector<uint8_t> buffer(kReceiveBuffer);
  std::vector<uint8_t> local;
  bool heldCr = false;
  for (;;) {
    if (Cancelled()) return;
    const ssize_t k = recv(data->Socket(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (k > 0) {
      lastProgress_ = lurva::NowMs();
      const uint8_t* out = buffer.data();
      size_t n = static_cast<size_t>(k);
      if (ascii) {
        FromNetworkAscii(buffer.data(), n, local, heldCr);
        out = local.data();
        n = local.size();
      }
      if (!plat::WriteAll(upload.Fd(), out, n)) return result.store(kLinkLocalError);
      continue;
    }
    if (k == 0) break;  // the client closed the data connection: the end of the file
    if (errno == EAGAIN || errno == EINTR) {
      if (!WaitReady(POLLIN)) return result.store(kLinkFailed);
      continue;
    }
    return result.store(kLinkFailed);  // reset: the file is not whole
  }
  if (heldCr && !plat::WriteAll(upload.Fd(), "\r", 1)) return result.store(kLinkLocalError);
}

void FtpDataLink::Move() {
  if (receive) {
    Receive();
    // Only a whole file takes the target's name; anything less goes.
    if (result.load() == kLinkOk && !Cancelled()) {
      if (upload.Commit() != 0) result.store(kLinkLocalError);
    } else {
      upload.Discard();
    }
  } else {
    Send();
  }
  if (abort.load()) result.store(kLinkAborted);
  file.reset();
  running.store(false);
  const uint64_t one = 1;
  if (wake) (void)!write(wake.get(), &one, sizeof one);
}

void FtpDataLink::Watch() {
  while (running.load()) {
    const auto got = session->ReadLine(500, wake.get());
    if (got == FtpSessionBase::ReadResult::kClosed) break;
    if (got != FtpSessionBase::ReadResult::kLine) continue;
    const CommandLine cmd = ParseCommandLine(session->Line());
    if (session->LineTooLong()) {
      session->Reply(500, "Command line too long");
    } else if (cmd.command == kAbor) {
      if (running.load()) {
        abort.store(true);
      } else {
        session->Reply(226, "ABORT OK");
      }
    } else if (cmd.command == kNoop) {
      session->Reply(200, "OK");
    } else {
      session->Reply(502, "Unknown Command");
    }
    session->ClearLine();
  }
}

void FtpDataLink::RunFileTransfer() {
  ::FtpSession& r = *session->Record();
  const ServerOptions& options = *session->Context().options;
  wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  r.dataLink = this;
  // The client is told the name it gave, never where the file lies here.
  Reply150(*session, session->ClientName().empty() ? plat::BaseName(path).c_str() : session->ClientName().c_str());
  running.store(true);
  thread.Start();
  if (thread.LastResult() != 0) {
    Move();  // no thread to be had: the transfer runs here, unwatched
  } else {
    Watch();
    if (running.load()) {
      pollfd p{wake.get(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(options.killGraceMs));
    }
    if (running.load()) stop.store(true);
    // Kill asks the thread to end and waits for it; the link lives on this
    // thread's stack, so it must not go before the thread has let go of it.
    do {
      thread.KillThread();
    } while (thread.LastResult() != 0);
  }
  const uint32_t rc = stop.load() && result.load() == kLinkOk ? kLinkFailed : result.load();
  CloseData(rc == kLinkOk);
  switch (rc) {
    case kLinkOk: session->Reply(226, "Xfer Done!"); break;
    case kLinkAborted:
      session->Reply(426, "Xfer Aborted");
      session->Reply(226, "ABORT OK");
      break;
    case kLinkLocalError: session->Reply(451, "Local error in processing"); break;
    default: session->Reply(426, "Connection closed; transfer aborted"); break;
  }
  r.dataLink = nullptr;
}

int FtpHostSendList(::FtpSession* s, int count, const char* const* lines) {
  FtpSessionBase* session = FtpSessionBase::FromRecord(s);
  if (!session) return 1;
  FtpDataLink link(session);
  if (link.Build() != 0) {
    session->Reply(425, "Can't Build Data Link");
    return 1;
  }
  s->dataLink = &link;
  Reply150(*session, "dir");
  std::string out;
  uint32_t rc = kLinkOk;
  for (int i = 0; i < count && lines && rc == kLinkOk; ++i) {
    if (lines[i]) out += lines[i];
    out += "\r\n";
    if (out.size() >= kFileBuffer) {
      rc = link.SendBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
      out.clear();
    }
  }
  if (rc == kLinkOk && !out.empty()) rc = link.SendBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  link.CloseData(rc == kLinkOk);
  if (rc == kLinkOk) {
    session->Reply(226, "Transfer Done");
  } else {
    session->Reply(426, "Connection closed; transfer aborted");
  }
  s->dataLink = nullptr;
  return 0;
}

namespace {

int FileTransfer(::FtpSession* s, const char* path, bool receive) {
  FtpSessionBase* session = FtpSessionBase::FromRecord(s);
  if (!session) return 1;
  if (!path || !*path) {
    session->Reply(501, "Parameters are invalid");
    return 1;
  }
  FtpDataLink link(session);
  link.path = path;
  link.receive = receive;
  link.ascii = s->type == 0;
  if (!receive) {
    // A missing file is told before any data connection is made.
    // The host has chosen and checked this very path: it is opened as it
    // stands, not matched case-blind to some other name, and only when it
    // is a regular file that is not reached through a link at its end
    // (beneath a served folder: through no link at all).
    link.file.reset(OpenTransferFile(path, link.fileSize));
    if (!link.file) {
      session->Reply(550, "File not available");
      return 1;
    }
  }
  if (link.Build() != 0) {
    session->Reply(425, "Can't Build Data Link");
    return 1;
  }
  if (receive && link.upload.Begin(path) != 0) {
    link.CloseData(false);
    session->Reply(550, "Can't create file");
    return 1;
  }
  link.RunFileTransfer();
  return 0;
}

}  // namespace

int FtpHostSendFile(::FtpSession* s, const char* path) { return FileTransfer(s, path, false); }
int FtpHostReceiveFile(::FtpSession* s, const char* path) { return FileTransfer(s, path, true); }

}  // namespace welkaftp
