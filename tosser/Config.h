// The tosser's configuration: settings and lists read from the control file
// and the echo area file, read-only once the run has started (except where
// area control changes echo areas).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Option bits of the configuration.
enum OptionBits : uint32_t {
  kOptTinySeenBys = 1u << 0,
  kOptNoForward = 1u << 1,
  kOptNoLocalForward = 1u << 2,
  kOptPartialModeratedExport = 1u << 3,
  kOptFullModeratedExport = 1u << 4,
  kOptForwardFiles = 1u << 5,
  kOptNoDupeChecking = 1u << 6,
  kOptKeepPath = 1u << 8,
  kOptKeepSeenBys = 1u << 9,
  kOptKeepDupes = 1u << 10,
  kOptKillBadDates = 1u << 11,
  kOptKeepNoForwards = 1u << 12,
  kOptAllowBadAreas = 1u << 13,
  kOptAcknowledgeRrq = 1u << 14,
  kOptPseudoEids = 1u << 15,
  kOptNoRouteNet = 1u << 16,
  kOptCheckSeenBys = 1u << 17,
  kOptPvtEchoAsNet = 1u << 18,
  kOptRoutePoints = 1u << 19,
  kOptNoIndexes = 1u << 20,
};

// One echo area (an ECHO line).
struct EchoArea {
  std::string tag;           // upper-cased
  int32_t areaNumber = 0;    // message area NUMBER, 0 for a pass-through echo
};

// One group (a GROUP line).
struct GroupArea {
  std::string id;
};

struct TosserConfig {
  uint32_t options = 0;
  std::string controlFile;   // the name the control file was read under
  std::string logFile;       // LOGFILE
  int verbose = 0;           // VERBOSE
  bool debug = false;        // DEBUG
  std::string priorToRoute;  // PRIORTOROUTE

  std::vector<std::unique_ptr<EchoArea>> echoAreas;
  std::vector<std::unique_ptr<GroupArea>> groups;

  // Set by area control when the echo area file has to be rewritten.
  bool areaFileChanged = false;
};

TosserConfig& Cfg();

// Looks an echo area up by tag without regard to case; nullptr when absent.
EchoArea* EchoAreaFind(const std::string& tag);
