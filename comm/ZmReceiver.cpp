#include "comm/ZmReceiver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/Path.h"

namespace lurva {

namespace {

// What ZRINIT says of us: full duplex, receiving while writing, CRC-32; no
// buffer limit.
constexpr uint8_t kCapabilities = zm::kCanFdx | zm::kCanOvIo | zm::kCanFc32;

// Time-outs. The framing counts in tenths of a second, the line in ms.
constexpr uint32_t kHeaderWaitTenths = 100;   // a header or subpacket byte: 10 s
constexpr uint32_t kOverAndOutTenths = 100;   // the sender's "OO" after our ZFIN
constexpr uint32_t kSecondOTenths = 1;        // its second 'O'
constexpr uint32_t kCancelFlushMs = 2000;     // the cancel sequence leaving the line
constexpr uint32_t kDrainAfterAbortMs = 2000; // silence that ends a drain after an abort

// Retries.
constexpr int kHandshakePasses = 12;   // ZRINIT sent (and errors taken) before giving up
constexpr int kFileErrors = 10;        // errors in a row within one file
constexpr int kCommandAnswers = 10;    // ZCOMPL sent for a remote command until ZFIN
constexpr int kFinAnswers = 3;         // ZFIN sent at the end until "OO" or silence

// The largest position a header carries, the slack kept on the disk beyond
// an offered file, and the part of the buffer cleared before a handshake.
constexpr uint32_t kMaxPosition = 0xFFFFFFFFu;
constexpr uint64_t kDiskSlack = 1024;
constexpr size_t kClearedBeforeHandshake = 1024;

// ^Z ends the text of a text-mode file.
constexpr uint8_t kCtrlZ = 0x1A;

}  // namespace

ZmReceiver::ZmReceiver(ZmFraming& framing, uint8_t* dataBuffer, FreeSpaceProbe freeSpace)
    : z_(framing), port_(framing.Port()), data_(dataBuffer), freeSpace_(freeSpace) {}

ZmReceiver::~ZmReceiver() { CloseFile(); }

void ZmReceiver::SendHex(int type, uint32_t pos) {
  uint8_t b[4];
  ZmFraming::PutPosition(pos, b);
  z_.SendHexHeader(type, b);
}

void ZmReceiver::CloseFile() {
  // Only for a file that failed or was given up: its close has nothing to add.
  if (writer_.IsOpen()) (void)writer_.Close();
}

int ZmReceiver::Run(const char* directory, const char* fixedName) {
  z_.rxTimeout = kHeaderWaitTenths;
  nextType_ = zm::kRInit;
  hasDate_ = false;
  directory_ = ReceiveDirectory(directory);
  fixedName_ = fixedName && *fixedName;
  if (fixedName_) path_ = plat::JoinPath(directory_, plat::NormalizePath(fixedName));

  bool ok = false;
  const int h = Handshake();
  if (h == zm::kCompl)
    ok = true;
  else if (h == zm::kFile)
    ok = ReceiveFiles() == 0;

  XferLine& line = z_.Line();
  if (ok) {
    line.XonDisable();
    line.XonEnable();
    return 1;
  }
  line.PurgeOutput();
  line.XonDisable();
  line.SendCancel();
  line.FlushOutput(kCancelFlushMs);
  line.XonEnable();
  CloseFile();
  return 0;
}

int ZmReceiver::Handshake() {
  std::memset(data_, 0, kClearedBeforeHandshake);
  int passesLeft = kHandshakePasses;
  auto countError = [&]() {
    if (--passesLeft < 0) {
      port_.Report(XFER_CB_TOO_MANY_ERRORS);
      return true;
    }
    return false;
  };
  while (passesLeft-- > 0) {
    const uint8_t init[4] = {0, 0, 0, kCapabilities};
    z_.SendHexHeader(nextType_, init);
    if (nextType_ == zm::kSkip) nextType_ = zm::kRInit;
    for (bool nextPass = false; !nextPass;) {
      const int h = z_.GetHeader();
      switch (h) {
        case zm::kSInit: {
          const int r = z_.ReadData(attention_, sizeof attention_ - 1);
          if (r == zm::kGotCrcW) {
            attention_[z_.rxCount] = 0;
            SendHex(zm::kAck, 1);
          } else {
            attention_[0] = 0;
            SendHex(zm::kNak, 0);
            if (countError()) return kFail;
          }
          break;
        }
        case zm::kFile: {
          conversion_ = z_.bytes[3];
          nextType_ = zm::kRInit;
          if (z_.ReadData(data_, kMaxSubpacket) == zm::kGotCrcW) return zm::kFile;
          SendHex(zm::kNak, 0);
          if (countError()) return kFail;
          break;
        }
        case zm::kFin: AnswerEnd(); return zm::kCompl;
        case zm::kCompl:
          if (countError()) return kFail;
          break;
        case zm::kCan: port_.Report(XFER_CB_CANCELLED); return kFail;
        case zm::kFreeCnt: {
          const auto free = freeSpace_ ? freeSpace_(directory_) : std::nullopt;
          SendHex(zm::kAck, static_cast<uint32_t>(std::min<uint64_t>(free.value_or(0), kMaxPosition)));
          break;
        }
        case zm::kCommand: {
          // A remote command is acknowledged as done and never run.
          if (z_.ReadData(data_, kMaxSubpacket) == zm::kGotCrcW) {
            for (int i = 0; i < kCommandAnswers; ++i) {
              SendHex(zm::kCompl, 0);
              if (z_.GetHeader() == zm::kFin) break;
            }
            AnswerEnd();
            return zm::kCompl;
          }
          SendHex(zm::kNak, 0);
          if (countError()) return kFail;
          break;
        }
        case zm::kNoCarrier: port_.PurgeInput(); return kFail;
        default: nextPass = true; break;
      }
    }
  }
  port_.Report(XFER_CB_TIMEOUT);
  return kFail;
}

void ZmReceiver::AnswerEnd() {
  for (int i = 0; i < kFinAnswers; ++i) {
    SendHex(zm::kFin, 0);
    const int c = z_.ReadByte(kOverAndOutTenths);
    if (c == 'O') {
      z_.ReadByte(kSecondOTenths);
      return;
    }
    if (c < 0) return;
  }
}

int ZmReceiver::ReceiveFiles() {
  for (;;) {
    const FileOutcome outcome = ReceiveFile();
    if (outcome == FileOutcome::kComplete) {
      port_.ReportInt(XFER_CB_FILE_END, resumed_ ? 2 : 0);
    } else if (outcome == FileOutcome::kFailed) {
      CloseFile();
      if (port_.ReportInt(XFER_CB_FILE_END, 1) != 0) {
        if (const auto found = plat::ResolveExisting(path_)) unlink(found->c_str());
      }
      return kFail;
    }
    const int h = Handshake();
    if (h == zm::kFile) continue;
    return h == zm::kCompl ? 0 : kFail;
  }
}

bool ZmReceiver::TakeOffered() {
  resumed_ = false;
  textMode_ = conversion_ == zm::kConvNewline;
  const auto* text = reinterpret_cast<const char*>(data_);
  const size_t nameLength = strnlen(text, z_.rxCount);
  const std::string announced(text, nameLength);
  std::string properties;
  if (nameLength + 1 < z_.rxCount) {
    const char* p = text + nameLength + 1;
    properties.assign(p, strnlen(p, z_.rxCount - nameLength - 1));
  }

  uint64_t length = 0;
  hasDate_ = false;
  unsigned long long len = 0, mtime = 0;
  const int numbers = std::sscanf(properties.c_str(), "%llu %llo", &len, &mtime);
  if (numbers >= 1) length = len;
  if (numbers >= 2) {
    hasDate_ = true;
    mtime_ = static_cast<int64_t>(mtime);
  }

  if (freeSpace_) {
    const auto free = freeSpace_(directory_);
    if (free && length + kDiskSlack > *free) {
      port_.Report(XFER_CB_NO_SPACE);
      nextType_ = zm::kSkip;
      return false;
    }
  }

  if (!fixedName_) {
    const auto name = ReceivedName(announced);
    if (!name) {
      port_.Report(XFER_CB_OPEN_FAILED);
      nextType_ = zm::kSkip;
      return false;
    }
    path_ = plat::JoinPath(directory_, *name);
  }

  XferFileInfo info{path_.c_str(), properties.c_str()};
  const int answer = port_.Report(XFER_CB_FILE_OFFERED, &info);
  if (answer == XFER_ANSWER_SKIP) {
    nextType_ = zm::kSkip;
    return false;
  }
  // A resumed file is opened as it stands; a new one starts empty and grows
  // only by what arrives, so a transfer that breaks off never leaves a file
  // of full length behind that a later resume would take as complete.
  const bool resume = answer == XFER_ANSWER_RESUME;
  bool existed = false;
  uint64_t existing = 0;
  plat::UniqueFd fd = OpenForReceiving(path_, resume, &existed, &existing);
  if (!fd || (resume && existed && lseek(fd.get(), 0, SEEK_END) < 0)) {
    port_.Report(XFER_CB_OPEN_FAILED);
    nextType_ = zm::kSkip;
    return false;
  }
  writer_.Attach(std::move(fd));
  startLength_ = 0;
  if (resume && existed) {
    startLength_ = std::min<uint64_t>(existing, kMaxPosition);
    port_.ReportCount(XFER_CB_RESUME, static_cast<uint32_t>(startLength_));
    resumed_ = true;
  }
  return true;
}

ZmReceiver::FileOutcome ZmReceiver::ReceiveFile() {
  endOfText_ = false;
  lastWasCr_ = false;
  if (!TakeOffered()) return FileOutcome::kSkipped;
  errors_ = kFileErrors;
  received_ = static_cast<uint32_t>(startLength_);
  told_ = false;
  passingOver_ = false;

  auto countError = [&]() {
    if (--errors_ < 0) {
      port_.Report(XFER_CB_TOO_MANY_ERRORS);
      return true;
    }
    return false;
  };

  enum { kAsk, kHeader, kData } step = kAsk;
  for (;;) {
    switch (step) {
      case kAsk:
        SendHex(zm::kRPos, received_);
        Told();
        step = kHeader;
        break;

      case kHeader: {
        const int h = z_.GetHeader();
        switch (h) {
          case zm::kData:
            if (z_.position != received_) {
              // Sent before our word reached the sender: its frames and
              // their data are passed over.
              passingOver_ = true;
              if (SenderTold()) break;
              if (countError()) return FileOutcome::kFailed;
              port_.Report(XFER_CB_BAD_DATA);
              SendAttention();
              step = kAsk;
            } else {
              passingOver_ = false;
              step = kData;
            }
            break;
          case zm::kEof:
            if (z_.position != received_) break;  // stale: the next time-out asks again
            if (!writer_.Flush()) {
              port_.Report(XFER_CB_WRITE_FAILED);
              return FileOutcome::kFailed;
            }
            if (!SetFileDate(writer_.Fd(), hasDate_, mtime_)) port_.Report(XFER_CB_DATE_FAILED);
            if (!writer_.Close()) {
              port_.Report(XFER_CB_WRITE_FAILED);
              return FileOutcome::kFailed;
            }
            return FileOutcome::kComplete;
          case zm::kFile:
            z_.ReadData(data_, kMaxSubpacket);
            step = kAsk;
            break;
          case zm::kSkip:
            port_.Report(XFER_CB_SKIPPED);
            CloseFile();
            return FileOutcome::kSkipped;
          case zm::kNak:
          case zm::kTimeout:
            if (countError()) return FileOutcome::kFailed;
            port_.Report(XFER_CB_RETRY);
            step = kAsk;
            break;
          case zm::kError:
            // Header-like bytes in the data of a frame passed over.
            if (passingOver_ && SenderTold()) break;
            if (countError()) return FileOutcome::kFailed;
            port_.Report(XFER_CB_RETRY);
            SendAttention();
            step = kAsk;
            break;
          default:
            port_.Report(XFER_CB_TOO_MANY_ERRORS);
            port_.PurgeInput();
            return FileOutcome::kFailed;
        }
        break;
      }

      case kData: {
        const int r = z_.ReadData(data_, kMaxSubpacket);
        switch (r) {
          case zm::kGotCrcW:
          case zm::kGotCrcQ:
          case zm::kGotCrcG:
          case zm::kGotCrcE:
            errors_ = kFileErrors;
            if (!WriteSubpacket()) return FileOutcome::kFailed;
            if (r == zm::kGotCrcW || r == zm::kGotCrcQ) SendHex(zm::kAck, received_);
            // A sender waits after ZCRCW: our ZACK tells it where to go on.
            if (r == zm::kGotCrcW) Told();
            if (r == zm::kGotCrcW || r == zm::kGotCrcE) step = kHeader;
            break;
          case zm::kCan: port_.Report(XFER_CB_CANCELLED); return FileOutcome::kFailed;
          case zm::kNoCarrier: port_.PurgeInput(); return FileOutcome::kFailed;
          case zm::kTimeout:
            if (countError()) return FileOutcome::kFailed;
            port_.Report(XFER_CB_TIMEOUT);
            step = kAsk;
            break;
          case zm::kError:
            if (countError()) return FileOutcome::kFailed;
            SendAttention();
            step = kAsk;
            break;
          default:
            if (countError()) return FileOutcome::kFailed;
            port_.Report(XFER_CB_RETRY);
            SendAttention();
            step = kAsk;
            break;
        }
        break;
      }
    }
  }
}

void ZmReceiver::Told() {
  told_ = true;
  toldPosition_ = received_;
  toldAt_ = z_.Line().Now();
}

bool ZmReceiver::SenderTold() {
  if (!told_ || toldPosition_ != received_) return false;
  if (z_.Line().Now() - toldAt_ < kHeaderWaitTenths * 100) return true;
  told_ = false;
  return false;
}

bool ZmReceiver::WriteSubpacket() {
  XferLine& line = z_.Line();
  if (port_.AbortAsked()) {
    line.SendCancel();
    while (port_.GetByte(kDrainAfterAbortMs) >= 0) {
    }
    line.SendCancel();
    return false;
  }
  const uint32_t n = z_.rxCount;
  bool written = true;
  if (!textMode_) {
    written = writer_.Write(data_, n);
  } else if (!endOfText_) {
    // Text: line ends become CR LF; ^Z ends the text.
    uint8_t out[2 * kMaxSubpacket];
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t b = data_[i];
      if (b == kCtrlZ) {
        endOfText_ = true;
        break;
      }
      if (b == '\n' && !lastWasCr_) {
        out[k++] = '\r';
      } else if (b != '\n' && lastWasCr_) {
        out[k++] = '\n';
      }
      out[k++] = b;
      lastWasCr_ = b == '\r';
    }
    written = writer_.Write(out, k);
  }
  if (!written) {
    port_.Report(XFER_CB_WRITE_FAILED);
    return false;
  }
  // Counted as received, converted or not, so that ZEOF's position matches.
  received_ += n;
  port_.ReportCount(XFER_CB_ZDATA_WRITTEN, received_);
  return true;
}

}  // namespace lurva
