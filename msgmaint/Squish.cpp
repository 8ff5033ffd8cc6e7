/*
 * Reads message headers from a Squish message base, which is an index file of fixed-size entries
 * and a data file of frames. Each index entry starts with the offset of a frame, and each frame
 * holds a frame header, a message header, control information and text. SquishAreaOpen opens and
 * sizes both files, SquishMessageRead follows one index entry to its frame and reads both headers,
 * and SquishMessageDecode checks the lengths against the data file size before taking out the
 * header fields.
 */
#include "msgmaint/Squish.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "msgmaint/BoardFiles.h"
#include "platform/FileLock.h"

#include "platform/FdIo.h"
#include "platform/FtnText.h"
#include "platform/LittleEndian.h"

namespace msgmaint {
namespace {

// Reads a fixed-width text field of `width` bytes starting at `at`; SlotText decides where the
// text ends.
std::string Slot(std::span<const uint8_t> b, size_t at, size_t width) {
  return std::string(plat::SlotText(reinterpret_cast<const char*>(b.data() + at), width));
}

}  // namespace

// Strips blanks from both ends without copying; the result views the characters of `text`.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && plat::IsBlank(text.back())) text.remove_suffix(1);
  while (!text.empty() && plat::IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

// The first four bytes of an index entry, little-endian; a shorter entry gives 0.
uint32_t SquishFrameOffset(std::span<const uint8_t> entry) { return entry.size() >= 4 ? plat::GetLe32(entry.data()) : 0; }

std::optional<SquishMessage> SquishMessageDecode(std::span<const uint8_t> bytes, uint32_t frameOffset,
                                                 uint64_t fileSize) {
  if (bytes.size() < kSquishFrameHeaderSize + kSquishMsgHeaderSize) return std::nullopt;
  // Little-endian lengths at bytes 16 and 20 of the frame header.
  const uint64_t messageLength = plat::GetLe32(bytes.data() + 16);
  const uint64_t controlLength = plat::GetLe32(bytes.data() + 20);
  // The message must hold its header plus the control information, and the text length is what is
  // left: 50 bytes of control and 300 of text give messageLength = header size + 350.
  if (messageLength < uint64_t{kSquishMsgHeaderSize} + controlLength) return std::nullopt;
  SquishMessage m;
  m.frameOffset = frameOffset;
  m.textLength = static_cast<uint32_t>(messageLength - kSquishMsgHeaderSize - controlLength);
  m.textOffset = uint64_t{frameOffset} + kSquishFrameHeaderSize + kSquishMsgHeaderSize + controlLength;
  // Text that would run past the end of the data file is refused; the test is written so that it
  // cannot overflow.
  if (m.textOffset > fileSize || m.textLength > fileSize - m.textOffset) return std::nullopt;
  const auto h = bytes.subspan(kSquishFrameHeaderSize, kSquishMsgHeaderSize);
  m.attribute = plat::GetLe32(h.data());
  m.from = Slot(h, 4, 36);
  m.to = Slot(h, 40, 36);
  m.subject = std::string(TrimBlanks(Slot(h, 76, 72)));
  m.date = Slot(h, 218, 20);
  return m;
}

std::optional<SquishMessage> SquishMessageRead(int sqiFd, int sqdFd, uint32_t i, uint64_t sqdSize, int* error) {
  uint8_t entry[kSquishIndexEntrySize];
  // The entry lies at i times the entry size; a short read returns nothing and sets *error only
  // for a real read error.
  const ssize_t got =
      plat::ReadFullAt(sqiFd, entry, sizeof entry, static_cast<off_t>(uint64_t{i} * kSquishIndexEntrySize));
  if (got != static_cast<ssize_t>(sizeof entry)) {
    if (got < 0 && error) *error = errno;
    return std::nullopt;
  }
  const uint32_t frame = SquishFrameOffset(entry);
  if (frame >= sqdSize) return std::nullopt;
  uint8_t headers[kSquishFrameHeaderSize + kSquishMsgHeaderSize];
  const ssize_t n = plat::ReadFullAt(sqdFd, headers, sizeof headers, static_cast<off_t>(frame));
  if (n != static_cast<ssize_t>(sizeof headers)) {
    if (n < 0 && error) *error = errno;
    return std::nullopt;
  }
  return SquishMessageDecode(headers, frame, sqdSize);
}

std::optional<SquishArea> SquishAreaOpen(const std::string& dir, const std::string& name, bool writeData, int* error) {
  const auto failed = [&](int err) -> std::optional<SquishArea> {
    // A missing file is not an error here: nothing is returned and *error is left untouched.
    if (error && err != ENOENT) *error = err;
    return std::nullopt;
  };
  SquishArea area;
  area.sqiName = BoardFile(dir, name, ".SQI");
  struct stat st {};
  if (::stat(area.sqiName.c_str(), &st) != 0) return failed(errno);
  // A trailing partial entry is not counted, and an index with no whole entry gives no area.
  area.entries = static_cast<uint64_t>(st.st_size) / kSquishIndexEntrySize;
  if (area.entries == 0) return std::nullopt;
  area.sqi.reset(plat::OpenFile(area.sqiName, O_RDONLY));
  if (!area.sqi) return failed(errno);
  area.sqd.reset(plat::OpenFile(BoardFile(dir, name, ".SQD"), writeData ? O_RDWR : O_RDONLY));
  if (!area.sqd || ::fstat(area.sqd.get(), &st) != 0) return failed(errno);
  area.sqdSize = static_cast<uint64_t>(st.st_size);
  return area;
}

}  // namespace msgmaint
