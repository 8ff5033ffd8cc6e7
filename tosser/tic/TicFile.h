// TIC files: the small keyword files that travel with every file of a file
// echo. The reader keeps every line it does not act on, with the keyword
// it followed, so the TIC that goes on to the downlinks carries them in
// the same place; the writer builds that outbound TIC.
//
// A TIC as it arrives:
//   Area TESTFILES
//   Origin 2:5047/1
//   From 2:5047/1
//   File FOO.ZIP
//   Desc The first line of the description
//   CRC 1A2B3C4D
//   Path 2:5047/1 1700000000 Tue Nov 14 22:13:20 2023 GMT
//   Seenby 2:5047/1
//   Pw SECRET
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tosser/ftn/Address.h"

namespace tosser::tic {

// Keyword codes of TIC lines; 0 is a line without a known keyword.
enum TicKeyword : int {
  kTicNone = 0,
  kTicFile = 1, kTicFlags = 2, kTicArea = 3, kTicOrigin = 4, kTicFrom = 5, kTicDesc = 6, kTicCrc = 7,
  kTicCreated = 8, kTicReplaces = 9, kTicPath = 10, kTicSeenby = 11, kTicPw = 12, kTicFileArea = 13,
  kTicMagic = 14, kTicRelease = 15, kTicSize = 16, kTicDate = 17, kTicApp = 18, kTicAuthor = 19,
  kTicDest = 20, kTicLog = 21, kTicRoute = 22, kTicRtrcpt = 23, kTicSource = 24,
};

// The code of a keyword, compared whole without regard to case ("seenby"
// -> 11); 0 for anything else.
int TicKeywordLookup(std::string_view word);

// A line of a TIC or of the file-area control file made ready: text from
// its first ';' on is cut, outer blanks and line ends go, and it is split
// into its first word and the rest (the blanks between skipped):
// "  File FOO.ZIP ; x" -> word "File", rest "FOO.ZIP". False for a
// line that is then empty.
bool TicLineSplit(std::string& line, std::string& word, std::string& rest);

// Limits of the fields, in characters.
inline constexpr size_t kTicTagMax = 19;
inline constexpr size_t kTicNameMax = 259;
inline constexpr size_t kTicPasswordMax = 19;
inline constexpr size_t kTicAuthorMax = 79;
inline constexpr size_t kTicDescriptionMax = 4090;
// Longest line read; a longer one is read as several.
inline constexpr size_t kTicLineMax = 510;

// A line kept as read (after its comment and outer blanks went), with the
// code of the last stored keyword line before it (0 before any): it is
// written back right after that keyword's lines.
struct TicKeptLine {
  int code = 0;
  std::string text;
};

// One TIC being processed.
struct TicRecord {
  std::string area;         // AREA
  ftn::FtnAddress origin;   // ORIGIN
  ftn::FtnAddress from;     // FROM
  std::string file;         // FILE, as written in the TIC (checked by the caller)
  std::string replaces;     // REPLACES
  std::string description;  // DESC lines, each followed by LF
  uint32_t size = 0, date = 0, release = 0;
  uint32_t crc = 0;
  bool hasCrc = false;      // a CRC line with 8 hexadecimal digits was read
  std::string password;     // PW
  std::string author;       // AUTHOR
  std::vector<std::string> paths;   // PATH lines
  std::vector<std::string> magics;  // MAGIC lines
  std::vector<ftn::FtnAddress> seenby;
  std::vector<TicKeptLine> apps;    // APP lines, whole
  std::vector<TicKeptLine> others;  // every other line, whole
};

// Results of TicRead.
inline constexpr int kTicReadOk = 0;
inline constexpr int kTicReadCannotOpen = -1;
inline constexpr int kTicReadBadAddress = -2;
inline constexpr int kTicReadError = -3;

// The next line of `text` from `pos`, without its end (LF or CR LF), and
// `pos` moved behind it (a byte-order mark at the start passed over); false
// when the text is used up.
bool TicTextLine(std::string_view text, size_t& pos, std::string_view& line);

// The whole text of a file (opened case-blind), cut at a ^Z. 0, or the
// errno of the open or of a read that failed (ENOENT: the file is not
// there): a read that fails is never taken for the end of the text.
int TicTextRead(const std::string& path, std::string& text);

// Reads a TIC into a cleared record. Partial addresses (SEENBY "13") are
// completed from the SEENBY before, the first from `ownList` (this
// system's addresses); ORIGIN and FROM from `ownList`. An ORIGIN or FROM
// that does not parse leaves that address zero and the result -2, but the
// rest of the file is still read, so its CRC and PW lines count. Logs
// "Checking TIC File ...". 0, -1 (not there), -2, -3 (it is there and
// could not be opened or read whole: the record is not to be acted on);
// after -1 and -3 errno holds the error.
int TicRead(const std::string& path, TicRecord& record, const ftn::NodeEntry* ownList);

// The same over a TIC's text (the fuzz target and the tests use it).
int TicParse(std::string_view text, TicRecord& record, const ftn::NodeEntry* ownList);

// What an outbound TIC needs besides the record.
struct TicOutbound {
  const ftn::FtnAddress* ourAddress = nullptr;  // the From line: our address towards the downlink
  std::string downlinkPassword;                 // the Pw line
  bool securePassword = false;                  // Pw as 8 hexadecimal digits of its CRC
  std::vector<ftn::FtnAddress> areaSeenby;      // nodes of the area without the R flag
  bool noTicCrc = false;                        // NOTICCRC: no CRC line
  std::time_t now = 0;                          // for the new Path line
};

// The text of the outbound TIC, lines ending CR LF.
std::string TicFormat(const TicRecord& record, const TicOutbound& out);

// The Pw value of a secure password: TextCrc32 of the password upper-cased,
// as 8 upper-case hexadecimal digits.
uint32_t TicSecurePassword(std::string_view password);

}  // namespace tosser::tic
