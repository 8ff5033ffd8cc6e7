// Little-endian numbers in byte buffers, the order of every binary record
// and journal of the system whatever the machine's own order: stores and
// loads of 16, 32 and 64-bit values at a place in a buffer, appends to a
// growing record, and the reader of such a record, which fails once its
// bytes run out. A text field of a journal is its length as a 32-bit number
// followed by its bytes; a checked frame is a payload's length (32 bits),
// the payload and a 32-bit check of it (each journal has its own check).
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The byte types a buffer may be read or written through.
template <typename T>
concept ByteLike = std::same_as<T, char> || std::same_as<T, unsigned char>;

// Written out byte by byte (no loop), so that the compiler makes each a
// single load or store.
namespace detail {

template <ByteLike B>
constexpr uint32_t U8(const B* p, size_t i) {
  return static_cast<unsigned char>(p[i]);
}
template <ByteLike B>
constexpr B Byte(uint64_t v, int shift) {
  return static_cast<B>(static_cast<unsigned char>(v >> shift));
}

}  // namespace detail

template <ByteLike B>
constexpr uint16_t GetLe16(const B* p) {
  return static_cast<uint16_t>(detail::U8(p, 0) | detail::U8(p, 1) << 8);
}
template <ByteLike B>
constexpr uint32_t GetLe32(const B* p) {
  return detail::U8(p, 0) | detail::U8(p, 1) << 8 | detail::U8(p, 2) << 16 | detail::U8(p, 3) << 24;
}
template <ByteLike B>
constexpr uint64_t GetLe64(const B* p) {
  return uint64_t{GetLe32(p)} | uint64_t{GetLe32(p + 4)} << 32;
}

template <ByteLike B>
constexpr void PutLe16(B* p, uint16_t v) {
  p[0] = detail::Byte<B>(v, 0);
  p[1] = detail::Byte<B>(v, 8);
}
template <ByteLike B>
constexpr void PutLe32(B* p, uint32_t v) {
  p[0] = detail::Byte<B>(v, 0);
  p[1] = detail::Byte<B>(v, 8);
  p[2] = detail::Byte<B>(v, 16);
  p[3] = detail::Byte<B>(v, 24);
}
template <ByteLike B>
constexpr void PutLe64(B* p, uint64_t v) {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Appends the value's bytes to a record being built.
inline void AppendLe16(std::string& out, uint16_t v) {
  char bytes[2];
  PutLe16(bytes, v);
  out.append(bytes, sizeof bytes);
}
inline void AppendLe32(std::string& out, uint32_t v) {
  char bytes[4];
  PutLe32(bytes, v);
  out.append(bytes, sizeof bytes);
}
inline void AppendLe64(std::string& out, uint64_t v) {
  char bytes[8];
  PutLe64(bytes, v);
  out.append(bytes, sizeof bytes);
}

// Appends a text field: its length (32 bits) and its bytes.
inline void AppendText32(std::string& out, std::string_view text) {
  AppendLe32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Appends a checked frame around `payload`; `check` is the writer's check
// of the payload.
inline void AppendCheckedFrame(std::string& out, std::string_view payload, uint32_t check) {
  AppendText32(out, payload);
  AppendLe32(out, check);
}

// The checked frame at the start of `bytes`: its payload and the check
// stored behind it (the caller compares it with its own), and the frame's
// size; nothing when the bytes end before the frame does.
struct CheckedFrame {
  std::string_view payload;
  uint32_t check = 0;
  size_t size = 0;
};
inline std::optional<CheckedFrame> ReadCheckedFrame(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const uint32_t length = GetLe32(bytes.data());
  if (length > bytes.size() - 8) return std::nullopt;
  return CheckedFrame{bytes.substr(4, length), GetLe32(bytes.data() + 4 + length), size_t{length} + 8};
}

// Reads a record that Append* built, front to back. The first read that
// wants more bytes than are left fails the reader: it and every read after
// it give 0 or an empty view, and Ok() tells.
class LeReader {
 public:
  explicit LeReader(std::string_view bytes) : bytes_(bytes) {}

  bool Ok() const { return ok_; }
  // Whether every byte was read (and no read failed).
  bool AtEnd() const { return ok_ && at_ == bytes_.size(); }
  size_t Position() const { return at_; }

  uint8_t Byte() { return Take(1) ? static_cast<uint8_t>(bytes_[at_ - 1]) : 0; }
  uint16_t Le16() { return Take(2) ? GetLe16(bytes_.data() + at_ - 2) : 0; }
  uint32_t Le32() { return Take(4) ? GetLe32(bytes_.data() + at_ - 4) : 0; }
  uint64_t Le64() { return Take(8) ? GetLe64(bytes_.data() + at_ - 8) : 0; }
  // The next n bytes, as a view into the record.
  std::string_view Bytes(size_t n) { return Take(n) ? bytes_.substr(at_ - n, n) : std::string_view(); }
  // A text field AppendText32 wrote.
  std::string_view Text32() { return Bytes(Le32()); }

 private:
  bool Take(size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }

  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace plat
