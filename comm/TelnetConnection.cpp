#include "comm/TelnetConnection.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace lurva {

using namespace telnet;

TelnetConnection::TelnetConnection(SocketConnection* socket, uint32_t options)
    : Connection(kBufferSize), socket_(socket), options_(options), localEcho_((options & kOptTrackEcho) != 0) {}

TelnetConnection::~TelnetConnection() = default;

uint32_t TelnetConnection::Send(const uint8_t* data, uint32_t length) {
  if (!socket_) return kCarrierLost;
  return socket_->TxBlockAll(data, length, true);
}

uint32_t TelnetConnection::SendCommand(uint8_t verb, uint8_t option) {
  const uint8_t cmd[3] = {kIac, verb, option};
  return Send(cmd, 3);
}

uint32_t TelnetConnection::SendOffers() {
  const bool server = IsServerSide();
  uint32_t rc = 0;
  if (options_ & kOptNaws) rc |= SendCommand(server ? kDo : kWill, kNaws);
  if (options_ & kOptBinary) rc |= SendCommand(kWill, kBinary);
  if (options_ & kOptEcho) rc |= SendCommand(kWill, kEcho);
  if (options_ & kOptTerminalType) rc |= SendCommand(server ? kDo : kWill, kTerminalType);
  if (options_ & kOptSga) rc |= SendCommand(kWill, kSga);
  return rc;
}

uint32_t TelnetConnection::TxChar(uint8_t byte, uint32_t* written) { return TxBlock(&byte, 1, written); }

uint32_t TelnetConnection::TxBlock(const void* data, uint32_t length, uint32_t* written) {
  const auto* p = static_cast<const uint8_t*>(data);
  const bool crlf = IsClient() && !localBinary_;
  uint32_t rc = 0;
  uint32_t runStart = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const bool iac = p[i] == kIac;
    if (!iac && !(crlf && p[i] == '\r')) continue;
    if (i > runStart) rc |= Send(p + runStart, i - runStart);
    static const uint8_t kIacIac[2] = {kIac, kIac};
    static const uint8_t kCrLf[2] = {'\r', '\n'};
    rc |= Send(iac ? kIacIac : kCrLf, 2);
    runStart = i + 1;
  }
  if (length > runStart) rc |= Send(p + runStart, length - runStart);
  if (written) *written = length;
  return rc;
}

uint32_t TelnetConnection::TxCharImm(uint8_t byte) {
  uint32_t written = 0;
  return TxBlock(&byte, 1, &written);
}

uint32_t TelnetConnection::RxChar(uint8_t* byte) {
  uint32_t count = 0;
  RxBlock(byte, 1, &count, 10000);
  return count;
}

uint32_t TelnetConnection::RxPurge() {
  if (partialCommand_ || !socket_) return 0;
  DiscardBuffered();
  socket_->DiscardBuffered();
  pending_ = 0;
  return socket_->RxPurge();
}

uint32_t TelnetConnection::RxCount() { return Buffered() + (socket_ ? socket_->RxCount() : 0); }

bool TelnetConnection::GetByte(uint32_t waitMs, uint8_t* byte, uint32_t* rc) {
  *rc = 0;
  if (Available() && pending_ == 0) {
    *byte = Next();
    return true;
  }
  // Appends behind what is kept, so a saved sequence is completed in place.
  const uint32_t size = static_cast<uint32_t>(socket_->size_);
  const bool kept = pending_ > 0;
  uint32_t got = 0;
  if (socket_->fill_ < size) {
    const uint32_t at = socket_->fill_;
    *rc = socket_->RxBlock(socket_->buffer_.get() + at, size - at, &got, waitMs);
    socket_->fill_ += got;
    pending_ += got;
    // The read began at the urgent mark: the first byte it brought is the
    // urgent one.
    if (got > 0 && socket_->UrgentSeen()) {
      socket_->ClearUrgentSeen();
      if (MarkIsSynch(at)) discardToMark_ = true;
    }
  }
  // Kept bytes are parsed again only once something new came behind them.
  if (Available() && !socket_->Idle() && (!kept || got > 0)) {
    *byte = Next();
    return true;
  }
  return false;
}

bool TelnetConnection::MarkIsSynch(uint32_t at) const {
  const uint8_t* b = socket_->buffer_.get();
  // A Synch puts its Data Mark at the urgent byte (IAC DM sent urgent) or
  // right behind it (IAC IP IAC sent urgent, DM after it, as BSD clients
  // do). Urgent data without either is no Synch: an FTP client may send a
  // whole ABOR line urgent, and waiting for a mark that never comes would
  // swallow that line and everything after it.
  if (b[at] == kDm) return at > 0 && b[at - 1] == kIac;
  if (b[at] == kIac) return at + 1 >= socket_->fill_ || b[at + 1] == kDm;
  return false;
}

void TelnetConnection::SaveSequence(uint32_t start, bool partialCommand) {
  uint8_t* b = socket_->buffer_.get();
  const uint32_t n = socket_->fill_ - start;
  if (n && start) std::memmove(b, b + start, n);
  socket_->pos_ = 0;
  socket_->fill_ = n;
  pending_ = n;
  partialCommand_ = partialCommand;
}

uint32_t TelnetConnection::RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t stored = 0;
  uint32_t rc = 0;
  *count = 0;
  if (!socket_ || !socket_->buffer_) return kCarrierLost;
  while (stored < capacity) {
    if (!Available() && !partialCommand_) {
      socket_->fill_ = socket_->pos_ = 0;
      pending_ = 0;
    }
    const uint32_t start = socket_->pos_;
    uint8_t b = 0;
    const bool got = GetByte(waitMs, &b, &rc);
    if (!got) break;
    pending_ = 0;

    if (skipSubNeg_) {
      // Inside an over-long sub-negotiation: nothing is kept until IAC SE.
      if (skipIac_) {
        skipIac_ = false;
        if (b == kSe) skipSubNeg_ = false;
      } else if (b == kIac) {
        skipIac_ = true;
      }
      continue;
    }

    if (b == kIac) {
      if (!Available()) {
        SaveSequence(start, true);
        continue;
      }
      const uint8_t cmd = Next();
      int r = 0;
      switch (cmd) {
        case kDm: discardToMark_ = false; break;
        case kWill: r = AnswerWill(); break;
        case kWont: r = AnswerWont(); break;
        case kDo: r = AnswerDo(); break;
        case kDont: r = AnswerDont(); break;
        case kSb: r = SubNegotiation(); break;
        case kIac: out[stored++] = kIac; break;
        default: break;  // NOP, GA, AYT and the rest carry nothing for us
      }
      if (r == 1) {
        if (cmd == kSb && socket_->fill_ - start > kMaxSubNegotiation) {
          // Too long to keep whole: what was scanned is dropped and the rest
          // is skipped as it comes.
          skipSubNeg_ = true;
          skipIac_ = subNegIac_;
          socket_->pos_ = socket_->fill_;
          partialCommand_ = false;
          continue;
        }
        SaveSequence(start, true);
        continue;
      }
      partialCommand_ = false;
      continue;
    }
    partialCommand_ = false;

    if (b == '\r') {
      if (discardToMark_) continue;
      if (IsServerSide() && !remoteBinary_) {
        if (!Available()) {
          // Held back until the next byte shows whether it belongs to the CR.
          SaveSequence(start, false);
          continue;
        }
        // CR LF and CR NUL stand for a CR; a raw client's bare CR keeps the
        // byte that follows it.
        const uint8_t follower = socket_->buffer_[socket_->pos_];
        if (follower == '\n' || follower == 0) ++socket_->pos_;
      }
      out[stored++] = b;
      continue;
    }
    if (discardToMark_) continue;
    out[stored++] = b;
  }
  *count = stored;
  return stored ? 0 : rc;
}

int TelnetConnection::AnswerDo() {
  if (!Available()) return 1;
  const uint8_t opt = Next();
  switch (opt) {
    case kBinary:
      if (!(options_ & kOptBinary)) return SendCommand(kWont, opt), 0;
      if (!localBinary_) localBinary_ = true, SendCommand(kWill, opt);
      return 0;
    case kEcho:
      if (!(options_ & kOptEcho)) return SendCommand(kWont, opt), 0;
      if (!echoOn_) echoOn_ = true, SendCommand(kWill, opt);
      return 0;
    case kSga:
      if (!(options_ & kOptSga)) return SendCommand(kWont, opt), 0;
      if (!sgaOn_) sgaOn_ = true, SendCommand(kWill, opt);
      return 0;
    case kTerminalType:
      if (options_ & kOptTerminalType) {
        SendCommand(kWill, opt);
        terminalTypeOn_ = true;
      } else if (terminalTypeOn_) {
        SendCommand(kWont, opt);
      }
      return 0;
    case kNaws:
      if (options_ & kOptNaws) {
        nawsOn_ = true;
        SendWindowSize();
      }
      return 0;
    default: SendCommand(kWont, opt); return 0;
  }
}

int TelnetConnection::AnswerDont() {
  if (!Available()) return 1;
  const uint8_t opt = Next();
  bool* flag = nullptr;
  switch (opt) {
    case kBinary: flag = &localBinary_; break;
    case kEcho: flag = &echoOn_; break;
    case kTerminalType: flag = &terminalTypeOn_; break;
    case kNaws: flag = &nawsOn_; break;
    default: SendCommand(kWont, opt); return 0;
  }
  if (*flag) {
    *flag = false;
    SendCommand(kWont, opt);
  }
  return 0;
}

int TelnetConnection::AnswerWill() {
  if (!Available()) return 1;
  const uint8_t opt = Next();
  switch (opt) {
    case kBinary:
      if (!(options_ & kOptBinary)) return SendCommand(kDont, opt), 0;
      if (!remoteBinary_) remoteBinary_ = true, SendCommand(kDo, opt);
      return 0;
    case kEcho:
      PeerWillEcho();
      if (options_ & kOptTrackEcho) localEcho_ = false;
      return 0;
    case kSga:
      if (!(options_ & kOptSga)) return SendCommand(kDont, opt), 0;
      if (!sgaOn_) sgaOn_ = true, SendCommand(kDo, opt);
      return 0;
    case kTerminalType:
      if (options_ & kOptTerminalType) {
        static const uint8_t kAsk[6] = {kIac, kSb, kTerminalType, kSend, kIac, kSe};
        Send(kAsk, 6);
      } else {
        SendCommand(kDont, opt);
      }
      return 0;
    default: SendCommand(kDont, opt); return 0;
  }
}

int TelnetConnection::AnswerWont() {
  if (!Available()) return 1;
  const uint8_t opt = Next();
  switch (opt) {
    case kBinary:
      if (remoteBinary_) remoteBinary_ = false, SendCommand(kDont, opt);
      return 0;
    case kEcho:
      if (options_ & kOptTrackEcho) localEcho_ = true;
      SendCommand(kDont, opt);
      return 0;
    case kLinemode:
      if (linemodeRefused_) SendCommand(kDont, opt);
      return 0;
    default: SendCommand(kDont, opt); return 0;
  }
}

int TelnetConnection::SubNegotiation() {
  subNegIac_ = false;
  if (!Available()) return 1;
  const uint8_t opt = Next();
  // The payload up to IAC SE, with IAC IAC standing for one 255. Only the
  // first bytes are kept: every payload we act on is short.
  uint8_t payload[kMaxSubNegotiation];
  uint32_t length = 0;
  bool iac = false;
  for (;;) {
    if (!Available()) {
      subNegIac_ = iac;
      return 1;
    }
    const uint8_t b = Next();
    if (iac) {
      if (b == kSe) break;
      if (b != kIac) {
        // A command inside the sub-negotiation ends it; the command itself
        // is read again as one.
        socket_->pos_ -= 2;
        break;
      }
      iac = false;
    } else if (b == kIac) {
      iac = true;
      continue;
    }
    if (length < sizeof payload) payload[length++] = b;
  }
  SubNegotiationDone(opt, payload, length);
  return 0;
}

void TelnetConnection::SubNegotiationDone(uint8_t option, const uint8_t* payload, uint32_t length) {
  if (option == kTerminalType && length >= 1) {
    if (payload[0] == kIs) {
      // The name is cut to the field; nothing longer is a terminal name.
      uint32_t n = length - 1;
      if (n > sizeof terminalTypeReceived_ - 1) n = sizeof terminalTypeReceived_ - 1;
      std::memcpy(terminalTypeReceived_, payload + 1, n);
      terminalTypeReceived_[n] = '\0';
    } else if (payload[0] == kSend) {
      const char* name = TerminalType();
      std::vector<uint8_t> reply = {kIac, kSb, kTerminalType, kIs};
      for (const char* p = name; p && *p; ++p) {
        reply.push_back(static_cast<uint8_t>(*p));
        if (static_cast<uint8_t>(*p) == kIac) reply.push_back(kIac);
      }
      reply.push_back(kIac);
      reply.push_back(kSe);
      Send(reply.data(), static_cast<uint32_t>(reply.size()));
    }
  } else if (option == kNaws && length == 4) {
    peerColumns_ = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
    peerRows_ = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
  }
}

uint32_t TelnetConnection::PeerWillEcho() { return SendCommand(kDont, kEcho); }

TelnetState TelnetConnection::State() const {
  return TelnetState{terminalTypeOn_, echoOn_,      sgaOn_,      remoteBinary_,        localBinary_, nawsOn_,
                     localEcho_,      discardToMark_, peerColumns_, peerRows_, terminalTypeReceived_};
}

TelnetServerConnection::TelnetServerConnection(SocketConnection* socket, uint32_t options)
    : TelnetConnection(socket, options) {
  if (socket_) socket_->SetOobInline();
}

TelnetClient::TelnetClient(SocketConnection* socket, const char* terminal, uint16_t rows, uint16_t columns,
                           uint32_t options)
    : TelnetConnection(socket, options),
      terminal_(terminal ? terminal : "unknown"),
      rows_(rows),
      columns_(columns) {}

uint32_t TelnetClient::SendWindowSize() {
  if (!nawsOn_) return 0;
  uint8_t msg[16];
  uint32_t n = 0;
  msg[n++] = kIac;
  msg[n++] = kSb;
  msg[n++] = kNaws;
  // A size byte of 255 is doubled like any IAC inside a sub-negotiation.
  for (uint8_t b : {static_cast<uint8_t>(columns_ >> 8), static_cast<uint8_t>(columns_),
                    static_cast<uint8_t>(rows_ >> 8), static_cast<uint8_t>(rows_)}) {
    msg[n++] = b;
    if (b == kIac) msg[n++] = kIac;
  }
  msg[n++] = kIac;
  msg[n++] = kSe;
  return Send(msg, n);
}

uint32_t TelnetClient::PeerWillEcho() {
  uint32_t rc = 0;
  if (echoOn_) rc = SendCommand(kDo, kEcho);
  echoOn_ = false;
  return rc;
}

}  // namespace lurva
