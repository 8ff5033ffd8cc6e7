// The end of a stored line, as the system's one line reader (DOSREADLINE)
// finds it in the bytes read at the line's start. Shared by HOB and the
// file base library, which reads its lines with positioned reads.
#pragma once
#include <cstddef>

namespace filebase {

// `bytes` holds the n bytes read at the start of a line. The line's text is
// everything before the first CR, LF or NUL (all n bytes when there is none);
// the returned count is the bytes the line takes, its end included: CR LF,
// a lone CR or LF, or a NUL (a stray NUL ends the line, and the bytes behind
// it are the next line). *crLast is set when the CR was the last byte read:
// an LF that follows it in the file belongs to this line too.
inline size_t StoredLineEnd(const char* bytes, size_t n, size_t* textLength, bool* crLast) {
  size_t i = 0;
  while (i < n && bytes[i] != '\r' && bytes[i] != '\n' && bytes[i] != '\0') ++i;
  *textLength = i;
  *crLast = false;
  if (i == n) return n;
  if (bytes[i] == '\r' && i + 1 < n && bytes[i + 1] == '\n') return i + 2;
  if (bytes[i] == '\r' && i + 1 == n) *crLast = true;
  return i + 1;
}

}  // namespace filebase
