// The LZHUF coder of compressed message texts: LZSS with a binary match tree
// over a 4096-byte ring, its literals and match lengths coded by an adaptive
// Huffman tree, the upper six bits of a match position by a fixed prefix
// code. The bit stream must match the BBS's expander bit for bit, so every
// table, tie-break and update order below is the classic coder's.
#include "msgbase/MsgCompress.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace msgbase {

namespace {

constexpr int N = 4096;          // ring size; positions are 12 bits
constexpr int F = 60;            // longest match
constexpr int THRESHOLD = 2;     // matches this short go out as literals
constexpr int NIL = N;           // empty link of the match trees
constexpr int N_CHAR = 256 - THRESHOLD + F;  // 314 symbols; 253 + length for a match
constexpr int T = N_CHAR * 2 - 1;            // 627 tree nodes
constexpr int R = T - 1;                     // root
constexpr unsigned MAX_FREQ = 0x8000;

static_assert(N_CHAR == 314 && T == 627 && R == 626);

// Prefix code of the upper six bits of a position.
constexpr std::array<uint8_t, 64> kPLen = {
    3, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
constexpr std::array<uint8_t, 64> kPCode = {
    0x00, 0x20, 0x30, 0x40, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x90, 0x94, 0x98, 0x9C,
    0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC2, 0xC4, 0xC6, 0xC8, 0xCA, 0xCC, 0xCE,
    0xD0, 0xD2, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE, 0xE0, 0xE2, 0xE4, 0xE6, 0xE8, 0xEA, 0xEC, 0xEE,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// The decoding tables are the inverse: every byte that begins with a prefix
// maps to its index and length.
struct DecodeTables {
  std::array<uint8_t, 256> code{}, len{};
  constexpr DecodeTables() {
    for (int i = 0; i < 64; ++i) {
      const int count = 1 << (8 - kPLen[i]);
      for (int b = 0; b < count; ++b) {
        code[kPCode[i] + b] = static_cast<uint8_t>(i);
        len[kPCode[i] + b] = kPLen[i];
      }
    }
  }
};
constexpr DecodeTables kDecode;
static_assert(kDecode.len[0x1F] == 3 && kDecode.len[0x20] == 4 && kDecode.code[0x4F] == 3 &&
              kDecode.code[0x50] == 4 && kDecode.len[0xEF] == 7 && kDecode.code[0xFF] == 63);

// The number of leading bytes (from the second on, up to F) in which two
// strings of the ring agree, eight at a time: the first difference and its
// sign come out as from a byte-by-byte comparison.
int MatchLength(const uint8_t* a, const uint8_t* b) {
  int i = 1;
  for (; i + 8 <= F; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + std::countr_zero(x ^ y) / 8;
  }
  while (i < F && a[i] == b[i]) ++i;
  return i;
}

// The coder's whole state. One per thread, so the tosser's worker and the
// message base utility never share it; each call starts it afresh.
class LzhCoder {
 public:
  // Encodes in[0..size) into out (at most cap bytes); false when the code
  // does not fit.
  bool LzhEncode(const uint8_t* in, size_t size, uint8_t* out, size_t cap, size_t* written);
  // Decodes code[0..size) into exactly n output bytes.
  void LzhDecode(const uint8_t* code, size_t size, uint8_t* out, size_t n);

 private:
  // Huffman tree.
  void LzhStartHuff();
  void LzhReconstruct();
  void LzhUpdate(int c);
  void LzhEncodeChar(unsigned c);
  void LzhEncodePosition(unsigned c);
  void LzhEncodeEnd();
  int LzhDecodeChar();
  int LzhDecodePosition();
  // Bit I/O.
  void LzhPutCode(int l, uint16_t c);
  void PutByte(uint8_t b);
  int LzhGetBit();
  int LzhGetByte();
  void FillBits();
  // Match trees.
  void LzhInitTree();
  void LzhInsertNode(int r);
  void LzhDeleteNode(int p);

  uint8_t textBuf_[N + F - 1];
  int matchPosition_ = 0, matchLength_ = 0;
  // Node numbers fit 16 bits (at most N + 256): the trees stay in the first-level cache.
  int16_t lson_[N + 1], rson_[N + 257], dad_[N + 1];

  unsigned freq_[T + 1];
  int prnt_[T + N_CHAR];  // parents; [T..T+N_CHAR) find the leaf of a symbol
  int son_[T];            // sons are son_[i] and son_[i] + 1

  uint16_t getBuf_ = 0, putBuf_ = 0;
  int getLen_ = 0, putLen_ = 0;

  const uint8_t* in_ = nullptr;
  size_t inSize_ = 0, inPos_ = 0;
  uint8_t* out_ = nullptr;
  size_t outCap_ = 0, outPos_ = 0;
  bool overflow_ = false;
};

void LzhCoder::LzhInitTree() {
  for (int i = N + 1; i <= N + 256; ++i) rson_[i] = NIL;
  for (int i = 0; i < N; ++i) dad_[i] = NIL;
}

// Inserts the string at r into the tree of its first byte, remembering the
// longest match (the nearest one among equals) and replacing an older node
// that matches all F bytes.
void LzhCoder::LzhInsertNode(int r) {
  int cmp = 1;
  const uint8_t* key = &textBuf_[r];
  int p = N + 1 + key[0];
  rson_[r] = lson_[r] = NIL;
  matchLength_ = 0;
  int i;
  for (;;) {
    if (cmp >= 0) {
      if (rson_[p] != NIL) {
        p = rson_[p];
      } else {
        rson_[p] = static_cast<int16_t>(r);
        dad_[r] = static_cast<int16_t>(p);
        return;
      }
    } else {
      if (lson_[p] != NIL) {
        p = lson_[p];
      } else {
        lson_[p] = static_cast<int16_t>(r);
        dad_[r] = static_cast<int16_t>(p);
        return;
      }
    }
    i = MatchLength(key, &textBuf_[p]);
    cmp = i < F ? key[i] - textBuf_[p + i] : 0;
    if (i > THRESHOLD) {
      if (i > matchLength_) {
        matchPosition_ = ((r - p) & (N - 1)) - 1;
        if ((matchLength_ = i) >= F) break;
      }
      if (i == matchLength_) {
        const int c = ((r - p) & (N - 1)) - 1;
        if (c < matchPosition_) matchPosition_ = c;
      }
    }
  }
  dad_[r] = dad_[p];
  lson_[r] = lson_[p];
  rson_[r] = rson_[p];
  dad_[lson_[p]] = static_cast<int16_t>(r);
  dad_[rson_[p]] = static_cast<int16_t>(r);
  if (rson_[dad_[p]] == p)
    rson_[dad_[p]] = static_cast<int16_t>(r);
  else
    lson_[dad_[p]] = static_cast<int16_t>(r);
  dad_[p] = NIL;
}

void LzhCoder::LzhDeleteNode(int p) {
  if (dad_[p] == NIL) return;
  int q;
  if (rson_[p] == NIL) {
    q = lson_[p];
  } else if (lson_[p] == NIL) {
    q = rson_[p];
  } else {
    q = lson_[p];
    if (rson_[q] != NIL) {
      do {
        q = rson_[q];
      } while (rson_[q] != NIL);
      rson_[dad_[q]] = lson_[q];
      dad_[lson_[q]] = dad_[q];
      lson_[q] = lson_[p];
      dad_[lson_[p]] = static_cast<int16_t>(q);
    }
    rson_[q] = rson_[p];
    dad_[rson_[p]] = static_cast<int16_t>(q);
  }
  dad_[q] = dad_[p];
  if (rson_[dad_[p]] == p)
    rson_[dad_[p]] = static_cast<int16_t>(q);
  else
    lson_[dad_[p]] = static_cast<int16_t>(q);
  dad_[p] = NIL;
}

void LzhCoder::LzhStartHuff() {
  for (int i = 0; i < N_CHAR; ++i) {
    freq_[i] = 1;
    son_[i] = i + T;
    prnt_[i + T] = i;
  }
  int i = 0;
  for (int j = N_CHAR; j <= R; ++j, i += 2) {
    freq_[j] = freq_[i] + freq_[i + 1];
    son_[j] = i;
    prnt_[i] = prnt_[i + 1] = j;
  }
  freq_[T] = 0xFFFF;  // sentinel above every real frequency
  prnt_[R] = 0;
  getBuf_ = putBuf_ = 0;
  getLen_ = putLen_ = 0;
}

// Halves the leaf frequencies and rebuilds the internal nodes, keeping the
// frequency list sorted.
void LzhCoder::LzhReconstruct() {
  int j = 0;
  for (int i = 0; i < T; ++i) {
    if (son_[i] >= T) {
      freq_[j] = (freq_[i] + 1) / 2;
      son_[j] = son_[i];
      ++j;
    }
  }
  for (int i = 0, j2 = N_CHAR; j2 < T; i += 2, ++j2) {
    const unsigned f = freq_[j2] = freq_[i] + freq_[i + 1];
    int k = j2 - 1;
    while (f < freq_[k]) --k;
    ++k;
    const size_t moved = static_cast<size_t>(j2 - k);
    std::memmove(&freq_[k + 1], &freq_[k], moved * sizeof freq_[0]);
    freq_[k] = f;
    std::memmove(&son_[k + 1], &son_[k], moved * sizeof son_[0]);
    son_[k] = i;
  }
  for (int i = 0; i < T; ++i) {
    const int k = son_[i];
    if (k >= T)
      prnt_[k] = i;
    else
      prnt_[k] = prnt_[k + 1] = i;
  }
}

void LzhCoder::LzhUpdate(int c) {
  if (freq_[R] == MAX_FREQ) LzhReconstruct();
  c = prnt_[c + T];
  do {
    const unsigned k = ++freq_[c];
    int l = c + 1;
    // Keep the list sorted: swap with the last node of lower frequency.
    if (k > freq_[l]) {
      while (k > freq_[++l]) {
      }
      --l;
      freq_[c] = freq_[l];
      freq_[l] = k;

      const int i = son_[c];
      prnt_[i] = l;
      if (i < T) prnt_[i + 1] = l;

      const int j = son_[l];
      son_[l] = i;

      prnt_[j] = c;
      if (j < T) prnt_[j + 1] = c;
      son_[c] = j;

      c = l;
    }
  } while ((c = prnt_[c]) != 0);
}

void LzhCoder::PutByte(uint8_t b) {
  if (outPos_ < outCap_)
    out_[outPos_++] = b;
  else
    overflow_ = true;
}

// Appends the top l bits (l <= 16) of c.
void LzhCoder::LzhPutCode(int l, uint16_t c) {
  putBuf_ = static_cast<uint16_t>(putBuf_ | (c >> putLen_));
  if ((putLen_ += l) >= 8) {
    PutByte(static_cast<uint8_t>(putBuf_ >> 8));
    if ((putLen_ -= 8) >= 8) {
      PutByte(static_cast<uint8_t>(putBuf_));
      putLen_ -= 8;
      putBuf_ = static_cast<uint16_t>(c << (l - putLen_));
    } else {
      putBuf_ = static_cast<uint16_t>(putBuf_ << 8);
    }
  }
}

// Sends the path from the root to the symbol's leaf (1 for the second son).
void LzhCoder::LzhEncodeChar(unsigned c) {
  uint64_t code = 0;
  int len = 0;
  int k = prnt_[c + T];
  do {
    code >>= 1;
    if (k & 1) code |= uint64_t{1} << 63;
    ++len;
  } while ((k = prnt_[k]) != R);
  // Paths of up to 16 bits (all that real texts produce) go out in one piece
  // as in the classic coder; deeper ones in 16-bit slices.
  for (int sent = 0; sent < len; sent += 16) {
    const int piece = std::min(16, len - sent);
    LzhPutCode(piece, static_cast<uint16_t>(code >> (48 - sent)));
  }
  LzhUpdate(static_cast<int>(c));
}

void LzhCoder::LzhEncodePosition(unsigned c) {
  const unsigned i = c >> 6;
  LzhPutCode(kPLen[i], static_cast<uint16_t>(kPCode[i] << 8));
  LzhPutCode(6, static_cast<uint16_t>((c & 0x3F) << 10));
}

void LzhCoder::LzhEncodeEnd() {
  if (putLen_) PutByte(static_cast<uint8_t>(putBuf_ >> 8));
}

void LzhCoder::FillBits() {
  while (getLen_ <= 8) {
    const unsigned i = inPos_ < inSize_ ? in_[inPos_++] : 0;  // past the end: zero bits
    getBuf_ = static_cast<uint16_t>(getBuf_ | (i << (8 - getLen_)));
    getLen_ += 8;
  }
}

int LzhCoder::LzhGetBit() {
  FillBits();
  const int bit = getBuf_ >> 15;
  getBuf_ = static_cast<uint16_t>(getBuf_ << 1);
  --getLen_;
  return bit;
}

int LzhCoder::LzhGetByte() {
  FillBits();
  const unsigned i = getBuf_;
  getBuf_ = static_cast<uint16_t>(getBuf_ << 8);
  getLen_ -= 8;
  return static_cast<int>(i >> 8);
}

int LzhCoder::LzhDecodeChar() {
  int c = son_[R];
  while (c < T) {
    c += LzhGetBit();
    c = son_[c];
  }
  c -= T;
  LzhUpdate(c);
  return c;
}

int LzhCoder::LzhDecodePosition() {
  int i = LzhGetByte();
  const int c = kDecode.code[i] << 6;
  int j = kDecode.len[i] - 2;
  while (j--) i = (i << 1) + LzhGetBit();
  return c | (i & 0x3F);
}

bool LzhCoder::LzhEncode(const uint8_t* in, size_t size, uint8_t* out, size_t cap, size_t* written) {
  in_ = in;
  inSize_ = size;
  inPos_ = 0;
  out_ = out;
  outCap_ = cap;
  outPos_ = 0;
  overflow_ = false;
  auto next = [&]() -> int { return inPos_ < inSize_ ? in_[inPos_++] : -1; };

  LzhStartHuff();
  LzhInitTree();
  // Every byte of the ring (and its mirror) is written before it is read for
  // texts of 119 bytes or more; clearing it keeps shorter ones reproducible.
  std::memset(textBuf_, 0, sizeof textBuf_);
  int s = 0;
  int r = N - F;
  std::memset(textBuf_, ' ', static_cast<size_t>(r));
  int len = 0;
  int c;
  for (; len < F && (c = next()) != -1; ++len) textBuf_[r + len] = static_cast<uint8_t>(c);
  for (int i = 1; i <= F; ++i) LzhInsertNode(r - i);
  LzhInsertNode(r);
  while (len > 0 && !overflow_) {
    if (matchLength_ > len) matchLength_ = len;
    if (matchLength_ <= THRESHOLD) {
      matchLength_ = 1;
      LzhEncodeChar(textBuf_[r]);
    } else {
      LzhEncodeChar(static_cast<unsigned>(255 - THRESHOLD + matchLength_));
      LzhEncodePosition(static_cast<unsigned>(matchPosition_));
    }
    const int lastMatchLength = matchLength_;
    int i = 0;
    for (; i < lastMatchLength && (c = next()) != -1; ++i) {
      LzhDeleteNode(s);
      textBuf_[s] = static_cast<uint8_t>(c);
      if (s < F - 1) textBuf_[s + N] = static_cast<uint8_t>(c);
      s = (s + 1) & (N - 1);
      r = (r + 1) & (N - 1);
      LzhInsertNode(r);
    }
    while (i++ < lastMatchLength) {
      LzhDeleteNode(s);
      s = (s + 1) & (N - 1);
      r = (r + 1) & (N - 1);
      if (--len) LzhInsertNode(r);
    }
  }
  LzhEncodeEnd();
  *written = outPos_;
  return !overflow_;
}

void LzhCoder::LzhDecode(const uint8_t* code, size_t size, uint8_t* out, size_t n) {
  in_ = code;
  inSize_ = size;
  inPos_ = 0;
  LzhStartHuff();
  std::memset(textBuf_, 0, sizeof textBuf_);
  std::memset(textBuf_, ' ', N - F);
  int r = N - F;
  size_t count = 0;
  while (count < n) {
    const int c = LzhDecodeChar();
    if (c < 256) {
      out[count++] = static_cast<uint8_t>(c);
      textBuf_[r++] = static_cast<uint8_t>(c);
      r &= N - 1;
    } else {
      const int i = (r - LzhDecodePosition() - 1) & (N - 1);
      const int j = c - 255 + THRESHOLD;
      for (int k = 0; k < j && count < n; ++k) {
        const uint8_t b = textBuf_[(i + k) & (N - 1)];
        out[count++] = b;
        textBuf_[r++] = b;
        r &= N - 1;
      }
    }
  }
}

LzhCoder& Coder() {
  thread_local std::unique_ptr<LzhCoder> coder = std::make_unique<LzhCoder>();
  return *coder;
}

// The value of the first "\001MSGID:" or "\001REPLY:" kludge for the header
// lines: at most 79 characters up to the CR, blanks and tabs stripped.
std::string KludgeLine(std::string_view text, std::string_view kludge) {
  const size_t at = text.find(kludge);
  if (at == std::string_view::npos) return {};
  std::string_view value = text.substr(at + kludge.size(), 79);
  value = value.substr(0, value.find('\r'));
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = value.find_last_not_of(" \t");
  return std::string(value.substr(first, last - first + 1));
}

std::vector<char> Compress(std::string_view text, MsgHeader& header) {
  if (text.size() < kMsgCompressMinText) return {};
  const size_t n = text.size() + 1;
  if (n > UINT32_MAX / 2) return {};
  std::string lines = std::to_string(n) + '\r' + KludgeLine(text, "\001MSGID:") + '\r' +
                      KludgeLine(text, "\001REPLY:") + '\r';
  // The code may take the text's own length plus 256 bytes; a text that
  // needs more is kept plain rather than overrun the buffer.
  const size_t codeCap = n + 256;
  std::vector<char> stored(lines.size() + codeCap + 1);
  std::memcpy(stored.data(), lines.data(), lines.size());
  size_t codeSize = 0;
  if (!Coder().LzhEncode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         reinterpret_cast<uint8_t*>(stored.data() + lines.size()), codeCap, &codeSize))
    return {};
  stored.resize(lines.size() + codeSize + 1);
  stored.back() = '\0';
  header.textLength = static_cast<uint32_t>(stored.size());
  return stored;
}

std::vector<char> Uncompress(std::span<const char> stored) {
  // Length line.
  size_t pos = 0;
  while (pos < stored.size() && (stored[pos] == ' ' || stored[pos] == '\t')) ++pos;
  uint64_t n = 0;
  while (pos < stored.size() && stored[pos] >= '0' && stored[pos] <= '9') {
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(stored[pos++] - '0'), uint64_t{1} << 40);
  }
  if (n < kMsgCompressMinText) return {};
  // Three CR-ended lines, then the code.
  size_t crs = 0;
  for (pos = 0; pos < stored.size() && crs < 3; ++pos)
    if (stored[pos] == '\r') ++crs;
  if (crs < 3) return {};
  const size_t codeSize = stored.size() - pos;
  // A symbol takes at least one bit and a match at most 60 bytes for at
  // least ten bits, so no genuine code yields more than 48 bytes per code
  // byte (plus the one symbol read from the padding behind it).
  if (n > uint64_t{48} * codeSize + 64) return {};
  std::vector<char> text(static_cast<size_t>(n));
  Coder().LzhDecode(reinterpret_cast<const uint8_t*>(stored.data() + pos), codeSize,
                    reinterpret_cast<uint8_t*>(text.data()), text.size());
  text.back() = '\0';
  return text;
}

}  // namespace

// Out of memory is one more reason to keep a text plain, or to call it
// unreadable; nothing is thrown at the callers.
std::vector<char> MsgTextCompress(std::string_view text, MsgHeader& header) {
  text = text.substr(0, text.find('\0'));
  try {
    return Compress(text, header);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::vector<char> MsgTextUncompress(std::span<const char> stored) {
  try {
    return Uncompress(stored);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace msgbase
