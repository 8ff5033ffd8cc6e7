#include "comm/ftp/Session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/LineClock.h"
#include "comm/ftp/CommandLine.h"
#include "comm/ftp/ControlSocket.h"
#include "comm/ftp/EntryPoints.h"
#include "comm/ftp/LoginThrottle.h"
#include "platform/TextCase.h"

namespace welkaftp {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BlockPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

namespace {

// The longest wait between looks at the server's stop flag.
constexpr uint32_t kPollSliceMs = 250;

char* CopyText(std::string_view text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

void WipeAndFree(char*& p) {
  if (!p) return;
  explicit_bzero(p, std::strlen(p));
  std::free(p);
  p = nullptr;
}

}  // namespace

FtpSessionBase::FtpSessionBase(int socketFd, const ServerContext& context) : context_(context) {
  ::FtpSession& r = head_.record;
  head_.owner = this;
  auto owned = std::make_unique<ControlSocket>(socketFd, context.options->replyStallMs);
  ControlSocket* socket = owned.get();
  // The Telnet object takes the socket over (its memory is had before the
  // argument lets go of it).
  control_.reset(new lurva::TelnetServerConnection(owned.release(), 0));
  socket->SetOobInline();
  socket->SetNonBlocking();
  lineBuffer_.reset(new char[kLineBufferSize]());
  r.lineBuffer = lineBuffer_.get();
  r.lineBufferSize = kLineBufferSize;
  r.alive = 1;
  r.controlPort = context.controlPort;
  r.controlConnection = control_.get();
  r.lastCommandTime = NowSeconds();
  r.idleLimit = context.options->idleLimitSec;
  r.hostTable = context.table;

  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(socketFd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
    peerAddress_ = peer.sin_addr.s_addr;
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, r.peerName, sizeof r.peerName, nullptr, 0,
                    NI_NAMEREQD) != 0) {
      inet_ntop(AF_INET, &peer.sin_addr, r.peerName, sizeof r.peerName);
    }
  }
}

FtpSessionBase::~FtpSessionBase() {
  WipeLine();
  if (control_) control_->Close();
}

int FtpSessionBase::ControlFd() {
  return control_ && control_->Socket() ? control_->Socket()->Socket() : -1;
}

bool FtpSessionBase::Reply(int code, std::string_view text) {
  const std::string line = FormatReplyLine(code, false, text);
  uint32_t written = 0;
  if (control_->TxBlock(line.data(), static_cast<uint32_t>(line.size()), &written) != 0) {
    EndSession();
    return false;
  }
  return true;
}

bool FtpSessionBase::ReplyLines(int code, int count, const char* const* lines) {
  if (count < 1 || !lines) return false;
  std::string all;
  for (int i = 0; i < count; ++i) all += FormatReplyLine(code, i + 1 < count, lines[i] ? lines[i] : "");
  uint32_t written = 0;
  if (control_->TxBlock(all.data(), static_cast<uint32_t>(all.size()), &written) != 0) {
    EndSession();
    return false;
  }
  return true;
}

FtpSessionBase::ReadResult FtpSessionBase::ReadLine(uint32_t waitMs, int wakeFd) {
  ::FtpSession& r = head_.record;
  const uint32_t deadline = lurva::NowMs() + waitMs;
  for (;;) {
    while (inputPos_ < inputLen_) {
      const char c = static_cast<char>(input_[inputPos_++]);
      // The Telnet filter takes the LF of CR LF; a lone LF ends a line too.
      if (c == '\r' || c == '\n') {
        lineBuffer_[r.lineLength] = '\0';
        return ReadResult::kLine;
      }
      if (r.lineLength + 1u < kLineBufferSize) {
        lineBuffer_[r.lineLength++] = c;
      } else {
        overflow_ = true;  // the rest of the line is dropped
      }
    }
    if (!Alive() || context_.stopping->load()) return ReadResult::kClosed;
    if (!inputFull_) {
      const uint32_t left = lurva::DeadlineLeft(lurva::NowMs(), deadline);
      if (left == 0) return ReadResult::kNothing;
      pollfd p[2] = {{ControlFd(), POLLIN | POLLPRI, 0}, {wakeFd, POLLIN, 0}};
      const int n = poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min(left, kPollSliceMs)));
      if (n <= 0) continue;
      if (wakeFd >= 0 && (p[1].revents & POLLIN)) return ReadResult::kWoken;
      if (!p[0].revents) continue;
    }
    uint32_t count = 0;
    const uint32_t rc = control_->RxBlock(input_, sizeof input_, &count, 0);
    inputPos_ = 0;
    inputLen_ = count;
    inputFull_ = count == sizeof input_;
    if (rc != 0 || (count == 0 && !control_->IsConnected())) {
      EndSession();
      return ReadResult::kClosed;
    }
  }
}

std::string_view FtpSessionBase::Line() const { return {lineBuffer_.get(), head_.record.lineLength}; }

void FtpSessionBase::ClearLine() {
  head_.record.lineLength = 0;
  overflow_ = false;
}

void FtpSessionBase::WipeLine() {
  if (lineBuffer_) explicit_bzero(lineBuffer_.get(), kLineBufferSize);
  // Only what was taken: the rest is the client's next command.
  explicit_bzero(input_, inputPos_);
}

namespace {

// One accepted letter of TYPE, MODE or STRU (either case) and its answer;
// a value below 0 is a letter known but not served.
struct OptionLetter {
  char letter;
  int value;
  int code;
  const char* text;
};

}  // namespace

// Answers TYPE, MODE and STRU by the argument's first character.
static void ChooseOption(FtpSessionBase& s, std::string_view arg, std::initializer_list<OptionLetter> letters,
                         const char* invalid, uint8_t* field) {
  const char c = arg.empty() ? '\0' : plat::AsciiUpper(arg[0]);
  for (const OptionLetter& o : letters) {
    if (o.letter != c) continue;
    if (o.value >= 0) *field = static_cast<uint8_t>(o.value);
    s.Reply(o.code, o.text);
    return;
  }
  s.Reply(550, invalid);
}

void FtpSessionBase::Type(std::string_view arg) {
  ChooseOption(*this, arg,
               {{'A', 0, 200, "TYPE A ok"},
                {'I', 1, 200, "TYPE I ok"},
                {'E', -1, 504, "Unimplemented TYPE option"},
                {'L', -1, 504, "Unimplemented TYPE option"}},
               "Invalid syntax for TYPE command", &head_.record.type);
}

void FtpSessionBase::Mode(std::string_view arg) {
  ChooseOption(*this, arg,
               {{'S', 0, 200, "MODE S ok"},
                {'B', -1, 502, "Unimplemented MODE type"},
                {'C', -1, 502, "Unimplemented MODE type"}},
               "Invalid syntax for MODE command", &head_.record.mode);
}

void FtpSessionBase::Stru(std::string_view arg) {
  ChooseOption(*this, arg,
               {{'F', 0, 200, "STRU F ok"},
                {'P', -1, 502, "Unimplemented STRU type"},
                {'R', -1, 502, "Unimplemented STRU type"}},
               "Invalid syntax for STRU command", &head_.record.structure);
}

FtpSession::FtpSession(int socketFd, const ServerContext& context)
    : FtpSessionBase(socketFd, context), connectedAtMs_(lurva::NowMs()) {}

uint32_t FtpSession::LoginTimeLeft() const {
  return lurva::DeadlineLeft(lurva::NowMs(), connectedAtMs_ + context_.options->loginLimitMs);
}

FtpSession::~FtpSession() {
  ::FtpSession& r = head_.record;
  if (hostOpened_ && context_.table->close) context_.table->close(r.hostHandle);
  WipeAndFree(r.userName);
  WipeAndFree(r.password);
}

void FtpSession::Serve() {
  ::FtpSession& r = head_.record;
  const FtpHostTable* t = context_.table;
  int opened = 0;
  if (t->open) opened = t->open(&r.hostHandle, &r, FtpHostCopyString);
  hostOpened_ = true;
  const uint32_t low = static_cast<uint32_t>(opened) & 0xFFFFu;
  if (low == 1) {
    char text[80];
    std::snprintf(text, sizeof text, "Service Unavailable try again in %i minutes",
                  static_cast<int>(static_cast<uint32_t>(opened) >> 16));
    Reply(120, text);
    EndSession();
  } else if (low != 0) {
    Reply(421, "Service Not available");
    EndSession();
  } else {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    Reply(220, std::string("Welcome to the Welka Plax/2 FTP server at ") + host);
  }
  while (Alive() && Step(context_.options->readWindowMs) == 0) {
  }
  EndSession();
}

int FtpSession::Step(uint32_t windowMs) {
  ::FtpSession& r = head_.record;
  // Before login the window ends with the time to log in, so that the
  // limit is kept whatever the client sends or does not send.
  if (!r.loggedIn) windowMs = std::min(windowMs, LoginTimeLeft());
  const ReadResult got = ReadLine(windowMs, -1);
  if (got == ReadResult::kClosed) {
    EndSession();
    return 1;
  }
  if (LoginTimedOut()) return 1;
  if (NowSeconds() - r.lastCommandTime > static_cast<int64_t>(r.idleLimit) && !r.dataLink) {
    EndSession();
    Reply(421, "Idle time exceeded closing control connection");
    return 1;
  }
  if (got != ReadResult::kLine) return 0;
  if (LineTooLong()) {
    // Not a command: it does not count as activity either, so a client
    // that only floods is still closed at the idle limit.
    Reply(500, "Command line too long");
    ClearLine();
    return Alive() ? 0 : 1;
  }
  // The buffer is free for what comes during the command (a transfer's
  // watch reads ABOR into it); the copy is wiped after, as it may hold a
  // password.
  std::string line(Line());
  ClearLine();
  Dispatch(line);
  explicit_bzero(line.data(), line.size());
  r.lastCommandTime = NowSeconds();
  return Alive() ? 0 : 1;
}

void FtpSession::Dispatch(std::string_view line) {
  const CommandLine cmd = ParseCommandLine(line);
  // Names and passwords go to the host as C strings: a NUL would cut them
  // short, and "f.txt\0.bak" would reach the host as "f.txt".
  if (cmd.argument.find('\0') != std::string_view::npos) {
    if (cmd.command == kPass) WipeLine();
    Reply(501, "NUL in parameters");
    return;
  }
  switch (cmd.command) {
    case kUser: return User(cmd.argument);
    case kPass: return Pass(cmd.argument);
    case kQuit:
      Reply(221, "Service closing control connection");
      EndSession();
      return;
    case kAbor: Reply(226, "ABORT OK"); return;  // no transfer runs outside the watch
    case kNoop: Reply(200, "OK"); return;
    default: break;
  }
  if (line.empty()) {
    Reply(500, "Empty command line");
    return;
  }
  if (!head_.record.loggedIn) {
    Reply(530, "Please use the command USER and PASS");
    return;
  }
  switch (cmd.command) {
    case kCwd: return Cwd(cmd.argument);
    case kCdup: return Cdup();
    case kPort: return Port(cmd.argument);
    case kType: return Type(cmd.argument);
    case kStru: return Stru(cmd.argument);
    case kMode: return Mode(cmd.argument);
    case kRetr:
      // A RETR of the folder itself is answered with its name and list; a
      // one-letter file name is a file like any other.
      if (cmd.argument.empty() || cmd.argument == "/" || cmd.argument == ".") {
        Pwd();
        if (Alive()) Nlst(cmd.argument);
        return;
      }
      return Retr(cmd.argument);
    case kStor: return Stor(cmd.argument);
    case kPwd: return Pwd();
    case kList: return List(cmd.argument);
    case kNlst: return Nlst(cmd.argument);
    default: Reply(502, "Command Not Implemented"); return;
  }
}

void FtpSession::LoginReply(FtpHostLoginReplyFn fn, int code, std::string_view text) {
  if (fn) {
    fn(head_.record.hostHandle, &head_.record, code, FtpHostReply);
  } else {
    Reply(code, text);
  }
}

bool FtpSession::WaitUntil(std::chrono::steady_clock::time_point until) {
  // In slices, so a server that stops is not held up; a client that hangs
  // up meanwhile ends the session at once, so that it holds no place among
  // its address's connections. Before login the wait ends with the time to
  // log in, whatever it waits for.
  using namespace std::chrono;
  while (!context_.stopping->load()) {
    if (LoginTimedOut()) return false;
    const auto now = steady_clock::now();
    if (now >= until) return true;
    auto slice = std::min<steady_clock::duration>(until - now, milliseconds(kPollSliceMs));
    if (!head_.record.loggedIn) slice = std::min<steady_clock::duration>(slice, milliseconds(LoginTimeLeft()));
    pollfd p{ControlFd(), POLLRDHUP, 0};
    if (poll(&p, 1, static_cast<int>(duration_cast<milliseconds>(slice).count()) + 1) > 0 &&
        (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
      break;
    }
  }
  EndSession();
  return false;
}

bool FtpSession::LoginTimedOut() {
  if (head_.record.loggedIn || LoginTimeLeft() != 0) return false;
  EndSession();
  Reply(421, "Login time exceeded, closing control connection");
  return true;
}

FtpSession::Turn FtpSession::AwaitTurn() {
  LoginThrottle::Place place = context_.throttle->Join(PeerAddress());
  if (!place.Held()) return Turn::kAtOnce;
  while (const auto again = place.Take()) {
    if (!WaitUntil(*again)) return Turn::kGone;  // the place is given back
  }
  return Turn::kInLine;
}

void FtpSession::LoginFailed(bool waited, const std::function<void()>& reply) {
  LoginThrottle& throttle = *context_.throttle;
  throttle.Failed(PeerAddress());
  if (!waited && AwaitTurn() == Turn::kGone) return;
  reply();
  if (++loginFailures_ < context_.options->maxLoginFailures) return;
  Reply(421, "Too many failed logins, closing control connection");
  EndSession();
}

void FtpSession::User(std::string_view arg) {
  ::FtpSession& r = head_.record;
  if (arg.empty()) {
    Reply(550, "Invalid syntax for USER command");
    return;
  }
  WipeAndFree(r.userName);
  r.userName = CopyText(arg);
  r.loggedIn = 0;
  awaitingPassword_ = false;
  const FtpHostTable* t = context_.table;
  FtpHostLoginReplyFn fn = nullptr;
  const int result = (r.userName && t->user) ? t->user(r.hostHandle, r.userName, &fn) : FTP_USER_INVALID;
  switch (result) {
    case FTP_USER_NEED_PASS:
      awaitingPassword_ = true;
      Reply(331, "Password Needed for {" + std::string(arg) + "}");
      return;
    case FTP_USER_NEED_PASS_REPLY:
      awaitingPassword_ = true;
      LoginReply(fn, 331, "Password Needed");
      return;
    case FTP_USER_INVALID_REPLY:
      LoginFailed(false, [&] { LoginReply(fn, 530, "User invalid"); });
      return;
    case FTP_USER_LOGGED_IN:
      r.loggedIn = 1;
      Reply(230, "User logged in");
      return;
    case FTP_USER_LOGGED_IN_REPLY:
      r.loggedIn = 1;
      LoginReply(fn, 230, "User logged in");
      return;
    default:  // FTP_USER_INVALID and every answer the host does not document
      LoginFailed(false, [&] { Reply(530, "User invalid"); });
      return;
  }
}

void FtpSession::Pass(std::string_view arg) {
  ::FtpSession& r = head_.record;
  if (arg.empty()) {
    Reply(550, "Invalid syntax for PASS command");
    return;
  }
  if (!awaitingPassword_ || !r.userName) {
    WipeLine();
    Reply(503, "Login with USER first");
    return;
  }
  awaitingPassword_ = false;
  r.password = CopyText(arg);
  WipeLine();  // the line held the password too
  // While the client's address has failed logins on record, every answer
  // to it waits its turn, right or wrong: an answer that came sooner when
  // right would tell a guesser to stop waiting for a wrong one.
  const Turn turn = AwaitTurn();
  if (turn == Turn::kGone) {
    WipeAndFree(r.password);
    return;
  }
  const FtpHostTable* t = context_.table;
  FtpHostLoginReplyFn fn = nullptr;
  const int result = (r.password && t->pass) ? t->pass(r.hostHandle, r.userName, r.password, &fn) : FTP_PASS_INVALID;
  WipeAndFree(r.password);
  switch (result) {
    case FTP_PASS_LOGGED_IN:
      r.loggedIn = 1;
      loginFailures_ = 0;
      Reply(230, "User logged in");
      return;
    case FTP_PASS_LOGGED_IN_REPLY:
      r.loggedIn = 1;
      loginFailures_ = 0;
      LoginReply(fn, 230, "User logged in");
      return;
    case FTP_PASS_INVALID:
      LoginFailed(turn == Turn::kInLine, [&] { Reply(530, "User/Password Combo are invalid"); });
      return;
    default:
      LoginFailed(turn == Turn::kInLine, [&] { LoginReply(fn, 530, "User/Password Combo are invalid"); });
      return;
  }
}

void FtpSession::Port(std::string_view arg) {
  ::FtpSession& r = head_.record;
  const auto port = ParsePortArgument(arg);
  if (!port) {
    Reply(501, "Error in PORT paramaters");
    return;
  }
  // Data goes only back to the client itself, and never to a system port:
  // anything else would let a client aim the server at a third party.
  uint32_t address;
  std::memcpy(&address, port->address.data(), 4);
  if (address != peerAddress_ || port->port < 1024) {
    Reply(500, "Illegal PORT command");
    return;
  }
  std::memcpy(r.portAddress, port->address.data(), 4);
  r.portPort = port->port;
  Reply(200, "PORT ok");
}

void FtpSession::TransferResult(int result) {
  if (result == FTP_HOST_BAD_PARAMETERS) {
    Reply(501, "Parameters are invalid");
  } else if (result == FTP_HOST_NO_PERMISSION) {
    Reply(530, "No Permission");
  }
}

namespace {
std::string ArgText(std::string_view arg) { return std::string(arg); }
}  // namespace

// A callback the host left out answers like a command the server lacks.

void FtpSession::List(std::string_view arg) {
  ::FtpSession& r = head_.record;
  if (!context_.table->list) return void(Reply(502, "Command Not Implemented"));
  TransferResult(context_.table->list(r.hostHandle, &r, ArgText(arg).c_str(), FtpHostSendList));
}

void FtpSession::Nlst(std::string_view arg) {
  ::FtpSession& r = head_.record;
  if (!context_.table->nlst) return void(Reply(502, "Command Not Implemented"));
  TransferResult(context_.table->nlst(r.hostHandle, &r, ArgText(arg).c_str(), FtpHostSendList));
}

void FtpSession::Retr(std::string_view arg) {
  ::FtpSession& r = head_.record;
  if (!context_.table->retr) return void(Reply(502, "Command Not Implemented"));
  clientName_ = ArgText(arg);
  TransferResult(context_.table->retr(r.hostHandle, &r, clientName_.c_str(), FtpHostSendFile));
  clientName_.clear();
}

void FtpSession::Stor(std::string_view arg) {
  ::FtpSession& r = head_.record;
  if (!context_.table->stor) return void(Reply(502, "Command Not Implemented"));
  clientName_ = ArgText(arg);
  TransferResult(context_.table->stor(r.hostHandle, &r, clientName_.c_str(), FtpHostReceiveFile));
  clientName_.clear();
}

void FtpSession::Pwd() {
  ::FtpSession& r = head_.record;
  if (!context_.table->pwd) return void(Reply(502, "Command Not Implemented"));
  if (context_.table->pwd(r.hostHandle, &r, 257, FtpHostReply) == 1) Reply(550, "General Error");
}

void FtpSession::Cwd(std::string_view arg) {
  ::FtpSession& r = head_.record;
  if (!context_.table->cwd) return void(Reply(502, "Command Not Implemented"));
  const int result = context_.table->cwd(r.hostHandle, &r, 250, ArgText(arg).c_str(), FtpHostReply);
  if (result == FTP_HOST_OK) {
    Reply(250, "CWD OK");
  } else if (result == FTP_HOST_NO_PERMISSION) {
    Reply(530, "No Permission");
  }
}

void FtpSession::Cdup() {
  ::FtpSession& r = head_.record;
  if (!context_.table->cdup) return void(Reply(502, "Command Not Implemented"));
  const int result = context_.table->cdup(r.hostHandle, &r, 200, nullptr, FtpHostReply);
  if (result == FTP_HOST_OK) {
    Reply(200, "CDUP OK");
  } else if (result == FTP_HOST_NO_PERMISSION) {
    Reply(530, "No Permission");
  }
}

int FtpHostCopyString(const char* source, char* destination, uint32_t size) {
  if (!destination) return 0;
  if (!source) source = "";
  std::strncpy(destination, source, size);
  return 0;
}

int FtpHostReply(::FtpSession* s, int code, int count, const char* const* lines) {
  FtpSessionBase* session = FtpSessionBase::FromRecord(s);
  if (!session) return 1;
  return session->ReplyLines(code, count, lines) ? 0 : 1;
}

}  // namespace welkaftp
