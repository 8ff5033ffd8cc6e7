// The file base library's text files: descriptions in File.Descriptions and
// directory paths in File.Paths.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>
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
  // number of bytes it took (line end included), 0 at the end of the file,
  // -1 when the read failed (errno set).
  int64_t Read(uint64_t pos, char* line) {
    constexpr size_t kWindow = ZARN_LINE_SIZE - 1;  // what one read of the line reader takes
    line[0] = '\0';
    // The window and the byte behind it (for a CR that ends the window).
    if (pos < start_ || (pos + kWindow + 1 > start_ + length_ && !atEnd_)) {
      want_ = want_ == 0 ? ZARN_LINE_SIZE : std::min(want_ * 2, most_);
      const ssize_t got = plat::ReadFullAt(fd_, bytes_, want_, static_cast<off_t>(pos));
      if (got < 0) {
        const int err = errno;
        start_ = length_ = 0;
        atEnd_ = false;
        errno = err;
        return -1;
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
    return static_cast<int64_t>(consumed);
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

constexpr size_t kDescriptionBlock = 8192;

// Where a block of File.Descriptions lies: its header's first byte (-1:
// none found) and the live lines from its first line up to the next header.
struct BlockPlace {
  int64_t header = -1;
  std::vector<uint64_t> lines;
};

// Finds the block whose first line is at `offset`: the header line that
// ends just before it and every live line from it up to the next header.
// Lines are found on disk rather than from what was loaded, so a block
// loaded without its description, or longer than 50 lines, dies whole.
// ZARN_OK, or ZARN_READ_ERROR (noted) when a read failed: a block found in
// part is never marked, as its rest would join the block before it.
uint32_t FindBlock(FileBaseHandle* h, uint64_t offset, BlockPlace* place) {
  const int fd = h->descriptions.get();
  // The header: back over its line end, then back to the line before it.
  char back[64];
  const uint64_t from = offset > sizeof back ? offset - sizeof back : 0;
  const ssize_t got = plat::ReadFullAt(fd, back, static_cast<size_t>(offset - from), static_cast<off_t>(from));
  if (got < 0) return ReadFailed(h, "File.Descriptions", errno);
  if (got == static_cast<ssize_t>(offset - from)) {
    size_t i = static_cast<size_t>(got);
    while (i > 0 && (back[i - 1] == '\r' || back[i - 1] == '\n')) --i;
    while (i > 0 && back[i - 1] != '\n' && back[i - 1] != '\r') --i;
    const bool found = i > 0 || from == 0;
    if (found && i < static_cast<size_t>(got) && back[i] == ';') place->header = static_cast<int64_t>(from + i);
  }
  char line[ZARN_LINE_SIZE];
  LineBlock block(fd, kDescriptionBlock);
  for (uint64_t pos = offset;;) {
    const int64_t count = block.Read(pos, line);
    if (count < 0) return ReadFailed(h, "File.Descriptions", errno);
    if (count == 0 || line[0] == ';') break;
    if (line[0] != ':') place->lines.push_back(pos);
    pos += static_cast<uint64_t>(count);
  }
  return ZARN_OK;
}

// Marks a block dead: its lines first, its header last, so a block whose
// marking stops half way (a failed write, a kill) keeps its header and its
// lines never join the block before it. False when a write failed.
bool MarkBlockDead(int fd, const BlockPlace& place) {
  for (const uint64_t pos : place.lines)
    if (!plat::WriteAllAt(fd, ":", 1, static_cast<off_t>(pos))) return false;
  return place.header < 0 || plat::WriteAllAt(fd, ":", 1, static_cast<off_t>(place.header));
}

}  // namespace

uint32_t ReadPathRecord(FileBaseHandle* h, int64_t n, char* out) {
  out[0] = '\0';
  if (n < 0) return ZARN_OK;
  char buf[ZARN_PATH_SIZE];
  const ssize_t got = plat::ReadFullAt(h->paths.get(), buf, sizeof buf,
                                       static_cast<off_t>(static_cast<uint64_t>(n) * FILE_PATH_RECORD_SIZE));
  if (got < 0) return ReadFailed(h, "File.Paths", errno);
  if (got == 0) return ZARN_OK;
  const size_t len = strnlen(buf, std::min(static_cast<size_t>(got), static_cast<size_t>(FILE_PATH_MAX)));
  std::memcpy(out, buf, len);
  out[len] = '\0';
  return ZARN_OK;
}

uint32_t LoadDescription(FileBaseHandle* h, uint32_t offset, char* text) {
  text[0] = '\0';
  uint64_t pos = offset;
  if (pos == 0) return ZARN_OK;
  char line[ZARN_LINE_SIZE];
  size_t len = 0;
  LineBlock block(h->descriptions.get(), kDescriptionBlock);
  for (uint32_t taken = 0; taken < kDescriptionLinesMax;) {
    const int64_t count = block.Read(pos, line);
    if (count < 0) {
      text[0] = '\0';
      return ReadFailed(h, "File.Descriptions", errno);
    }
    if (count == 0 || line[0] == ';') break;
    pos += static_cast<uint64_t>(count);
    if (line[0] == ':') continue;
    const char* lineText = line[0] == kLineEscape ? line + 1 : line;
    const size_t n = std::strlen(lineText);
    if (len + n + 1 > kDescriptionTextMax) break;
    std::memcpy(text + len, lineText, n);
    len += n;
    text[len++] = '\n';
    ++taken;
  }
  text[len] = '\0';
  return ZARN_OK;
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
  // The old block is found before anything is written: a read that fails
  // leaves the description as it was.
  zarn::BlockPlace old;
  if (handle->record.descOffset != 0) {
    if (const uint32_t rc = zarn::FindBlock(handle, handle->record.descOffset, &old); rc != ZARN_OK) return rc;
  }
  uint32_t newOffset = 0;
  if (stored.count > 0) {
    const std::optional<uint64_t> size = plat::OpenFileSize(fd);  // the end of File.Descriptions
    if (!size) return ZARN_DESC_WRITE;
    const int64_t end = static_cast<int64_t>(*size);
    std::string block;
    if (end > 0) {
      char last[2] = {0, 0};
      const size_t want = end >= 2 ? 2 : 1;
      const ssize_t got = plat::ReadFullAt(fd, last + (2 - want), want, static_cast<off_t>(end - static_cast<int64_t>(want)));
      if (got < 0) return zarn::ReadFailed(handle, "File.Descriptions", errno);
      if (got != static_cast<ssize_t>(want)) return ZARN_DESC_WRITE;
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
  const bool marked = zarn::MarkBlockDead(fd, old);
  handle->record.descOffset = newOffset;
  std::memcpy(handle->descriptionText, stored.text.c_str(), stored.text.size() + 1);
  return marked ? ZARN_OK : ZARN_DESC_WRITE;
}

void ZARNRESETDESCFILEPTR(FileBaseHandle* handle) {
  if (handle) handle->descPos = 0;
}

uint32_t ZARNREADDESCRIPTIONLINE(FileBaseHandle* handle, char* buffer) {
  if (!handle || !buffer) return 0;
  handle->lastErrno = 0;
  handle->lastErrorFile.clear();
  // One stored line: one read.
  zarn::LineBlock block(handle->descriptions.get(), ZARN_LINE_SIZE);
  const int64_t count = block.Read(handle->descPos, buffer);
  if (count < 0) {
    buffer[0] = '\0';
    zarn::ReadFailed(handle, "File.Descriptions", errno);
    return 0;
  }
  if (count == 0) return 0;
  handle->descPos += static_cast<uint64_t>(count);
  return static_cast<uint32_t>(handle->descPos);
}

uint32_t ZARNGETPATHNAME(FileBaseHandle* handle, char* buffer) {
  if (!handle) return ZARN_BAD_HANDLE;
  if (handle->pathIndexRead >= 0) {
    // A path that could not be read is read again at the next call.
    if (const uint32_t rc = zarn::ReadPathRecord(handle, handle->pathIndexRead, handle->pathText); rc != ZARN_OK) {
      if (buffer) buffer[0] = '\0';
      return rc;
    }
    handle->pathIndexRead = -1;
  }
  if (buffer) std::memcpy(buffer, handle->pathText, std::strlen(handle->pathText) + 1);
  return ZARN_OK;
}

uint32_t ZARNREADFILEPATH(FileBaseHandle* handle, int32_t n, char* buffer) {
  if (!handle) return ZARN_BAD_HANDLE;
  if (!buffer) return ZARN_OK;
  return zarn::ReadPathRecord(handle, n, buffer);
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
