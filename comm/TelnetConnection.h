// Telnet over a TCP line: IAC doubled on output, commands filtered out of
// the input, option negotiation answered, terminal type and window size
// sub-negotiation, and data dropped up to the Data Mark of a Synch.
// The Telnet object owns its socket object.
//
// The input filter reads the socket's own buffer: an incomplete command at
// the end of a read is moved to the buffer's start and parsed again, whole,
// once the rest has arrived.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "comm/Connection.h"
#include "comm/SocketConnection.h"

namespace lurva {

namespace telnet {
inline constexpr uint8_t kSe = 240, kDm = 242, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254,
                         kIac = 255;
inline constexpr uint8_t kBinary = 0, kEcho = 1, kSga = 3, kTerminalType = 24, kNaws = 31, kLinemode = 34;
inline constexpr uint8_t kIs = 0, kSend = 1;
}  // namespace telnet

// Option flags chosen at construction.
inline constexpr uint32_t kOptBinary = 0x01;
inline constexpr uint32_t kOptEcho = 0x02;
inline constexpr uint32_t kOptNaws = 0x04;
inline constexpr uint32_t kOptSga = 0x08;
inline constexpr uint32_t kOptTerminalType = 0x10;
inline constexpr uint32_t kOptTrackEcho = 0x20;

// What the negotiation has agreed so far.
struct TelnetState {
  bool terminalTypeOn, echoOn, sgaOn, remoteBinary, localBinary, nawsOn, localEcho, discardToMark;
  uint16_t peerColumns, peerRows;  // from the peer's NAWS, 0 until it came
  const char* terminalTypeReceived;
};

class LURVA_LINE_API TelnetConnection : public Connection {
 public:
  static constexpr int32_t kBufferSize = 1024;
  // The longest sub-negotiation kept whole; a longer one is skipped to its
  // end without being stored, so it can neither fill the buffer nor hold
  // up the data behind it.
  static constexpr uint32_t kMaxSubNegotiation = 512;

  // Takes the socket object over.
  TelnetConnection(SocketConnection* socket, uint32_t options);
  ~TelnetConnection() override;

  [[nodiscard]] uint32_t TxChar(uint8_t byte, uint32_t* written) override;
  // Sends the block with IAC doubled (and CR as CR LF from a client that
  // does not send binary); *written is the whole length; the result is the
  // OR of the socket writes.
  [[nodiscard]] uint32_t TxBlock(const void* data, uint32_t length, uint32_t* written) override;
  uint32_t RxChar(uint8_t* byte) override;
  // The input filter: data bytes only, up to capacity.
  uint32_t RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) override;
  const char* GetConName() const override { return "Telnet"; }
  int IsA() const override { return kTelnet; }
  int IsConnected() override { return socket_ ? socket_->IsConnected() : 0; }
  uint32_t TxPurge() override { return 0; }
  uint32_t TxCharImm(uint8_t byte) override;
  uint32_t TxCount() override { return 0; }
  uint32_t RxPurge() override;
  uint32_t RxCount() override;
  uint32_t LastError() override { return 0; }
  int GetHandle() override { return socket_ ? socket_->GetHandle() : -1; }
  uint32_t Close() override { return socket_ ? socket_->Close() : 0; }

  virtual void TelnetIdle() {}
  virtual const char* TerminalType() { return "unknown"; }
  virtual uint32_t SendWindowSize() { return 0; }
  virtual uint32_t PeerWillEcho();
  virtual bool IsServerSide() const { return false; }
  virtual bool IsClient() const { return false; }

  // The opening offers of this side, for the options chosen.
  uint32_t SendOffers();

  TelnetState State() const;
  SocketConnection* Socket() { return socket_.get(); }

 protected:
  uint32_t Send(const uint8_t* data, uint32_t length);
  uint32_t SendCommand(uint8_t verb, uint8_t option);

  std::unique_ptr<SocketConnection> socket_;
  uint32_t options_;
  bool linemodeRefused_ = false;
  bool terminalTypeOn_ = false;
  bool echoOn_ = false;
  bool sgaOn_ = false;
  bool remoteBinary_ = false;
  bool localBinary_ = false;
  bool nawsOn_ = false;
  bool localEcho_;

 private:
  // Answer routines: 0 done, 1 the option byte has not arrived yet.
  int AnswerDo();
  int AnswerDont();
  int AnswerWill();
  int AnswerWont();
  int SubNegotiation();
  void SubNegotiationDone(uint8_t option, const uint8_t* payload, uint32_t length);

  bool Available() const { return socket_->pos_ < socket_->fill_; }
  uint8_t Next() { return socket_->buffer_[socket_->pos_++]; }
  bool GetByte(uint32_t waitMs, uint8_t* byte, uint32_t* rc);
  // Whether the urgent byte at `at` in the socket's buffer is part of a
  // Telnet Synch (a Data Mark at it or right after it).
  bool MarkIsSynch(uint32_t at) const;
  // Keeps the bytes from `start` on for the next read.
  void SaveSequence(uint32_t start, bool partialCommand);

  uint32_t pending_ = 0;  // bytes at the socket buffer's start awaiting completion
  char terminalTypeReceived_[100] = {};
  bool discardToMark_ = false;
  bool partialCommand_ = false;
  bool subNegIac_ = false;   // the scanned part of a sub-negotiation ends in IAC
  bool skipSubNeg_ = false;  // skipping an over-long sub-negotiation
  bool skipIac_ = false;
  uint16_t peerColumns_ = 0, peerRows_ = 0;
};

class LURVA_LINE_API TelnetServerConnection : public TelnetConnection {
 public:
  // Puts urgent data in line with the rest, where the filter finds the mark.
  TelnetServerConnection(SocketConnection* socket, uint32_t options);
  bool IsServerSide() const override { return true; }
};

class LURVA_LINE_API TelnetClient : public TelnetConnection {
 public:
  TelnetClient(SocketConnection* socket, const char* terminal, uint16_t rows, uint16_t columns, uint32_t options);
  const char* TerminalType() override { return terminal_.c_str(); }
  uint32_t SendWindowSize() override;
  uint32_t PeerWillEcho() override;
  bool IsClient() const override { return true; }

 private:
  std::string terminal_;
  uint16_t rows_, columns_;
};

}  // namespace lurva
