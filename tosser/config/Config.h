// The tosser's configuration: the settings and lists read from the control
// file and the echo area file. Built once at start-up on the worker thread
// and read-only afterwards, except that area control adds and removes echo
// areas and links and known nodes carry run-time state (NodeLists.h). What
// the run counts per area is in the run state (run/RunState.h).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tosser/config/AreaLists.h"
#include "tosser/ftn/Address.h"

namespace tosser::config {
using tosser::ftn::NodeEntry;

// Option bits, kept as three bytes of one word.
enum OptionBits : uint32_t {
  // first byte
  kOptTinySeenBys = 1u << 0,
  kOptNoForward = 1u << 1,
  kOptNoLocalForward = 1u << 2,
  kOptPartialModeratedExport = 1u << 3,  // only from the letter P
  kOptFullModeratedExport = 1u << 4,     // only from the letter F
  kOptForwardFiles = 1u << 5,
  kOptNoDupeChecking = 1u << 6,
  // second byte
  kOptKeepPath = 1u << 8,
  kOptKeepSeenBys = 1u << 9,
  kOptKeepDupes = 1u << 10,
  kOptKillBadDates = 1u << 11,
  kOptKeepNoForwards = 1u << 12,
  kOptAllowBadAreas = 1u << 13,
  kOptAcknowledgeRrq = 1u << 14,
  kOptPseudoEids = 1u << 15,
  // third byte
  kOptNoRouteNet = 1u << 16,
  kOptCheckSeenBys = 1u << 17,
  kOptPvtEchoAsNet = 1u << 18,
  kOptRoutePoints = 1u << 19,
  kOptNoIndexes = 1u << 20,
};

// The option bits every run starts from, before the control file.
inline constexpr uint32_t kOptPreset = kOptTinySeenBys | kOptRoutePoints;

// Longest key (ADDRCONTROL, DEFKEY) and lock (PROTECT, DEFLOCK, FORWARDLIST).
inline constexpr size_t kMaxKeyLength = 19;
inline constexpr size_t kMaxLockLength = 15;

// One echo area (an ECHO line).
struct EchoArea {
  std::string tag;            // upper-cased (a-z only)
  uint16_t tagHash = 0;       // NameHash16 of the tag
  int32_t areaNumber = 0;     // message area NUMBER; 0: pass-through echo
  std::string areaText;       // the "$..." word of a pass-through echo
  std::vector<NodeEntry*> links;  // known nodes, in file order
  int32_t securityLevel = 0;  // PROTECT
  std::string lock;           // at most 15 characters; DEFLOCK, PROTECT
  std::string fileDirectory;  // MSGAREA: files attached to this echo's messages
};

enum GroupModeration : uint8_t { kModerationNone = 0, kModerationPartial = 1, kModerationFull = 2 };

// One group (a GROUP line).
struct GroupArea {
  std::string id;             // as written
  uint16_t idHash = 0;        // NameHash16 of the id
  NodeEntry* uplink = nullptr;  // known node; null when this system is the top
  int32_t areaNumber = 0;
  std::string areaText;       // the "$..." word when the number is 0
  int32_t keepDays = 0;       // purge of old group files; 0 keeps them
  std::string requestPassword;  // update requests
  uint8_t moderation = kModerationNone;  // only at the top of the group
};

enum RouteKind : uint8_t { kRouteSame = 0, kRoutePoint = 1, kRouteHost = 2 };

// One route (a ROUTE line).
struct RouteEntry {
  std::string mask;            // "2.5047.*.*.fidonet" style, '*' wildcards
  std::string archiveCommand;  // rest of the line; empty: none
  char flavour = 'H';          // C, H, D, N or M
  NodeEntry* via = nullptr;    // known node; null for SAME, POINTROUTE, HOSTROUTE
  uint8_t kind = kRouteSame;   // RouteKind; an address counts as SAME
};

enum ToNameKind : uint8_t { kToNameMsg = 1, kToNameRoute = 2, kToNameProg = 4, kToNameAreaControl = 8 };

// Netmail to a name handled specially (a TONAME line).
struct ToNameEntry {
  std::string name;
  uint16_t nameHash = 0;       // NameHash16 of the name
  std::string program;         // PROG: command line, upper-cased
  NodeEntry* routeNode = nullptr;  // ROUTE: known node
  uint8_t kind = 0;            // ToNameKind bits
};

// An area list offered by an uplink (a FORWARDLIST line).
struct ForwardListEntry {
  std::string listFile;
  std::string toName;          // empty: none
  NodeEntry uplink;            // not entered among the known nodes
  std::string password;
  NodeEntry* ourAddress = nullptr;  // own address to use towards the uplink
  std::string lock;            // at most 15 characters
};

struct TosserConfig {
  uint32_t options = kOptPreset;
  std::string controlFile;     // the name the control file was read under

  // Directories and files as the control file gives them ('\' separators,
  // no trailing '\'; empty: not given) until the end of the load, which
  // converts the ones below marked "converted" into this system's form once
  // (ConfigPathsConvert); the stages use them as they stand.
  // groupOut, msgDir, outbound, messages: converted.
  std::string groupIn, groupOut, groupHold;
  std::string msgDir;          // "Message_Bases" unless given
  std::string outbound;        // "Mailer\Outbound_Mail" unless given
  std::string messages;        // *.MSG files of TONAME ... MSG

  // Files.
  std::string areaFile;        // the echo area file; the control file when not given
  std::string fileArea;        // TIC file-area control file
  std::string hold;            // TIC files
  std::string flagsPath = "Mailer\\Flags";  // converted
  std::string dupePath = "Dupes";            // converted; "Dupes" when given empty
  std::string tollmrHelp = "Tollmr.Help";
  std::string logFile;
  std::string nukeAreaFile = "Area.Control.Nuked.Areas";
  std::string listOfAreas;

  // Commands.
  std::string archive, unarchive, priorToRoute;
  std::string pktSorter;
  bool pktSorterOn = false;
  bool childProcess = false;
  bool useSystem = false;

  // Numbers.
  int32_t netArea = 0;         // NUMBER of the netmail area
  std::string netAreaText;     // a "$..." value (satisfies the vital check only)
  int32_t packSize = 0;        // 0: no compression; else at least 128
  uint16_t maxDupes = 1000;    // at most 8100; 0 turns dupe checking off
  int32_t grungeAttempts = 48; // at least 10
  uint8_t maxToHibit = 2, maxFromHibit = 2, maxSubjHibit = 5;
  uint32_t maxMsgSize = 65536; // at least 65536, plus its own remainder mod 4096
  int32_t maxFeed = 500;
  int32_t verbose = 0;
  int32_t cacheHandles = 10;   // 1 to 10
  int32_t defaultTicArea = 0;
  bool tic2FilesBbs = false;
  std::array<int32_t, 3> tic2FilesBbsValues{};
  int32_t fileCollision = 1;   // 1, 2 renamenew, 3 renameold
  bool notifyNewPersonal = false;
  bool notifyNewNet = true;

  // Switches.
  bool importAllNetmail = false;
  bool noTicCrc = false, updateFileControl = false;
  bool makeNewAreas = false;
  bool percentFrom = false, rescan = false;
  bool makeIntlKludge = false, pointKludge = false;
  bool addPathToSpth = false, stripPathFromSpth = false;
  bool newArchiveStyle = false;
  bool debug = false;
  bool nukeArea = false, nukeRemove = false;
  std::string defKey;          // at most 19 characters
  std::string defLock;         // at most 15 characters

  // Lists, in file order. Own addresses, known nodes and the address lists
  // are in NodeLists.h.
  std::vector<std::unique_ptr<EchoArea>> echoAreas;
  std::vector<std::unique_ptr<GroupArea>> groups;
  std::vector<std::unique_ptr<RouteEntry>> routes;
  std::vector<std::unique_ptr<ToNameEntry>> toNames;
  std::vector<std::unique_ptr<ForwardListEntry>> forwardLists;
  std::vector<std::string> inbound;  // the first is where special packets go
  std::vector<std::string> myNames;

  // Set by area control when the echo area file has to be rewritten.
  bool areaFileChanged = false;

  // Echo areas by upper-cased tag; the first area of a tag wins.
  std::unordered_map<std::string, EchoArea*> echoIndex;

  // The BBS's message and file area lists ("System\Message_Areas",
  // "System\File_Areas"), loaded beside the control file at start-up.
  AreaLists areaLists;

  // Appends an echo area to the list and its index; returns it.
  EchoArea* EchoAreaAppend(std::unique_ptr<EchoArea> area);
  // Removes an echo area from the list and its index; the pointer is
  // invalid afterwards. Area control removes through run/RunContext.h's
  // EchoAreaRemove, which also drops the area's run counts.
  void EchoAreaRemove(EchoArea* area);
};

// The last step of loading the configuration: converts the directories
// and files marked "converted" above ("Mailer\Outbound_Mail" ->
// "Mailer/Outbound_Mail"), once.
void ConfigPathsConvert(TosserConfig& cfg);

// Looks an echo area up by tag without regard to case; null when absent.
EchoArea* EchoAreaFind(const TosserConfig& cfg, const std::string& tag);

// The first INBOUND directory with '/' separators, where the toss keeps
// its special, retry and resend packets; empty when there is none.
std::string FirstInbound(const TosserConfig& cfg);

}  // namespace tosser::config
