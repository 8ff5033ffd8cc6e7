/*
 * Drives a ZModem send session. Run counts the enabled files and their bytes, then hands each one
 * to FileStep. On the first call FileStep wakes the receiver and waits for its ZRINIT, builds the
 * ZFILE subpacket in the caller's buffer and calls SendFile. SendFile offers the file until the
 * receiver names a start position; SendData then streams subpackets, and GetInStep reads the
 * receiver's replies between them. A last FileStep with a negative index ends the session through
 * EndExchange, while the reader, the positions sent and asked for and the receiver's buffer length
 * carry over between these calls.
 */
#include "comm/ZmSender.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lurva {

namespace {

// The four header bytes sent where a header carries no position or flags.
const uint8_t kZero[4] = {};

}  // namespace

ZmSender::ZmSender(ZmFraming& framing, uint8_t* dataBuffer, bool bigSubpackets)
    : z_(framing), port_(framing.Port()), data_(dataBuffer), big_(bigSubpackets) {}

int ZmSender::Run(const XferFileEntry* first) {
  // The first pass only counts, so each ZFILE can announce how many files and bytes remain;
  // entries that cannot be stat'ed are left out of both counts.
  filesLeft_ = 0;
  bytesLeft_ = 0;
  for (const XferFileEntry* e = first; e; e = e->next) {
    FileFacts facts;
    if (e->enabled && e->path && StatFile(e->path, &facts)) {
      ++filesLeft_;
      bytesLeft_ += facts.length;
    }
  }
  int index = 0;
  bool failed = false;
  for (const XferFileEntry* e = first; e; e = e->next) {
    if (!e->enabled) continue;
    FileFacts facts;
    // An entry that cannot be stat'ed counts as 0 bytes when the remaining count drops.
    const uint64_t length = (e->path && StatFile(e->path, &facts)) ? facts.length : 0;
    if (FileStep(e->path ? e->path : "", e->name, index++) == 0) {
      failed = true;
      break;
    }
    --filesLeft_;
    // The min keeps the unsigned count from wrapping when a file's length now exceeds what is
    // left.
    bytesLeft_ -= std::min(length, bytesLeft_);
  }
  // A file that failed stops the list; the session is still ended in order,
  // but the transfer is no success.
  const int ended = FileStep(nullptr, nullptr, index > 0 ? -1 : -2);
  return ended == 1 && !failed ? 1 : 0;
}

void ZmSender::XonRestart() {
  z_.Line().XonDisable();
  z_.Line().XonEnable();
}

int ZmSender::FileStep(const char* path, const char* name, int index) {
  CloseFile();
  // Only the first file sends the text "rz\r" and a ZRQINIT before waiting for the receiver's
  // ZRINIT.
  if (index == 0) {
    z_.SendAttention(reinterpret_cast<const uint8_t*>("rz\r"));
    z_.SendHexHeader(zm::kRqInit, kZero);
  }
  if (index == 0 || index == -2) {
    z_.rxTimeout = 200;
    if (!WaitReceiverInit()) {
      XonRestart();
      return 0;
    }
  }
  // The header timeout scales with the line speed and never drops below 100: at 2400 it is 614400
  // / 2400 = 256, at 9600 it is 64, raised to 100.
  z_.rxTimeout = std::max<uint32_t>(100, 614400 / z_.LineSpeed());

  // answer stays 1 for a skipped file, and for the end step until EndExchange decides.
  int answer = 1;
  if (path) {
    FileFacts facts;
    plat::UniqueFd fd = OpenForSending(path, &facts);
    if (!fd) {
      port_.Report(XFER_CB_OPEN_FAILED);
      XonRestart();
      return 0;
    }
    reader_.Attach(std::move(fd));
    path_ = path;

    // The announced name: the last component only, blanks as '_'.
    // "C:\DL\MY FILE.ZIP" -> "MY_FILE.ZIP".
    std::string announced;
    for (const char* p = (name && *name) ? name : path; *p; ++p) {
      if (*p == '/' || *p == '\\' || *p == ':')
        announced.clear();
      else
        announced += *p == ' ' ? '_' : *p;
    }
    char properties[128];
    // Length in decimal, modification time and mode in octal, a zero, then the files and bytes
    // left counting this one: a 1000-byte last file gives "1000 <mtime> <mode> 0 1 1000".
    std::snprintf(properties, sizeof properties, "%llu %llo %o 0 %d %llu",
                  static_cast<unsigned long long>(facts.length), static_cast<unsigned long long>(facts.mtime),
                  static_cast<unsigned>(facts.mode), filesLeft_, static_cast<unsigned long long>(bytesLeft_));
    const size_t propLength = std::strlen(properties);
    const size_t nameLength = std::min(announced.size(), kDataBufferSize - propLength - 2);
    std::memset(data_, 0, 1024);
    std::memcpy(data_, announced.data(), nameLength);
    data_[nameLength] = 0;
    std::memcpy(data_ + nameLength + 1, properties, propLength + 1);
    // The subpacket is the name, a NUL, the properties and their NUL; SendFile resends exactly
    // these bytes with each offer.
    zfileLength_ = static_cast<uint32_t>(nameLength + 1 + propLength + 1);

    XferFileInfo info{path_.c_str(), properties};
    port_.Report(XFER_CB_FILE_SENDING, &info);
    const int outcome = SendFile();
    if (outcome == kDone) {
      CloseFile();
      port_.ReportInt(XFER_CB_FILE_END, 0);
    } else if (outcome == kSkipped) {
      port_.Report(XFER_CB_SKIPPED);
    } else {
      answer = 0;
    }
  }
  // Closed here too, so a skipped or failed file is not left open.
  CloseFile();
  if (index < 0) answer = EndExchange();
  XonRestart();
  return answer;
}

// Reads at most ten headers and only a ZRINIT succeeds; any header that is not a challenge,
// command, echo or end draws a ZNAK.
bool ZmSender::WaitReceiverInit() {
  for (int i = 0; i < 10; ++i) {
    const int h = z_.GetHeader();
    switch (h) {
      case zm::kRInit:
        // The receive buffer length is little-endian in the first two bytes: 0x00, 0x04 gives
        // 1024; 0 means any amount, and SendData then uses no window.
        rxBufferLength_ = static_cast<uint32_t>(z_.bytes[0]) | static_cast<uint32_t>(z_.bytes[1]) << 8;
        z_.peerCrc32 = (z_.bytes[3] & zm::kCanFc32) != 0;
        return true;
      case zm::kChallenge: {
        uint8_t b[4];
        // A ZCHALLENGE is answered by echoing its position back as a ZACK.
        ZmFraming::PutPosition(z_.position, b);
        z_.SendHexHeader(zm::kAck, b);
        break;
      }
      case zm::kCommand: z_.SendHexHeader(zm::kRqInit, kZero); break;
      case zm::kCan:
      case zm::kTimeout:
      case zm::kNoCarrier: return false;
      case zm::kRqInit:
        // Our own ZRQINIT echoed back by the other side's command line.
        if (z_.bytes[3] == zm::kCommand) break;
        z_.SendHexHeader(zm::kNak, kZero);
        break;
      default: z_.SendHexHeader(zm::kNak, kZero); break;
    }
  }
  return false;
}

void ZmSender::CancelSequence() {
  XferLine& line = z_.Line();
  // Queued output is dropped first so the cancel is not stuck behind data, and XON/XOFF is off
  // while it goes; the flush waits up to 2000 for it to leave.
  line.PurgeOutput();
  line.XonDisable();
  line.SendCancel();
  line.FlushOutput(2000);
  line.XonEnable();
}

int ZmSender::SendFile() {
  // Each pass sends the ZFILE header and subpacket, then reads replies until one decides the file
  // or calls for another offer; the abort, carrier and offer-count checks come before every offer.
  for (int offers = 0;;) {
    if (port_.AbortAsked()) {
      CancelSequence();
      return kFailed;
    }
    if (!z_.Line().Carrier()) return kFailed;
    if (++offers > kMaxFileOffers) {
      port_.Report(XFER_CB_TOO_MANY_ERRORS);
      return kFailed;
    }
    z_.SendBinHeader(zm::kFile, kZero);
    z_.SendData(data_, zfileLength_, zm::kCrcW);
    for (bool offerAgain = false; !offerAgain;) {
      const int h = z_.GetHeader();
      switch (h) {
        case zm::kRInit: {
          // Most likely a ZRINIT sent before ours arrived: the answer to
          // the offer may be right behind it.
          int c;
          // ReadByte waits up to 50 per byte and the loop stops on 0 or less; a ZPAD found is put
          // back so the next GetHeader reads the header it starts.
          do c = z_.ReadByte(50);
          while (c > 0 && c != zm::kPad);
          if (c == zm::kPad)
            port_.Unget();
          else
            offerAgain = true;
          break;
        }
        case zm::kSkip: return kSkipped;
        case zm::kRPos: {
          const uint32_t pos = z_.position;
          if (!reader_.Seek(pos)) {
            port_.Report(XFER_CB_READ_FAILED);
            return kFailed;
          }
          // A nonzero start is a resume: it is reported, queued output is dropped and one XON is
          // written with XON/XOFF handling off.
          if (pos != 0) {
            port_.ReportCount(XFER_CB_RESUME, pos);
            XferLine& line = z_.Line();
            line.PurgeOutput();
            line.XonDisable();
            const uint8_t xon = zm::kXon;
            line.Write(&xon, 1, true);
            line.XonEnable();
          }
          // Both positions start at the one asked for and the repeat budget is refilled, so
          // GetInStep counts repeats afresh for this file.
          posSent_ = lastAsked_ = pos;
          repeats_ = 10;
          // Purged so leftover bytes of the offer exchange are not taken by SendData's first input
          // check as a sign of trouble.
          port_.PurgeInput();
          return SendData();
        }
        case zm::kCan: port_.Report(XFER_CB_CANCELLED); return kFailed;
        case zm::kTimeout: port_.Report(XFER_CB_TIMEOUT); return kFailed;
        case zm::kAbort:
        case zm::kFin:
        case zm::kNoCarrier: return kFailed;
        default: offerAgain = true; break;
      }
    }
  }
}

int ZmSender::GetInStep(int timeoutsAllowed) {
  int timeouts = 0;
  for (;;) {
    const int h = z_.GetHeader();
    // Input is purged after every header, so bytes behind it cannot be mistaken by SendData for
    // the start of another.
    port_.PurgeInput();
    switch (h) {
      case zm::kSkip:
      case zm::kRInit: CloseFile(); return h;
      case zm::kAbort:
      case zm::kCan: port_.Report(XFER_CB_CANCELLED); return kFailed;
      case zm::kFin:
      case zm::kNoCarrier: return kFailed;
      case zm::kRPos: {
        const uint32_t pos = z_.position;
        // Ten ZRPOS in a row for one position fail the file; a new position refills the count.
        if (pos == lastAsked_) {
          // The same place asked for again and again: no progress.
          if (--repeats_ <= 0) {
            port_.Report(XFER_CB_TOO_MANY_ERRORS);
            return kFailed;
          }
        } else {
          repeats_ = 10;
        }
        lastAsked_ = pos;
        if (!reader_.Seek(pos)) {
          port_.Report(XFER_CB_READ_FAILED);
          return kFailed;
        }
        posSent_ = pos;
        port_.Report(XFER_CB_BAD_DATA);
        return zm::kRPos;
      }
      case zm::kAck: return zm::kAck;
      case zm::kTimeout:
        port_.Report(XFER_CB_TIMEOUT);
        if (++timeouts > timeoutsAllowed) {
          port_.Report(XFER_CB_TOO_MANY_ERRORS);
          return kFailed;
        }
        break;
      // Any other header is answered with ZNAK and reading goes on; timeouts end the wait only
      // after more than timeoutsAllowed of them.
      default: z_.SendBinHeader(zm::kNak, kZero); break;
    }
  }
}

int ZmSender::SendData() {
  const uint32_t speed = z_.LineSpeed();
  // The largest subpacket grows with speed: 2400 gives 8 * 256 = 2048, 19200 gives 16384, cut to
  // the 8192 buffer; without big_ it is at most 1024, and never above the receiver's buffer.
  uint32_t largest = speed < 300 ? 128 : (speed / 300) * 256;
  largest = std::min<uint32_t>(largest, kDataBufferSize);
  if (!big_) largest = std::min<uint32_t>(largest, 1024);
  if (rxBufferLength_) largest = std::min(largest, rxBufferLength_);
  uint32_t length = largest;
  int goodNeeded = 1;
  int good = 0;
  int64_t window = 0;
  constexpr int64_t kCarrierEvery = 8192;
  int64_t carrierCredit = 0;

  // kAgain looks for input before a new frame, kSync waits for the receiver's word, kResume
  // restarts the line after it, kHeader opens a ZDATA frame at posSent_, kData sends one subpacket
  // per pass, and kEof ends the file.
  enum { kAgain, kSync, kResume, kHeader, kData, kEof } step = kAgain;
  for (;;) {
    switch (step) {
      case kAgain: step = port_.HasInput() ? kSync : kHeader; break;

      case kSync: {
        const int r = GetInStep(2);
        if (r == zm::kAck) {
          step = kResume;
        } else if (r == zm::kRPos) {
          // Errors: smaller subpackets, and more good ones before they grow.
          length = std::max<uint32_t>(64, length / 4);
          good = 0;
          goodNeeded = std::min(16, goodNeeded * 2);
          step = kResume;
        } else if (r == zm::kRInit) {
          return kDone;
        } else if (r == zm::kSkip) {
          return kSkipped;
        } else {
          port_.Report(XFER_CB_CANCELLED);
          CloseFile();
          return kFailed;
        }
        break;
      }

      case kResume: {
        z_.FlushOutput();
        const uint8_t xon = zm::kXon;
        z_.Line().Write(&xon, 1, true);
        step = kHeader;
        // Bytes waiting after the flush are scanned for a ZDLE or ZPAD; one means the receiver is
        // sending a header, so we wait for it instead of opening a frame.
        while (port_.HasInput()) {
          const uint8_t c = port_.TakeByte();
          if (c == zm::kDle || c == zm::kPad) {
            step = kSync;
            break;
          }
        }
        if (!z_.Line().Carrier()) step = kSync;
        break;
      }

      case kHeader: {
        // Each frame restarts the window at the receiver's buffer length.
        window = rxBufferLength_;
        uint8_t b[4];
        ZmFraming::PutPosition(posSent_, b);
        z_.SendBinHeader(zm::kData, b);
        step = kData;
        break;
      }

      case kData: {
        if (port_.AbortAsked()) {
          CancelSequence();
          port_.Report(XFER_CB_ABORTED);
          CloseFile();
          return kFailed;
        }
        // The carrier is looked at once per 8 kB sent: asking the line costs
        // as much as writing a subpacket to it.
        carrierCredit -= static_cast<int64_t>(length);
        // carrierCredit starts at 0, so the carrier is checked before the first subpacket.
        if (carrierCredit < 0) {
          carrierCredit = kCarrierEvery;
          if (!z_.Line().Carrier()) {
            CloseFile();
            return kFailed;
          }
        }
        const int64_t n = reader_.Read(data_, length);
        if (n < 0) {
          port_.Report(XFER_CB_READ_FAILED);
          CloseFile();
          return kFailed;
        }
        int end = zm::kCrcG;
        // A short read is the end of the file and ZCRCE ends the frame; with a receiver buffer the
        // window counts down to a ZCRCW: with 2048 and 1024-byte subpackets, the second one ends
        // in ZCRCW.
        if (n < length) {
          end = zm::kCrcE;
        } else if (rxBufferLength_) {
          window -= n;
          if (window <= 0) end = zm::kCrcW;
        }
        z_.SendData(data_, static_cast<uint32_t>(n), end);
        posSent_ += static_cast<uint32_t>(n);
        port_.ReportCount(XFER_CB_ZDATA_SENT, posSent_);
        // The size grows back only while below largest, and only after more than goodNeeded good
        // subpackets in a row.
        if (length < largest && ++good > goodNeeded) {
          length = std::min(largest, length * 2);
          good = 0;
        }
        if (end == zm::kCrcW) {
          step = kSync;
          break;
        }
        // The receiver speaks up only when something went wrong.
        bool trouble = false;
        while (port_.HasInput()) {
          const uint8_t c = port_.TakeByte();
          if (c == zm::kDle || c == zm::kPad) {
            trouble = true;
            break;
          }
        }
        // On trouble the unsent output is dropped and an empty ZCRCE subpacket ends the frame
        // before the receiver is heard.
        if (trouble) {
          z_.Line().PurgeOutput();
          z_.SendData(data_, 0, zm::kCrcE);
          step = kSync;
        } else if (end == zm::kCrcE) {
          step = kEof;
        }
        break;
      }

      case kEof: {
        uint8_t b[4];
        ZmFraming::PutPosition(posSent_, b);
        z_.SendBinHeader(zm::kEof, b);
        const int r = GetInStep(8);
        if (r == zm::kRInit) return kDone;
        // A ZACK leaves the step at kEof, so ZEOF is sent again; a ZRPOS restarts sending from the
        // position GetInStep moved the reader to.
        if (r == zm::kAck) break;
        if (r == zm::kSkip) {
          CloseFile();
          return kSkipped;
        }
        if (r == zm::kRPos) {
          step = kAgain;
          break;
        }
        CloseFile();
        return kFailed;
      }
    }
  }
}

int ZmSender::EndExchange() {
  // Sends ZFIN up to kMaxFinOffers times; any reply other than ZFIN, ZCAN, a timeout or a lost
  // carrier leads to another ZFIN.
  for (int i = 0; i < kMaxFinOffers; ++i) {
    z_.SendBinHeader(zm::kFin, kZero);
    const int h = z_.GetHeader();
    if (h == zm::kFin) {
      // Two 'O' bytes answer the receiver's ZFIN, and the line is given up to 30 to drain them
      // before success is returned.
      const uint8_t over[2] = {'O', 'O'};
      z_.Line().Write(over, 2, true);
      z_.WaitDrained(30);
      return 1;
    }
    if (h == zm::kCan) return 0;
    // Every file was confirmed on its own: a receiver that says no more
    // has still had them.
    if (h == zm::kTimeout || h == zm::kNoCarrier) return 1;
  }
  return 0;
}

}  // namespace lurva
