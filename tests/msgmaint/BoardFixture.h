// Small message boards for the tests: headers, texts and index written as
// the BBS keeps them, and read back whole.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/MsgHeader.h"
#include "msgmaint/MsgPack.h"
#include "support/TempDir.h"

namespace vmsgtest {

// Streams for the pack's messages that nobody reads.
struct Quiet {
  // Opens the null device for writing, so pack output goes nowhere; the handle lives exactly as
  // long as this object.
  std::FILE* f = std::fopen("/dev/null", "w");
  ~Quiet() { std::fclose(f); }
  // Both streams share the one handle, so this object must outlive any pack run given these
  // streams.
  msgmaint::PackStreams streams() const { return msgmaint::PackStreams{f, f}; }
};

struct Msg {
  std::string from = "Sam Sender", to = "Rita Reader", subject = "Hello";
  std::string text;  // the stored bytes without the NUL (one is added)
  uint16_t status = msgbase::kMsgStatusCleaned, attribute = 0;
  int year = 2026, month = 6, day = 1;
  // Raw overrides (damaged records): used when set.
  int64_t offset = -1, length = -1;
};

// The header starts zeroed, and each copy stops one byte short of its field, so every name keeps a
// NUL terminator and a longer name is cut.
inline msgbase::MsgHeader HeaderOf(const Msg& m) {
  msgbase::MsgHeader h{};
  std::strncpy(h.from, m.from.c_str(), sizeof h.from - 1);
  std::strncpy(h.to, m.to.c_str(), sizeof h.to - 1);
  std::strncpy(h.subject, m.subject.c_str(), sizeof h.subject - 1);
  std::memcpy(h.date, "01 Jun 26  12:00:00", 20);
  // The import year is stored as an offset from 1989, so the default 2026 is stored as 37.
  h.importYear = static_cast<uint8_t>(m.year - 1989);
  h.importMonth = static_cast<uint8_t>(m.month);
  h.importDay = static_cast<uint8_t>(m.day);
  h.status = m.status;
  h.attribute = m.attribute;
  return h;
}

// Writes "<dir>/<name>.Data", ".Text" and ".Index".
inline void WriteBoard(const std::string& dir, const std::string& name, const std::vector<Msg>& msgs) {
  std::string data, text, index;
  for (const Msg& m : msgs) {
    msgbase::MsgHeader h = HeaderOf(m);
    // One NUL is appended, and the default length counts it: text "Hi\r" is stored as 4 bytes.
    const std::string stored = m.text + std::string(1, '\0');
    // Without an override, each text sits right after the previous one; with an offset override
    // the text is not appended at all, so the header points wherever it was told.
    h.textOffset = m.offset >= 0 ? static_cast<uint32_t>(m.offset) : static_cast<uint32_t>(text.size());
    h.textLength = m.length >= 0 ? static_cast<uint32_t>(m.length) : static_cast<uint32_t>(stored.size());
    if (m.offset < 0) text += stored;
    msgbase::MsgIndexRecord rec{};
    // The index record comes from the same stored bytes that the default length covers.
    msgbase::MsgIndexBuild(h, rec, stored);
    data.append(reinterpret_cast<const char*>(&h), sizeof h);
    index.append(reinterpret_cast<const char*>(&rec), sizeof rec);
  }
  plattest::WriteFile(dir + "/" + name + ".Data", data);
  plattest::WriteFile(dir + "/" + name + ".Text", text);
  plattest::WriteFile(dir + "/" + name + ".Index", index);
}

template <typename T>
std::vector<T> ReadRecords(const std::string& path) {
  const std::string bytes = plattest::ReadFile(path);
  // Integer division drops a trailing partial record: 10 bytes read as uint32_t give 2 values.
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

inline std::string TextOf(const std::string& textFile, const msgbase::MsgHeader& h) {
  // Throws std::out_of_range if the offset lies past the file, and cuts the length at the file's
  // end.
  return textFile.substr(h.textOffset, h.textLength);
}

inline std::string Subject(const msgbase::MsgHeader& h) {
  // Bounded by the field size, since a full subject may have no NUL.
  return std::string(h.subject, strnlen(h.subject, sizeof h.subject));
}

inline void WriteLastRead(const std::string& path, const std::vector<uint32_t>& values) {
  // Writes each value as 4 bytes in host order: {0, 3, 6, 4} becomes 16 bytes.
  plattest::WriteFile(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
}

}  // namespace vmsgtest
