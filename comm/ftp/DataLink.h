// One data transfer: the data connection to the client's last PORT, the
// file it moves and the thread that moves it. Lists go out on the session's
// thread; files move on an FtpDataThread while the session's thread watches
// the control line for ABOR.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/SocketConnection.h"
#include "comm/ftp/SafePath.h"
#include "comm/ftp/Session.h"
#include "ftp/Welkaftp.h"
#include "platform/UniqueFd.h"

namespace welkaftp {

// The link's result.
enum LinkResult : uint32_t {
  kLinkOk = 0,
  kLinkFailed = 1,      // the data connection failed, stalled or was dropped
  kLinkAborted = 2,     // ABOR
  kLinkLocalError = 3,  // reading or writing the file failed
};

class FtpDataLink;

class FtpDataThread : public ::Thread {
 public:
  static constexpr unsigned long kStackSize = 65536;
  explicit FtpDataThread(FtpDataLink* link) : ::Thread(kStackSize), link_(link) {}
  void Run() override;

 private:
  FtpDataLink* link_;
};

class FtpDataLink {
 public:
  explicit FtpDataLink(FtpSessionBase* session);
  ~FtpDataLink();

  // Connects to the client's last PORT. 0, or the errno of the failed step.
  uint32_t Build();
  // Sends all bytes: kLinkOk, or why it could not.
  uint32_t SendBytes(const uint8_t* data, size_t length);
  // Closes the data connection: in order after a good transfer (the last
  // bytes still reach the client), at once (reset) after a failed one.
  void CloseData(bool graceful);

  // The data thread's work.
  void Move();
  void Send();
  void Receive();
  // The type I receive without a copy in this process; false when the
  // file or socket cannot be spliced (the plain copy goes on from there).
  bool ReceiveBySplice();

  // Runs a file transfer to its end with the watch and the final replies.
  void RunFileTransfer();

  std::atomic<uint32_t> result{kLinkOk};
  std::unique_ptr<lurva::SocketConnection> data;
  FtpSessionBase* session;
  plat::UniqueFd file;    // RETR: the file being sent
  uint64_t fileSize = 0;  // RETR: its size when it was opened, the least that is sent
  UploadFile upload;      // STOR: the file being received
  std::string path;
  bool receive = false;
  bool ascii = false;
  std::atomic<bool> abort{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  plat::UniqueFd wake;  // eventfd, readable once the data thread is done
  FtpDataThread thread;

 private:
  bool Cancelled() const { return abort.load() || stop.load(); }
  // Waits for the data socket to be ready for `events`; false when the link
  // is cancelled or nothing moved for the stall limit.
  bool WaitReady(short events);
  void SendBuffered();
  void Watch();
  uint32_t lastProgress_ = 0;
};

}  // namespace welkaftp
