// The ZModem receiver: answers a sender, receives its files into a
// directory (or under one fixed name), resumes existing files when the
// caller says so, refuses files that do not fit on the disk, converts text
// files when the sender asks for it, and sets each file's date.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "comm/XferFiles.h"
#include "comm/ZmFraming.h"
#include "platform/BufferedWriter.h"

namespace lurva {

class ZmReceiver {
 public:
  static constexpr uint32_t kDataBufferSize = 12288;
  static constexpr uint32_t kMaxSubpacket = 8192;

  // Free bytes where files go; nothing when unknown (then nothing is refused).
  using FreeSpaceProbe = std::optional<uint64_t> (*)(const std::string& directory);

  // dataBuffer holds kDataBufferSize bytes and stays the caller's.
  ZmReceiver(ZmFraming& framing, uint8_t* dataBuffer, FreeSpaceProbe freeSpace = &FreeBytesAt);
  ZmReceiver(const ZmReceiver&) = delete;
  ZmReceiver& operator=(const ZmReceiver&) = delete;
  ~ZmReceiver();

  // directory: null or empty is the current directory. fixedName: every
  // file is stored under it. 1 success, 0 failure.
  int Run(const char* directory, const char* fixedName);

 private:
  static constexpr int kFail = -1;
  enum class FileOutcome { kComplete, kSkipped, kFailed };

  // ZFILE (its subpacket in the buffer), ZCOMPL, or kFail.
  int Handshake();
  void AnswerEnd();
  // 0 when the sender ended the session, else kFail.
  int ReceiveFiles();
  FileOutcome ReceiveFile();
  // Opens the offered file. False: skipped.
  bool TakeOffered();
  bool WriteSubpacket();
  void SendHex(int type, uint32_t pos);
  // We have just told the sender where to go on (a ZRPOS, or the ZACK of a
  // ZCRCW it waits on).
  void Told();
  // True while the sender has our word for the position we are at and has
  // not had the header wait to act on it. A slow sender acts on our answers
  // late and one at a time: frames it sent for older ones arrive in the
  // meantime, and each would otherwise draw one more ZRPOS, which brings
  // back one more stale frame, until the errors fail the file.
  bool SenderTold();
  void SendAttention() { z_.SendAttention(attention_); }
  // Drops the open file, keeping what was received: its length is what was
  // written, so a later resume starts at the right place.
  void CloseFile();

  ZmFraming& z_;
  XferPort& port_;
  uint8_t* data_;
  FreeSpaceProbe freeSpace_;
  // Collects the small pieces received into large writes; a failed write is
  // reported by the call that makes it (a later Write, Flush or Close).
  plat::BufferedFileWriter writer_;
  std::string directory_;
  std::string path_;
  bool fixedName_ = false;
  uint64_t startLength_ = 0;
  uint32_t received_ = 0;
  int errors_ = 0;  // errors left within the file; set when a file starts
  bool told_ = false;
  uint32_t toldPosition_ = 0;
  uint32_t toldAt_ = 0;  // on the line's clock, ms
  bool passingOver_ = false;  // in the data of a frame for another position
  int nextType_ = 1;  // ZRINIT, or ZSKIP once after a skipped file
  // The sender's attention string from ZSINIT, NUL-ended.
  static constexpr size_t kMaxAttention = 32;
  uint8_t attention_[kMaxAttention + 1] = {};
  bool textMode_ = false;
  bool endOfText_ = false;
  bool lastWasCr_ = false;
  uint8_t conversion_ = 0;
  bool hasDate_ = false;
  int64_t mtime_ = 0;
  bool resumed_ = false;
};

}  // namespace lurva
