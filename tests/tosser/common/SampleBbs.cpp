/*
 * Implements the sample BBS's file and record helpers, each of which resolves names through the
 * scratch folder's PathOf. Binary record files are read by copying whole records out of the bytes.
 * Log reads go through LogLineTexts, and LogHas is a substring search over those texts.
 */
#include "SampleBbs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

template <typename Record>
std::vector<Record> Records(const std::string& bytes) {
  // Only whole records are returned: trailing bytes shorter than a record are dropped, and an
  // empty or short file gives an empty vector.
  std::vector<Record> out(bytes.size() / sizeof(Record));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Record));
  return out;
}

}  // namespace

void SampleBbs::Write(const std::string& name, const std::string& bytes) const {
  const std::filesystem::path path = PathOf(name);
  std::error_code ec;
  // Errors while making the folders are ignored here.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string SampleBbs::Read(const std::string& name) const { return FileContent(PathOf(name)); }

bool SampleBbs::Exists(const std::string& name) const { return access(PathOf(name).c_str(), F_OK) == 0; }

long long SampleBbs::SizeOf(const std::string& name) const {
  struct stat st;
  return stat(PathOf(name).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> SampleBbs::Files(const std::string& dir) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder sets ec and yields an empty list instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(PathOf(dir), ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<msgbase::MsgHeader> SampleBbs::Headers(const std::string& base) const {
  return Records<msgbase::MsgHeader>(Read(base + ".Data"));
}

std::vector<msgbase::MsgIndexRecord> SampleBbs::IndexRecords(const std::string& base) const {
  return Records<msgbase::MsgIndexRecord>(Read(base + ".Index"));
}

std::string SampleBbs::Text(const std::string& base, const msgbase::MsgHeader& h) const {
  const std::string text = Read(base + ".Text");
  const uint32_t offset = h.textOffset, length = h.textLength;
  if (offset + length > text.size() || length == 0) return "<out of range>";
  // The last stored byte of the text is left out; a zero length or a span past the end of ".Text"
  // gives "<out of range>".
  return text.substr(offset, length - 1);
}

std::vector<std::string> SampleBbs::LogLines(const std::string& logName) const {
  return LogLineTexts(Read(logName));
}

bool SampleBbs::LogHas(const std::string& logName, const std::string& part) const {
  for (const std::string& line : LogLines(logName))
    if (line.find(part) != std::string::npos) return true;
  return false;
}
