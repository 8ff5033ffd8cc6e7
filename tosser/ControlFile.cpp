// A first reader of the control file: the keywords the run frame needs
// (LOGFILE, VERBOSE, DEBUG, ECHO, GROUP, PRIORTOROUTE) and the APPLICATION
// sections. The full keyword set grows here.
#include "tosser/ControlFile.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/Path.h"
#include "platform/TextFile.h"
#include "tosser/Config.h"
#include "tosser/Log.h"
#include "tosser/Status.h"

namespace {

// Leading space and tab are cut, while trailing cuts also take CR and LF; "\r" alone yields npos
// for e, so e - b + 1 wraps to 0 and the result is empty.
void StripBlanks(std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) {
    s.clear();
    return;
  }
  size_t e = s.find_last_not_of(" \t\r\n");
  s = s.substr(b, e - b + 1);
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Processes the lines of one file; false when ENDAPP ended it.
void ReadFile(plat::LineReader& in, const std::string& appName, std::string& areaFile) {
  // With an application name, lines are ignored until an APPLICATION line names it, without regard
  // to case.
  bool skipping = !appName.empty();
  std::string line;
  while (in.ReadLine(line)) {
    // A semicolon starts a comment anywhere, inside a value too.
    size_t semi = line.find(';');
    if (semi != std::string::npos) line.resize(semi);
    StripBlanks(line);
    if (line.empty()) continue;
    size_t sp = line.find_first_of(" \t");
    std::string keyword = line.substr(0, sp);
    std::string value;
    if (sp != std::string::npos) {
      value = line.substr(sp);
      StripBlanks(value);
    }
    const std::string key = Upper(keyword);
    // ENDAPP stops reading the whole file, even outside a section.
    if (key == "ENDAPP") return;
    if (key == "APPLICATION") {
      if (skipping && strcasecmp(value.c_str(), appName.c_str()) == 0) skipping = false;
      continue;
    }
    if (skipping) continue;
    TosserConfig& cfg = Cfg();
    if (key == "LOGFILE") {
      if (!value.empty()) {
        cfg.logFile = value;
        LogOpen(value);
      }
    } else if (key == "VERBOSE") {
      cfg.verbose = std::atoi(value.c_str());
      LogSetVerbose(cfg.verbose);
    } else if (key == "DEBUG") {
      cfg.debug = true;
      LogSetDebug(true);
    } else if (key == "PRIORTOROUTE") {
      cfg.priorToRoute = value;
    } else if (key == "AREAFILE") {
      areaFile = value;
    } else if (key == "ECHO") {
      size_t w = value.find_first_of(" \t");
      auto area = std::make_unique<EchoArea>();
      area->tag = Upper(value.substr(0, w));
      // "fido.chat 12" gives tag FIDO.CHAT and area 12; without a number, or with text atoi cannot
      // read, the area is 0, a pass-through echo.
      if (w != std::string::npos) area->areaNumber = std::atoi(value.c_str() + w);
      if (!area->tag.empty()) cfg.echoAreas.push_back(std::move(area));
    } else if (key == "GROUP") {
      auto group = std::make_unique<GroupArea>();
      // Only the first word is kept, and an empty id is still added.
      group->id = value.substr(0, value.find_first_of(" \t"));
      cfg.groups.push_back(std::move(group));
    }
  }
}

}  // namespace

int ControlFileRead(const char* name, const char* appName) {
  // A null or empty name falls back to the default file name.
  std::string file = (name && *name) ? name : "TOLLMR.CTL";
  Cfg().controlFile = file;
  plat::LineReader in;
  if (!in.Open(plat::NormalizePath(file))) {
    MessageBoxShow("TollMr", "Can't Open Config File");
    return -1;
  }
  std::string areaFile;
  ReadFile(in, appName ? appName : "", areaFile);
  in.Close();
  // The area file is read with no application filter; when it cannot be opened it is skipped and
  // the result is still 0.
  if (!areaFile.empty()) {
    plat::LineReader areas;
    if (areas.Open(plat::NormalizePath(areaFile))) ReadFile(areas, "", areaFile);
  }
  return 0;
}
