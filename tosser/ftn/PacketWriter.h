// Writing outbound packets: an open packet file, the three header writers
// and the packed message writer that every packet writer of the tosser uses.
//
// A packet on disk is always complete: its header, its messages and the two
// end bytes. A message is appended in front of the end bytes together with
// a fresh pair behind it, in one write; when that write fails the file is
// cut back to what it was, so a failed message never leaves a broken packet.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "platform/UniqueFd.h"
#include "tosser/ftn/Address.h"
#include "msgbase/MsgHeader.h"
#include "tosser/PacketHeader.h"

namespace tosser::ftn {
using msgbase::MsgHeader;

class PacketOutput;

// Whether the appends of the packets opened with it are kept in memory
// instead of written (see PacketOutput), the packets that keep bytes, and
// who is told when such a packet is about to close. A run's outbound
// packets own one; the toss batch turns it on and off.
class PacketDeferral {
 public:
  PacketDeferral() = default;
  PacketDeferral(const PacketDeferral&) = delete;
  PacketDeferral& operator=(const PacketDeferral&) = delete;

  // Turns deferring of the packets' appends on or off.
  void Defer(bool defer) { deferring_ = defer; }
  bool Deferring() const { return deferring_; }
  // The open packets with kept bytes, in the order they got their first.
  const std::vector<PacketOutput*>& WithDeferred() const { return withDeferred_; }
  // Called when a packet with kept bytes is about to close, so the owner of
  // the deferring can write them its way (the packet flushes itself when
  // the hook leaves them).
  void CloseHook(std::function<void()> hook) { closeHook_ = std::move(hook); }

 private:
  friend class PacketOutput;
  bool deferring_ = false;
  std::vector<PacketOutput*> withDeferred_;
  // What a packet flushed last kept (bounded): room reserved when a packet
  // starts keeping bytes.
  size_t keptHint_ = 0;
  std::function<void()> closeHook_;
};

// One outbound packet file opened for appending messages. While it is open
// the tosser holds an exclusive lock on it (others may not write it); the
// descriptor is not inherited by the programs the tosser starts.
class PacketOutput {
 public:
  PacketOutput() = default;
  ~PacketOutput();  // Close()
  PacketOutput(const PacketOutput&) = delete;
  PacketOutput& operator=(const PacketOutput&) = delete;

  // Opens the file for reading and writing, creating it when missing; its
  // appends defer while `deferral` defers (null: never). 0, or an errno
  // value (EAGAIN when another holds it).
  int Open(const std::string& path, PacketDeferral* deferral = nullptr);
  void Close();
  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // True when the file has no header yet (it was empty, or too short to
  // hold a header and the end bytes).
  bool NeedsHeader() const { return needsHeader_; }
  // Writes the header and the end bytes into a file without header.
  // 0 or errno.
  int WriteHeader(const std::array<uint8_t, kPacketHeaderSize>& header);
  // Puts the bytes in front of the end bytes and new end bytes behind them.
  // 0, or errno with the file as it was before.
  [[nodiscard]] int Append(std::string_view bytes);
  // Append of what `encode` appends to the string it is given: while
  // packets defer straight onto the kept bytes, else through a scratch
  // string. *added (when given) is the number of bytes. 0 or errno, as Append.
  template <class Encode>
  int AppendEncoded(Encode&& encode, uint64_t* added = nullptr) {
    if (added) *added = 0;
    int err = 0;
    if (std::string* kept = KeptBytesFor(&err)) {
      const size_t before = kept->size();
      encode(*kept);
      const size_t n = kept->size() - before;
      end_ += n;
      if (added) *added = n;
      return 0;
    }
    if (err) return err;
    std::string bytes;
    encode(bytes);
    if ((err = Append(bytes))) return err;
    if (added) *added = bytes.size();
    return 0;
  }
  // Offset of the end bytes, where the next message goes.
  uint64_t EndOffset() const { return end_; }

  // While its deferral defers an append keeps its bytes instead of
  // writing them: the packet grows only in memory, and FlushDeferred writes
  // what is kept with the end bytes behind it in one write. 0, or errno with
  // the packet cut back to where the kept bytes were to begin. Closing the
  // packet flushes first (through the close hook when there is one).
  [[nodiscard]] int FlushDeferred();
  // Cuts the packet back to an earlier end (where a batch's bytes began),
  // with the end bytes behind it. 0 or errno.
  int CutBack(uint64_t to);
  // Takes what was appended behind an earlier end back out: the kept bytes
  // behind it, and when it lies in front of them, all kept bytes and the
  // file behind it (the end bytes put there). An end at or behind the
  // present one (taken back already) changes nothing. 0 or errno.
  int TakeBackTo(uint64_t to);
  bool HasDeferred() const { return !deferred_.empty(); }
  const std::string& Deferred() const { return deferred_; }
  uint64_t DeferredFrom() const { return deferredFrom_; }
  // The file's inode (0: not open) and the header bytes it begins with
  // (empty while it has none).
  uint64_t Inode() const { return inode_; }
  const std::string& HeaderBytes() const { return header_; }

 private:
  // Cuts the file to `at` and puts the end bytes there when asked; false
  // when that failed (the end bytes are then taken to be missing).
  bool EndAt(uint64_t at, bool endBytes);
  // The first kept bytes of a batch go at the end.
  void StartKeeping();
  // The kept bytes an append goes onto while packets defer, else null (with
  // *err set when the packet cannot take an append at all).
  std::string* KeptBytesFor(int* err);

  plat::UniqueFd fd_;
  std::string path_;
  std::string scratch_;  // a message and the end bytes, written in one go
  uint64_t end_ = 0;
  bool needsHeader_ = false;
  bool endBytes_ = false;  // the file ends in the two end bytes behind end_
  std::string deferred_;   // kept bytes, to go at deferredFrom_
  uint64_t deferredFrom_ = 0;
  uint64_t inode_ = 0;
  std::string header_;
  PacketDeferral* deferral_ = nullptr;  // null: never defers
};

// The variant a node's ADDRCONTROL packet options ask for, tested in the
// order TYPE2+, TYPE2, TYPE2+QM, TYPE2QM; none of them gives type 2.2.
PacketVariant PacketVariantFor(uint32_t packetOptions);
// Writes the variant's header and the end bytes into an empty packet:
// from `origin` (none: zeros) to `destination`, with the packet password
// (at most 8 characters are kept; empty: none) and `now` as local time
// (the time of writing). 0, or -1 when the packet has a header already or the write
// failed. Choosing the destination (a route's via node), the origin and the
// password for a node is the outbound stage's (NodePacketOpen).
int PacketHeaderWrite(PacketVariant variant, PacketOutput& out, const FtnAddress& destination,
                      const FtnAddress* origin, std::string_view password, std::time_t now);

// The SEEN-BY, PATH and SPTH lines that go with a message, as their writers
// render them; empty: none.
struct PackedMessageLines {
  std::string_view spth;    // "\001SPTH: ...\r" lines, written after the AREA line
  std::string_view seenBy;  // "\rSEEN-BY: ...\r": the leading CR ends the body's last line
  std::string_view path;    // "\001PATH: ...\r" lines, written after the SEEN-BY lines
};

// Flag of PackedMessageWrite: write the PATH lines (the link's @PATH option).
inline constexpr uint32_t kPacketWritePath = 0x10000;

// Appends one packed message: the packed header from `header` (the date's
// NULs become blanks and its 20th byte NUL, in `header` too), "AREA:<tag>\r"
// with a non-empty tag, the SPTH lines (with a tag), the text up to its
// NUL, the SEEN-BY lines (with a tag), the PATH lines (with
// kPacketWritePath), then the text's NUL and the end bytes. Returns 1; or
// -1 after "Txt2Pkt Write Error" in the log when the write failed, the
// packet then being as it was. *bytesWritten gets the message's size.
// Counting what a run sends is the caller's (SentMessageWrite).
[[nodiscard]] int PackedMessageWrite(PacketOutput& out, MsgHeader& header, std::string_view text, std::string_view tag,
                                     const PackedMessageLines& lines = {}, uint32_t flags = 0,
                                     uint64_t* bytesWritten = nullptr);

// The bytes PackedMessageWrite puts in front of the end bytes (the text's
// NUL included), with the same change to header.date: appended to `out`,
// or returned.
void PackedMessageEncodeInto(std::string& out, MsgHeader& header, std::string_view text, std::string_view tag,
                             const PackedMessageLines& lines = {}, uint32_t flags = 0);
std::string PackedMessageEncode(MsgHeader& header, std::string_view text, std::string_view tag,
                                const PackedMessageLines& lines, uint32_t flags);

}  // namespace tosser::ftn
