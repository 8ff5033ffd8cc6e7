// A raw-socket FTP client for the tests: sends command lines as they are
// given and reads replies whole, and plays the client's side of active-mode
// data connections (it listens, the server connects).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/UniqueFd.h"

namespace ftptest {

struct Reply {
  int code = 0;      // 0: no reply within the time
  std::string text;  // the whole reply, every line with its CR LF
};

class FtpTestClient {
 public:
  // Connects to 127.0.0.1:port and reads the greeting; a receive buffer
  // size other than 0 makes the control connection's small; `from` is the
  // loopback address to call from ("127.0.0.2"...; null: the system's).
  explicit FtpTestClient(uint16_t port, int receiveBuffer = 0, const char* from = nullptr);

  const Reply& Greeting() const { return greeting_; }
  bool Connected() const { return control_.valid(); }

  // Sends "line\r\n" and reads one reply.
  Reply Command(const std::string& line, int timeoutMs = 30000);
  void SendRaw(const std::string& bytes);
  // Sent as urgent data (its last byte is the urgent one); what the socket
  // does not take at once is dropped.
  void SendUrgent(const std::string& bytes);
  // What the socket takes at once; the rest is dropped.
  void SendRawNonBlocking(const std::string& bytes);
  Reply ReadReply(int timeoutMs = 30000);
  // True when the server closed the control connection within the time.
  bool ClosedByServer(int timeoutMs = 30000);

  // USER and PASS; true on 230.
  bool Login(const std::string& user, const std::string& password);

  // Opens a listening data socket on 127.0.0.1 and sends PORT for it.
  Reply Port();
  // Accepts the server's data connection (within the time); false if none.
  bool AcceptData(int timeoutMs = 30000);
  // Reads the data connection to its end.
  std::string ReadData(int timeoutMs = 60000);
  // The same, keeping only the count.
  size_t DrainData(int timeoutMs = 60000);
  void SendData(const std::string& bytes);
  void CloseData() { data_.reset(); }
  int DataFd() const { return data_.get(); }
  void ShrinkDataReceiveBuffer();

 private:
  void ReadDataInto(int timeoutMs, const std::function<void(const char*, size_t)>& take);

  plat::UniqueFd control_;
  plat::UniqueFd listener_;
  plat::UniqueFd data_;
  std::string pending_;
  Reply greeting_;
};

}  // namespace ftptest
