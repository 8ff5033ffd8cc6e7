// The user record's helpers: the index key, case folding, the area bitmap.
#include "userbase/UserRecord.h"

#include <cstring>

#include "platform/Crc.h"
#include "platform/TextCase.h"

namespace userbase {

namespace {


// Cuts fixed-size, NUL-padded fields at their first NUL, so padding never reaches a hash or a
// comparison; text with no NUL is returned whole.
std::string_view UpToNul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// The part of a name that its key covers.
std::string_view KeyPart(std::string_view text) {
  text = UpToNul(text);
  return text.size() > kMaxNameLength ? text.substr(0, kMaxNameLength) : text;
}

}  // namespace

uint32_t Crc32Upper(std::string_view text) {
  text = UpToNul(text);
  return plat::Crc32UpdateUpper(0xFFFFFFFFu, text.data(), text.size());
}

// A null pointer is hashed as empty text.
uint32_t Crc32Upper(const char* text) { return Crc32Upper(std::string_view(text == nullptr ? "" : text)); }

uint32_t UserKeyCrc(std::string_view name) { return Crc32Upper(KeyPart(name)); }

std::array<char, 9> UserKeyText(uint32_t crc) {
  // "%08X": made for every message the tosser stores and every key a tool writes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::array<char, 9> key{};
  // Hex digits run from the top nibble down, so 0x1A2B3C4D gives "1A2B3C4D"; key[8] stays NUL from
  // the value-initialisation.
  for (int i = 0; i < 8; ++i) key[static_cast<size_t>(i)] = kHex[(crc >> (28 - 4 * i)) & 0xF];
  return key;
}

std::array<char, 9> UserIndexKey(std::string_view name) { return UserKeyText(Crc32Upper(KeyPart(name))); }

bool HandleNeedsKey(const UserRecord& rec) {
  std::string_view handle = FieldText(rec.handle);
  // A handle gets its own key only when it is set and differs from the name, ignoring case.
  return !handle.empty() && !plat::SameTextNoCase(handle, FieldText(rec.name));
}

bool UserBytesAnswerTo(const void* nameAndHandle, std::string_view text) {
  const char* bytes = static_cast<const char*>(nameAndHandle);
  std::string_view want = KeyPart(text);
  // Reads two 36-byte fields at the start of the bytes, name then handle; both sides are cut to
  // the key length before the case-blind comparison.
  for (size_t field = 0; field < 2; ++field) {
    std::string_view have = UpToNul(std::string_view(bytes + field * 36, 36));
    // An empty handle is skipped, so empty text cannot match a user through it.
    if (field == 1 && have.empty()) continue;
    if (plat::SameTextNoCase(KeyPart(have), want)) return true;
  }
  return false;
}

bool UserAnswersTo(const UserRecord& rec, std::string_view text) { return UserBytesAnswerTo(&rec, text); }

bool AreaSelected(const UserRecord& rec, uint32_t area) {
  if (area < 1 || area > kMaxBitmapArea) return false;
  // Areas count from 1: area 10 is byte 1, bit 1.
  return (rec.areaBitmap[(area - 1) / 8] >> ((area - 1) % 8)) & 1;
}

void SetAreaSelected(UserRecord& rec, uint32_t area, bool selected) {
  // Areas outside 1..kMaxBitmapArea are ignored silently.
  if (area < 1 || area > kMaxBitmapArea) return;
  uint8_t bit = static_cast<uint8_t>(1u << ((area - 1) % 8));
  uint8_t& byte = rec.areaBitmap[(area - 1) / 8];
  byte = selected ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

}  // namespace userbase
