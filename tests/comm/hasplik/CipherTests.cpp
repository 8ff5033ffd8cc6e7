// The cipher entry points. Blowfish itself is checked against the published
// test vectors and against Crypto++; both read the block halves big-endian,
// so every 32-bit word is byte-swapped on the way in and out to reach the
// little-endian layout of our files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cryptopp/blowfish.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "comm/Hasplik.h"
#include "comm/hasplik/Blowfish.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the Blowfish class and the three exported entry points against published vectors and
// against Crypto++. The entry points are __AA_2v (encipher), __AA_1v (decipher) and __AA_3v
// (release a buffer). FromHex and FromText build byte vectors, and SwapWords reverses each 4-byte
// word so that big-endian reference blocks match the little-endian layout. CryptoppEcb runs the
// reference cipher in that same order. Encipher and Decipher wrap the exports: each call hands its
// output buffer to __AA_3v and returns the status with a copy of the bytes. The tests cover
// padding and lengths, partial blocks, bad arguments, large buffers, key edge cases and symbol
// lookup through dlopen.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  // Two hex digits are read per step with std::stoul in base 16; the i + 1 < size bound drops a
  // trailing odd digit, so "ABC" gives the single byte 0xAB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The vector is taken by value, so the caller's bytes are untouched. Each whole 4-byte word is
// reversed, e.g. 01 02 03 04 becomes 04 03 02 01. Bytes past the last whole word stay in place,
// and swapping twice gives back the input.
Bytes SwapWords(Bytes b) {
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    std::swap(b[i], b[i + 3]);
    std::swap(b[i + 1], b[i + 2]);
  }
  return b;
}

// Crypto++'s Blowfish in ECB over every whole block, in our byte order.
Bytes CryptoppEcb(const Bytes& key, const Bytes& data, bool encrypt) {
  // Words are swapped into the big-endian halves Crypto++ reads, and the result is swapped back at
  // the end, so callers see the same layout the exports use.
  Bytes swapped = SwapWords(data);
  Bytes out(swapped.size());
  if (encrypt) {
    CryptoPP::BlowfishEncryption cipher(key.data(), key.size());
    // Only whole 8-byte blocks are processed; the bytes of a trailing partial block stay zero in
    // out, so callers pad to a multiple of 8 first.
    for (size_t i = 0; i + 8 <= swapped.size(); i += 8) cipher.ProcessBlock(&swapped[i], &out[i]);
  } else {
    CryptoPP::BlowfishDecryption cipher(key.data(), key.size());
    for (size_t i = 0; i + 8 <= swapped.size(); i += 8) cipher.ProcessBlock(&swapped[i], &out[i]);
  }
  return SwapWords(out);
}

// Status from an export plus the bytes it produced; bytes stays empty when the status says there
// is no output.
struct Result {
  int32_t rc;
  Bytes bytes;
};

// For __AA_2v a positive status is the enciphered byte count, so exactly rc bytes are copied
// before the buffer is released. __AA_3v runs on every path, including a null out after a failure,
// and must return 0.
Result Encipher(const char* key, const Bytes& data) {
  void* out = nullptr;
  const int32_t rc = __AA_2v(key, data.data(), static_cast<uint32_t>(data.size()), &out);
  Result r{rc, {}};
  if (rc > 0) r.bytes.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + rc);
  EXPECT_EQ(__AA_3v(out), 0);
  return r;
}

// __AA_1v returns 0 on success and reports no length, so the copy length is the input rounded down
// to whole blocks: data.size() & ~7 clears the low three bits, so 13 bytes give 8.
Result Decipher(const char* key, const Bytes& data) {
  void* out = nullptr;
  const int32_t rc = __AA_1v(key, data.data(), static_cast<uint32_t>(data.size()), &out);
  Result r{rc, {}};
  if (rc == 0) r.bytes.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + (data.size() & ~size_t{7}));
  __AA_3v(out);
  return r;
}

// The published ECB vectors (key, plaintext, ciphertext, big-endian halves).
struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};
constexpr Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

TEST(Blowfish, PublishedVectorsInOurByteOrder) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.key + std::string(" / ") + v.plain);
    const hasplik::Blowfish bf(FromHex(v.key));
    Bytes block = SwapWords(FromHex(v.plain));
    // The plaintext is swapped into our word order and enciphered in place, then compared with the
    // swapped ciphertext. The same block is then deciphered to confirm the round trip.
    bf.EncryptEcb(block);
    EXPECT_EQ(block, SwapWords(FromHex(v.cipher)));
    bf.DecryptEcb(block);
    EXPECT_EQ(block, SwapWords(FromHex(v.plain)));
  }
}

// The variable-key-length vectors: prefixes of one key, one plaintext.
TEST(Blowfish, PublishedVectorsOfKeyLengths) {
  const Bytes fullKey = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const struct {
    size_t length;
    const char* cipher;
  } rows[] = {{1, "F9AD597C49DB005E"},  {2, "E91D21C1D961A6D6"},  {3, "E9C2B70A1BC65CF3"},
              {4, "BE1E639408640F05"},  {5, "B39E44481BDB1E6E"},  {6, "9457AA83B1928C0D"},
              {7, "8BB77032F960629D"},  {8, "E87A244E2CC85E82"},  {9, "15750E7A4F4EC577"},
              {10, "122BA70B3AB64AE0"}, {11, "3A833C9AFFC537F6"}, {12, "9409DA87A90F6BF2"},
              {13, "884F80625060B8B4"}, {14, "1F85031C19E11968"}, {15, "79D9373A714CA34F"},
              {16, "93142887EE3BE15C"}, {17, "03429E838CE2D14B"}, {18, "A4299E27469FF67B"},
              {19, "AFD5AED1C1BC96A8"}, {20, "10851C0E3858DA9F"}, {21, "E6F51ED79B9DB21F"},
              {22, "64A6E14AFD36B46F"}, {23, "80C7D7D45A5479AD"}, {24, "05044B62FA52D080"}};
  // Swapped once and copied per row, because EncryptEcb overwrites the block it is given.
  const Bytes plain = SwapWords(FromHex("FEDCBA9876543210"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    Bytes block = plain;
    // first(row.length) takes a prefix of fullKey, so row 1 keys on the byte F0 alone and row 24
    // on all 24 bytes; a fresh Blowfish is built for each row.
    hasplik::Blowfish(std::span(fullKey).first(row.length)).EncryptEcb(block);
    EXPECT_EQ(block, SwapWords(FromHex(row.cipher)));
  }
}

// Keys given as text through the exports: the published text-key vectors.
TEST(CipherExports, PublishedTextKeyVectors) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } rows[] = {{"abcdefghijklmnopqrstuvwxyz", "424C4F5746495348", "324ED0FEF413A203"},
              {"Who is John Galt?", "FEDCBA9876543210", "CC91732B8022F684"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    // The keys pass as C strings and the plaintexts as swapped hex; one 8-byte block must come
    // back with status 8, its own length.
    const Result enc = Encipher(row.key, SwapWords(FromHex(row.plain)));
    EXPECT_EQ(enc.rc, 8);
    EXPECT_EQ(enc.bytes, SwapWords(FromHex(row.cipher)));
  }
}

TEST(CipherExports, MatchCryptoppWithWordSwap) {
  // A fixed seed makes every run draw the same keys and data, so a failure can be repeated.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 40; ++round) {
    // Crypto++ takes keys of 4 to 56 bytes; ours are texts, so no NUL.
    std::string key(4 + rng() % 53, '\0');
    for (auto& c : key) c = static_cast<char>(1 + rng() % 255);
    // Lengths 0 to 299 cover empty input, partial blocks and many whole blocks.
    Bytes data(rng() % 300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    SCOPED_TRACE("key length " + std::to_string(key.size()) + ", data length " + std::to_string(data.size()));

    Bytes padded = data;
    // Rounds up to a multiple of 8 with zero fill, e.g. (13 + 7) & ~7 = 16. This is the length and
    // content the export is expected to encipher.
    padded.resize((data.size() + 7) & ~size_t{7}, 0);
    const Bytes keyBytes = FromText(key);
    const Result enc = Encipher(key.c_str(), data);
    ASSERT_EQ(enc.rc, static_cast<int32_t>(padded.size()));
    EXPECT_EQ(enc.bytes, CryptoppEcb(keyBytes, padded, true));

    // The export's own output is deciphered, then checked both against the padded input and
    // against Crypto++ decrypting the same ciphertext.
    const Result dec = Decipher(key.c_str(), enc.bytes);
    ASSERT_EQ(dec.rc, 0);
    EXPECT_EQ(dec.bytes, padded);
    EXPECT_EQ(dec.bytes, CryptoppEcb(keyBytes, enc.bytes, false));
  }
}

TEST(CipherExports, LengthsRoundAndPadWithZeros) {
  const Bytes input = FromText("The quick brown fox jumps over the lazy dog");
  const struct {
    size_t length;
    int32_t enciphered;
  } rows[] = {{8, 8}, {5, 8}, {1, 8}, {16, 16}, {17, 24}, {43, 48}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    // A prefix of the 43-character text, so the last row uses all of it.
    const Bytes data(input.begin(), input.begin() + static_cast<ptrdiff_t>(row.length));
    const Result enc = Encipher("key text", data);
    ASSERT_EQ(enc.rc, row.enciphered);
    const Result dec = Decipher("key text", enc.bytes);
    ASSERT_EQ(dec.rc, 0);
    Bytes expected = data;
    // The deciphered output keeps the zero padding, so the expected value is the prefix extended
    // with zeros to the enciphered length.
    expected.resize(static_cast<size_t>(row.enciphered), 0);
    EXPECT_EQ(dec.bytes, expected);
  }
}

TEST(CipherExports, DecipherTakesWholeBlocksOnly) {
  const Result enc = Encipher("key text", FromText("0123456789abcdef"));
  ASSERT_EQ(enc.rc, 16);
  // 13 bytes in: only the first block is deciphered.
  const Bytes thirteen(enc.bytes.begin(), enc.bytes.begin() + 13);
  void* out = nullptr;
  // The length 13 is passed straight to the export. The status is 0 and only the first block's
  // plaintext comes back; the 5 trailing bytes are ignored.
  ASSERT_EQ(__AA_1v("key text", thirteen.data(), 13, &out), 0);
  EXPECT_EQ(std::memcmp(out, "01234567", 8), 0);
  __AA_3v(out);
  // Fewer than 8 bytes and no bytes at all give an empty buffer, not NULL.
  for (uint32_t n : {0u, 7u}) {
    out = nullptr;
    EXPECT_EQ(__AA_1v("key text", thirteen.data(), n, &out), 0);
    EXPECT_NE(out, nullptr);
    __AA_3v(out);
  }
  out = nullptr;
  // Enciphering null data of length zero still succeeds with status 0 and returns a buffer that
  // must be released.
  EXPECT_EQ(__AA_2v("key text", nullptr, 0, &out), 0);
  EXPECT_NE(out, nullptr);
  __AA_3v(out);
}

TEST(CipherExports, CallerDataStaysAsItWas) {
  const Bytes data = FromText("abcdefghijklm");
  const Bytes copy = data;
  // 13 bytes is not a whole number of blocks, so the decipher call also runs the partial-block
  // path over the caller's buffer.
  Encipher("key", data);
  Decipher("key", data);
  EXPECT_EQ(data, copy);
}

// Counts are not held to 16 bits: 100000 bytes go through whole.
TEST(CipherExports, LargeBuffersRoundTrip) {
  Bytes data(100003);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const Result enc = Encipher("a longer key text of some kind", data);
  // 100003 rounded up to a multiple of 8 is 100008.
  ASSERT_EQ(enc.rc, 100008);
  EXPECT_EQ(enc.bytes, CryptoppEcb(FromText("a longer key text of some kind"),
                                   [&] { Bytes p = data; p.resize(100008, 0); return p; }(), true));
  const Result dec = Decipher("a longer key text of some kind", enc.bytes);
  ASSERT_EQ(dec.rc, 0);
  // Only the first 100003 bytes are compared, because dec.bytes also carries the 5 padding zeros.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), dec.bytes.begin()));
}

TEST(CipherExports, BadArgumentsFailWithoutBuffer) {
  const uint8_t data[8] = {};
  // out starts as a non-null sentinel so the test can see a failing call reset it to null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(__AA_2v(nullptr, data, 8, &out), -1);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(__AA_1v("k", nullptr, 8, &out), -1);
  EXPECT_EQ(out, nullptr);
  // With a null output pointer only the status can be checked.
  EXPECT_EQ(__AA_2v("k", data, 8, nullptr), -1);
  // Past the largest count a signed 32-bit result carries; the data is not
  // touched (this pointer could not hold that many bytes).
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(__AA_2v("k", data, HASPLIK_MAX_LENGTH + 1, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(__AA_1v("k", data, 0xFFFFFFFFu, &out), -1);
  // Releasing a null buffer is accepted and returns 0.
  EXPECT_EQ(__AA_3v(nullptr), 0);
}

// An empty key text cycles no bytes: the schedule of an all-zero key, whose
// published vector is 0000000000000000 -> 4EF997456198DD78. Key bytes past
// the 72 that the P-array takes change nothing.
TEST(CipherExports, EmptyAndOverlongKeys) {
  const Result empty = Encipher("", Bytes(8, 0));
  EXPECT_EQ(empty.bytes, SwapWords(FromHex("4EF997456198DD78")));
  const std::string key72(72, 'k');
  const Bytes data = FromText("12345678");
  // Appending text past 72 key bytes leaves the output unchanged, while the next line changes the
  // 72nd byte and must change it, showing that all 72 bytes count.
  EXPECT_EQ(Encipher((key72 + "more").c_str(), data).bytes, Encipher(key72.c_str(), data).bytes);
  EXPECT_NE(Encipher((key72.substr(0, 71) + "x").c_str(), data).bytes, Encipher(key72.c_str(), data).bytes);
}

// The shared objects export the three entry points under their names.
TEST(CipherExports, SharedLibrariesExportTheEntryPoints) {
  const char* const libraries[] = {HASPLIK_SO_PATH, LURVA_SO_PATH};
  for (const char* path : libraries) {
    SCOPED_TRACE(path);
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails at this assertion.
    // RTLD_LOCAL keeps the library's symbols out of the global scope.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Cipher = int32_t (*)(const char*, const void*, uint32_t, void**);
    using Free = int32_t (*)(void*);
    // The casts assume the exports have the signatures used by the wrappers above; a mismatch
    // would not be caught by the compiler.
    auto encipher = reinterpret_cast<Cipher>(dlsym(lib, "__AA_2v"));
    auto decipher = reinterpret_cast<Cipher>(dlsym(lib, "__AA_1v"));
    auto release = reinterpret_cast<Free>(dlsym(lib, "__AA_3v"));
    ASSERT_TRUE(encipher && decipher && release);
    const Bytes plain = SwapWords(FromText("BLOWFISH"));
    void* enc = nullptr;
    // The input is 8 bytes, so the status must be 8.
    ASSERT_EQ(encipher("abcdefghijklmnopqrstuvwxyz", plain.data(), 8, &enc), 8);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(enc), static_cast<uint8_t*>(enc) + 8),
              SwapWords(FromHex("324ED0FEF413A203")));
    void* dec = nullptr;
    ASSERT_EQ(decipher("abcdefghijklmnopqrstuvwxyz", enc, 8, &dec), 0);
    EXPECT_EQ(std::memcmp(dec, plain.data(), 8), 0);
    // Both buffers go back through this library's own release export before dlclose unloads it.
    EXPECT_EQ(release(enc), 0);
    EXPECT_EQ(release(dec), 0);
    dlclose(lib);
  }
}

}  // namespace
