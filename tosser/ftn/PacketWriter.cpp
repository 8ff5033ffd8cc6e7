#include "tosser/ftn/PacketWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/FtnText.h"
#include "platform/FdIo.h"
#include "platform/LittleEndian.h"
#include "platform/FileLock.h"
#include "tosser/base/Log.h"

namespace tosser::ftn {
using namespace tosser::run;

namespace {

constexpr std::string_view kEndBytes("\0\0", 2);

// Writes the bytes and the end bytes behind them at the offset in one
// write, through `scratch`; 0 or errno.
int WriteWithEndAt(int fd, uint64_t offset, std::string_view bytes, std::string& scratch) {
  scratch.assign(bytes);
  scratch.append(kEndBytes);
  if (plat::WriteAllAt(fd, scratch.data(), scratch.size(), static_cast<off_t>(offset))) return 0;
  return errno != 0 ? errno : EIO;
}

using plat::SlotText;

// Cuts the file to `at`, with the end bytes behind it when asked. The end
// bytes are two zero bytes: the file is made longer by them with a second
// cut, which needs no room on a disk too full for them to be written (a
// packet cut back after a failed write keeps its end).
bool CutWithEndBytes(int fd, uint64_t at, bool endBytes) {
  if (::ftruncate(fd, static_cast<off_t>(at)) != 0) return false;
  return !endBytes || ::ftruncate(fd, static_cast<off_t>(at + kEndBytes.size())) == 0;
}

// A write stopped by a kill ends on a page boundary, or at any place when
// it ran out of room: a packet whose size is a multiple of this, or that does
// not end in its end bytes, is walked before anything goes behind it.
constexpr uint64_t kCutGrain = 512;

// Walks the packed messages behind the header: where the last whole one
// ends (the end bytes, the end of the file, or the start of a message cut
// short). Nothing when the bytes are not packed messages as this writer
// makes them (a file it does not know: everything in it is kept).
std::optional<uint64_t> LastWholeMessageEnd(int fd, uint64_t size) {
  constexpr size_t kDateSize = 20;
  constexpr size_t kFields = 4;  // to, from, subject, text: each ends in a NUL
  std::string chunk(64 * 1024, '\0');
  uint64_t chunkAt = 0;
  size_t chunkLength = 0;
  auto byteAt = [&](uint64_t at) -> int {
    if (at < chunkAt || at >= chunkAt + chunkLength) {
      const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (n <= 0) return -1;
      chunkAt = at;
      chunkLength = static_cast<size_t>(n);
    }
    return static_cast<unsigned char>(chunk[at - chunkAt]);
  };
  uint64_t start = kPacketHeaderSize;
  for (;;) {
    if (start + 2 > size) return start;
    const int lo = byteAt(start), hi = byteAt(start + 1);
    if (lo < 0 || hi < 0) return std::nullopt;
    if (lo == 0 && hi == 0) return start;
    if (lo != (kPackedMessageMarker & 0xFF) || hi != (kPackedMessageMarker >> 8)) return std::nullopt;
    uint64_t at = start + kPackedMessageFixedSize + kDateSize;
    for (size_t field = 0; field < kFields; ++at) {
      if (at >= size) return start;  // cut short inside the message
      const int c = byteAt(at);
      if (c < 0) return std::nullopt;
      if (c == 0) ++field;
    }
    start = at;
  }
}

PacketAddress ToPacketAddress(const FtnAddress& a) { return {a.zone, a.net, a.node, a.point, a.domain}; }

// The most a deferral's kept-bytes hint reserves.
constexpr size_t kKeptHintMax = size_t{1} << 20;

}  // namespace

PacketOutput::~PacketOutput() { Close(); }

int PacketOutput::Open(const std::string& path, PacketDeferral* deferral) {
  Close();
  deferral_ = deferral;
  plat::UniqueFd fd(plat::OpenFile(path, O_RDWR | O_CREAT, 0644));
  if (!fd) return errno;
  // Others may read the packet but not write it while the tosser appends.
  if (plat::LockRange(fd.get(), 0, uint64_t{1} << 62, plat::LockKind::Exclusive, 0) != plat::kNoError)
    return EAGAIN;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return errno;
  fd_ = std::move(fd);
  path_ = path;
  inode_ = static_cast<uint64_t>(st.st_ino);
  const auto size = static_cast<uint64_t>(st.st_size);
  needsHeader_ = size < kPacketHeaderSize + kPacketEndSize;
  end_ = size;
  if (!needsHeader_) {
    header_.assign(kPacketHeaderSize, '\0');
    if (::pread(fd_.get(), header_.data(), header_.size(), 0) != static_cast<ssize_t>(header_.size())) header_.clear();
    // Normally the packet ends in its two end bytes and the next message
    // replaces them.
    char tail[2] = {1, 1};
    if (::pread(fd_.get(), tail, 2, static_cast<off_t>(size - 2)) == 2 && tail[0] == 0 && tail[1] == 0) end_ = size - 2;
    endBytes_ = end_ != size;
    // A tosser killed while it wrote a message leaves the message's first
    // pages: they go, and the next message (the same one, sent again) takes
    // their place. A packet of whole messages without end bytes keeps all
    // its bytes and the next message goes behind them.
    if (!endBytes_ || size % kCutGrain == 0) {
      const std::optional<uint64_t> whole = LastWholeMessageEnd(fd_.get(), size);
      if (whole && *whole != end_) {
        LogWrite("Packet \"%s\" ended in a message cut short; cut back to %llu bytes", path_.c_str(),
                 static_cast<unsigned long long>(*whole + kPacketEndSize));
        if (!CutWithEndBytes(fd_.get(), *whole, true)) {
          const int err = errno != 0 ? errno : EIO;
          Close();
          return err;
        }
        end_ = *whole;
        endBytes_ = true;
      }
    }
  }
  return 0;
}

void PacketOutput::Close() {
  if (HasDeferred() && deferral_ && deferral_->closeHook_) deferral_->closeHook_();
  // The close hook writes the batch first and handles its failure; bytes
  // kept without one that cannot be written are at least not lost unsaid.
  if (HasDeferred())
    if (const int err = FlushDeferred())
      LogWrite("Couldn't write the messages kept for packet \"%s\" (errno %d)", path_.c_str(), err);
  fd_.reset();
  path_.clear();
  end_ = 0;
  needsHeader_ = false;
  endBytes_ = false;
  inode_ = 0;
  header_.clear();
}

int PacketOutput::WriteHeader(const std::array<uint8_t, kPacketHeaderSize>& header) {
  if (!fd_) return EBADF;
  // A file too short to be a packet holds no message worth keeping.
  if (::ftruncate(fd_.get(), 0) != 0) return errno;
  const std::string_view bytes(reinterpret_cast<const char*>(header.data()), header.size());
  if (const int err = WriteWithEndAt(fd_.get(), 0, bytes, scratch_)) {
    if (::ftruncate(fd_.get(), 0) != 0) {
      // Nothing more can be done; the next open sees a file without header.
    }
    return err;
  }
  end_ = kPacketHeaderSize;
  endBytes_ = true;
  needsHeader_ = false;
  header_.assign(bytes);
  return 0;
}

int PacketOutput::Append(std::string_view bytes) {
  int err = 0;
  if (std::string* kept = KeptBytesFor(&err)) {
    kept->append(bytes);
    end_ += bytes.size();
    return 0;
  }
  if (err) return err;
  // Kept bytes go first, where they belong.
  if (const int flushErr = FlushDeferred()) return flushErr;
  // Nobody else writes the packet while it is locked: whether it ends in
  // its end bytes is known without looking.
  const bool hadEndBytes = endBytes_;
  if (const int writeErr = WriteWithEndAt(fd_.get(), end_, bytes, scratch_)) {
    // Put the packet back as it was: its messages and its end bytes.
    if (!EndAt(end_, hadEndBytes)) LogWrite("Couldn't restore the end of packet \"%s\"", path_.c_str());
    return writeErr;
  }
  end_ += bytes.size();
  endBytes_ = true;
  return 0;
}

void PacketOutput::StartKeeping() {
  deferredFrom_ = end_;
  deferral_->withDeferred_.push_back(this);
  // Room for about as much as the last packet kept, so that the bytes are
  // not copied again and again while they grow.
  deferred_.reserve(deferral_->keptHint_);
}

std::string* PacketOutput::KeptBytesFor(int* err) {
  if (!fd_) {
    *err = EBADF;
    return nullptr;
  }
  if (needsHeader_) {
    *err = EINVAL;
    return nullptr;
  }
  if (!deferral_ || !deferral_->deferring_) return nullptr;
  if (deferred_.empty()) StartKeeping();
  return &deferred_;
}

int PacketOutput::FlushDeferred() {
  if (!HasDeferred()) return 0;
  // Only a packet with a deferral keeps bytes.
  std::vector<PacketOutput*>& with = deferral_->withDeferred_;
  with.erase(std::remove(with.begin(), with.end(), this), with.end());
  const uint64_t at = deferredFrom_;
  const std::string_view pieces[] = {deferred_, kEndBytes};
  const bool written = plat::WriteAllAtV(fd_.get(), pieces, static_cast<off_t>(at));
  const int err = written ? 0 : errno != 0 ? errno : EIO;
  deferral_->keptHint_ = std::min(deferred_.size(), kKeptHintMax);
  // The room stays for the next batch unless it is big.
  if (deferred_.capacity() > kKeptHintMax)
    std::string().swap(deferred_);
  else
    deferred_.clear();
  if (!written) {
    if (!EndAt(at, endBytes_)) LogWrite("Couldn't restore the end of packet \"%s\"", path_.c_str());
    return err;
  }
  endBytes_ = true;
  return 0;
}

bool PacketOutput::EndAt(uint64_t at, bool endBytes) {
  const bool done = CutWithEndBytes(fd_.get(), at, endBytes);
  end_ = at;
  endBytes_ = done && endBytes;
  return done;
}

int PacketOutput::CutBack(uint64_t to) {
  if (!fd_ || HasDeferred() || to < kPacketHeaderSize) return EINVAL;
  if (!EndAt(to, true)) return errno != 0 ? errno : EIO;
  return 0;
}

int PacketOutput::TakeBackTo(uint64_t to) {
  if (!fd_) return EBADF;
  if (to >= end_) return 0;
  if (HasDeferred()) {
    if (to >= deferredFrom_) {
      deferred_.resize(static_cast<size_t>(to - deferredFrom_));
      end_ = to;
      if (!deferred_.empty()) return 0;
    } else {
      deferred_.clear();
      end_ = deferredFrom_;
    }
    // Nothing kept any more: the batch has nothing of this packet to write.
    std::vector<PacketOutput*>& with = deferral_->withDeferred_;
    with.erase(std::remove(with.begin(), with.end(), this), with.end());
    if (to >= end_) return 0;
  }
  return CutBack(to);
}

PacketVariant PacketVariantFor(uint32_t options) {
  if (options & kPktType2Plus) return PacketVariant::Type2Plus;
  if (options & kPktType2) return PacketVariant::Type2;
  if (options & kPktType2PlusQm) return PacketVariant::Type2Plus;
  if (options & kPktType2Qm) return PacketVariant::Type2;
  return PacketVariant::Type22;
}

int PacketHeaderWrite(PacketVariant variant, PacketOutput& out, const FtnAddress& destination,
                      const FtnAddress* origin, std::string_view password, std::time_t now) {
  if (!out.IsOpen() || !out.NeedsHeader()) return -1;
  PacketHeaderFields f;
  f.variant = variant;
  f.dest = ToPacketAddress(destination);
  if (origin) f.orig = ToPacketAddress(*origin);
  f.password = std::string(password);
  localtime_r(&now, &f.local);
  return out.WriteHeader(PacketHeaderEncode(f)) == 0 ? 0 : -1;
}

void PackedMessageEncodeInto(std::string& out, MsgHeader& header, std::string_view text, std::string_view tag,
                             const PackedMessageLines& lines, uint32_t flags) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  // A date shorter than its slot is padded with blanks, as packets carry a
  // full 20-byte date.
  for (size_t i = 0; i + 1 < sizeof header.date; ++i)
    if (header.date[i] == '\0') header.date[i] = ' ';
  header.date[sizeof header.date - 1] = '\0';

  const std::string_view to = SlotText(header.to), from = SlotText(header.from), subject = SlotText(header.subject);
  const bool echo = !tag.empty(), withPath = (flags & kPacketWritePath) != 0;
  const size_t need = kPackedMessageFixedSize + sizeof header.date + to.size() + from.size() + subject.size() + 3 +
                      (echo ? 5 + tag.size() + 1 + lines.spth.size() + lines.seenBy.size() : 0) + text.size() +
                      (withPath ? lines.path.size() : 0) + 1;
  // `out` may be a packet's kept bytes: it grows by doubling, never by
  // exactly one message at a time. The message is laid out in place.
  const size_t at = out.size();
  if (out.capacity() - at < need) out.reserve(std::max(at + need, 2 * out.capacity()));
  out.resize(at + need);
  char* p = out.data() + at;
  auto put = [&p](std::string_view piece) {
    if (piece.empty()) return;  // an empty view may have no data at all
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  auto put16 = [&p](uint16_t v) {
    plat::PutLe16(p, v);
    p += 2;
  };
  put16(kPackedMessageMarker);
  put16(header.origNode);
  put16(header.destNode);
  put16(header.origNet);
  put16(header.destNet);
  put16(header.attribute);
  put16(0);  // cost
  put(std::string_view(header.date, sizeof header.date));
  put(to);
  *p++ = '\0';
  put(from);
  *p++ = '\0';
  put(subject);
  *p++ = '\0';
  if (echo) {
    put("AREA:");
    put(tag);
    *p++ = '\r';
    put(lines.spth);
  }
  put(text);
  if (echo) put(lines.seenBy);
  if (withPath) put(lines.path);
  *p++ = '\0';
}

std::string PackedMessageEncode(MsgHeader& header, std::string_view text, std::string_view tag,
                                const PackedMessageLines& lines, uint32_t flags) {
  std::string out;
  PackedMessageEncodeInto(out, header, text, tag, lines, flags);
  return out;
}

int PackedMessageWrite(PacketOutput& out, MsgHeader& header, std::string_view text, std::string_view tag,
                       const PackedMessageLines& lines, uint32_t flags, uint64_t* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  uint64_t added = 0;
  if (const int err = out.AppendEncoded(
          [&](std::string& into) { PackedMessageEncodeInto(into, header, text, tag, lines, flags); }, &added)) {
    LogWrite("Txt2Pkt Write Error: Handle=%u <%d> %s\n", static_cast<unsigned>(out.fd()), -1, std::strerror(err));
    return -1;
  }
  if (bytesWritten) *bytesWritten = added;
  return 1;
}

}  // namespace tosser::ftn
