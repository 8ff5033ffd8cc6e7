// A set of user index keys by their checksum (UserKeyCrc): the tools learn
// from it whether a key is taken without asking the index. Open addressing
// over one array, so a walk of a large user file costs no allocation a key.
#pragma once
#include <cstdint>
#include <vector>

namespace userbase {

class KeySet {
 public:
  // Room for `n` keys without growing.
  void Reserve(size_t n) {
    size_t want = 1024;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) Rehash(want);
  }
  // True when the key was not in the set yet (it is now).
  bool Insert(uint32_t crc) {
    if (crc == 0) {  // 0 marks an empty slot: that one key is kept aside
      bool was = hasZero_;
      hasZero_ = true;
      return !was;
    }
    if ((count_ + 1) * 2 > slots_.size()) Rehash(slots_.empty() ? 1024 : slots_.size() * 2);
    for (size_t i = Start(crc);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == crc) return false;
      if (slots_[i] == 0) {
        slots_[i] = crc;
        ++count_;
        return true;
      }
    }
  }
  bool Contains(uint32_t crc) const {
    if (crc == 0) return hasZero_;
    if (slots_.empty()) return false;
    for (size_t i = Start(crc);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == crc) return true;
      if (slots_[i] == 0) return false;
    }
  }

 private:
  size_t Start(uint32_t crc) const {
    return static_cast<size_t>((uint64_t{crc} * 0x9E3779B97F4A7C15ull) >> 17) & (slots_.size() - 1);
  }
  void Rehash(size_t size) {
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(size, 0);
    count_ = 0;
    for (uint32_t s : old)
      if (s != 0) Insert(s);
  }

  std::vector<uint32_t> slots_;
  size_t count_ = 0;
  bool hasZero_ = false;
};

}  // namespace userbase
