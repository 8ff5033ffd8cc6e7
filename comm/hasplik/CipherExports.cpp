// The three cipher entry points over the Blowfish class. The key schedule
// lives on the caller's stack for the length of one call.
#include <cstdlib>
#include <cstring>

#include "Blowfish.h"
#include "comm/Hasplik.h"

namespace {

hasplik::Blowfish ScheduleFor(const char* key) {
  return hasplik::Blowfish({reinterpret_cast<const uint8_t*>(key), std::strlen(key)});
}

bool ArgumentsOk(const char* key, const void* data, uint32_t length, void** out) {
  if (out) *out = nullptr;
  return key && out && (data || length == 0) && length <= HASPLIK_MAX_LENGTH;
}

// A zero-length result still gets a buffer of its own, so that success is
// never a NULL pointer.
uint8_t* AllocateOut(size_t length) { return static_cast<uint8_t*>(std::malloc(length ? length : 1)); }

}  // namespace

extern "C" {

int32_t __AA_1v(const char* key, const void* data, uint32_t length, void** out) {
  if (!ArgumentsOk(key, data, length, out)) return -1;
  const size_t whole = length & ~static_cast<uint32_t>(hasplik::Blowfish::kBlockSize - 1);
  uint8_t* buffer = AllocateOut(whole);
  if (!buffer) return -1;
  if (whole) std::memcpy(buffer, data, whole);
  ScheduleFor(key).DecryptEcb({buffer, whole});
  *out = buffer;
  return 0;
}

int32_t __AA_2v(const char* key, const void* data, uint32_t length, void** out) {
  if (!ArgumentsOk(key, data, length, out)) return -1;
  const size_t rounded = (static_cast<size_t>(length) + 7) & ~static_cast<size_t>(7);
  uint8_t* buffer = AllocateOut(rounded);
  if (!buffer) return -1;
  if (length) std::memcpy(buffer, data, length);
  std::memset(buffer + length, 0, rounded - length);
  ScheduleFor(key).EncryptEcb({buffer, rounded});
  *out = buffer;
  return static_cast<int32_t>(rounded);
}

int32_t __AA_3v(void* buffer) {
  std::free(buffer);
  return 0;
}

}  // extern "C"
