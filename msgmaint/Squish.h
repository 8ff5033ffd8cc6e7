// Reading messages of areas kept in the published Squish layout: "<name>.SQI"
// holds 12-byte index entries, "<name>.SQD" the frames they point at.
//
// Index entry (12 bytes): u32 frame offset, u32 message id, u32 hash.
// Frame header (28 bytes): u32 id, u32 next, u32 previous, u32 frame length,
//   u32 message length (message header + control information + text),
//   u32 control-information length, u16 frame type, u16 reserved.
// Message header (238 bytes):
//   offset width field
//     0     4   attribute (0x0004 read, 0x00010000 scanned)
//     4    36   from name
//    40    36   to name
//    76    72   subject
//   148    16   origin and destination addresses
//   164     8   dates written and arrived
//   172     2   UTC offset
//   174    40   reply links
//   214     4   message id
//   218    20   FTS-0001 date text
// The control information follows the message header, the text follows that.
// Names and subjects fill their slots without a NUL when they are that long.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace msgmaint {

inline constexpr uint32_t kSquishIndexEntrySize = 12;
inline constexpr uint32_t kSquishFrameHeaderSize = 28;
inline constexpr uint32_t kSquishMsgHeaderSize = 238;
inline constexpr uint32_t kSquishAttrRead = 0x0004;
inline constexpr uint32_t kSquishAttrScanned = 0x00010000;

// The fields of one message these passes use, its texts bounded by their slots.
struct SquishMessage {
  uint32_t frameOffset = 0;
  uint32_t attribute = 0;
  std::string from, to, subject;  // subject with trailing, then leading blanks removed
  std::string date;               // at most 20 characters
  uint64_t textOffset = 0;        // in ".SQD"
  uint32_t textLength = 0;
};

// Decodes the frame header and message header at the start of `bytes`
// (frame header first), the frame lying at `frameOffset` of a ".SQD" file of
// `fileSize` bytes. Nothing when the bytes are short, the message length is
// smaller than the message header and the control information together, or
// the text would lie past the end of the file.
std::optional<SquishMessage> SquishMessageDecode(std::span<const uint8_t> bytes, uint32_t frameOffset,
                                                 uint64_t fileSize);

// The frame offset of index entry `i` (from 0) in the bytes of ".SQI".
uint32_t SquishFrameOffset(std::span<const uint8_t> entry);

// Reads message `i` (from 0) of an open pair. Nothing when the entry or the
// frame is missing, short or damaged (see SquishMessageDecode), or a read
// failed: then, with `error`, the errno is put there.
std::optional<SquishMessage> SquishMessageRead(int sqiFd, int sqdFd, uint32_t i, uint64_t sqdSize,
                                               int* error = nullptr);

// An area's pair of files, open.
struct SquishArea {
  plat::UniqueFd sqi, sqd;
  std::string sqiName;
  uint64_t entries = 0;  // whole 12-byte entries of ".SQI"
  uint64_t sqdSize = 0;
};

// Opens "<dir>/<name>.SQI" and ".SQD" (found without regard to case; the
// data file read-write with `writeData`). Nothing when the index holds no
// entry (the data file is then not opened) or either file does not open;
// with `error` the errno of a file that is there and cannot be looked at or
// opened is put there (a missing file is no error).
std::optional<SquishArea> SquishAreaOpen(const std::string& dir, const std::string& name, bool writeData,
                                         int* error = nullptr);

// Blanks (and tabs) at the end, then at the start, removed.
std::string_view TrimBlanks(std::string_view text);

}  // namespace msgmaint
