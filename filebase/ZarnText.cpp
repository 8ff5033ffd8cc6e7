// The file base library's text files: descriptions in File.Descriptions and
// directory paths in File.Paths.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "filebase/Hob.h"
#include "filebase/StoredLine.h"
#include "filebase/Zarn.h"
#include "filebase/ZarnHandle.h"
#include "filebase/ZarnKeys.h"
#include "platform/FdIo.h"
#include "platform/Path.h"
#include "platform/TextCase.h"

namespace zarn {

namespace {

// Stored lines read through a block of File.Descriptions held in memory,
// cut as the system's line reader cuts them (filebase/StoredLine.h): the
// lines of one description come from one read instead of a seek and a read
// each. A block lives for one walk only, so what it holds is never older
// than the call that reads it.
class LineBlock {
 public:
  // `most`: the largest read (at most kBlockMax). The first read takes one
  // line's worth; each read after it twice the last, up to `most`, so a
  // short description costs a small read and a long one few reads.
  LineBlock(int fd, size_t most) : fd_(fd), most_(std::min(most, kBlockMax)) {}

  // Reads one stored line at `pos` into `line` (ZARN_LINE_SIZE bytes). The
  // number of bytes it took (line end included), 0 at the end or on error.
  uint32_t Read(uint64_t pos, char* line) {
    constexpr size_t kWindow = ZARN_LINE_SIZE - 1;  // what one read of the line reader takes
    line[0] = '\0';
    // The window and the byte behind it (for a CR that ends the window).
    if (pos < start_ || (pos + kWindow + 1 > start_ + length_ && !atEnd_)) {
      want_ = want_ == 0 ? ZARN_LINE_SIZE : std::min(want_ * 2, most_);
      const ssize_t got = plat::ReadFullAt(fd_, bytes_, want_, static_cast<off_t>(pos));
      if (got < 0) {
        start_ = length_ = 0;
        atEnd_ = false;
        return 0;
      }
      start_ = pos;
      length_ = static_cast<size_t>(got);
      atEnd_ = length_ < want_;
    }
    if (pos >= start_ + length_) return 0;
    const size_t at = static_cast<size_t>(pos - start_);
    const size_t n = std::min(kWindow, length_ - at);
    size_t text = 0;
    bool crLast = false;
    size_t consumed = filebase::StoredLineEnd(bytes_ + at, n, &text, &crLast);
    if (crLast && at + n < length_ && bytes_[at + n] == '\n') ++consumed;
    std::memcpy(line, bytes_ + at, text);
    line[text] = '\0';
    return static_cast<uint32_t>(consumed);
  }

 private:
  static constexpr size_t kBlockMax = 8192;
  static_assert(kBlockMax >= ZARN_LINE_SIZE);
  int fd_;
  size_t most_;
  size_t want_ = 0;
  uint64_t start_ = 0;
  size_t length_ = 0;
  bool atEnd_ = false;
  char bytes_[kBlockMax];
};

// One stored line at `pos`: one read.
uint32_t ReadLineAt(int fd, uint64_t pos, char* line) { return LineBlock(fd, ZARN_LINE_SIZE).Read(pos, line); }

constexpr size_t kDescriptionBlock = 8192;

// Marks a dead block: the header line that ends just before `offset` and
// every line from `offset` up to the next header. Lines are found on disk
// rather than from what was loaded, so a block loaded without its
// description, or longer than 50 lines, dies whole.
bool MarkBlockDead(int fd, uint64_t offset) {
  if (offset == 0) return true;
  bool ok = true;
  // The header: back over its line end, then back to the line before it.
  char back[64];
  const uint64_t from = offset > sizeof back ? offset - sizeof back : 0;
  const ssize_t got = plat::ReadFullAt(fd, back, static_cast<size_t>(offset - from), static_cast<off_t>(from));
  if (got == static_cast<ssize_t>(offset - from)) {
    size_t i = static_cast<size_t>(got);
    while (i > 0 && (back[i - 1] == '\r' || back[i - 1] == '\n')) --i;
    while (i > 0 && back[i - 1] != '\n' && back[i - 1] != '\r') --i;
    const bool found = i > 0 || from == 0;
    if (found && i < static_cast<size_t>(got) && back[i] == ';')
      ok = plat::WriteAllAt(fd, ":", 1, static_cast<off_t>(from + i)) && ok;
  }
  char line[ZARN_LINE_SIZE];
  LineBlock block(fd, kDescriptionBlock);
  for (uint64_t pos = offset;;) {
    const uint32_t count = block.Read(pos, line);
    if (count == 0 || line[0] == ';') break;
    if (line[0] != ':') ok = plat::WriteAllAt(fd, ":", 1, static_cast<off_t>(pos)) && ok;
    pos += count;
  }
  return ok;
}

}  // namespace

void ReadPathRecord(int fd, int64_t n, char* out) {
  out[0] = '\0';
  if (n < 0) return;
  char buf[ZARN_PATH_SIZE];
  const ssize_t got =
      plat::ReadFullAt(fd, buf, sizeof buf, static_cast<off_t>(static_cast<uint64_t>(n) * FILE_PATH_RECORD_SIZE));
  if (got <= 0) return;
  const size_t len = strnlen(buf, std::min(static_cast<size_t>(got), static_cast<size_t>(FILE_PATH_MAX)));
  std::memcpy(out, buf, len);
  out[len] = '\0';
}

void LoadDescription(FileBaseHandle* h) {
  h->descriptionText[0] = '\0';
  uint64_t pos = h->record.descOffset;
  if (pos == 0) return;
  char line[ZARN_LINE_SIZE];
  size_t len = 0;
  LineBlock block(h->descriptions.get(), kDescriptionBlock);
  for (uint32_t taken = 0; taken < kDescriptionLinesMax;) {
    const uint32_t count = block.Read(pos, line);
    if (count == 0 || line[0] == ';') break;
    pos += count;
    if (line[0] == ':') continue;
    const char* text = line[0] == kLineEscape ? line + 1 : line;
    const size_t n = std::strlen(text);
    if (len + n + 1 > kDescriptionTextMax) break;
    std::memcpy(h->descriptionText + len, text, n);
    len += n;
    h->descriptionText[len++] = '\n';
    ++taken;
  }
  h->descriptionText[len] = '\0';
}

}  // namespace zarn

uint32_t ZARNGETFILEDESCRIPTION(FileBaseHandle* handle, char* buffer) {
  if (!handle) return ZARN_BAD_HANDLE;
  if (buffer) std::memcpy(buffer, handle->descriptionText, std::strlen(handle->descriptionText) + 1);
  return ZARN_OK;
}

uint32_t ZARNSETFILEDESCRIPTION(FileBaseHandle* handle, const char* text) {
  if (!handle) return ZARN_BAD_HANDLE;
  zarn::SaveLock lock(zarn::kSaveWaitMs);
  if (!lock.held()) return ZARN_DESC_MUTEX_TIMEOUT;
  const int fd = handle->descriptions.get();
  const zarn::StoredDescription stored = zarn::StoreDescription(text);
  uint32_t newOffset = 0;
  if (stored.count > 0) {
    const std::optional<uint64_t> size = plat::OpenFileSize(fd);  // the end of File.Descriptions
    if (!size) return ZARN_DESC_WRITE;
    const int64_t end = static_cast<int64_t>(*size);
    std::string block;
    if (end > 0) {
      char last[2] = {0, 0};
      const size_t want = end >= 2 ? 2 : 1;
      if (plat::ReadFullAt(fd, last + (2 - want), want, static_cast<off_t>(end - static_cast<int64_t>(want))) !=
          static_cast<ssize_t>(want))
        return ZARN_DESC_WRITE;
      if (last[0] != '\r' || last[1] != '\n') block = "\r\n";
    }
    char header[64];
    std::snprintf(header, sizeof header, ";%.*s %u\r\n", static_cast<int>(strnlen(handle->record.name, FILE_NAME_MAX)),
                  handle->record.name, static_cast<unsigned>(handle->record.area));
    block += header;
    const uint64_t offset = static_cast<uint64_t>(end) + block.size();
    block += stored.lines;
    if (offset > UINT32_MAX) return ZARN_DESC_WRITE;
    if (!plat::WriteAllAt(fd, block.data(), block.size(), static_cast<off_t>(end))) {
      // Nothing of a half-written block stays; the old description lives on.
      if (ftruncate(fd, static_cast<off_t>(end)) != 0) {
        // The partial block stays behind a live header that no record points
        // at; the next prune drops it.
      }
      return ZARN_DESC_WRITE;
    }
    newOffset = static_cast<uint32_t>(offset);
  }
  const bool marked = zarn::MarkBlockDead(fd, handle->record.descOffset);
  handle->record.descOffset = newOffset;
  std::memcpy(handle->descriptionText, stored.text.c_str(), stored.text.size() + 1);
  return marked ? ZARN_OK : ZARN_DESC_WRITE;
}

void ZARNRESETDESCFILEPTR(FileBaseHandle* handle) {
  if (handle) handle->descPos = 0;
}

uint32_t ZARNREADDESCRIPTIONLINE(FileBaseHandle* handle, char* buffer) {
  if (!handle || !buffer) return 0;
  const uint32_t count = zarn::ReadLineAt(handle->descriptions.get(), handle->descPos, buffer);
  if (count == 0) return 0;
  handle->descPos += count;
  return static_cast<uint32_t>(handle->descPos);
}

uint32_t ZARNGETPATHNAME(FileBaseHandle* handle, char* buffer) {
  if (!handle) return ZARN_BAD_HANDLE;
  if (handle->pathIndexRead >= 0) {
    zarn::ReadPathRecord(handle->paths.get(), handle->pathIndexRead, handle->pathText);
    handle->pathIndexRead = -1;
  }
  if (buffer) std::memcpy(buffer, handle->pathText, std::strlen(handle->pathText) + 1);
  return ZARN_OK;
}

uint32_t ZARNREADFILEPATH(FileBaseHandle* handle, int32_t n, char* buffer) {
  if (!handle) return ZARN_BAD_HANDLE;
  if (buffer) zarn::ReadPathRecord(handle->paths.get(), n, buffer);
  return ZARN_OK;
}

uint32_t ZARNWRITEFILEPATH(FileBaseHandle* handle, int32_t n, const char* path) {
  if (!handle) return ZARN_BAD_HANDLE;
  if (!path) return ZARN_PATH_TOO_LONG;
  const size_t len = std::strlen(path);
  // One more for the '\' that may be added; anything longer than a record
  // holds is refused rather than cut into the CR LF behind it.
  if (len > FILE_PATH_MAX) return ZARN_PATH_TOO_LONG;
  FilePathRecord rec;
  std::memset(&rec, 0, sizeof rec);
  char text[FILE_PATH_MAX + 2] = {};
  std::memcpy(text, plat::AsciiUpper(std::string_view(path, len)).c_str(), len);
  STRADDTRAILINGBACKSLASH(text);
  if (std::strlen(text) > FILE_PATH_MAX) return ZARN_PATH_TOO_LONG;
  std::memcpy(rec.path, text, std::strlen(text));
  rec.cr = '\r';
  rec.lf = '\n';
  if (n == -1) {
    uint64_t where = 0;
    return zarn::AppendRecord(handle->paths.get(), &rec, sizeof rec, &where) ? ZARN_OK : ZARN_PATH_WRITE;
  }
  if (n < -1) return ZARN_PATH_WRITE;
  const off_t at = static_cast<off_t>(static_cast<uint64_t>(n) * FILE_PATH_RECORD_SIZE);
  return plat::WriteAllAt(handle->paths.get(), &rec, sizeof rec, at) ? ZARN_OK : ZARN_PATH_WRITE;
}
