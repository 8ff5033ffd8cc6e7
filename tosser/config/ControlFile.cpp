/*
 * Reads the tosser's control file and the echo area file it names into a TosserConfig and the
 * shared NodeLists, then checks that the vital settings are present. ControlFileRead opens the
 * file and hands it to one ControlReader. ReadFile splits each line into a keyword and a value and
 * passes them to Dispatch, which sets option bits or calls one handler per list keyword (ECHO,
 * GROUP, ROUTE, PASSWORD and so on). The same reader then reads the echo area file, so state that
 * spans lines, such as the area-number map and own addresses used as defaults, carries across both
 * files. After reading, defaults are filled in, vital entries are checked, and paths are converted
 * last.
 */
#include "tosser/config/ControlFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/FtnText.h"
#include "platform/Clock.h"
#include "platform/TextCase.h"
#include "tosser/config/Config.h"
#include "tosser/base/Log.h"
#include "msgbase/MsgHeader.h"
#include "tosser/config/NodeLists.h"
#include "tosser/config/PausedList.h"
#include "tosser/base/Status.h"
#include "tosser/base/Utility.h"

namespace tosser::config {
using namespace tosser::ftn;
using namespace tosser::run;
using namespace msgbase;

namespace {

// An open that failed because the file is not there (rather than there
// and not to be read).
bool Missing(int err) { return err == ENOENT || err == ENOTDIR; }

// Codes for control-file keywords; kKwNone (0) is what ControlKeywordLookup returns for an empty
// or unknown word, and the reserved codes at the end have table entries but no Dispatch case, so
// they reach the unknown-keyword log.
enum Keyword : int {
  kKwNone = 0,
  // lists
  kKwAddress, kKwEcho, kKwGroup, kKwRoute, kKwToName, kKwInbound, kKwMyNames, kKwMsgArea, kKwProtect,
  kKwPassword, kKwAddrControl, kKwForwardList, kKwUplink, kKwNewAreaNodes, kKwNewAreaCreate,
  kKwApplication, kKwEndApp,
  // directories and files
  kKwGroupIn, kKwGroupOut, kKwGroupHold, kKwMsgDir, kKwOutbound, kKwMessages, kKwAreaFile, kKwFileArea,
  kKwHold, kKwFlagsPath, kKwDupePath, kKwTollmrHelp, kKwLogFile, kKwNukeAreaFile, kKwListOfAreas,
  // commands
  kKwArchive, kKwUnarchive, kKwPriorToRoute, kKwPktSorter, kKwChildProcess, kKwUseSystem,
  // numbers
  kKwNetArea, kKwNetPath, kKwPackSize, kKwMaxDupes, kKwGrungeAttempts, kKwMaxToHibit, kKwMaxFromHibit,
  kKwMaxSubjHibit, kKwMaxMsgSize, kKwMaxFeed, kKwVerbose, kKwCacheHandles, kKwDefaultTicArea,
  kKwTic2FilesBbs, kKwFileCollision, kKwNotifyNewPersonal, kKwNotifyNewNet, kKwPriority,
  // words
  kKwNoTiny, kKwNoForward, kKwNoLocalForward, kKwForwardFiles, kKwNoDupeChecking, kKwKeepPath,
  kKwKeepSeenBys, kKwKeepDupes, kKwKillBadDates, kKwKeepNoForwards, kKwAllowBadAreas, kKwAcknowledgeRrq,
  kKwPseudoEids, kKwNoRouteNet, kKwCheckSeenBys, kKwPvtEchoAsNet, kKwNoRoutePoints, kKwNoIndexes,
  kKwImportAllNetmail, kKwNoTicCrc, kKwUpdateFileControl, kKwMakeNewAreas, kKwPercentFrom, kKwRescan,
  kKwMakeIntlKludge, kKwPointKludge, kKwAddPathToSpth, kKwStripPathFromSpth, kKwNewArchiveStyle,
  kKwDebug, kKwNukeArea, kKwNukeRemove, kKwDefKey, kKwDefLock,
  // reserved: logged as unknown
  kKwDeleteFileDupes, kKwRemoteNuke, kKwNukeForward, kKwNukeNotify,
  kKwCount
};

// One row of the keyword table: the upper-case spelling a line must match, ignoring case, and the
// code Dispatch switches on.
struct KeywordEntry {
  const char* word;
  Keyword code;
};

const KeywordEntry kKeywords[] = {
    {"ADDRESS", kKwAddress}, {"ECHO", kKwEcho}, {"GROUP", kKwGroup}, {"ROUTE", kKwRoute},
    {"TONAME", kKwToName}, {"INBOUND", kKwInbound}, {"MYNAMES", kKwMyNames}, {"MSGAREA", kKwMsgArea},
    {"PROTECT", kKwProtect}, {"PASSWORD", kKwPassword}, {"ADDRCONTROL", kKwAddrControl},
    {"FORWARDLIST", kKwForwardList}, {"UPLINK", kKwUplink}, {"NEWAREANODES", kKwNewAreaNodes},
    {"NEWAREACREATE", kKwNewAreaCreate}, {"APPLICATION", kKwApplication}, {"ENDAPP", kKwEndApp},
    {"GROUPIN", kKwGroupIn}, {"GROUPOUT", kKwGroupOut}, {"GROUPHOLD", kKwGroupHold}, {"MSGDIR", kKwMsgDir},
    {"OUTBOUND", kKwOutbound}, {"MESSAGES", kKwMessages}, {"AREAFILE", kKwAreaFile},
    {"FILEAREA", kKwFileArea}, {"HOLD", kKwHold}, {"FLAGSPATH", kKwFlagsPath}, {"DUPEPATH", kKwDupePath},
    {"TOLLMRHELP", kKwTollmrHelp}, {"LOGFILE", kKwLogFile}, {"NUKEAREAFILE", kKwNukeAreaFile},
    {"LISTOFAREAS", kKwListOfAreas}, {"ARCHIVE", kKwArchive}, {"UNARCHIVE", kKwUnarchive},
    {"PRIORTOROUTE", kKwPriorToRoute}, {"PKTSORTER", kKwPktSorter}, {"CHILDPROCESS", kKwChildProcess},
    {"USESYSTEM", kKwUseSystem}, {"NETAREA", kKwNetArea}, {"NETPATH", kKwNetPath},
    {"PACKSIZE", kKwPackSize}, {"MAXDUPES", kKwMaxDupes}, {"GRUNGEATTEMPTS", kKwGrungeAttempts},
    {"MAXTOHIBIT", kKwMaxToHibit}, {"MAXFROMHIBIT", kKwMaxFromHibit}, {"MAXSUBJHIBIT", kKwMaxSubjHibit},
    {"MAXMSGSIZE", kKwMaxMsgSize}, {"MAXFEED", kKwMaxFeed}, {"VERBOSE", kKwVerbose},
    {"CACHEHANDLES", kKwCacheHandles}, {"DEFAULTTICAREA", kKwDefaultTicArea},
    {"TIC2FILESBBS", kKwTic2FilesBbs}, {"FILECOLLISION", kKwFileCollision},
    {"NOTIFYNEWPERSONAL", kKwNotifyNewPersonal}, {"NOTIFYNEWNET", kKwNotifyNewNet},
    {"PRIORITY", kKwPriority}, {"NOTINY", kKwNoTiny}, {"NOFORWARD", kKwNoForward},
    {"NOLOCALFORWARD", kKwNoLocalForward}, {"FORWARDFILES", kKwForwardFiles},
    {"NODUPECHECKING", kKwNoDupeChecking}, {"KEEPPATH", kKwKeepPath}, {"KEEPSEENBYS", kKwKeepSeenBys},
    {"KEEPDUPES", kKwKeepDupes}, {"KILLBADDATES", kKwKillBadDates}, {"KEEPNOFORWARDS", kKwKeepNoForwards},
    {"ALLOWBADAREAS", kKwAllowBadAreas}, {"ACKNOWLEDGERRQ", kKwAcknowledgeRrq},
    {"PSEUDOEIDS", kKwPseudoEids}, {"NOROUTENET", kKwNoRouteNet}, {"CHECKSEENBYS", kKwCheckSeenBys},
    {"PVTECHOASNET", kKwPvtEchoAsNet}, {"NOROUTEPOINTS", kKwNoRoutePoints}, {"NOINDEXES", kKwNoIndexes},
    {"IMPORTALLNETMAIL", kKwImportAllNetmail}, {"NOTICCRC", kKwNoTicCrc},
    {"UPDATEFILECONTROL", kKwUpdateFileControl}, {"MAKENEWAREAS", kKwMakeNewAreas},
    {"PERCENTFROM", kKwPercentFrom}, {"RESCAN", kKwRescan}, {"MAKEINTLKLUDGE", kKwMakeIntlKludge},
    {"POINTKLUDGE", kKwPointKludge}, {"ADDPATHTOSPTH", kKwAddPathToSpth},
    {"STRIPPATHFROMSPTH", kKwStripPathFromSpth}, {"NEWARCHIVESTYLE", kKwNewArchiveStyle},
    {"DEBUG", kKwDebug}, {"NUKEAREA", kKwNukeArea}, {"NUKEREMOVE", kKwNukeRemove}, {"DEFKEY", kKwDefKey},
    {"DEFLOCK", kKwDefLock}, {"DELETEFILEDUPES", kKwDeleteFileDupes}, {"REMOTENUKE", kKwRemoteNuke},
    {"NUKEFORWARD", kKwNukeForward}, {"NUKENOTIFY", kKwNukeNotify},
};
// The table has one entry for every code except kKwNone, so adding an enum value without a table
// row (or the reverse) stops the build.
static_assert(sizeof kKeywords / sizeof kKeywords[0] == 94);
static_assert(kKwCount == 95);

// Words that set or clear one option bit.
struct OptionWord {
  // Dispatch looks in kOptionWords before its switch, so a code listed here never reaches a switch
  // case.
  Keyword code;
  uint32_t bit;
  bool set;
};
// Two of these words clear a bit rather than set it: NOTINY clears kOptTinySeenBys and
// NOROUTEPOINTS clears kOptRoutePoints; every other word sets its bit.
const OptionWord kOptionWords[] = {
    {kKwNoTiny, kOptTinySeenBys, false},         {kKwNoForward, kOptNoForward, true},
    {kKwNoLocalForward, kOptNoLocalForward, true}, {kKwForwardFiles, kOptForwardFiles, true},
    {kKwNoDupeChecking, kOptNoDupeChecking, true}, {kKwKeepPath, kOptKeepPath, true},
    {kKwKeepSeenBys, kOptKeepSeenBys, true},     {kKwKeepDupes, kOptKeepDupes, true},
    {kKwKillBadDates, kOptKillBadDates, true},   {kKwKeepNoForwards, kOptKeepNoForwards, true},
    {kKwAllowBadAreas, kOptAllowBadAreas, true}, {kKwAcknowledgeRrq, kOptAcknowledgeRrq, true},
    {kKwPseudoEids, kOptPseudoEids, true},       {kKwNoRouteNet, kOptNoRouteNet, true},
    {kKwCheckSeenBys, kOptCheckSeenBys, true},   {kKwPvtEchoAsNet, kOptPvtEchoAsNet, true},
    {kKwNoRoutePoints, kOptRoutePoints, false},
};

// Lengths that the values of the listed keywords are cut to by Fixed; longer text is silently
// truncated, not rejected.
constexpr size_t kFixedPath = 257;   // AREAFILE, FILEAREA, HOLD, FLAGSPATH, DUPEPATH, TOLLMRHELP
constexpr size_t kFixedList = 254;   // NUKEAREAFILE, LISTOFAREAS
constexpr size_t kFixedSorter = 255; // PKTSORTER

using plat::IsBlank;

// The words of a value, split at blanks and tabs.
using plat::Words;

// The text after the first n words of the value and the blanks behind them.
std::string AfterWords(const std::string& value, size_t n) {
  // Each pass skips blanks, then one word. Example: value "TAG 12 1:2/3 4" with n=2 gives "1:2/3
  // 4"; if there are fewer than n words, the result is empty.
  size_t i = 0;
  for (size_t w = 0; w < n; ++w) {
    while (i < value.size() && IsBlank(value[i])) ++i;
    while (i < value.size() && !IsBlank(value[i])) ++i;
  }
  while (i < value.size() && IsBlank(value[i])) ++i;
  return value.substr(i);
}

// The decimal value of a text: blanks skipped, an optional sign, digits up
// to the first other character; 0 when it does not begin with a number.
// Values beyond 32 bits stop at the largest one.
int64_t Number(const std::string& text) {
  // The text is read through c_str(), so the scan stops at the string's terminating NUL even if no
  // other character ends the number.
  const char* p = text.c_str();
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    // The cap is applied at every digit, so v never grows past 2^32 and v*10 cannot overflow
    // int64; "99999999999" gives 4294967296.
    v = std::min<int64_t>(v * 10 + (*p++ - '0'), int64_t{1} << 32);
  }
  // A lone sign with no digits yields 0, the same as text that is not a number.
  return negative ? -v : v;
}

// Clamps Number's range to int32. Example: "5000000000" gives 4294967296 from Number, then
// INT32_MAX here; "-5000000000" gives INT32_MIN.
int32_t Number32(const std::string& text) {
  return static_cast<int32_t>(std::clamp<int64_t>(Number(text), INT32_MIN, INT32_MAX));
}

// Keeps at most n characters; a shorter value is returned whole, and an empty value stays empty.
std::string Fixed(const std::string& value, size_t n) { return value.substr(0, n); }

// Used only for log text, so empty strings show as "<null>" instead of an empty pair of quotes.
const char* OrNull(const std::string& text) { return text.empty() ? "<null>" : text.c_str(); }

// A secret is never written out, only whether there is one: "<set>" where
// the line puts it in angle brackets of its own, "set" inside them.
const char* Masked(const std::string& secret, const char* none, const char* set = "<set>") {
  // The secret's contents are never read, only whether it is empty, so the dump can state that a
  // password exists without writing it.
  return secret.empty() ? none : set;
}

// One line as the reader takes it: cut at ';', blanks and line ends
// stripped. True when something is left.
bool PrepareLine(std::string& line) {
  // Everything after the first ';' is dropped, including a ';' inside a value such as a password
  // or a path.
  const size_t semi = line.find(';');
  if (semi != std::string::npos) line.resize(semi);
  // Leading blanks are stripped before CR/LF and trailing blanks after, so a line of only blanks
  // and a line end comes out empty and the caller skips it.
  StripLeading(line);
  StripCrLf(line);
  StripTrailing(line);
  return !line.empty();
}

// The first word of a text as a log line shows it: up to a password's '('
// (a secret is never written out), at most 40 characters.
std::string WordForLog(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  // The cut is at the first blank, tab or '(' or at 40 characters, whichever comes first; with
  // none of those characters in the text, find_first_of gives npos and the 40-character limit
  // applies.
  return SafeText(text.substr(0, std::min(text.find_first_of(" \t("), size_t{40})));
}

// Parses the lines of one or more files into cfg_ and nodes_. It is built once per ControlFileRead
// and reused for the area file, so areaNumberTags_ and the registered nodes carry over from the
// control file into the area file.
class ControlReader {
 public:
  ControlReader(TosserConfig& cfg, NodeLists& nodes) : cfg_(cfg), nodes_(nodes) {}

  // Reads one file; the application name chooses its section.
  void ReadFile(LinePieces& in, const std::string& fileName, const std::string& appName);

 private:
  // continued is true when the prepared line ends in '+'; only ECHO uses it, to read the next
  // lines as more links.
  void Dispatch(Keyword code, const std::string& keyword, const std::string& value, bool continued);
  // Every piece taken, including ECHO continuation lines, advances lineNo_, so logged line numbers
  // point at the physical line being read.
  bool NextPiece(std::string& line);

  void Address(const std::string& value);
  void Echo(const std::string& value, bool continued);
  bool EchoLinks(EchoArea& area, const char* text, NodeEntry*& previous, bool firstOfLine, bool* dropped);
  void Group(const std::string& value);
  void Route(const std::string& value);
  void ToName(const std::string& value);
  void MsgArea(const std::string& value);
  void Protect(const std::string& value);
  void Password(const std::string& value);
  void AddrControl(const std::string& value);
  void ForwardList(const std::string& value);
  void AddressList(NodeList& list, const std::string& value, const char* name);
  void Priority(const std::string& value);
  // An address word as the sysop wrote it (FtnAddressParseWhole, 0 or -1);
  // one that does not parse is logged with the file, line and keyword
  // whatever VERBOSE says, before the line's own message.
  int AddressWord(const char** cursor, NodeEntry* target, const NodeEntry* defaults,
                  const AddressCompleter* fast = nullptr);

  TosserConfig& cfg_;
  NodeLists& nodes_;
  // Set only while ReadFile runs; NextPiece dereferences it, so handlers that read continuation
  // lines work only during ReadFile.
  LinePieces* in_ = nullptr;
  std::string fileName_;
  unsigned lineNo_ = 0;
  std::string keyword_;  // of the line being taken apart, upper-cased
  std::unordered_map<int32_t, std::string> areaNumberTags_;  // the first ECHO tag of each area number
};

// On end of input or a failed read, lineNo_ is left unchanged; the caller checks
// LinePieces::Failed afterwards to tell the two apart.
bool ControlReader::NextPiece(std::string& line) {
  if (!in_->Next(line)) return false;
  ++lineNo_;
  return true;
}

// Each call restarts the line count and names the file for log messages, so messages from the area
// file carry the area file's name and lines.
void ControlReader::ReadFile(LinePieces& in, const std::string& fileName, const std::string& appName) {
  in_ = &in;
  fileName_ = fileName;
  lineNo_ = 0;
  // With no application name, the whole file is read from the start; with one, nothing applies
  // until an APPLICATION line with that name, compared ignoring case.
  bool skipping = !appName.empty();
  std::string line;
  while (NextPiece(line)) {
    if (!PrepareLine(line)) continue;
    // PrepareLine returned true, so the line is non-empty and back() is valid here.
    const bool continued = line.back() == '+';
    const size_t end = line.find_first_of(" \t");
    const std::string keyword = line.substr(0, end);
    // A line with only a keyword gets an empty value; handlers treat that as incomplete or use
    // their zero defaults.
    std::string value = end == std::string::npos ? std::string() : line.substr(end);
    StripLeading(value);
    const auto code = static_cast<Keyword>(ControlKeywordLookup(keyword));
    if (skipping) {
      // Only APPLICATION lines are looked at until the section begins.
      if (code == kKwApplication && plat::SameTextNoCase(value, appName)) skipping = false;
      continue;
    }
    // ENDAPP stops the whole file, not just a section; with no application chosen, the first
    // ENDAPP still ends reading.
    if (code == kKwEndApp) break;
    // Saved upper-cased for AddressWord's log line, which names the keyword while the parse is
    // deep inside a handler.
    keyword_ = plat::AsciiUpper(keyword);
    Dispatch(code, keyword, value, continued);
  }
  in_ = nullptr;
}

// Later lines overwrite earlier scalar settings and add to lists, so for path and number keywords
// the last line in the file wins.
void ControlReader::Dispatch(Keyword code, const std::string& keyword, const std::string& value,
                             bool continued) {
  // Option words run first and return, so the switch below never sees them.
  for (const OptionWord& w : kOptionWords)
    if (w.code == code) {
      if (w.set) cfg_.options |= w.bit;
      else cfg_.options &= ~w.bit;
      return;
    }
  switch (code) {
    case kKwAddress: Address(value); break;
    case kKwEcho: Echo(value, continued); break;
    case kKwGroup: Group(value); break;
    case kKwRoute: Route(value); break;
    case kKwToName: ToName(value); break;
    case kKwInbound:
      // An empty INBOUND is ignored, so it does not count toward the vital INBOUND check in
      // ControlFileRead.
      if (!value.empty()) cfg_.inbound.push_back(value);
      break;
    case kKwMyNames: cfg_.myNames.push_back(value); break;
    case kKwMsgArea: MsgArea(value); break;
    case kKwProtect: Protect(value); break;
    case kKwPassword: Password(value); break;
    case kKwAddrControl: AddrControl(value); break;
    case kKwForwardList: ForwardList(value); break;
    case kKwUplink: AddressList(nodes_.uplinks, value, "Uplink"); break;
    case kKwNewAreaNodes: AddressList(nodes_.newAreaNodes, value, "NewAreaNodes"); break;
    case kKwNewAreaCreate: AddressList(nodes_.newAreaCreate, value, "NewAreaCreate"); break;
    // A later APPLICATION line inside the chosen section is ignored, and reading goes on into the
    // next section's lines.
    case kKwApplication: break;  // a section of another application, or none chosen
    case kKwEndApp: break;

    case kKwGroupIn: cfg_.groupIn = PathNormalize(value); break;
    case kKwGroupOut: cfg_.groupOut = PathNormalize(value); break;
    case kKwGroupHold: cfg_.groupHold = PathNormalize(value); break;
    case kKwMsgDir: cfg_.msgDir = PathNormalize(value); break;
    case kKwOutbound: cfg_.outbound = PathNormalize(value); break;
    case kKwMessages: cfg_.messages = PathNormalize(value); break;
    // These six path values are only truncated; unlike the directory keywords above they are not
    // passed through PathNormalize here.
    case kKwAreaFile: cfg_.areaFile = Fixed(value, kFixedPath); break;
    case kKwFileArea: cfg_.fileArea = Fixed(value, kFixedPath); break;
    case kKwHold: cfg_.hold = Fixed(value, kFixedPath); break;
    case kKwFlagsPath: cfg_.flagsPath = Fixed(value, kFixedPath); break;
    case kKwDupePath: cfg_.dupePath = Fixed(value, kFixedPath); break;
    case kKwTollmrHelp: cfg_.tollmrHelp = Fixed(value, kFixedPath); break;
    case kKwLogFile:
      // An empty LOGFILE leaves any log already opened in place; a non-empty one opens the new log
      // at once, so lines read after it log there.
      if (!value.empty()) {
        cfg_.logFile = value;
        LogOpen(value);
      }
      break;
    case kKwNukeAreaFile: cfg_.nukeAreaFile = Fixed(value, kFixedList); break;
    case kKwListOfAreas: cfg_.listOfAreas = Fixed(value, kFixedList); break;

    case kKwArchive: cfg_.archive = value; break;
    case kKwUnarchive: cfg_.unarchive = value; break;
    case kKwPriorToRoute: cfg_.priorToRoute = value; break;
    case kKwPktSorter:
      cfg_.pktSorter = Fixed(value, kFixedSorter);
      cfg_.pktSorterOn = true;
      break;
    case kKwChildProcess: cfg_.childProcess = true; break;
    case kKwUseSystem: cfg_.useSystem = true; break;

    // NETAREA and NETPATH are one setting; the later of the two lines wins.
    case kKwNetArea:
    case kKwNetPath:
      cfg_.netArea = Number32(value);
      // Text is kept only when the number reads as 0 and the value starts with '$'. Example:
      // "$NET" gives netArea 0 and text "$NET"; "12" gives 12 and clears the text.
      cfg_.netAreaText = (cfg_.netArea == 0 && !value.empty() && value[0] == '$') ? value : std::string();
      break;
    // Example: "64" or a missing value gives 128; "512" gives 512.
    case kKwPackSize: cfg_.packSize = std::max(Number32(value), 128); break;
    case kKwMaxDupes: {
      const int64_t v = Number(value);
      // Both negative and over-large values become 8100: "9000" and "-1" give 8100. Text that is
      // not a number gives 0, which ControlFileRead later turns into kOptNoDupeChecking.
      cfg_.maxDupes = static_cast<uint16_t>(v < 0 || v > 8100 ? 8100 : v);
      break;
    }
    // Values below 10, including a missing one, give 10.
    case kKwGrungeAttempts: cfg_.grungeAttempts = std::max(Number32(value), 10); break;
    case kKwMaxToHibit: cfg_.maxToHibit = static_cast<uint8_t>(Number(value)); break;
    case kKwMaxFromHibit: cfg_.maxFromHibit = static_cast<uint8_t>(Number(value)); break;
    case kKwMaxSubjHibit: cfg_.maxSubjHibit = static_cast<uint8_t>(Number(value)); break;
    case kKwMaxMsgSize: {
      // The value's own remainder modulo 4096 is added, as it always was.
      const int64_t v = std::clamp<int64_t>(Number(value), 65536, INT32_MAX);
      // Example: 70000 is in range, and 70000 % 4096 = 4464, giving 74464. A value of 0 clamps to
      // 65536, whose remainder is 0, so it stays 65536. The largest, INT32_MAX, gains 4095 and
      // still fits in uint32.
      cfg_.maxMsgSize = static_cast<uint32_t>(v + v % 4096);
      break;
    }
    case kKwMaxFeed: cfg_.maxFeed = Number32(value); break;
    case kKwVerbose:
      cfg_.verbose = Number32(value);
      // The log picks up the new level at once, so messages from the lines after VERBOSE follow
      // it.
      LogSetVerbose(cfg_.verbose);
      break;
    case kKwCacheHandles: {
      const int64_t v = Number(value);
      // A value outside 1..10, or one that is not a number, leaves the earlier setting unchanged
      // instead of clamping.
      if (v >= 1 && v <= 10) cfg_.cacheHandles = static_cast<int32_t>(v);
      break;
    }
    case kKwDefaultTicArea: cfg_.defaultTicArea = Number32(value); break;
    case kKwTic2FilesBbs: {
      const std::vector<std::string> w = Words(value);
      // All three slots are always set: missing words give 0. Example: "5 7" gives {5, 7, 0};
      // words after the third are ignored.
      for (size_t i = 0; i < 3; ++i) cfg_.tic2FilesBbsValues[i] = i < w.size() ? Number32(w[i]) : 0;
      cfg_.tic2FilesBbs = true;
      break;
    }
    case kKwFileCollision:
      // Only an exact match (ignoring case) picks 2 or 3; any other text, including an empty
      // value, gives 1.
      cfg_.fileCollision = plat::SameTextNoCase(value, "renamenew")   ? 2
                           : plat::SameTextNoCase(value, "renameold") ? 3
                                                                         : 1;
      break;
    case kKwNotifyNewPersonal: cfg_.notifyNewPersonal = Number(value) != 0; break;
    case kKwNotifyNewNet: cfg_.notifyNewNet = Number(value) != 0; break;
    case kKwPriority: Priority(value); break;

    // This flips the bit rather than setting it, so two NOINDEXES lines cancel each other.
    case kKwNoIndexes: cfg_.options ^= kOptNoIndexes; break;
    case kKwImportAllNetmail: cfg_.importAllNetmail = true; break;
    case kKwNoTicCrc: cfg_.noTicCrc = true; break;
    case kKwUpdateFileControl: cfg_.updateFileControl = true; break;
    case kKwMakeNewAreas: cfg_.makeNewAreas = true; break;
    case kKwPercentFrom: cfg_.percentFrom = true; break;
    case kKwRescan: cfg_.rescan = true; break;
    case kKwMakeIntlKludge: cfg_.makeIntlKludge = true; break;
    case kKwPointKludge: cfg_.pointKludge = true; break;
    case kKwAddPathToSpth: cfg_.addPathToSpth = true; break;
    case kKwStripPathFromSpth: cfg_.stripPathFromSpth = true; break;
    case kKwNewArchiveStyle: cfg_.newArchiveStyle = true; break;
    case kKwDebug:
      cfg_.debug = true;
      LogSetDebug(true);
      break;
    case kKwNukeArea: cfg_.nukeArea = true; break;
    case kKwNukeRemove: cfg_.nukeRemove = true; break;
    case kKwDefKey: cfg_.defKey = Fixed(value, kMaxKeyLength); break;
    case kKwDefLock: cfg_.defLock = Fixed(value, kMaxLockLength); break;

    // The reserved codes and every word that ControlKeywordLookup does not know (code 0) end here.
    default:
      // The value may hold a password of a misspelt keyword: only the
      // keyword and where it stands are written.
      LogWrite("Unknown keyword \"%s\" (%s line %u)", keyword.c_str(), fileName_.c_str(), lineNo_);
      break;
  }
}

// Returns 0 on success; the cursor is passed on unchanged so the parser advances it past the
// address for the caller's next word.
int ControlReader::AddressWord(const char** cursor, NodeEntry* target, const NodeEntry* defaults,
                               const AddressCompleter* fast) {
  if (FtnAddressParseWhole(cursor, target, defaults, fast) == 0) return 0;
  // *cursor is logged through WordForLog, so only the failing word up to a password's '(' is
  // written.
  LogWrite("Address \"%s\" on the %s line does not parse (%s line %u)", WordForLog(*cursor).c_str(),
           keyword_.c_str(), SafeText(fileName_).c_str(), lineNo_);
  return -1;
}

// Takes every address word on the line as one of our own; several ADDRESS lines add to the same
// list.
void ControlReader::Address(const std::string& value) {
  const char* cursor = value.c_str();
  bool first = true;
  for (;;) {
    while (IsBlank(*cursor)) ++cursor;
    if (!*cursor) break;
    auto entry = std::make_unique<NodeEntry>();
    // The defaults are the first own address, so after the first ADDRESS, short forms are
    // completed from it; for the first address ever, the head is null.
    if (AddressWord(&cursor, entry.get(), nodes_.own.Head()) != 0) {
      // A bad first word gets a verbose message as well as AddressWord's log; a bad later word
      // only stops the line, keeping the addresses before it.
      if (first) LogVerbose(2, "Invalid address skipped");
      break;
    }
    first = false;
    NodeEntry* own = nodes_.own.Append(std::move(entry));
    // An own address written with a packet password is also registered as a passworded node; the
    // copy has next cleared so it carries no link into the own list.
    if (!own->pktPassword.empty()) {
      NodeEntry copy = *own;
      copy.next = nullptr;
      if (!nodes_.PktPasswordRegister(&copy)) LogVerbose(2, "Address: Out of memory");
    }
  }
}

// Parses the links in `text`; false when the line's first link word was no
// address (the whole ECHO line is then dropped).
bool ControlReader::EchoLinks(EchoArea& area, const char* text, NodeEntry*& previous, bool firstOfLine,
                              bool* outOfMemory) {
  // The defaults are the link before, on this line or an earlier continuation line, so "1:2/3 4 5"
  // completes 4 and 5 from 1:2/3.
  const char* cursor = text;
  for (;;) {
    while (IsBlank(*cursor)) ++cursor;
    if (!*cursor) return true;
    NodeEntry parsed;
    const NodeEntry* defaults = previous ? previous : nodes_.own.Head();
    // An invalid first word on the ECHO line drops the whole area; any later invalid word, and
    // every invalid word on a continuation line, only ends the current line, keeping the links
    // before it.
    if (AddressWord(&cursor, &parsed, defaults, &nodes_) != 0) return !firstOfLine;
    firstOfLine = false;
    // Links point at the shared known-node entry, so settings that PASSWORD or ADDRCONTROL give to
    // that address apply to every area that lists it.
    NodeEntry* known = nodes_.KnownNodeRegister(&parsed);
    if (!known) {
      *outOfMemory = true;
      return true;
    }
    area.links.push_back(known);
    previous = known;
  }
}

void ControlReader::Echo(const std::string& value, bool continued) {
  // Saved because reading continuation lines advances lineNo_, while the duplicate warnings below
  // should name the ECHO line itself.
  const unsigned firstLine = lineNo_;
  // The links of a line ending in '+' go on in the next line(s).
  auto withoutMark = [](std::string text, bool marked) {
    if (marked) {
      // Removes the '+' and any blanks before it, so "1:2/3 +" leaves "1:2/3".
      text.pop_back();
      StripTrailing(text);
    }
    return text;
  };
  const std::string line = withoutMark(value, continued);
  const std::vector<std::string> words = Words(line);
  bool drop = false;
  std::unique_ptr<EchoArea> area;
  // An ECHO line needs a tag and an area number; links are optional, so "TAG 12" gives an area
  // with no links.
  if (words.size() < 2) {
    LogVerbose(2, "Incomplete echo \"%s\" skipped", value.c_str());
    drop = true;
  } else {
    area = std::make_unique<EchoArea>();
    // Tags are stored upper-cased, so lookups and the duplicate check below are not affected by
    // case.
    area->tag = plat::AsciiUpper(words[0]);
    area->tagHash = NameHash16(area->tag);
    area->areaNumber = Number32(words[1]);
    if (area->areaNumber == 0 && words[1][0] == '$') area->areaText = words[1];
    // Every area starts with DEFLOCK's value as it stands when this line is read; a DEFLOCK later
    // in the file does not change areas already made, and PROTECT can replace it.
    area->lock = cfg_.defLock;
    NodeEntry* previous = nullptr;
    bool outOfMemory = false;
    const std::string links = AfterWords(line, 2);
    if (!EchoLinks(*area, links.c_str(), previous, true, &outOfMemory)) {
      LogVerbose(2, "Invalid address info for echo \"%s\"", area->tag.c_str());
      drop = true;
    }
    std::string next;
    // Stops at end of input, at a line not ending in '+', at an empty line, or once memory ran
    // out; the continuation lines are read here and never go through ReadFile.
    while (!drop && !outOfMemory && continued && NextPiece(next)) {
      // An empty continuation line ends the links.
      if (!PrepareLine(next)) break;
      continued = next.back() == '+';
      next = withoutMark(next, continued);
      EchoLinks(*area, next.c_str(), previous, false, &outOfMemory);
    }
    if (outOfMemory) {
      LogVerbose(2, "Echo: Out of memory");
      drop = true;
    }
  }
  // The continuation lines of a dropped line are no keywords of their own.
  std::string next;
  // Consumes the same continuation lines the loop above would have taken, so the links of a
  // dropped ECHO are not read as keywords.
  while (drop && continued && NextPiece(next)) {
    if (!PrepareLine(next)) break;
    continued = next.back() == '+';
  }
  if (drop) return;
  // The duplicate is still appended after the warning; EchoAreaFind is called before the append,
  // so it finds only an earlier definition.
  if (EchoAreaFind(cfg_, area->tag))
    LogWrite("ECHO \"%s\" defined again (%s line %u): mail arriving for the tag goes by its first definition",
             SafeText(area->tag).c_str(), SafeText(fileName_).c_str(), firstLine);
  if (area->areaNumber != 0) {
    // Two echoes in one message base: allowed, but never in silence.
    const auto [first, isNew] = areaNumberTags_.emplace(area->areaNumber, area->tag);
    // Repeating the same tag with the same number does not warn here, since the defined-again
    // warning above already covers it.
    if (!isNew && first->second != area->tag)
      LogWrite("ECHO \"%s\" (%s line %u) has area number %d, as ECHO \"%s\" has: the mail of both goes into one "
               "message base",
               SafeText(area->tag).c_str(), SafeText(fileName_).c_str(), firstLine, area->areaNumber,
               SafeText(first->second).c_str());
  }
  cfg_.EchoAreaAppend(std::move(area));
}

// Needs at least an id, an area number, a keep-days count, and either an uplink address or a '!'
// moderation word; a fifth word is the request password.
void ControlReader::Group(const std::string& value) {
  const std::vector<std::string> w = Words(value);
  if (w.size() < 4) {
    LogVerbose(2, "Incomplete group \"%s\" skipped", value.c_str());
    return;
  }
  auto group = std::make_unique<GroupArea>();
  group->id = w[0];
  group->idHash = NameHash16(group->id);
  group->areaNumber = Number32(w[1]);
  // The same '$' rule as ECHO and NETAREA: text is kept only when the number reads as 0.
  if (group->areaNumber == 0 && w[1][0] == '$') group->areaText = w[1];
  group->keepDays = Number32(w[2]);
  if (w[3][0] == '!') {
    // Example: "!p" gives 'P' and partial moderation; a bare "!" gives '\0', which falls to the
    // default branch and is logged as a blank.
    const char option = w[3].size() > 1 ? plat::AsciiUpper(w[3][1]) : '\0';
    switch (option) {
      case 'F': group->moderation = kModerationFull; break;
      case 'P': group->moderation = kModerationPartial; break;
      case 'N': group->moderation = kModerationNone; break;
      default:
        group->moderation = kModerationNone;
        LogVerbose(2, "Invalid topstar option \"%c\" for group \"%s\"", option ? option : ' ', w[0].c_str());
        break;
    }
  } else {
    NodeEntry parsed;
    const char* cursor = w[3].c_str();
    // A bad uplink drops the whole group, unlike an unknown '!' word, which keeps it with no
    // moderation.
    if (AddressWord(&cursor, &parsed, nodes_.own.Head()) != 0) {
      LogVerbose(2, "Invalid address info for group \"%s\"", w[0].c_str());
      return;
    }
    group->uplink = nodes_.KnownNodeRegister(&parsed);
    if (!group->uplink) {
      LogVerbose(2, "Group: Out of memory");
      return;
    }
  }
  if (w.size() > 4) group->requestPassword = w[4];
  cfg_.groups.push_back(std::move(group));
}

// Needs a mask, a flavour and a target; anything after the target is kept whole as the archive
// command.
void ControlReader::Route(const std::string& value) {
  const std::vector<std::string> w = Words(value);
  if (w.size() < 3) {
    LogVerbose(2, "Incomplete route \"%s\" skipped", value.c_str());
    return;
  }
  auto route = std::make_unique<RouteEntry>();
  route->mask = w[0];
  const char flavour = plat::AsciiUpper(w[1][0]);
  // Only the first character of the flavour word counts. Example: "crash" gives 'C', and "x" falls
  // back to 'H'.
  route->flavour = std::string_view("CHDNM").find(flavour) != std::string_view::npos ? flavour : 'H';
  // The three keywords are checked before the address parse, so a target spelled as one of them is
  // never read as an address.
  if (plat::SameTextNoCase(w[2], "SAME")) {
    route->kind = kRouteSame;
  } else if (plat::SameTextNoCase(w[2], "POINTROUTE")) {
    route->kind = kRoutePoint;
  } else if (plat::SameTextNoCase(w[2], "HOSTROUTE")) {
    route->kind = kRouteHost;
  } else {
    NodeEntry parsed;
    const char* cursor = w[2].c_str();
    if (AddressWord(&cursor, &parsed, nodes_.own.Head()) != 0) {
      LogVerbose(2, "Invalid address info for route \"%s\"", w[0].c_str());
      return;
    }
    route->via = nodes_.KnownNodeRegister(&parsed);
    if (!route->via) {
      LogVerbose(2, "Route: Out of memory");
      return;
    }
  }
  // Taken from the original value so blanks inside the command are kept; with no fourth word it is
  // empty.
  route->archiveCommand = AfterWords(value, 3);
  cfg_.routes.push_back(std::move(route));
}

void ControlReader::ToName(const std::string& value) {
  // The first character is the opening quote; the name runs to the next one.
  const size_t close = value.size() > 1 ? value.find('"', 1) : std::string::npos;
  const std::string rest = close == std::string::npos ? std::string() : value.substr(close + 1);
  const std::vector<std::string> w = Words(rest);
  if (close == std::string::npos || w.empty()) {
    LogVerbose(2, "Incomplete To: \"%s\" skipped", value.c_str());
    return;
  }
  auto entry = std::make_unique<ToNameEntry>();
  // The name keeps its case and any blanks inside the quotes; only its hash is used for matching
  // speed.
  entry->name = value.substr(1, close - 1);
  entry->nameHash = NameHash16(entry->name);
  const std::string argument = AfterWords(rest, 1);
  const std::string& command = w[0];
  if (plat::SameTextNoCase(command, "MSG")) {
    entry->kind = kToNameMsg;
  } else if (plat::SameTextNoCase(command, "AREACNTL")) {
    entry->kind = kToNameAreaControl;
  } else if (plat::SameTextNoCase(command, "ROUTE") || plat::SameTextNoCase(command, "PROG")) {
    // MSG and AREACNTL take no argument; ROUTE and PROG need one, and a missing one drops the
    // line.
    if (argument.empty()) {
      LogVerbose(2, "Incomplete To: \"%s\" skipped", value.c_str());
      return;
    }
    if (plat::SameTextNoCase(command, "PROG")) {
      entry->kind = kToNameProg;
      // The whole rest of the line after the command word, blanks included, is the program,
      // upper-cased.
      entry->program = plat::AsciiUpper(argument);
    } else {
      entry->kind = kToNameRoute;
      NodeEntry parsed;
      const char* cursor = argument.c_str();
      if (AddressWord(&cursor, &parsed, nodes_.own.Head()) != 0) {
        LogVerbose(2, "Invalid To: address \"%s\"--skipped", argument.c_str());
        return;
      }
      entry->routeNode = nodes_.KnownNodeRegister(&parsed);
      // A failed registration drops the entry without a message of its own, unlike the other
      // handlers.
      if (!entry->routeNode) return;
    }
  } else {
    LogVerbose(2, "Invalid To: command \"%s\"--skipped", command.c_str());
    return;
  }
  cfg_.toNames.push_back(std::move(entry));
}

// Attaches a directory to an ECHO already read, so the MSGAREA line must come after its ECHO, in
// this file or one read earlier.
void ControlReader::MsgArea(const std::string& value) {
  const std::vector<std::string> w = Words(value);
  // The directory is everything after the tag, so paths containing blanks survive; trailing blanks
  // are stripped before normalizing.
  std::string dir = AfterWords(value, 1);
  StripTrailing(dir);
  dir = PathNormalize(dir);
  if (w.empty() || dir.empty()) {
    LogVerbose(2, "Incomplete Dotmsgarea \"%s\" skipped", value.c_str());
    return;
  }
  EchoArea* area = EchoAreaFind(cfg_, w[0]);
  if (!area) {
    LogVerbose(2, "Unmatched dotmsgarea \"%s\" skipped", value.c_str());
    return;
  }
  area->fileDirectory = dir;
}

// Example: "TAG 5, LOCK" gives rest "5, LOCK", security level 5 and lock "LOCK"; "TAG 5" sets the
// level only and keeps the area's current lock.
void ControlReader::Protect(const std::string& value) {
  const std::vector<std::string> w = Words(value);
  if (w.size() < 2) {
    LogVerbose(2, "Incomplete PROTECT \"%s\" skipped", value.c_str());
    return;
  }
  EchoArea* area = EchoAreaFind(cfg_, w[0]);
  // An unknown tag is skipped with no message.
  if (!area) return;
  const std::string rest = AfterWords(value, 1);
  const size_t comma = rest.find(',');
  area->securityLevel = Number32(rest.substr(0, comma));
  if (comma != std::string::npos) {
    std::string lock = rest.substr(comma + 1);
    StripLeading(lock);
    area->lock = Fixed(lock, kMaxLockLength);
  }
}

// Only the second word becomes the password; any further words on the line are ignored.
void ControlReader::Password(const std::string& value) {
  const std::vector<std::string> w = Words(value);
  if (w.size() < 2) {
    // Packets of that node would pass as if it had no password: said whatever VERBOSE says.
    LogWrite("Incomplete Password Line \"%s\" skipped (%s line %u)", WordForLog(value).c_str(),
             SafeText(fileName_).c_str(), lineNo_);
    return;
  }
  NodeEntry parsed;
  const char* cursor = w[0].c_str();
  if (AddressWord(&cursor, &parsed, nodes_.own.Head()) != 0) {
    // The address only: the rest of the line is the password.
    LogVerbose(2, "Invalid address info for password \"%s\"", w[0].c_str());
    return;
  }
  parsed.pktPassword = w[1];
  // The node is registered with its password through the known-node list, so ECHO links and routes
  // to the same address share it.
  if (!nodes_.KnownNodeRegister(&parsed)) LogVerbose(2, "Password: Out of memory");
}

// Line form: address, area-control password, level[,key], packet options. Settings are written
// onto the shared known-node entry, replacing any earlier ADDRCONTROL for it.
void ControlReader::AddrControl(const std::string& value) {
  const std::vector<std::string> w = Words(value);
  if (w.size() < 2) {
    LogVerbose(2, "Incomplete Address Control Line \"%s\" skipped", value.c_str());
    return;
  }
  NodeEntry parsed;
  const char* cursor = w[0].c_str();
  if (AddressWord(&cursor, &parsed, nodes_.own.Head()) != 0) {
    LogVerbose(2, "Invalid address control info for \"%s\"", w[0].c_str());
    return;
  }
  NodeEntry* node = nodes_.KnownNodeRegister(&parsed);
  if (!node) return;
  // "." keeps whatever area-control password the node already had.
  if (w[1] != ".") node->acPassword = w[1];
  const std::string levelKey = w.size() > 2 ? w[2] : std::string();
  const size_t comma = levelKey.find(',');
  // Example: "10,ABC" gives level 10 and key "ABC"; "10,." gives the default key; "10,-" gives no
  // key; "10" alone gives the default key; a missing third word gives level 0 and the default key.
  node->acLevel = Number32(levelKey.substr(0, comma));
  if (comma == std::string::npos) {
    node->key = cfg_.defKey;
  } else {
    const std::string key = levelKey.substr(comma + 1);
    node->key = key == "." ? cfg_.defKey : key == "-" ? std::string() : Fixed(key, kMaxKeyLength);
  }
  // The first variant found wins, in this order.
  static const struct {
    const char* text;
    uint32_t bit;
  } kVariants[] = {{"TYPE2+QM", kPktType2PlusQm}, {"TYPE2QM", kPktType2Qm}, {"TYPE2+", kPktType2Plus},
                   {"TYPE2", kPktType2}, {"TYPE3", kPktType3}};
  const std::string options = w.size() > 3 ? plat::AsciiUpper(w[3]) : std::string();
  // Cleared first so that a later ADDRCONTROL line for the same node with no variant does not keep
  // the earlier one.
  node->packetOptions = 0;
  for (const auto& v : kVariants)
    if (options.find(v.text) != std::string::npos) {
      node->packetOptions = v.bit;
      break;
    }
  // Found anywhere in the options word, alongside or without a packet variant; options are
  // upper-cased, so case does not matter.
  node->atPath = options.find("@PATH") != std::string::npos ? 1 : 0;
}

// Line form: uplink, list file, password[,lock], then an optional To name and an optional own
// address to send from.
void ControlReader::ForwardList(const std::string& value) {
  const std::vector<std::string> w = Words(value);
  auto entry = std::make_unique<ForwardListEntry>();
  // With no words, the cursor stays an empty string so nothing is dereferenced before the empty
  // check short-circuits.
  const char* cursor = w.empty() ? "" : w[0].c_str();
  if (w.empty() || AddressWord(&cursor, &entry->uplink, nodes_.own.Head()) != 0) {
    LogVerbose(2, "ForwardList: Invalid address skipped");
    return;
  }
  if (w.size() < 3) {
    LogVerbose(2, "ForwardList: Incomplete line for %s skipped", w[0].c_str());
    return;
  }
  entry->listFile = w[1];
  const size_t comma = w[2].find(',');
  entry->password = w[2].substr(0, comma);
  if (comma == std::string::npos) {
    entry->lock = cfg_.defLock;
  } else {
    const std::string lock = w[2].substr(comma + 1);
    // The same lock rules as ADDRCONTROL's key: "." means DEFLOCK, "-" means none, and anything
    // else is truncated.
    entry->lock = lock == "." ? cfg_.defLock : lock == "-" ? std::string() : Fixed(lock, kMaxLockLength);
  }
  if (w.size() > 3) entry->toName = w[3];
  // Our first address is the default; the fifth word replaces it only when it parses and matches
  // one of our own addresses, and a non-matching one is dropped without a message.
  entry->ourAddress = nodes_.own.Head();
  if (w.size() > 4) {
    NodeEntry ours;
    const char* ourCursor = w[4].c_str();
    if (AddressWord(&ourCursor, &ours, nodes_.own.Head()) == 0)
      if (NodeEntry* own = nodes_.OwnAddressFind(ours)) entry->ourAddress = own;
  }
  cfg_.forwardLists.push_back(std::move(entry));
}

// Appends every address on the line to one of the uplink or new-area lists; each address is
// completed from the one before it, and the first from our first own address.
void ControlReader::AddressList(NodeList& list, const std::string& value, const char* name) {
  const char* cursor = value.c_str();
  NodeEntry* previous = nullptr;
  for (;;) {
    while (IsBlank(*cursor)) ++cursor;
    if (!*cursor) break;
    auto entry = std::make_unique<NodeEntry>();
    if (AddressWord(&cursor, entry.get(), previous ? previous : nodes_.own.Head(), &nodes_) != 0) {
      // Only a bad first word is reported; a bad later word silently ends the line, keeping the
      // addresses already added.
      if (!previous) LogVerbose(2, "%s: Invalid address skipped", name);
      break;
    }
    previous = list.Append(std::move(entry));
  }
}

void ControlReader::Priority(const std::string& value) {
  const std::vector<std::string> w = Words(value);
  // Example: "9 40" gives class 4 and delta 31; an empty value gives class 1 (0 clamped up) and
  // delta 0.
  const int cls = static_cast<int>(std::clamp<int64_t>(w.empty() ? 0 : Number(w[0]), 1, 4));
  const int delta = static_cast<int>(std::clamp<int64_t>(w.size() < 2 ? 0 : Number(w[1]), 0, 31));
  // The priority is applied to the running thread as the line is read, not stored in the
  // configuration.
  if (plat::SetThreadPriority(static_cast<plat::PriorityClass>(cls), delta) == 0)
    LogVerbose(2, "My priority set to %d,%d", cls, delta);
  else
    LogVerbose(2, "Couldn't adjust my priority.");
}

// "2:5047/13.0@fidonet" as the configuration dump shows it.
static std::string AddressDump(const FtnAddress& a) {
  // An empty domain prints as "<null>" through OrNull.
  return plat::FtnAddressDomainLast(a.zone, a.net, a.node, a.point, OrNull(a.domain));
}

// Written only when DEBUG is on; every password is shown only as set or not set, through Masked.
void ConfigurationDump(const TosserConfig& cfg, const NodeLists& nodes) {
  auto addressLine = [](const char* indent, const NodeEntry& n) {
    LogWrite("%sAddress %s", indent, AddressDump(n).c_str());
  };
  LogWrite("My Addresses:");
  for (const NodeEntry* n = nodes.own.Head(); n; n = n->next)
    LogWrite(" Address %s  <%s>", AddressDump(*n).c_str(),
             Masked(n->pktPassword, "-nopassword-", "set"));
  LogWrite("Known Addresses:");
  for (const NodeEntry* n = nodes.known.Head(); n; n = n->next)
    LogWrite(" Address %s  <%s> (%08X)", AddressDump(*n).c_str(),
             Masked(n->pktPassword, "-nopassword-", "set"), n->packetOptions);
  LogWrite("Echo Areas and known addresses for each:");
  for (const auto& area : cfg.echoAreas) {
    LogWrite("Echo '%s'", area->tag.c_str());
    LogWrite(" Security Level: %d   Lock: '%s'  Vantri Msg Area #%d", area->securityLevel, OrNull(area->lock),
             area->areaNumber);
    for (const NodeEntry* link : area->links) addressLine("  ", *link);
  }
  const struct {
    const NodeList& list;
    const char* title;
  } lists[] = {{nodes.uplinks, "Uplinks:"},
               {nodes.newAreaNodes, "Nodes to automatically add to new areas:"},
               {nodes.newAreaCreate, "Nodes which can create new areas:"}};
  for (const auto& l : lists) {
    // Empty lists are left out, headings included.
    if (l.list.Empty()) continue;
    LogWrite("%s", l.title);
    for (const NodeEntry* n = l.list.Head(); n; n = n->next) addressLine("  ", *n);
  }
  if (!cfg.forwardLists.empty()) {
    LogWrite("Echo Area Lists:");
    for (const auto& f : cfg.forwardLists)
      LogWrite("  \"%s\"  Uplink: %s  To: '%s' Password: '%s' Lock: \"%s\"", f->listFile.c_str(),
               AddressDump(f->uplink).c_str(),
               OrNull(f->toName), Masked(f->password, "<null>"), OrNull(f->lock));
  }
  if (!nodes.passworded.empty()) {
    LogWrite("PKT Passworded Nodes:");
    for (const NodeEntry* n : nodes.passworded)
      LogWrite("  Address %s <%s>", AddressDump(*n).c_str(),
               Masked(n->pktPassword, "null", "set"));
  }
}

}  // namespace

// The map is built once, on the first call, from kKeywords; the lookup upper-cases the word, so
// keywords match regardless of case.
int ControlKeywordLookup(std::string_view word) {
  static const std::unordered_map<std::string, int> index = [] {
    std::unordered_map<std::string, int> m;
    for (const KeywordEntry& k : kKeywords) m.emplace(k.word, k.code);
    return m;
  }();
  // An empty word, as from a line starting with a blank before PrepareLine strips it, would fail
  // the lookup anyway; this returns kKwNone without building a string.
  if (word.empty()) return 0;
  auto it = index.find(plat::AsciiUpper(word));
  return it == index.end() ? 0 : it->second;
}

// Returns 0 when the configuration is usable, -1 when the control file is absent or vital entries
// are missing, and -2 when a file exists but cannot be read whole or the paused list fails to
// load.
int ControlFileRead(TosserConfig& cfg, NodeLists& nodes, const char* name, const char* appName) {
  // A null or empty name falls back to the default file name.
  const std::string file = (name && *name) ? name : "TOLLMR.CTL";
  cfg.controlFile = file;
  LinePieces in(kWholeLine);
  if (!in.Open(file)) {
    // errno is saved at once, before logging or the message box can change it.
    const int err = errno;
    // A file that is absent (ENOENT or ENOTDIR) gets -1, while one that exists but cannot be
    // opened gets -2 with the system's reason.
    if (!Missing(err)) {
      // There but not to be read: no plain end of the run.
      LogWrite("The control file \"%s\" could not be opened: %s", file.c_str(), std::strerror(err));
      MessageBoxShow("TollMr", "Can't Read Config File \"" + SafeText(file) + "\": " + std::strerror(err));
      return -2;
    }
    MessageBoxShow("TollMr", "Can't Open Config File");
    return -1;
  }
  ControlReader reader(cfg, nodes);
  // A null appName means no section, so the whole file is read.
  reader.ReadFile(in, file, appName ? appName : "");
  if (in.Failed()) {
    // A control file cut by a failed read would run with part of its
    // settings (links, passwords, routes): nothing runs on it.
    LogWrite("The control file \"%s\" could not be read whole: %s", file.c_str(), std::strerror(in.Error()));
    MessageBoxShow("TollMr", "Can't Read Config File");
    return -2;
  }
  in.Close();

  if (!cfg.areaFile.empty()) {
    // Read once, from its first line, whatever AREAFILE lines it holds.
    const std::string areaFile = cfg.areaFile;
    LinePieces areas(kWholeLine);
    if (areas.Open(areaFile)) {
      // The area file is read with no application, so APPLICATION lines in it are ignored and its
      // first ENDAPP ends it.
      reader.ReadFile(areas, areaFile, "");
      if (areas.Failed()) {
        // Areas and links missing from a cut echo area file would route
        // their mail as unknown: nothing runs on it.
        LogWrite("The echo area file \"%s\" could not be read whole: %s", areaFile.c_str(),
                 std::strerror(areas.Error()));
        return -2;
      }
    } else if (const int err = errno; !Missing(err)) {
      // Every echo message would go to the unknown-area packet.
      LogWrite("The echo area file \"%s\" could not be opened: %s", areaFile.c_str(), std::strerror(err));
      return -2;
    } else {
      // An absent area file is logged but the run goes on with whatever the control file defined.
      LogWrite("Couldn't open the echo area file \"%s\" named by AREAFILE", areaFile.c_str());
    }
  } else {
    // With no AREAFILE, the control file itself is recorded as the area file, truncated like any
    // AREAFILE value.
    cfg.areaFile = Fixed(file, kFixedPath);
  }

  if (!cfg.fileArea.empty()) {
    // The TIC file-area control file named by FILEAREA is loaded here once
    // the TIC file echo lands.
  }
  // Loaded after both files so that addresses from either are already in nodes.
  if (!PausedListLoad(nodes)) return -2;

  // Defaults are filled in only after both files are read, so an explicit MSGDIR or OUTBOUND
  // anywhere wins.
  if (cfg.msgDir.empty()) cfg.msgDir = "Message_Bases";
  if (cfg.outbound.empty()) cfg.outbound = "Mailer\\Outbound_Mail";

  const bool groups = !cfg.groups.empty();
  const bool haveInbound = !cfg.inbound.empty();
  // GROUPIN and GROUPOUT are required only when at least one GROUP line was read.
  const bool haveGroupIn = !groups || !cfg.groupIn.empty();
  const bool haveGroupOut = !groups || !cfg.groupOut.empty();
  const bool haveAddress = !nodes.own.Empty();
  // A NETAREA given as '$' text counts as present even though its number is 0.
  const bool haveNetArea = cfg.netArea != 0 || !cfg.netAreaText.empty();
  if (!(haveInbound && haveGroupIn && haveGroupOut && haveAddress && haveNetArea)) {
    // Every missing item is listed before returning, not just the first one found.
    LogText("\nFatal error:  \"%s\" missing vital info:\n", file.c_str());
    if (!haveInbound) LogText(" INBOUND\n");
    if (!haveGroupIn) LogText(" GROUPIN directory\n");
    if (!haveGroupOut) LogText(" GROUPOUT directory\n");
    if (!haveAddress) LogText(" ADDRESS\n");
    if (!haveNetArea) LogText(" NETAREA #\n");
    return -1;
  }
  if (cfg.echoAreas.empty() && !groups) LogText("\nProcessing netmail only (no GROUPs or ECHOs listed)\n");
  // MAXDUPES of 0, including a value that was not a number, turns dupe checking off as
  // NODUPECHECKING would.
  if (cfg.maxDupes == 0) cfg.options |= kOptNoDupeChecking;
  // The dump runs before ConfigPathsConvert, so it shows the configuration as read.
  if (cfg.debug) ConfigurationDump(cfg, nodes);
  ConfigPathsConvert(cfg);
  return 0;
}

// Splits "FILE(APP)" into file name and application. Example: "TOLLMR.CTL(MAIL)" gives
// "TOLLMR.CTL" and "MAIL"; with no '(' the whole argument is the file and the application is
// empty.
void SplitControlArgument(const std::string& arg, std::string* file, std::string* app) {
  size_t open = arg.find('(');
  if (open == std::string::npos) {
    *file = arg;
    app->clear();
    return;
  }
  *file = arg.substr(0, open);
  // The last ')' is used, so "a(b)c)" gives app "b)c".
  size_t close = arg.rfind(')');
  // A missing ')', or one only before the '(', takes the rest after '('. Example: "a)b(c" has ')'
  // at 1 and '(' at 3, giving app "c".
  if (close == std::string::npos || close < open)
    *app = arg.substr(open + 1);
  else
    *app = arg.substr(open + 1, close - open - 1);
}

}  // namespace tosser::config
