/*
 * Builds what the editor reads at start-up: directory names from the environment, the BBS
 * configuration record, the user groups and the file areas, plus lookups and a paged group
 * listing. BbsConfig::Load uses the running BBS's shared record when it is there; otherwise it
 * reads the file that ConfigFileFind locates over the built-in record that FillBuiltIn writes.
 * GroupsLoad parses keyword lines through AreaLineReader and kGroupKeywordTable, whose codes are
 * the case labels it switches on. FileAreasLoad hands the file area list to FileAreaListLoad. The
 * loaders send complaints through the caller's callback and leave the choice of fallback to it.
 */
#include "editor/Config.h"
#include "platform/TextCase.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "editor/Console.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>

namespace kandrel {

DirectoryTable LoadDirectoryTable() {
  DirectoryTable t;
  // Each override is cut to its first 255 characters; an unset variable leaves the default in
  // place.
  auto apply = [](const char* var, std::string& slot) {
    if (const char* v = std::getenv(var)) slot = std::string(v).substr(0, 255);
  };
  apply("VNODELIST", t.nodeList);
  // VMSG sets both message directories and must come before VMIDX, which can then replace only the
  // index directory: with VMSG=M and VMIDX=I, bases is M and indexes is I. personalMail has no
  // variable and keeps its default.
  if (const char* v = std::getenv("VMSG")) t.messageBases = t.messageIndexes = std::string(v).substr(0, 255);
  apply("VMIDX", t.messageIndexes);
  apply("VOUTBOUND", t.outbound);
  apply("VFLAGS", t.flags);
  apply("VMENU", t.menus);
  apply("VHELP", t.help);
  apply("VTEXT", t.text);
  apply("VNEWS", t.news);
  apply("VSYSTEM", t.system);
  apply("VMISCNEWS", t.miscNews);
  apply("VPACKETS", t.packets);
  return t;
}

namespace {

// Copies the text without its terminating zero; the zero left by FillBuiltIn's fill ends it in the
// record.
void PutText(uint8_t* p, const char* text) { std::memcpy(p, text, std::strlen(text)); }

// A regular file with more than zero bytes, or any regular file.
std::optional<std::string> ExistingFile(const std::string& path, bool needData) {
  // stat runs on the path ResolveExisting returned, which is also what the caller gets back;
  // directories and other non-regular entries are refused.
  auto found = plat::ResolveExisting(path);
  if (!found) return std::nullopt;
  struct stat st {};
  if (stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (needData && st.st_size <= 0) return std::nullopt;
  return found;
}

}  // namespace

void BbsConfig::FillBuiltIn() {
  // The whole record is zeroed first so that every byte not set below reads as zero; cfg names the
  // offsets the editor reads back.
  builtIn_.fill(0);
  uint8_t* r = builtIn_.data();
  std::memset(r + 134, 0xFF, 4 * 128);
  plat::PutLe16(r + 12, 12);
  plat::PutLe16(r + 14, 130);
  plat::PutLe16(r + cfg::kTimePerDay, 45);
  plat::PutLe32(r + cfg::kSecurity1, 5);
  plat::PutLe32(r + cfg::kMaxUlk, 1024);
  plat::PutLe32(r + cfg::kMaxDlk, 1024);
  plat::PutLe32(r + 52, 0x80004FA0u);
  plat::PutLe32(r + 56, 1923);
  PutText(r + 66, "VantriVorex");
  plat::PutLe16(r + 132, 3);
  plat::PutLe16(r + 646, 25);
  plat::PutLe16(r + cfg::kTimePerCall, 30);
  plat::PutLe16(r + 658, 2);
  plat::PutLe16(r + 660, 1);
  plat::PutLe16(r + 662, 2);
  plat::PutLe16(r + 664, 1);
  PutText(r + 666, ".\\Mailer\\Password");
  PutText(r + 799, ".\\Mailer\\Public");
  PutText(r + 932, ".\\Mailer\\Unlisted");
  PutText(r + 1065, "Password.OK");
  PutText(r + 1198, "Public.OK");
  PutText(r + 1331, "Unlisted.OK");
  plat::PutLe16(r + 1464, 3);
  PutText(r + 1466, "VantriVorex");
  plat::PutLe32(r + 1516, 0x008A4007u);
  plat::PutLe32(r + 1520, 65);
  plat::PutLe32(r + 1552, 2048);
  PutText(r + cfg::kSysopName, "Sysop");
}

int BbsConfig::Load(const std::function<void(const std::string&)>& report) {
  // The running BBS's record is used in place and only read.
  if (shared_.Open(kBbsConfigSharedName, false) == 0) {
    // Only a shared record at least kBbsConfigSize long is used; a shorter one is closed, and
    // data() then falls back to builtIn_.
    if (shared_.size() >= kBbsConfigSize) return 0;
    shared_.Close();
  }
  // Refilled here as well as in the constructor so that a second Load starts from the built-in
  // values, not from an earlier file's bytes.
  FillBuiltIn();
  std::string path = ConfigFileFind(kBbsConfigFileName);
  if (path.empty()) {
    // Never created empty: the sysop learns that it is missing.
    report(std::string("\"") + kBbsConfigFileName + "\" not found; the built-in configuration is used");
    return -2;
  }
  plat::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    report("Unable to open \"" + path + "\": " + std::strerror(errno) + "; the built-in configuration is used");
    return -2;
  }
  std::array<uint8_t, kBbsConfigSize> buf{};
  // A negative result is a read error; any other result is the count of bytes read, at most
  // kBbsConfigSize.
  const ssize_t n = plat::ReadFull(fd.get(), buf.data(), buf.size());
  if (n < 0) {
    report("Unable to read \"" + path + "\"; the built-in configuration is used");
    return -2;
  }
  // Only the n bytes read replace built-in ones: a 2000-byte file leaves bytes 2000 to 4743 at
  // their built-in values, an empty file changes nothing, and bytes past 4744 in a longer file are
  // never read.
  std::memcpy(builtIn_.data(), buf.data(), static_cast<size_t>(n));
  return 0;
}

std::string ConfigFileFind(const std::string& name) {
  if (name.empty()) return {};
  // The current directory is searched first, then every non-empty entry of PATH, APATH and DPATH
  // in that order; here any regular file, even an empty one, is a hit.
  std::vector<std::string> dirs{"."};
  for (const char* var : {"PATH", "APATH", "DPATH"}) {
    const char* v = std::getenv(var);
    if (v == nullptr) continue;
    for (std::string& dir : plat::SplitSearchPath(v))
      if (!dir.empty()) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs)
    if (auto hit = ExistingFile(plat::JoinPath(plat::NormalizePath(dir), name), false)) return *hit;
  // Only when no search directory holds the name are these relative places tried, and they must
  // hold at least one byte, so an empty System/name is passed over for Mailer/name.
  for (const char* form : {"System/", "Mailer/", ""})
    if (auto hit = ExistingFile(std::string(form) + name, true)) return *hit;
  return {};
}

// Each table's entry 0 is an empty word and a null word ends it; the numbers are the codes the
// loaders switch on, with 1 and 2 opening and closing a record.
const AreaKeyword kGroupKeywordTable[] = {
    {"", 0},          {"GROUPBEGIN", 1}, {"GROUPEND", 2}, {"NAME    ", 3}, {"PASSWORD", 4}, {"NUMBER  ", 5},
    {"FLAGS   ", 6},  {"TIMEDAY ", 7},   {"TIMECALL", 8}, {"EXPDAYS ", 9}, {"MAXBANK ", 10}, {"MAXULK  ", 11},
    {"MAXDLK  ", 12}, {"RATIO   ", 13},  {"SEC1    ", 14}, {"SEC2    ", 15}, {"FLAGS1  ", 16}, {"FLAGS2  ", 17},
    {"EXPIRETO", 18}, {nullptr, 0}};
const AreaKeyword kProtocolKeywordTable[] = {
    {"", 0},         {"PROTBEGIN", 1}, {"PROTEND", 2},  {"NAME   ", 3},  {"LOG    ", 4},  {"DLCMD  ", 5},
    {"DLKEY  ", 6},  {"DLSTR  ", 7},   {"ULCMD  ", 8},  {"ULKEY  ", 9},  {"ULSTR  ", 10}, {"NAMENUM", 11},
    {"DESCNUM", 12}, {"FLAGS  ", 13},  {"SELCHAR", 14}, {nullptr, 0}};
const AreaKeyword kEventKeywordTable[] = {
    {"", 0},          {"EVENTBEGIN", 1}, {"EVENTEND", 2}, {"START   ", 3}, {"LENGTH  ", 4},  {"COMMAND ", 5},
    {"FLAGS   ", 6},  {"MINCOST ", 7},   {"MAXCOST ", 8}, {"DAYOFWK ", 9}, {"DAYOFMON", 10}, {"MONTH   ", 11},
    {"NAME    ", 12}, {"CALLTIME", 13},  {"MAXBAD  ", 14}, {"MAXTRIES", 15}, {"END     ", 16}, {nullptr, 0}};

int GroupsLoad(const std::string& path, std::vector<GroupRecord>& groups,
               const std::function<void(const std::string&)>& report) {
  AreaLineReader in(100, kGroupKeywordTable);
  if (!in.Open(path)) {
    if (in.Error() == ENOENT || in.Error() == ENOTDIR) {
      report("No group file");
      return -1;
    }
    report("Unable to open the group list \"" + path + "\": " + std::strerror(in.Error()));
    return -2;
  }
  // current is the record being built, appended says it was already pushed at its GROUPEND, and
  // skipping drops every line after an invalid NUMBER until the next GROUPBEGIN.
  std::optional<GroupRecord> current;
  bool appended = false;  // the record under construction is already in the list
  bool skipping = false;
  AreaLine line;
  while (in.Next(line)) {
    if (skipping && line.code != 1) continue;
    // A GROUPBEGIN always starts a fresh record, even when the previous one never reached
    // GROUPEND; that one is then dropped unlisted.
    if (line.code == 1) {
      current.emplace();
      appended = false;
      skipping = false;
      continue;
    }
    // Lines before the first GROUPBEGIN have no record to go to.
    if (!current) continue;
    if (line.code == 2) {
      // A second GROUPEND for the same record does not list it twice.
      if (!appended) groups.push_back(*current);
      appended = true;
      continue;
    }
    // A keyword with an empty value changes nothing.
    if (line.value.empty()) continue;
    // Lines after GROUPEND still change the group it ended.
    GroupRecord& g = appended ? groups.back() : *current;
    const int32_t v = AreaNumber(line.value);
    switch (line.code) {
      case 3: g.name = line.value; break;
      case 4: g.password = line.value; break;
      case 5:
        g.number = v;
        // Only numbers 1 to 512 are kept. A group that was already listed is taken back out, so
        // NUMBER 600 after GROUPEND removes it; the report shows the name only if NAME came before
        // NUMBER.
        if (v < 1 || v > 512) {
          report("Invalid group '" + g.name + "'");
          if (appended) groups.pop_back();
          current.reset();
          skipping = true;
        }
        break;
      case 6: g.flags = v; break;
      case 7: g.timePerDay = v; break;
      case 8: g.timePerCall = v; break;
      case 9: g.expiryDays = v; break;
      case 10: g.maxBank = v; break;
      case 11: g.maxUlk = v; break;
      case 12: g.maxDlk = v; break;
      case 13: g.ratio = v; break;
      case 14: g.security1 = v; break;
      case 15: g.security2 = v; break;
      case 16: g.flagSet1 = v; break;
      case 17: g.flagSet2 = v; break;
      case 18: g.expireTo = v; break;
      default: break;
    }
    // Keeps current equal to the listed copy while lines after GROUPEND edit groups.back(); this
    // is skipped once the group has been reset as invalid.
    if (appended && current) *current = groups.back();
  }
  // A read error is told apart from a clean end of file, and the caller gets -2 with the groups
  // read so far.
  if (in.Failed()) {
    report("Unable to read the group list \"" + path + "\": " + std::strerror(in.Error()));
    return -2;
  }
  in.Close();
  return 0;
}

int FileAreasLoad(const std::string& path, std::vector<FileAreaRecord>& areas,
                  const std::function<void(const std::string&)>& report) {
  // A path that does not exist is a silent -1; only a file that exists but cannot be opened or
  // read is reported.
  if (!plat::ResolveExisting(plat::NormalizePath(path))) return -1;
  {
    // The probe is opened only so that an open error is reported with errno here; it closes at the
    // end of this block, before FileAreaListLoad opens the file itself.
    const plat::UniqueFd probe(plat::OpenFile(plat::NormalizePath(path), O_RDONLY));
    if (!probe) {
      report("Unable to open the file area list \"" + path + "\": " + std::strerror(errno));
      return -2;
    }
  }
  FileAreaLoadOptions options;
  options.table = kAllAreaKeywordTable;
  options.report = report;
  // A lost password is reported and that area skipped; loading goes on.
  options.passwordLost = [&](const std::string&) { report("Error allocating file area password. Skipping area"); };
  if (FileAreaListLoad(path, areas, options) != 0) {
    // The loader told what failed; the areas read are not the list.
    report("Unable to read the file area list \"" + path + "\" whole");
    return -2;
  }
  return 0;
}

const GroupRecord* EditorConfig::GroupByNumber(int32_t number) const {
  // Linear search; when two groups share a number, the first in file order wins.
  for (const GroupRecord& g : groups)
    if (g.number == number) return &g;
  return nullptr;
}

const GroupRecord* EditorConfig::GroupByName(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const GroupRecord& g : groups)
    if (!g.name.empty() && plat::SameTextNoCase(g.name, name)) return &g;
  return nullptr;
}

const FileAreaRecord* EditorConfig::FileArea(int32_t number) const {
  for (const FileAreaRecord& a : fileAreas)
    if (a.number == number) return &a;
  return nullptr;
}

int GroupsList(Console& con, const std::vector<GroupRecord>& groups) {
  Screen& s = con.screen;
  int onPage = 0;
  for (const GroupRecord& g : groups) {
    if (onPage == 0) {
      s.Clear();
      s.Write("\033[2J\033[1mGroups:\033[0m\r\n");
    }
    s.Printf("\033[1m%-5d \033[0m%s\r\n", g.number, g.name.c_str());
    // After 21 lines the listing waits. Escape ends it and is returned; any other key starts a new
    // page. With exactly 21 groups the page prompt comes first, then the final prompt, whose key
    // is returned.
    if (++onPage == 21) {
      s.Write("\r\nPress any key. ESCape to stop listing\r");
      s.Flush();
      if (con.GetKey() == kKeyEscape) return kKeyEscape;
      onPage = 0;
    }
  }
  s.Write("\r\nPress any key.\r");
  s.Flush();
  return con.GetKey();
}

}  // namespace kandrel
