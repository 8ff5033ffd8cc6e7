// Compressed message texts. A long text may be kept in ".Text" in a
// compressed form (status kMsgStatusCompressed); the BBS expands it when a
// user reads the message, so the bytes must stay exactly as below.
//
// Stored form:
//   "<n>\r<msgid>\r<reply>\r"  n = the text's length with its NUL (always 128
//                              or more); msgid and reply are the values of
//                              the first "\001MSGID:" and "\001REPLY:" kludges
//                              (at most 79 characters, blanks and tabs
//                              stripped), empty without such a kludge
//   LZHUF code                 LZSS over a 4096-byte ring (4036 blanks first),
//                              matches of 3 to 60 bytes, coded with an
//                              adaptive Huffman tree over 314 symbols
//   one byte 0
// The header's text length is the size of all of that; the writer puts two
// more NULs behind it, not counted.
//
// Example: 128 blanks are stored as "129\r\r\r", the 7 code bytes
// C5 1D E2 80 24 40 00 and a 0 (text length 14).
#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "msgbase/MsgHeader.h"

namespace msgbase {

// Texts shorter than this are never compressed.
inline constexpr size_t kMsgCompressMinText = 128;

// Compresses a text (it ends at its first NUL or at the end of the view).
// Returns the stored form and sets header.textLength to its size; returns an
// empty vector, leaving the header alone, when the text is shorter than 128
// characters or its code would not fit into the text's own length plus 256
// bytes (such a text is better stored plain).
std::vector<char> MsgTextCompress(std::string_view text, MsgHeader& header);

// Expands a stored form: the bytes the header's offset and length address
// (bytes behind them are ignored; code bits past the end read as zero).
// Returns the text with its NUL (the vector's size is the length line's n),
// or an empty vector when the length line is below 128, when it promises
// more than the code could ever hold (an LZHUF code yields at most 48 bytes
// per code byte), or when the three CR-ended lines are not there.
std::vector<char> MsgTextUncompress(std::span<const char> stored);

}  // namespace msgbase
