// The toss log: "VantriToss.Log", one message area number per line, written
// by the BBS for the areas it stored new local messages in. Read once at
// start-up and deleted, so the BBS starts a new one.
#include <bitset>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Path.h"
#include "platform/TextFile.h"
#include "tosser/config/AreaLists.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"

namespace tosser::config {
using namespace tosser::run;

namespace {

constexpr size_t kTossLogSlots = 10240;  // room for the closing 0 included

}  // namespace

int TossLogRead(TossLogList& log) {
  log = TossLogList{};
  auto path = plat::ResolveExisting("VantriToss.Log");
  plat::LineReader in;
  if (!path || !in.Open(*path, false)) {
    LogWrite("Could not find/open VantriToss.Log!");
    return -1;
  }
  LogWrite("Reading in the VantriToss.Log!");
  std::string line;
  int lineNo = 0;
  while (log.areas.size() < kTossLogSlots - 1 && in.ReadLine(line)) {
    ++lineNo;
    log.read = true;
    // A blank or non-numeric line is skipped: it must not end the list and
    // hide the areas named after it.
    const char* p = line.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) continue;
    long value = std::strtol(p, nullptr, 10);
    if (value <= 0 || value > 10240) continue;
    log.areas.push_back(static_cast<int32_t>(value));
    log.set.set(static_cast<size_t>(value));
    LogWrite("VantriToss.Log Line #%d Area Number - %d", lineNo, static_cast<int>(value));
  }
  if (in.Failed()) {
    // A list cut by a failed read is not the BBS's whole list: it stays for
    // the next run, and this run takes it as not there.
    LogWrite("VantriToss.Log could not be read whole (%s); it is kept for the next run", std::strerror(in.Error()));
    in.Close();
    log = TossLogList{};
    return -1;
  }
  in.Close();
  FileDelete(*path);
  return 0;
}

int TossLogHasArea(const TossLogList& log, int32_t areaNumber) {
  return areaNumber > 0 && areaNumber <= 10240 && log.set.test(static_cast<size_t>(areaNumber)) ? 1 : 0;
}

const std::vector<int32_t>& TossLogAreas(const TossLogList& log) { return log.areas; }
bool TossLogWasRead(const TossLogList& log) { return log.read; }

}  // namespace tosser::config
