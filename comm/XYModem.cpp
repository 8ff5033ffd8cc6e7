#include "comm/XYModem.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "comm/Connection.h"
#include "platform/Crc.h"
#include "platform/Path.h"

namespace lurva {

namespace {

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr uint32_t kWaitMs = 1000;
constexpr int kMaxErrors = 10;
// Filler behind the data of a short last block: the DOS end-of-file mark,
// which receivers that keep whole blocks show as the end of a text.
constexpr uint8_t kFiller = 0x1A;

void* Text(const std::string& s) { return const_cast<char*>(s.c_str()); }

}  // namespace

XYModem::XYModem(XferPort& port, int mode) : port_(port) { s_.mode = mode; }

void XYModem::StartOfFile() {
  s_.result = 0;
  s_.errors = 0;
  s_.numberByte = 255;
  s_.blockLength = 0;
  s_.block = 1;
  s_.bytes = 0;
  s_.lastChar = -1;
}

// The answers go without a carrier test of their own: a line that has gone
// shows in the wait that follows every answer.
void XYModem::SendByte(uint8_t b) { port_.Line().Write(&b, 1, false); }

int XYModem::AnswerChar() const {
  if (s_.block < 2) {
    if (Streaming()) return 'G';
    return s_.crc ? 'C' : kNak;
  }
  return kNak;
}

bool XYModem::AbortPoll() {
  if (!port_.AbortAsked()) return false;
  port_.Report(XFER_CB_ABORTED);
  s_.result = XFER_ERR_ABORTED;
  return true;
}

// ---- receiving ----

bool XYModem::CountStartError(bool purge) {
  if (purge) port_.PurgeInput();
  ++s_.errors;
  // A sender that ignores 'C' may only know the checksum: from the third
  // error on, block 1 is asked for with NAK.
  if (s_.errors > 2 && s_.block == 1 && s_.mode <= kYModem) s_.crc = false;
  SendAnswer();
  if (s_.errors >= kMaxErrors) {
    port_.Report(XFER_CB_TOO_MANY_ERRORS);
    s_.result = XFER_ERR_START;
    return true;
  }
  return false;
}

int XYModem::ReceiveBlock() {
  for (;;) {
    if (s_.errors >= kMaxErrors) {
      port_.Report(XFER_CB_TOO_MANY_ERRORS);
      s_.result = XFER_ERR_BLOCKS;
      return 0;
    }
    if (AbortPoll()) return 0;

    const int tries = s_.block <= 1 ? 5 : 10;
    int c = kLineTimeout;
    for (int t = 0; t < tries; ++t) {
      c = port_.GetByte(kWaitMs);
      if (c == kLineNoCarrier) {
        s_.result = XFER_ERR_CARRIER;
        return 0;
      }
      if (c >= 0) break;
      if (AbortPoll()) return 0;
    }
    if (c < 0) {
      port_.Report(XFER_CB_TIMEOUT);
      if (CountStartError(false)) return 0;
      continue;
    }
    const int prev = s_.lastChar;
    s_.lastChar = c;
    if (c == kCan) {
      if (prev == kCan) {
        port_.Report(XFER_CB_CANCELLED);
        s_.result = XFER_ERR_CANCELLED;
        return 0;
      }
      if (CountStartError(false)) return 0;
      continue;
    }
    if (c == kEot) return kEot;
    if (c != kSoh && c != kStx) {
      if (CountStartError(true)) return 0;
      continue;
    }
    s_.blockLength = c == kSoh ? 128 : 1024;

    uint8_t number[2];
    uint32_t got = 0;
    int rc = port_.GetBlock(number, 2, kWaitMs, &got);
    if (rc == kLineNoCarrier) {
      s_.result = XFER_ERR_CARRIER;
      return 0;
    }
    if (rc != 0 || (number[0] ^ number[1]) != 0xFF) {
      SendAnswer();
      port_.PurgeInput();
      ++s_.errors;
      port_.Report(XFER_CB_BAD_NUMBER);
      continue;
    }
    rc = port_.GetBlock(block_, static_cast<uint32_t>(s_.blockLength), kWaitMs, &got);
    uint16_t check = 0;
    const int checkBytes = s_.crc ? 2 : 1;
    for (int i = 0; rc == 0 && i < checkBytes; ++i) {
      const int b = port_.GetByte(kWaitMs);
      if (b < 0) {
        rc = b;
        break;
      }
      check = static_cast<uint16_t>((check << 8) | b);
    }
    if (rc == kLineNoCarrier) {
      s_.result = XFER_ERR_CARRIER;
      return 0;
    }
    if (rc != 0) {
      SendAnswer();
      port_.PurgeInput();
      ++s_.errors;
      continue;
    }
    if (number[0] == ((s_.block - 1) & 0xFF)) {
      // The sender missed our ACK and sent the block again: it is taken once.
      SendByte(kAck);
      ++s_.errors;
      port_.Report(XFER_CB_BAD_NUMBER);
      continue;
    }
    if (number[0] != (s_.block & 0xFF)) {
      SendAnswer();
      ++s_.errors;
      port_.Report(XFER_CB_BAD_NUMBER);
      continue;
    }
    const auto length = static_cast<size_t>(s_.blockLength);
    bool good;
    if (s_.crc) {
      good = plat::Crc16Update(0, block_, length) == check;
    } else {
      uint8_t sum = 0;
      for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + block_[i]);
      good = sum == check;
    }
    if (!good) {
      SendAnswer();
      ++s_.errors;
      port_.Report(XFER_CB_BAD_BLOCK);
      continue;
    }
    port_.ReportInt(XFER_CB_BLOCK_RECEIVED, s_.blockLength);
    ++s_.block;
    if (YModemMode() && s_.length > 0 && s_.bytes + length > s_.length)
      s_.blockLength = static_cast<int>(s_.length > s_.bytes ? s_.length - s_.bytes : 0);
    return c;
  }
}

int XYModem::ReceiveFile(bool ymodem) {
  s_.receiving = true;
  StartOfFile();
  s_.block = 1;
  bool refused = false;
  if (!ymodem) {
    port_.Report(XFER_CB_XMODEM_CREATING, Text(s_.path));
  } else {
    XferFileInfo info{s_.path.c_str(), s_.properties.c_str()};
    refused = port_.Report(XFER_CB_FILE_OFFERED, &info) == XFER_ANSWER_SKIP;
  }
  plat::UniqueFd fd;
  if (!refused) {
    bool existed = false;
    uint64_t length = 0;
    fd = OpenForReceiving(s_.path, false, &existed, &length);
  }
  if (!fd) {
    s_.result = XFER_ERR_OPEN;
    port_.Report(XFER_CB_OPEN_FAILED, Text(s_.path));
    EndFile();
    return s_.result;
  }
  writer_.Attach(std::move(fd));
  s_.open = true;

  SendAnswer();
  for (;;) {
    const int kind = ReceiveBlock();
    if (kind == 0) break;
    if (kind == kEot) {
      SendByte(kAck);
      break;
    }
    if (s_.blockLength > 0 && !writer_.Write(block_, static_cast<uint32_t>(s_.blockLength))) {
      s_.result = XFER_ERR_WRITE;
      break;
    }
    s_.bytes += static_cast<uint64_t>(s_.blockLength);
    if (!Streaming()) SendByte(kAck);
  }
  EndFile();
  return s_.result;
}

void XYModem::EndFile() {
  if (s_.open) {
    if (s_.receiving && !writer_.Flush() && s_.result == 0) s_.result = XFER_ERR_WRITE;
    port_.ReportInt(XFER_CB_FILE_END, s_.result);
    if (s_.receiving) {
      if (!SetFileDate(writer_.Fd(), s_.hasDate, s_.mtime)) port_.Report(XFER_CB_DATE_FAILED);
      // Flushed above, so only the close itself can fail here (a file system
      // that reports a lost write late): the transfer then failed.
      if (!writer_.Close() && s_.result == 0) {
        port_.Report(XFER_CB_WRITE_FAILED);
        s_.result = XFER_ERR_WRITE;
      }
    } else {
      reader_.Close();
    }
    s_.open = false;
  }
  if (s_.result != 0) {
    static const char kCancel[] = "\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b";
    port_.Line().Write(kCancel, sizeof kCancel - 1, true);
    port_.Line().Sleep(1000);
    port_.PurgeInput();
  }
}

int XYModem::ReceiveXModem(const std::string& path) {
  s_.path = path;
  s_.properties.clear();
  s_.length = 0;
  s_.hasDate = false;
  return ReceiveFile(false);
}

int XYModem::ReceiveYModem(const std::string& directory) {
  port_.ReportInt(XFER_CB_YMODEM_START, s_.mode == kYModemG ? 1 : 0);
  for (;;) {
    const State keep = s_;
    StartOfFile();
    s_.receiving = true;
    s_.length = 0;
    s_.block = 0;
    SendAnswer();
    const int kind = ReceiveBlock();
    if (kind == 0) {
      EndFile();
      const int result = s_.result;
      s_ = keep;
      return result;
    }
    SendByte(kAck);
    s_ = keep;
    if (kind == kEot) return 0;

    const size_t blockLength = kind == kSoh ? 128 : 1024;
    const auto* text = reinterpret_cast<const char*>(block_);
    const size_t nameLength = strnlen(text, blockLength);
    if (nameLength == 0) return 0;  // the sender's end of the batch
    const std::string announced(text, nameLength);
    std::string properties;
    if (nameLength + 1 < blockLength) {
      const char* p = text + nameLength + 1;
      properties.assign(p, strnlen(p, blockLength - nameLength - 1));
    }

    s_.properties = properties;
    s_.length = 0;
    s_.hasDate = false;
    unsigned long long length = 0, mtime = 0;
    const int numbers = std::sscanf(properties.c_str(), "%llu %llo", &length, &mtime);
    if (numbers >= 1) s_.length = length;
    if (numbers >= 2) {
      s_.hasDate = true;
      s_.mtime = static_cast<int64_t>(mtime);
    }

    int result;
    if (const auto name = ReceivedName(announced)) {
      s_.path = plat::JoinPath(directory, *name);
      result = ReceiveFile(true);
    } else {
      // A name that would leave the directory (or none at all) is refused
      // like a file the caller refused.
      s_.receiving = true;
      StartOfFile();
      s_.path = announced;
      s_.result = XFER_ERR_OPEN;
      port_.Report(XFER_CB_OPEN_FAILED, Text(s_.path));
      EndFile();
      result = s_.result;
    }
    port_.Line().Sleep(kBatchPauseMs);
    if (result != 0) return result;
  }
}

// ---- sending ----

bool XYModem::CountSendStartError() {
  if (++s_.errors >= kMaxErrors) {
    port_.Report(XFER_CB_TOO_MANY_ERRORS);
    s_.result = XFER_ERR_START;
    return true;
  }
  return false;
}

bool XYModem::WaitStart() {
  for (;;) {
    int c = kLineTimeout;
    for (int t = 0; t < 10; ++t) {
      c = port_.GetByte(kWaitMs);
      if (c == kLineNoCarrier) {
        s_.result = XFER_ERR_CARRIER;
        return false;
      }
      if (c >= 0) break;
      if (AbortPoll()) return false;
    }
    if (c < 0) {
      port_.Report(XFER_CB_TIMEOUT);
      if (CountSendStartError()) return false;
      continue;
    }
    const int prev = s_.lastChar;
    s_.lastChar = c;
    switch (c) {
      case kCan:
        if (prev == kCan) {
          port_.Report(XFER_CB_CANCELLED);
          s_.result = XFER_ERR_CANCELLED;
          return false;
        }
        break;
      case kNak:
        s_.crc = false;
        return true;
      case 'C':
        if (s_.crc && s_.mode < kXModemG) return true;
        break;
      case 'G':
        // Asked to stream: switch, and start at the next 'G'.
        if (s_.mode == kXModem1k)
          s_.mode = kXModemG;
        else if (s_.mode == kYModem)
          s_.mode = kYModemG;
        else if (Streaming())
          return true;
        break;
      case kAck:
        // A streaming receiver acknowledges the header block while we wait
        // here already: no garbage, and the start character may be right
        // behind it, so nothing is purged.
        break;
      default:
        port_.PurgeInput();
        break;
    }
    if (CountSendStartError()) return false;
  }
}

bool XYModem::ReadNextBlock() {
  const uint64_t remaining = s_.length > s_.bytes ? s_.length - s_.bytes : 0;
  s_.blockLength = (s_.mode != kXModem && remaining > 896) ? 1024 : 128;
  const int64_t n = reader_.Read(block_, static_cast<uint32_t>(s_.blockLength));
  if (n < 0) {
    port_.Report(XFER_CB_READ_FAILED, Text(s_.path));
    s_.result = XFER_ERR_WRITE;
    return false;
  }
  if (n == 0) {
    s_.blockLength = 0;
    return true;
  }
  if (n < s_.blockLength) std::memset(block_ + n, kFiller, static_cast<size_t>(s_.blockLength - n));
  s_.numberByte = static_cast<uint8_t>(s_.block & 0xFF);
  ++s_.block;
  s_.bytes += static_cast<uint64_t>(n);
  return true;
}

void XYModem::SendBlock(bool header) {
  if (s_.blockLength == 0) {
    SendByte(kEot);
    return;
  }
  const auto length = static_cast<size_t>(s_.blockLength);
  if (!header) port_.ReportInt(XFER_CB_BLOCK_SENDING, s_.blockLength);
  frame_[0] = length == 128 ? kSoh : kStx;
  frame_[1] = s_.numberByte;
  frame_[2] = static_cast<uint8_t>(~s_.numberByte);
  std::memcpy(frame_ + 3, block_, length);
  size_t n = 3 + length;
  if (s_.crc) {
    const uint16_t crc = plat::Crc16Update(0, block_, length);
    frame_[n++] = static_cast<uint8_t>(crc >> 8);
    frame_[n++] = static_cast<uint8_t>(crc);
  } else {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + block_[i]);
    frame_[n++] = sum;
  }
  // No carrier test here: a receiver that answers the last block and hangs
  // up at once leaves its answer behind a lost carrier, and the wait for the
  // answer reads it before it looks at the carrier.
  port_.Line().Write(frame_, static_cast<uint32_t>(n), false);
}

bool XYModem::WaitAnswer(bool eot) {
  port_.Line().FlushOutput(20000);
  if (Streaming() && !eot && !port_.HasInput()) return true;
  for (int t = 0; t < 3; ++t) {
    const int c = port_.GetByte(kWaitMs);
    if (c == kLineNoCarrier) {
      s_.result = XFER_ERR_CARRIER;
      return false;
    }
    if (c < 0) {
      if (AbortPoll()) return false;
      continue;
    }
    const int prev = s_.lastChar;
    s_.lastChar = c;
    if (c == kAck) return true;
    if (c == kNak) {
      if (Streaming()) s_.result = XFER_ERR_CANCELLED;
      return false;
    }
    if (c == kCan) {
      if (Streaming() || prev == kCan) {
        port_.Report(XFER_CB_CANCELLED);
        s_.result = XFER_ERR_CANCELLED;
      }
      return false;
    }
    port_.PurgeInput();
    return false;
  }
  return false;
}

bool XYModem::DropStaleAnswers() {
  while (port_.HasInput()) {
    const int c = port_.TakeByte();
    const int prev = s_.lastChar;
    s_.lastChar = c;
    if (c == kCan && prev == kCan) {
      port_.Report(XFER_CB_CANCELLED);
      s_.result = XFER_ERR_CANCELLED;
      return false;
    }
  }
  return true;
}

bool XYModem::SendUntilTaken(bool header) {
  for (;;) {
    // A receiver that waited too long for us (a stalled sender, a slow line)
    // has sent a NAK or a 'C' of its own, and an answer we gave up waiting
    // for may have come since: taken as the answer to what goes out now,
    // either would set us one block apart from the receiver, which then
    // drops or misplaces a block. A streaming receiver says nothing but
    // "stop", which must reach the wait for the answer.
    if (!Streaming() && !DropStaleAnswers()) return false;
    SendBlock(header);
    if (s_.result != 0) return false;
    if (WaitAnswer(s_.blockLength == 0)) return true;
    if (s_.result != 0) return false;
    if (++s_.errors >= kMaxErrors) {
      port_.Report(XFER_CB_TOO_MANY_ERRORS);
      s_.result = XFER_ERR_BLOCKS;
      return false;
    }
  }
}

int XYModem::SendFile(bool ymodem, const std::string& path) {
  s_.receiving = false;
  StartOfFile();
  s_.block = 1;
  s_.path = path;
  FileFacts facts;
  s_.length = StatFile(path, &facts) ? facts.length : 0;
  if (!ymodem) {
    port_.Report(XFER_CB_XMODEM_OPENING, Text(s_.path));
  } else {
    XferFileInfo info{s_.path.c_str(), s_.properties.c_str()};
    port_.Report(XFER_CB_FILE_SENDING, &info);
  }
  plat::UniqueFd fd = OpenForSending(path, &facts);
  if (!fd) {
    s_.result = XFER_ERR_OPEN;
    port_.Report(XFER_CB_OPEN_FAILED, Text(s_.path));
    EndFile();
    return s_.result;
  }
  s_.length = facts.length;
  reader_.Attach(std::move(fd));
  s_.open = true;

  if (!WaitStart() || !ReadNextBlock()) {
    EndFile();
    return s_.result;
  }
  if (s_.blockLength == 0) {
    // Nothing to send: these protocols cannot carry an empty file.
    s_.result = XFER_ERR_WRITE;
    EndFile();
    port_.Report(XFER_CB_READ_FAILED, Text(s_.path));
    return s_.result;
  }
  for (;;) {
    const bool eot = s_.blockLength == 0;
    if (!SendUntilTaken(false) || eot || !ReadNextBlock()) break;
  }
  EndFile();
  return s_.result;
}

int XYModem::SendXModem(const std::string& path) {
  s_.properties.clear();
  return SendFile(false, path);
}

int XYModem::SendHeader(const char* name, const char* properties) {
  const State keep = s_;
  StartOfFile();
  s_.block = 0;
  s_.numberByte = 0;
  const size_t nameLength = std::min<size_t>(std::strlen(name), 1022);
  const size_t propLength = std::min<size_t>(std::strlen(properties), 1022 - nameLength);
  // The name and its properties fit a 128-byte block as a rule; a longer
  // name goes in a 1024-byte one, which every YModem receiver takes.
  s_.blockLength = nameLength + propLength + 2 <= 128 ? 128 : 1024;
  std::memset(block_, 0, sizeof block_);
  std::memcpy(block_, name, nameLength);
  std::memcpy(block_ + nameLength + 1, properties, propLength);
  const bool sent = WaitStart() && SendUntilTaken(true);
  const int result = s_.result;
  s_ = keep;
  return sent ? 0 : (result != 0 ? result : XFER_ERR_BLOCKS);
}

int XYModem::SendYModem(const XferFileEntry* first) {
  for (const XferFileEntry* e = first; e; e = e->next) {
    if (!e->enabled) continue;
    const std::string path = e->path ? e->path : "";
    // The announced name is the entry's name, else its path, cut to the last
    // component. Worked on a copy: the caller's strings stay as they are.
    std::string text = (e->name && *e->name) ? e->name : path;
    std::replace(text.begin(), text.end(), '/', '\\');
    size_t cut = text.rfind('\\');
    if (cut == std::string::npos) cut = text.rfind(':');
    const std::string base = cut == std::string::npos ? text : text.substr(cut + 1);
    std::string properties;
    FileFacts facts;
    if (!base.empty() && StatFile(path, &facts)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%" PRIu64 " %llo %o", facts.length,
                    static_cast<unsigned long long>(facts.mtime), static_cast<unsigned>(facts.mode));
      properties = buf;
    }
    if (const int r = SendHeader(base.c_str(), properties.c_str()); r != 0) return r;
    if (!base.empty()) {
      s_.properties = properties;
      if (const int r = SendFile(true, path); r != 0) return r;
    }
  }
  return SendHeader("", "");
}

}  // namespace lurva
