// The cell operations that the interpreter and the exports share, and the
// pieces of the screen record that the update thread reads while the
// caller's thread writes (cells, changed-row flags, cursor): those go
// through relaxed atomic accesses, so a row shown while it is being written
// is merely half old, never undefined.
#pragma once
#include <atomic>
#include <cstdint>

#include "termvideo/Kur.h"

namespace kur {

inline constexpr int kCells = KUR_COLUMNS * KUR_ROWS;

template <typename T>
inline void StoreRelaxed(T& where, T value) {
  std::atomic_ref<T>(where).store(value, std::memory_order_relaxed);
}
template <typename T>
inline T LoadRelaxed(T& where) {
  return std::atomic_ref<T>(where).load(std::memory_order_relaxed);
}

inline uint16_t Cell(uint8_t ch, uint8_t attr) { return static_cast<uint16_t>(ch | (attr << 8)); }

// Marks a row changed once its cells are written (release: whoever sees the
// mark sees the cells).
inline void MarkRow(VirtualScreen* s, int row) {
  std::atomic_ref<uint32_t>(s->changed[row]).store(1u, std::memory_order_release);
}

inline int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The cell operations, coordinates already inside the screen.
void FillCells(VirtualScreen* s, int row, int firstCol, int lastCol, uint8_t attr);
// Moves rows top+1..bottom up one, blanks row `bottom` in `attr`, marks the
// rows changed; takes the update lock while a terminal is attached.
void ScrollRows(VirtualScreen* s, int top, int bottom, uint8_t attr);
void ClearToEol(VirtualScreen* s, int col, int row, int lastCol, uint8_t attr);
void ClearWindow(VirtualScreen* s, int left, int top, int right, int bottom, uint8_t attr);

// The update lock around the clear and scroll operations (no-op without a
// terminal). Defined with the terminal code.
class UpdateLock {
 public:
  explicit UpdateLock(VirtualScreen* s);
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

 private:
  void* held_ = nullptr;
};

// Terminal calls the interpreter makes; they do nothing without a terminal.
void HideHardCursor(VirtualScreen* s);
void BeepIfAttached(VirtualScreen* s);

// The stop characters as a set, built from the record's text.
struct StopSet {
  uint64_t bits[4] = {0, 0, 0, 0};
  explicit StopSet(const char* chars);
  bool Has(uint8_t c) const { return (bits[c >> 6] >> (c & 63)) & 1u; }
};

// Sets the record to the start values of a new screen.
void ResetScreen(VirtualScreen* s, unsigned statusLines);

}  // namespace kur
