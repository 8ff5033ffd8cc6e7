// The XModem and YModem engine: checksum, CRC and 1024-byte XModem,
// XModem-G and YModem-G streaming, and YModem batches with a header block 0.
//
// One engine object is one transfer; everything it knows lives in it, and it
// talks to the line and the caller only through its XferPort.
#pragma once
#include <cstdint>
#include <string>

#include "comm/XferFiles.h"
#include "comm/XferLine.h"
#include "platform/BufferedWriter.h"

namespace lurva {

class XYModem {
 public:
  enum Mode : int {
    kXModem = 0,    // 128-byte blocks, checksum or CRC as the receiver asks
    kXModem1k = 1,  // CRC, 1024-byte blocks
    kYModem = 2,
    kXModemG = 3,
    kYModemG = 4,
  };

  XYModem(XferPort& port, int mode);
  XYModem(const XYModem&) = delete;
  XYModem& operator=(const XYModem&) = delete;

  // Each returns the transfer's result: 0 or an XFER_ERR_* code.
  int SendXModem(const std::string& path);
  int ReceiveXModem(const std::string& path);
  int SendYModem(const XferFileEntry* first);
  int ReceiveYModem(const std::string& directory);

  // The receiver's pause after each YModem file before it asks for the next
  // header, so that a sender still busy with the last one does not lose
  // the request.
  static constexpr uint32_t kBatchPauseMs = 1000;

 private:
  // Everything about the file under way. YModem's header block is exchanged
  // on a copy, so what that exchange counts does not carry over.
  struct State {
    int mode = kXModem;
    bool crc = true;        // CRC-16 (else the 8-bit checksum)
    bool receiving = false;
    int result = 0;
    int errors = 0;
    uint32_t block = 1;     // number of the block expected or sent next
    uint8_t numberByte = 255;
    int blockLength = 0;    // 128, 1024, or 0 at the end of the file
    int lastChar = -1;
    uint64_t bytes = 0;     // of the file, written or read so far
    uint64_t length = 0;    // of the file: from the file (sending) or block 0 (receiving YModem)
    bool hasDate = false;
    int64_t mtime = 0;
    bool open = false;
    std::string path;
    std::string properties;
  };

  bool Streaming() const { return s_.mode == kXModemG || s_.mode == kYModemG; }
  bool YModemMode() const { return s_.mode == kYModem || s_.mode == kYModemG; }
  void StartOfFile();
  void SendByte(uint8_t b);
  int AnswerChar() const;
  void SendAnswer() { SendByte(static_cast<uint8_t>(AnswerChar())); }
  // True when the caller asked to abort (the result is then set).
  bool AbortPoll();

  // Receiving.
  // SOH, STX or EOT; 0 when the block cannot be had (result set).
  int ReceiveBlock();
  // True when the start error ended the wait (result set).
  bool CountStartError(bool purge);
  int ReceiveFile(bool ymodem);
  void EndFile();

  // Sending.
  bool WaitStart();
  bool CountSendStartError();
  bool ReadNextBlock();
  void SendBlock(bool header);
  bool WaitAnswer(bool eot);
  // Drops what the receiver said before the block goes out: it cannot
  // answer that block. False (result set) when it held the receiver's CAN CAN.
  bool DropStaleAnswers();
  // Sends the current block (or EOT) until the receiver takes it.
  bool SendUntilTaken(bool header);
  int SendFile(bool ymodem, const std::string& path);
  // Block 0 with the announced name and its properties (an empty name ends
  // the batch), exchanged on a copy of the state. 0 or the failure.
  int SendHeader(const char* name, const char* properties);

  XferPort& port_;
  State s_;
  FileReader reader_;
  // Collects the small pieces received into large writes; a failed write is
  // reported by the call that makes it (a later Write, Flush or Close).
  plat::BufferedFileWriter writer_;
  uint8_t block_[1024];
  uint8_t frame_[3 + 1024 + 2];
};

}  // namespace lurva
