// A user base and Squish areas for the personal-mail and news tests, written
// in the current directory the way the BBS and the user base tools leave them.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelvak/Kelvak.h"
#include "support/TempDir.h"
#include "userbase/UserRecord.h"

namespace pmailtest {

using userbase::UserRecord;

// A test user, turned into a UserRecord by RecordOf. The defaults make an adult born in 1970 with
// security 10, no flags and every area selected.
struct User {
  explicit User(std::string n, std::string h = "") : name(std::move(n)), handle(std::move(h)) {}
  std::string name, handle;
  uint32_t security1 = 10, security2 = 0, flagSet1 = 0, flagSet2 = 0;
  uint8_t flags1 = 0, flags2 = 0;
  int birthYear = 1970, birthMonth = 1, birthDay = 1;
  std::vector<uint32_t> deselected;  // areas cleared in the selection bitmap
};

inline UserRecord RecordOf(const User& u) {
  UserRecord rec;
  // The record is zeroed first, so any field not set below is 0 in the written bytes.
  std::memset(&rec, 0, sizeof rec);
  userbase::SetFieldText(rec.name, u.name);
  userbase::SetFieldText(rec.handle, u.handle);
  rec.security1 = u.security1;
  rec.security2 = u.security2;
  rec.flagSet1 = u.flagSet1;
  rec.flagSet2 = u.flagSet2;
  rec.flags1 = u.flags1;
  rec.flags2 = u.flags2;
  rec.birthYear = static_cast<uint16_t>(u.birthYear);
  rec.birthMonth = static_cast<uint8_t>(u.birthMonth);
  rec.birthDay = static_cast<uint8_t>(u.birthDay);
  // Every bit is set, selecting all areas; then only the listed areas are cleared.
  std::memset(rec.areaBitmap, 0xFF, sizeof rec.areaBitmap);
  for (uint32_t a : u.deselected) userbase::SetAreaSelected(rec, a, false);
  return rec;
}

// "Users" and "User.Name.Index" in the directory (default: the current one).
inline void MakeUserBase(const std::vector<User>& users, const std::string& dir = ".") {
  std::string file;
  // The index maps the UserIndexKey of each name, and of the handle when HandleNeedsKey says so,
  // to the record's byte offset. The third user's keys, for example, point to 2 *
  // sizeof(UserRecord).
  KelvakTree* tree = INITBPLUS();
  KelvakIndex* index = MAKEINDEX(tree, (dir + "/User.Name.Index").c_str(), 0);
  KelvakKey* key = INITKEY(tree);
  for (size_t i = 0; i < users.size(); ++i) {
    const UserRecord rec = RecordOf(users[i]);
    file.append(reinterpret_cast<const char*>(&rec), sizeof rec);
    const uint32_t offset = static_cast<uint32_t>(i * sizeof rec);
    SETKEY(key, userbase::UserIndexKey(users[i].name).data());
    SETRECORDOFFSET(key, offset);
    ADDKEY(tree, key, index);
    if (userbase::HandleNeedsKey(rec)) {
      SETKEY(key, userbase::UserIndexKey(users[i].handle).data());
      SETRECORDOFFSET(key, offset);
      ADDKEY(tree, key, index);
    }
  }
  // Teardown runs in reverse order of setup, and "Users" is written only after the index is
  // closed.
  DEINITKEY(tree, key);
  CLOSEINDEX(tree, index);
  DEINITBPLUS(tree);
  plattest::WriteFile(dir + "/Users", file);
}

// One message of a Squish area. Raw overrides make damaged frames.
struct SqMsg {
  uint32_t attribute = 0x0100;
  std::string from = "Sam Sender", to = "Rita Reader", subject = "Hello";
  std::string control = "\x01MSGID: 2:5047/13 12345678";
  std::string text = "Line one\rLine two\r";
  int64_t messageLength = -1, controlLength = -1;  // raw values when set
  int64_t frameOffset = -1;                        // an index entry pointing elsewhere
};

// Writes little-endian: 0x11223344 becomes the bytes 44 33 22 11. The string must already hold
// four bytes at that offset.
inline void PutU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline uint32_t GetU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Copies at most `width` bytes and writes no terminator; a shorter text leaves the frame's
// existing zeros after it.
inline void PutSlot(std::string& s, size_t at, size_t width, const std::string& text) {
  std::memcpy(s.data() + at, text.data(), std::min(width, text.size()));
}

// Writes "<dir>/<name>.SQD" (a 256-byte base header, then one frame per
// message) and "<dir>/<name>.SQI". Returns each message's frame offset.
inline std::vector<uint32_t> WriteSquish(const std::string& dir, const std::string& name, const std::vector<SqMsg>& msgs) {
  // The data file starts with a 256-byte zero header, so the first frame lies at offset 256.
  std::string sqd(256, '\0'), sqi;
  std::vector<uint32_t> frames;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const SqMsg& m = msgs[i];
    const uint32_t at = static_cast<uint32_t>(sqd.size());
    frames.push_back(at);
    std::string frame(28 + 238, '\0');
    // A 28-byte frame header is followed by a 238-byte fixed part, then control and text. With 10
    // control and 20 text bytes this gives 268, and the next frame starts 266 + 30 = 296 bytes
    // later.
    const uint32_t msgLen = static_cast<uint32_t>(238 + m.control.size() + m.text.size());
    PutU32(frame, 0, 0xAFAE4453);
    PutU32(frame, 12, msgLen);
    PutU32(frame, 16, m.messageLength >= 0 ? static_cast<uint32_t>(m.messageLength) : msgLen);
    PutU32(frame, 20, m.controlLength >= 0 ? static_cast<uint32_t>(m.controlLength) : static_cast<uint32_t>(m.control.size()));
    PutU32(frame, 28, m.attribute);
    PutSlot(frame, 28 + 4, 36, m.from);
    PutSlot(frame, 28 + 40, 36, m.to);
    PutSlot(frame, 28 + 76, 72, m.subject);
    PutSlot(frame, 28 + 218, 20, "01 Jun 26  12:00:00");
    sqd += frame + m.control + m.text;
    std::string entry(12, '\0');
    // Each 12-byte index entry holds the frame offset, or its override, and the 1-based message
    // number. The frame itself is written at `at` either way.
    PutU32(entry, 0, m.frameOffset >= 0 ? static_cast<uint32_t>(m.frameOffset) : at);
    PutU32(entry, 4, static_cast<uint32_t>(i + 1));
    sqi += entry;
  }
  plattest::WriteFile(dir + "/" + name + ".SQD", sqd);
  plattest::WriteFile(dir + "/" + name + ".SQI", sqi);
  return frames;
}

// A BBS directory made current, with its own VIPC and "System", "Message_Bases".
class ScratchBbs {
 public:
  // The directories are made by full path before the chdir, and the old directory is kept to
  // return to. A failed chdir aborts, since every test works with relative paths.
  ScratchBbs() {
    ::mkdir((dir_ / "System").c_str(), 0755);
    ::mkdir((dir_ / "Message_Bases").c_str(), 0755);
    old_ = ::getcwd(nullptr, 0);
    if (::chdir(dir_.path().c_str()) != 0) std::abort();
  }
  // The destructor body runs before dir_ is destroyed, so the process has left the temporary
  // directory before it is torn down.
  ~ScratchBbs() {
    if (old_) (void)!::chdir(old_);
    std::free(old_);
  }
  const plattest::TempDir& dir() const { return dir_; }

 private:
  plattest::TempDir dir_;
  plattest::ScopedIpcDir ipc_;
  char* old_ = nullptr;
};

}  // namespace pmailtest
