// The tosser's message and file area lists, loaded at start-up while the
// worker prepares the dupe cache. Each loader owns its list until the worker
// has joined the loading threads; afterwards both lists are read-only.
#include "tosser/config/AreaLists.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "tosser/base/Log.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/Utility.h"

namespace tosser::config {
using namespace tosser::run;

// The tosser carries the file base's keywords and those of message areas it
// needs; LIST, ORIGIN, TIMEBACK and USENET are unknown to it.
const AreaKeyword kTosserAreaKeywordTable[] = {
    {"", 0},           {"AREABEGIN", 1}, {"AREAEND ", 2}, {"NAME    ", 3}, {"AGE     ", 4},
    {"RSEC1   ", 5},   {"RSEC2   ", 6},  {"RFLAGS1 ", 7}, {"RFLAGS2 ", 8}, {"WSEC1   ", 9},
    {"WSEC2   ", 10},  {"WFLAGS1 ", 11}, {"WFLAGS2 ", 12}, {"SSEC1   ", 13}, {"SSEC2   ", 14},
    {"SFLAGS1 ", 15},  {"SFLAGS2 ", 16}, {"FLAGS   ", 17}, {"ADDRESS ", 18}, {"NUMBER  ", 19},
    {"DESC    ", 20},  {"PASSWORD", 21}, {"FORCETO ", 22}, {"COSTPERK", 23}, {"ULPATH  ", 24},
    {"DLPATH  ", 25},  {"LIBPATH ", 26}, {"ECHO    ", 28}, {"PATH", 32},     {"GROUP   ", 29},
    {"TAG     ", 30},  {nullptr, 0}};

namespace {

constexpr size_t kLineChars = 255;
constexpr size_t kForceToMax = 35;

// Message base file names are built from the area name: a name must stay
// one plain file name.
std::string AreaFileName(std::string name) {
  for (char& c : name)
    if (c == '\\' || c == '/' || c == '^' || c == '*' || c == '?' || c == '|') c = '_';
  return name;
}

}  // namespace

void AreaLists::MsgAreaAppend(std::unique_ptr<MsgAreaRecord> area) {
  MsgAreaRecord* a = area.get();
  msgAreas_.push_back(std::move(area));
  if (a->number < 1 || a->number > kAreaNumberMax) return;
  if (byNumber_.empty()) byNumber_.assign(kAreaNumberMax + 1, nullptr);
  if (!byNumber_[static_cast<size_t>(a->number)]) byNumber_[static_cast<size_t>(a->number)] = a;
}

int AreaLists::MessageAreasLoad(const NodeLists& nodes) {
  AreaLineReader in(kLineChars, kTosserAreaKeywordTable);
  if (!in.Open(kMessageAreasFile)) {
    if (in.Error() == ENOENT || in.Error() == ENOTDIR) {
      LogWrite("Message Area file '%s' not found!", kMessageAreasFile);
      return 1;
    }
    LogWrite("Message Area file '%s' could not be opened: %s", kMessageAreasFile, std::strerror(in.Error()));
    return -1;
  }
  std::unique_ptr<MsgAreaRecord> current;
  bool skipping = false;
  AreaLine line;
  try {
    while (in.Next(line)) {
      if (skipping && line.code != kAreaKwBegin) continue;
      if (line.code == kAreaKwBegin) {
        current = std::make_unique<MsgAreaRecord>();
        skipping = false;
        continue;
      }
      if (line.code == kAreaKwEnd) {
        if (current) MsgAreaAppend(std::move(current));
        std::this_thread::yield();  // let the other start-up threads proceed
        continue;
      }
      if (!current) continue;
      bool drop = false;
      MsgAreaRecord& a = *current;
      switch (line.code) {
        case kAreaKwName: a.name = AreaFileName(line.value); break;
        case kAreaKwDesc: a.description = line.value; break;
        case kAreaKwForceTo: a.forceTo = line.value.substr(0, kForceToMax); break;
        case kAreaKwPath: {
          a.path = PathNormalize(line.value);
          bool droppedDrive = false;
          plat::NormalizePath(a.path, &droppedDrive);
          if (droppedDrive) LogWrite("Message area PATH \"%s\": the drive letter is ignored", a.path.c_str());
          break;
        }
        case kAreaKwAge: a.age = AreaNumber(line.value); break;
        case kAreaKwFlags:
          a.flags = AreaNumber(line.value);
          drop = (a.flags & kMsgAreaNotLoaded) != 0;
          break;
        case kAreaKwAddress: {
          NodeEntry parsed;
          NodeEntry* own = nodes.own.Head();
          const char* cursor = line.value.c_str();
          if (FtnAddressParse(&cursor, &parsed, own) != 0)
            drop = true;
          else
            a.address = OwnAddressOrMain(&parsed, own);
          break;
        }
        case kAreaKwNumber:
          a.number = AreaNumber(line.value);
          drop = a.number < 1 || a.number > kAreaNumberMax;
          break;
        case kAreaKwPassword:
          try {
            a.password = line.value.substr(0, kAreaPasswordMax);
          } catch (const std::bad_alloc&) {
            drop = true;
          }
          break;
        default:
          if (line.code >= kAreaKwRsec1 && line.code <= kAreaKwSflags2)
            AreaSecurityField(a, line.code) = AreaNumber(line.value);
          break;
      }
      if (drop) {
        current.reset();
        skipping = true;
      }
    }
  } catch (const std::bad_alloc&) {
    LogWrite("Not enough memory to load all message areas of '%s'", kMessageAreasFile);
    plat::SleepMs(1000);
    in.Close();
    return -1;
  }
  if (in.Failed()) {
    // The areas read so far are not the list: an area left out would be
    // taken for one the BBS does not have.
    LogWrite("Message Area file '%s' could not be read: %s", kMessageAreasFile, std::strerror(in.Error()));
    return -1;
  }
  in.Close();
  return 0;
}

int AreaLists::FileAreasLoad() {
  FileAreaLoadOptions options;
  options.maxLineChars = kLineChars;
  options.table = kTosserAreaKeywordTable;
  options.report = [](const std::string& text) { LogWrite("%s", text.c_str()); };
  options.passwordLost = [](const std::string& name) {
    LogWrite("Error allocating password for '%s'", name.c_str());
    LogWrite("Deleting area for security reasons");
  };
  {
    // A list that is not there is no error (the BBS has no file areas); one
    // that is there but cannot be opened is.
    const plat::UniqueFd probe(plat::OpenFile(plat::NormalizePath(kFileAreasFile), O_RDONLY));
    if (!probe) {
      if (errno == ENOENT || errno == ENOTDIR) return -1;
      LogWrite("File Area file '%s' could not be opened: %s", kFileAreasFile, std::strerror(errno));
      return -2;
    }
  }
  if (FileAreaListLoad(kFileAreasFile, fileAreas_, options) != 0) {
    // The loader logged the failed read (or the memory that ran out).
    LogWrite("File Area file '%s' could not be read whole", kFileAreasFile);
    return -2;
  }
  return 0;
}

NodeEntry* OwnAddressOrMain(const FtnAddress* address, NodeEntry* ownList) {
  if (!address || !ownList) return ownList;
  for (NodeEntry* e = ownList; e; e = e->next) {
    if (e->zone == address->zone && e->net == address->net && e->node == address->node &&
        e->point == address->point && plat::SameTextNoCase(e->domain, address->domain))
      return e;
  }
  return ownList;
}

}  // namespace tosser::config
