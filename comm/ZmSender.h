// The ZModem sender: sends the enabled files of a caller's list, answers
// the receiver's position requests (crash recovery and error recovery),
// sizes its subpackets from the line speed and the errors met, and ends
// the exchange.
#pragma once
#include <cstdint>
#include <string>

#include "comm/XferFiles.h"
#include "comm/ZmFraming.h"

namespace lurva {

class ZmSender {
 public:
  static constexpr uint32_t kDataBufferSize = 8192;
  // ZFILE is offered again when the receiver answers with something else;
  // a receiver that never takes it ends the file after this many offers.
  static constexpr int kMaxFileOffers = 10;
  // And the end of the session is offered this many times.
  static constexpr int kMaxFinOffers = 10;

  // dataBuffer holds kDataBufferSize bytes and stays the caller's.
  ZmSender(ZmFraming& framing, uint8_t* dataBuffer, bool bigSubpackets);
  ZmSender(const ZmSender&) = delete;
  ZmSender& operator=(const ZmSender&) = delete;

  // Sends the list: 1 when every file went (or the receiver skipped it) and
  // the session ended, else 0.
  int Run(const XferFileEntry* first);

 private:
  // Outcomes of one file.
  static constexpr int kDone = 0;
  static constexpr int kSkipped = 5;
  static constexpr int kFailed = -1;

  // One attempted file (index 0, 1 ...), or the end step (-1 after files,
  // -2 without any). 1: the file went or was skipped (end step: the session
  // ended); 0: failed.
  int FileStep(const char* path, const char* name, int index);
  bool WaitReceiverInit();
  int SendFile();
  int SendData();
  // Reads headers until the receiver says where it stands: ZACK, ZRPOS
  // (the file moved there), ZRINIT, ZSKIP (file closed) or kFailed.
  int GetInStep(int timeoutsAllowed);
  void CancelSequence();
  int EndExchange();
  void XonRestart();
  void CloseFile() { reader_.Close(); }

  ZmFraming& z_;
  XferPort& port_;
  uint8_t* data_;
  bool big_;
  FileReader reader_;
  std::string path_;
  uint32_t zfileLength_ = 0;   // bytes of the ZFILE subpacket in data_
  uint32_t posSent_ = 0;
  uint32_t lastAsked_ = 0;
  int repeats_ = 10;
  uint32_t rxBufferLength_ = 0;  // 0: the receiver takes any amount
  int filesLeft_ = 0;
  uint64_t bytesLeft_ = 0;
};

}  // namespace lurva
