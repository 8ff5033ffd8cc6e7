// One FTP session: the control connection, its command loop and the
// commands. FtpSessionBase owns the line (the Telnet connection and the
// command line buffer) and answers TYPE, MODE and STRU; FtpSession asks the
// host for everything else. The host sees only the C record (::FtpSession),
// which stands first in the object.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "comm/TelnetConnection.h"
#include "ftp/Welkaftp.h"

namespace welkaftp {

// The limits of a server; the defaults are the system's.
struct ServerOptions {
  uint32_t readWindowMs = 60000;  // one command step waits this long for a line
  uint32_t idleLimitSec = 900;    // a session without a command this long is closed
  uint32_t replyStallMs = 60000;  // a client that takes no reply this long is dropped
  uint32_t dataStallMs = 100000;  // a data connection that moves nothing this long fails
  uint32_t connectLimitMs = 10000;  // building a data connection
  uint32_t killGraceMs = 2048;    // a data thread gets this long to end after the watch
  int maxLoginFailures = 3;       // per connection; the next one closes it
  // Failed logins are counted per client address (LoginThrottle): while an
  // address has failures on record, every login answer to it waits this
  // long per failure (at most loginDelayMaxMs), one answer at a time, and
  // failures are forgotten failureMemorySec after the address's last one.
  uint32_t loginDelayMs = 1000;
  uint32_t loginDelayMaxMs = 5000;
  uint32_t failureMemorySec = 900;
  // A connection that has not logged in this long after it came is closed,
  // whatever it sent meanwhile.
  uint32_t loginLimitMs = 60000;
  // Connections at once from one client address, and in all (the server
  // lowers the latter where the descriptor limit would not serve it); a
  // caller beyond either gets 421 and is let go.
  int maxPerAddress = 10;
  int maxConnections = 200;
};

class LoginThrottle;

struct ServerContext {
  const FtpHostTable* table;
  const ServerOptions* options;
  const std::atomic<bool>* stopping;  // the server is shutting down
  uint16_t controlPort;
  LoginThrottle* throttle;  // shared by the server's sessions
};

class FtpSessionBase {
 public:
  static constexpr uint16_t kLineBufferSize = 1024;

  FtpSessionBase(int socketFd, const ServerContext& context);
  virtual ~FtpSessionBase();
  FtpSessionBase(const FtpSessionBase&) = delete;
  FtpSessionBase& operator=(const FtpSessionBase&) = delete;

  ::FtpSession* Record() { return &head_.record; }
  static FtpSessionBase* FromRecord(::FtpSession* s) { return s ? reinterpret_cast<Head*>(s)->owner : nullptr; }
  const ServerContext& Context() const { return context_; }
  bool Alive() const { return head_.record.alive != 0; }
  void EndSession() { head_.record.alive = 0; }

  // One reply line; false once the line is dead (the session then ends).
  bool Reply(int code, std::string_view text);
  // A reply of `count` lines (FtpHostReply).
  bool ReplyLines(int code, int count, const char* const* lines);

  enum class ReadResult { kLine, kNothing, kWoken, kClosed };
  // Waits up to waitMs for a whole command line; with wakeFd >= 0 returns
  // kWoken as soon as that descriptor is readable. After kLine the line is
  // in the record's buffer (NUL-terminated) and LineTooLong() tells whether
  // its end was cut off; the caller clears it with ClearLine().
  ReadResult ReadLine(uint32_t waitMs, int wakeFd);
  std::string_view Line() const;
  bool LineTooLong() const { return overflow_; }
  void ClearLine();
  // Overwrites what the line buffers held (after a password went through).
  void WipeLine();

  // The file name the client gave with the RETR or STOR being served
  // (empty outside them): what the 150 reply names.
  const std::string& ClientName() const { return clientName_; }

  // The client's address (network order) and the socket of the line.
  uint32_t PeerAddress() const { return peerAddress_; }
  int ControlFd();

  virtual void Type(std::string_view arg);
  virtual void Mode(std::string_view arg);
  virtual void Stru(std::string_view arg);
  virtual void List(std::string_view arg) = 0;
  virtual void Nlst(std::string_view arg) = 0;
  virtual void User(std::string_view arg) = 0;
  virtual void Pass(std::string_view arg) = 0;
  virtual void Retr(std::string_view arg) = 0;
  virtual void Stor(std::string_view arg) = 0;
  virtual void Pwd() = 0;
  virtual void Cdup() = 0;
  virtual void Cwd(std::string_view arg) = 0;

 protected:
  struct Head {
    ::FtpSession record;
    FtpSessionBase* owner;
  };
  static_assert(std::is_standard_layout_v<Head>);

  Head head_{};
  ServerContext context_;
  std::unique_ptr<lurva::TelnetServerConnection> control_;
  std::unique_ptr<char[]> lineBuffer_;
  uint32_t peerAddress_ = 0;
  std::string clientName_;

 private:
  uint8_t input_[1024];  // filtered bytes not yet taken into a line
  uint32_t inputPos_ = 0, inputLen_ = 0;
  bool inputFull_ = false;  // the last read filled input_: more may wait inside the line
  bool overflow_ = false;
};

class FtpSession : public FtpSessionBase {
 public:
  FtpSession(int socketFd, const ServerContext& context);
  ~FtpSession() override;

  // Runs the session to its end: greeting, command steps, host close.
  void Serve();
  // One command step: 1 when the session has ended, else 0.
  int Step(uint32_t windowMs);

  void List(std::string_view arg) override;
  void Nlst(std::string_view arg) override;
  void User(std::string_view arg) override;
  void Pass(std::string_view arg) override;
  void Retr(std::string_view arg) override;
  void Stor(std::string_view arg) override;
  void Pwd() override;
  void Cdup() override;
  void Cwd(std::string_view arg) override;

 private:
  void Dispatch(std::string_view line);
  void Port(std::string_view arg);
  // Waits for `until`: true then, false (the session ended) when the
  // server stops, the client hangs up or the time to log in runs out first.
  bool WaitUntil(std::chrono::steady_clock::time_point until);
  // Before login, once the time to log in has run out: 421 and the session
  // ends (true).
  bool LoginTimedOut();
  enum class Turn { kAtOnce, kInLine, kGone };
  // Waits for the turn of this connection's address to answer a login:
  // there at once (no failures on record), had after waiting in the
  // address's line, or never (the session ended meanwhile; the place in
  // the line is given back).
  Turn AwaitTurn();
  // A failed USER or PASS: on record for the address, its answer held to
  // the address's turn (unless it already waited in line), then `reply`;
  // the connection's last allowed failure closes it.
  void LoginFailed(bool waited, const std::function<void()>& reply);
  // Milliseconds this connection has left to log in (0: none).
  uint32_t LoginTimeLeft() const;
  // Turns a LIST/NLST/RETR/STOR result into its reply.
  void TransferResult(int result);
  void LoginReply(FtpHostLoginReplyFn fn, int code, std::string_view text);

  bool hostOpened_ = false;
  bool awaitingPassword_ = false;
  int loginFailures_ = 0;
  uint32_t connectedAtMs_;  // line clock
};

// Seconds of the monotonic clock (the session's command times).
int64_t NowSeconds();

// Every write of the library goes to a socket that the client may have
// closed: that is an error to handle, never a signal to die of. Session and
// data threads block the signal for themselves (the host's threads keep
// their own settings).
void BlockPipeSignal();

}  // namespace welkaftp
