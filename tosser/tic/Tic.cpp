#include "tosser/tic/Tic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "filebase/Zarn.h"
#include "platform/Crc.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/NodeLists.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/run/Log.h"
#include "tosser/run/Status.h"
#include "tosser/run/Utility.h"

namespace tosser::tic {
using ftn::FtnAddress;
using run::LogText;
using run::LogVerbose;
using run::LogWrite;
using run::SafeText;

namespace {

// A directory of the configuration as a path of this system, resolved
// case-blind where it exists.
std::string DirOf(const std::string& directory) {
  const std::string dir = plat::NormalizePath(directory);
  return plat::ResolveExisting(dir).value_or(dir);
}

std::string Stem(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string DirPart(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

// An existing directory entry of any kind, links included, found case-blind.
bool EntryExists(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  const auto found = plat::ResolveExisting(path);
  return found && lstat(found->c_str(), &st) == 0;
}

// The regular file a TIC names in its inbound directory, found case-blind
// (a mailer may have stored "FOO.ZIP" as "foo.zip"); a link is not taken.
std::optional<std::string> InboundFile(const std::string& dir, const std::string& name) {
  const auto found = plat::ResolveExisting(plat::JoinPath(dir, name));
  if (!found) return std::nullopt;
  struct stat st;
  if (lstat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return found;
}

// Paths compared as the file base stores them: case-blind, '/' and '\'
// alike, trailing separators left out.
std::string PathKey(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

std::time_t Now(const run::RunContext& ctx) { return ctx.run.Now(); }

// Results of a copy as the TIC processing reports them.
enum CopyResult : uint32_t { kCopyOk = 0, kCopyNoSource = 2, kCopyNoTarget = 3 };

void CopyResultLog(uint32_t result, const std::string& source, const std::string& target) {
  switch (result) {
    case kCopyOk: LogWrite("Moved file '%s' to '%s'", SafeText(source).c_str(), SafeText(target).c_str()); break;
    case kCopyNoSource: LogWrite("File '%s' not found", SafeText(source).c_str()); break;
    case kCopyNoTarget: LogWrite("Path '%s' not found", SafeText(target).c_str()); break;
    default:
      LogWrite("Error %u when copying '%s' to '%s'", result, SafeText(source).c_str(), SafeText(target).c_str());
      break;
  }
}

uint32_t CopyLogged(const std::string& source, const std::string& target, bool replace) {
  uint32_t result = kCopyOk;
  if (const int err = plat::CopyFile(source, target, replace)) {
    if (err == ENOENT) result = plat::FileExists(source) ? kCopyNoTarget : kCopyNoSource;
    else result = static_cast<uint32_t>(err);
  }
  CopyResultLog(result, source, target);
  return result;
}

char Flavour(uint8_t flags) {
  if (flags & kTicNodeHold) return 'H';
  if (flags & kTicNodeCrash) return 'C';
  if (flags & kTicNodeDirect) return 'D';
  // N (or M), and a node without a flavour letter: a normal flow file.
  return 'N';
}

// One TIC's way through the checks and the store.
class TicJob {
 public:
  TicJob(const run::RunContext& ctx, const TicSetup& setup, FileBaseHandle* handle, const std::string& dir,
         uint32_t& counter, std::vector<TicNewArea>& newAreas)
      : ctx_(ctx), cfg_(ctx.cfg), setup_(setup), h_(handle), dir_(dir), counter_(counter), newAreas_(newAreas) {}

  void Run(const std::string& ticName);

 private:
  void MakeBad();
  bool UnknownArea();
  bool StoreInArea(const TicArea& area, const FileAreaRecord& fa);
  void StoreInHold();
  void SendOn(const TicArea& area, const TicNode* sender);
  bool TicWrite(const TicNode& node, const TicArea& area);
  void FilesBbs(const std::string& path, const std::string& name);

  const run::RunContext& ctx_;
  const config::TosserConfig& cfg_;
  const TicSetup& setup_;
  FileBaseHandle* h_;
  const std::string& dir_;
  uint32_t& counter_;
  std::vector<TicNewArea>& newAreas_;

  std::string ticName_, ticPath_;
  TicRecord rec_;
  int readResult_ = 0;
  std::string inbound_;   // the file in the inbound directory
  std::string sendPath_;  // the file the downlinks get
  bool inHold_ = false;   // sendPath_ is a copy in HOLD
};

void TicJob::MakeBad() {
  std::string bad = Stem(ticName_) + ".BAD";
  if (EntryExists(plat::JoinPath(dir_, bad))) bad = TicFreeName(dir_, bad).value_or(bad);
  run::FileRename(ticPath_, plat::JoinPath(dir_, bad));
}

// An area we do not carry: left where it is; with UPDATEFILECONTROL noted
// for the control file, but only for a sender the configuration knows with
// its packet password. True when the TIC is done with.
bool TicJob::UnknownArea() {
  const std::string tag = SafeText(rec_.area);
  if (!cfg_.updateFileControl) {
    LogWrite("Unknown file control area '%s' found in %s. Skipping File.", tag.c_str(), SafeText(ticName_).c_str());
    return true;
  }
  const std::string* known = ctx_.nodes.PktPasswordFind(rec_.from);
  const bool trusted = readResult_ == kTicReadOk && known && !known->empty() &&
                       plat::SameTextNoCase(*known, rec_.password);
  if (!trusted) {
    LogWrite("Unknown file control area '%s' found in %s from %s, which has no matching password. Skipping File.",
             tag.c_str(), SafeText(ticName_).c_str(), ftn::Ftn4DText(rec_.from).c_str());
    return true;
  }
  LogVerbose(2, "Unknown file control area '%s' found in %s. Adding Area.", tag.c_str(), SafeText(ticName_).c_str());
  int again = 0;
  for (const TicNewArea& n : newAreas_) {
    LogVerbose(2, "Does '%s' = '%s'?", SafeText(n.tag).c_str(), tag.c_str());
    if (plat::SameTextNoCase(n.tag, rec_.area)) again = 1;
  }
  LogVerbose(2, "FOUNDNEWAREAAGAIN==%d", again);
  if (again) return true;
  TicNewArea area{rec_.area, rec_.password, rec_.from};
  if (!TicNewAreaWritable(area)) {
    LogWrite("Unknown file control area '%s' found in %s cannot be added to the file area control file",
             tag.c_str(), SafeText(ticName_).c_str());
    return true;
  }
  LogVerbose(2, "Maybe I'll add '%s' from '%s'!?", tag.c_str(), ftn::Ftn4DText(rec_.from).c_str());
  LogVerbose(2, "-> %s <-", tag.c_str());
  LogVerbose(2, "Adding %s to list", tag.c_str());
  newAreas_.push_back(std::move(area));
  return true;
}

void TicJob::FilesBbs(const std::string& path, const std::string& name) {
  if (!cfg_.tic2FilesBbs) return;
  const std::string dir = DirPart(path);
  if (FilesBbsAppend(dir.empty() ? "." : dir, name, rec_.description, cfg_.tic2FilesBbsValues) != 0)
    LogWrite("Couldn't open \"%s\"", SafeText(plat::JoinPath(dir, "Files.BBS")).c_str());
}

// The file into its file area's directory and the file base. False when
// the TIC has to stay for a later run (nothing was changed then).
bool TicJob::StoreInArea(const TicArea& area, const FileAreaRecord& fa) {
  const std::string dirText = (area.options & kTicAreaDlDir) ? fa.downloadPath : fa.uploadPath;
  const std::string targetDir = DirOf(dirText);
  const uint32_t number = static_cast<uint32_t>(area.number);
  bool found = ZARNFINDEXACT(h_, rec_.file.c_str(), number) == ZARN_OK;
  int mode = found ? cfg_.fileCollision : 0;

  if (mode == 1) {
    ZARNSETFILEDESCRIPTION(h_, "");
    ZARNDELETEINDEXENTRIES(h_);
    ZARNZEROFILERECORD(h_);
    ZARNSETFILERECORD(h_);
  } else if (mode == 3) {
    // The old file moves to a free name first; only once it is there does
    // its entry follow, so the old content is never overwritten.
    char pathText[ZARN_PATH_SIZE] = {};
    char oldName[FILE_NAME_MAX + 1] = {};
    ZARNGETPATHNAME(h_, pathText);
    ZARNGETFILENAME(h_, oldName);
    const std::string oldDir = DirOf(pathText);
    const std::string oldPath = plat::JoinPath(oldDir, oldName);
    const std::optional<std::string> freeName = TicFreeName(oldDir, oldName);
    const std::string newPath = plat::JoinPath(oldDir, freeName.value_or(""));
    const std::string onDisk = plat::ResolveExisting(oldPath).value_or(oldPath);
    const int moved = !freeName ? EEXIST : plat::RenameNoReplace(onDisk, newPath);
    if (moved != 0 && moved != ENOENT) {
      LogWrite("Error renaming \"%s\" as \"%s\"", SafeText(oldPath).c_str(), SafeText(newPath).c_str());
      return false;
    }
    ZARNDELETEINDEXENTRIES(h_);
    ZARNSETFILENAME(h_, freeName->c_str());
    if (FileIndexAdd(h_, false) != ZARN_OK)
      LogWrite("Error renaming \"%s\" as \"%s\"", SafeText(oldPath).c_str(), SafeText(newPath).c_str());
  }

  std::string storeName = rec_.file;
  std::string target = plat::JoinPath(targetDir, rec_.file);
  // A file of that name that is not this area's own entry (another area
  // sharing the directory, or a stray file) is never replaced: the new
  // file gets a free name, as with "renamenew".
  if (mode != 2 && !found && EntryExists(target)) {
    LogWrite("File '%s' in '%s' is not this area's; the new one gets a free name", SafeText(rec_.file).c_str(),
             SafeText(targetDir).c_str());
    mode = 2;
  }
  if (mode == 2) {
    const std::optional<std::string> freeName = TicFreeName(targetDir, rec_.file);
    if (!freeName) {
      LogWrite("No free name for '%s' in '%s'", SafeText(rec_.file).c_str(), SafeText(targetDir).c_str());
      return false;
    }
    storeName = *freeName;
    target = plat::JoinPath(targetDir, storeName);
    const std::string holdCopy = plat::JoinPath(setup_.hold, rec_.file);
    const bool stored = CopyLogged(inbound_, target, false) == kCopyOk;
    const bool held = CopyLogged(inbound_, holdCopy, true) == kCopyOk;
    if (held) {
      sendPath_ = holdCopy;
      inHold_ = true;
    }
    if (stored && held) run::FileDelete(inbound_);
    const std::string path = stored ? target : inbound_;
    if (FileEntryAdd(h_, rec_.description, path, storeName, fa) == ZARN_OK) FilesBbs(path, storeName);
    return true;
  }

  std::string path = inbound_;
  if (CopyLogged(inbound_, target, true) == kCopyOk) {
    run::FileDelete(inbound_);
    path = plat::ResolveExisting(target).value_or(target);
    sendPath_ = path;
  }
  if (FileEntryAdd(h_, rec_.description, path, storeName, fa) == ZARN_OK) FilesBbs(path, storeName);
  return true;
}

void TicJob::StoreInHold() {
  const std::string target = plat::JoinPath(setup_.hold, rec_.file);
  if (CopyLogged(inbound_, target, true) == kCopyOk) {
    run::FileDelete(inbound_);
    sendPath_ = plat::ResolveExisting(target).value_or(target);
    inHold_ = true;
  }
}

bool TicJob::TicWrite(const TicNode& node, const TicArea& area) {
  // The work name is taken exclusively: a TIC still waiting in HOLD for
  // the mailer is never overwritten.
  std::string work;
  plat::UniqueFd fd;
  const std::time_t now = Now(ctx_);
  for (int tries = 0; tries < 10000 && !fd; ++tries) {
    std::string digits = std::to_string(static_cast<unsigned long long>(now) + counter_++);
    std::reverse(digits.begin(), digits.end());
    work = plat::JoinPath(setup_.hold, "TM" + digits.substr(0, 6) + ".TIC");
    fd.reset(plat::OpenFile(work, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    if (!fd && errno != EEXIST) break;
  }
  LogVerbose(2, "Sending TIC to above address..");
  LogVerbose(2, "TIC WorkName='%s'", SafeText(work).c_str());
  bool written = false;
  if (fd) {
    TicOutbound out;
    config::NodeEntry* own = ftn::AkaChoose(&node.address, ctx_.nodes.own.Head());
    out.ourAddress = own;
    out.downlinkPassword = node.password;
    out.securePassword = (node.flags & kTicNodeSecure) != 0;
    for (const TicNode& n : area.nodes)
      if (!(n.flags & kTicNodeRead)) out.areaSeenby.push_back(n.address);
    out.noTicCrc = cfg_.noTicCrc;
    out.now = now;
    const std::string text = TicFormat(rec_, out);
    written = plat::WriteAll(fd.get(), text.data(), text.size());
    if (fd.close() != 0) written = false;
    if (!written) run::FileDelete(work);
  }
  if (!written) {
    LogWrite("*** Error creating outbound TIC file '%s'", SafeText(work).c_str());
    LogWrite("*** Please check your Tollmoor setup!");
  }
  const char flavour = Flavour(node.flags);
  const std::string flow = outbound::OutboundPacketPath(cfg_, flavour, node.address);
  const plat::UniqueFd flowFd(flow.empty() ? -1 : plat::OpenFile(flow, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!flowFd) {
    LogWrite("Error opening \"%s\" for TIC-style file attach", SafeText(flow).c_str());
    if (written) run::FileDelete(work);
    return false;
  }
  std::string lines = sendPath_ + "\r\n";
  if (written) lines += "^" + work + "\r\n";
  if (!plat::WriteAll(flowFd.get(), lines.data(), lines.size())) {
    LogWrite("Error opening \"%s\" for TIC-style file attach", SafeText(flow).c_str());
    return false;
  }
  const FtnAddress& a = node.address;
  LogWrite("Sent %c to %u:%u/%u.%u@%s files %s and %s", flavour, a.zone, a.net, a.node, a.point, a.domain.c_str(),
           SafeText(sendPath_).c_str(), SafeText(work).c_str());
  return true;
}

void TicJob::SendOn(const TicArea& area, const TicNode* sender) {
  LogVerbose(2, "Writing out TICs to downstream addresses..");
  int sent = 0;
  for (const TicNode& node : area.nodes) {
    if (&node == sender || (node.flags & kTicNodeRead)) continue;
    const FtnAddress& a = node.address;
    LogVerbose(2, "Address %u:%u/%u.%u", a.zone, a.net, a.node, a.point);
    if (TicSeenByHas(rec_.seenby, node)) {
      LogVerbose(2, "Address appears in seen-by list!");
      continue;
    }
    if (TicWrite(node, area)) ++sent;
  }
  if (sent == 0 && area.number == 0 && inHold_) {
    LogWrite("Nothing to send out.. deleting file");
    run::FileDelete(sendPath_);
  }
}

void TicJob::Run(const std::string& ticName) {
  ticName_ = ticName;
  ticPath_ = plat::JoinPath(dir_, ticName);
  readResult_ = TicRead(ticPath_, rec_, ctx_.nodes.own.Head());
  const std::string shownTic = SafeText(ticName_);

  // The file a TIC names can only be a plain file of this inbound
  // directory; so can the file it replaces. Nor can it pass for one of our
  // own files in HOLD or the inbound: a TIC or a dupe log.
  const bool fileSafe = plat::IsPlainComponent(rec_.file) && !plat::WildcardMatch("*.TIC", rec_.file) &&
                        !plat::WildcardMatch("*.Dupes", rec_.file);
  if (!fileSafe || (!rec_.replaces.empty() && !plat::IsPlainComponent(rec_.replaces))) {
    LogWrite("Unsafe file name \"%s\" in \"%s\". Skipping both!", SafeText(fileSafe ? rec_.replaces : rec_.file).c_str(),
             shownTic.c_str());
    MakeBad();
    return;
  }
  const std::string named = plat::JoinPath(dir_, rec_.file);
  LogVerbose(2, "File associated w/ TIC is '%s'", SafeText(named).c_str());
  const std::optional<std::string> file = InboundFile(dir_, rec_.file);
  if (!file) {
    LogWrite("Can't find file \"%s\".  Skipping \"%s\"", SafeText(named).c_str(), shownTic.c_str());
    return;
  }
  inbound_ = *file;
  sendPath_ = inbound_;

  if (!cfg_.noTicCrc && rec_.hasCrc) {
    const std::optional<uint32_t> crc = TicFileCrc(inbound_);
    if (!crc || *crc != rec_.crc) {
      LogWrite("CRC-32 mismatch on file \"%s\". Skipping \"%s\"", SafeText(named).c_str(), shownTic.c_str());
      MakeBad();
      return;
    }
    LogVerbose(2, "So far TIC appears good...");
  }

  const TicArea* area = TicAreaByTag(*setup_.areas, rec_.area);
  if (!area) {
    UnknownArea();
    return;
  }
  LogVerbose(2, "Found TIC Area in our known list...");
  const bool noCrc = cfg_.noTicCrc || (area->options & kTicAreaNoTicCrc);
  if (!rec_.hasCrc && !noCrc) {
    LogWrite("No CRC-32 for file \"%s\". Skipping \"%s\"", SafeText(named).c_str(), shownTic.c_str());
    MakeBad();
    return;
  }

  const TicNode* sender = nullptr;
  for (const TicNode& n : area->nodes) {
    if ((n.flags & kTicNodeRead) && TicNodeMatch(n, rec_.from)) {
      sender = &n;
      break;
    }
  }
  if (!sender) {
    LogWrite("Insecure file \"%s\". Skipping \"%s\".  Skipping Both!", SafeText(named).c_str(), shownTic.c_str());
    MakeBad();
    return;
  }
  if (!TicPasswordGood(*sender, rec_.password)) {
    // Neither password is shown: the log is read by more people than the sysop.
    LogWrite("Invalid %spassword from %s", (sender->flags & kTicNodeSecure) ? "secure " : "",
             ftn::Ftn4DText(rec_.from).c_str());
    LogWrite("Skipping both \"%s\" and \"%s\"!!", SafeText(named).c_str(), shownTic.c_str());
    LogVerbose(2, "Bad TIC skipping...renaming from *.TIC to *.BAD");
    MakeBad();
    return;
  }
  LogVerbose(2, "TIC is from valid address..checking for dupe");

  if (area->options & kTicAreaCheckDupes) {
    if (!noCrc && TicDupeFind(setup_.hold, rec_, *area) == 2) {
      LogVerbose(2, "Blatant TIC Dupe...");
      LogWrite("Duplicate file \"%s\". Skipping \"%s\"", SafeText(named).c_str(), shownTic.c_str());
      MakeBad();
      return;
    }
    TicDupeLog(setup_.hold, area->tag, rec_.file, area->number, rec_.crc, Now(ctx_));
  }
  LogVerbose(2, "TIC is not a dupe... things are looking up..");

  const FileAreaRecord* fa = nullptr;
  for (const FileAreaRecord& r : *setup_.fileAreas)
    if (r.number == area->number) {
      fa = &r;
      break;
    }
  const std::string holdShown = SafeText(setup_.hold);
  if (area->number != 0 && fa && h_) {
    if (!StoreInArea(*area, *fa)) return;
  } else {
    if (area->number != 0 && fa) {
      LogWrite("*** TIC Error");
      LogWrite("*** Vantri file system failed to open. Please check your Vantri setup");
      LogWrite("*** File moved to \"%s\"", holdShown.c_str());
    } else if (area->number != 0) {
      LogWrite("*** TIC Setup Error!");
      LogWrite("*** Vantri file area number %d not found!", area->number);
      LogWrite("*** If this file area is a passthru, use area number 0");
      LogWrite("*** File moved to \"%s\"", holdShown.c_str());
    }
    StoreInHold();
  }

  SendOn(*area, sender);
  LogVerbose(2, "Deleting our copy of TIC..");
  run::FileDelete(ticPath_);
}

void Wrap(std::string& out, std::string line, size_t room, size_t furtherRoom, const std::string& indent,
          bool& first) {
  for (;;) {
    const size_t r = first ? room : furtherRoom;
    if (!first) out += indent;
    first = false;
    if (r == 0 || line.size() <= r) {
      out += line + "\r\n";
      return;
    }
    size_t cut = line.find_last_of(" \t", r);
    std::string rest;
    if (cut == std::string::npos) {
      cut = r;
      rest = line.substr(r);
    } else {
      rest = line.substr(cut + 1);
    }
    out += line.substr(0, cut) + "\r\n";
    line = std::move(rest);
  }
}

}  // namespace

std::optional<uint32_t> TicFileCrc(const std::string& path) {
  LogText("Checking CRC-32 on file '%s'...", SafeText(path).c_str());
  const plat::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  uint32_t crc = 0xFFFFFFFFu;
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = plat::ReadFull(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    crc = plat::Crc32Update(crc, buf.data(), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  LogText("Complete..\n");
  return ~crc;
}

namespace {
std::string DupeLogPath(const std::string& hold, const std::string& tag) {
  return plat::JoinPath(hold, tag + ".Dupes");
}
}  // namespace

int TicDupeFind(const std::string& hold, const TicRecord& record, const TicArea& area) {
  if (!plat::IsPlainComponent(area.tag + ".Dupes")) return 0;
  plat::LineReader in;
  if (!in.Open(DupeLogPath(hold, area.tag))) return 0;
  int result = 0;
  std::string line;
  while (in.ReadLine(line)) {
    char name[512] = {};
    int number = 0;
    unsigned crc = 0;
    if (line.size() >= sizeof name) continue;
    if (std::sscanf(line.c_str(), "%511s %d %x", name, &number, &crc) < 2) continue;
    if (number != area.number || !plat::SameTextNoCase(name, record.file)) continue;
    if (crc == record.crc) return 2;
    result = 1;
  }
  return result;
}

int TicDupeLog(const std::string& hold, const std::string& tag, const std::string& name, int32_t number,
               uint32_t crc, std::time_t now) {
  const std::string path = DupeLogPath(hold, tag);
  if (!plat::IsPlainComponent(tag + ".Dupes")) {
    LogWrite("Error opening \"%s\" for TIC dupe checking", SafeText(path).c_str());
    return -1;
  }
  const plat::UniqueFd fd(plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
  char line[600];
  std::snprintf(line, sizeof line, "%s %d %08X %08X\r\n", name.c_str(), static_cast<int>(number), crc,
                static_cast<uint32_t>(now));
  if (!fd || !plat::WriteAll(fd.get(), line, std::strlen(line))) {
    LogWrite("Error opening \"%s\" for TIC dupe checking", SafeText(path).c_str());
    return -1;
  }
  return 0;
}

bool TicNodeMatch(const TicNode& node, const FtnAddress& from) {
  const FtnAddress& a = node.address;
  if (a.zone != from.zone || a.net != from.net || a.node != from.node || a.point != from.point) return false;
  if ((node.flags & kTicNodeDomain) && !a.domain.empty() && !from.domain.empty())
    return plat::SameTextNoCase(a.domain, from.domain);
  return true;
}

bool TicSeenByHas(const std::vector<FtnAddress>& seenby, const TicNode& node) {
  return std::any_of(seenby.begin(), seenby.end(), [&](const FtnAddress& a) { return TicNodeMatch(node, a); });
}

bool TicPasswordGood(const TicNode& node, const std::string& ticPassword) {
  if (node.flags & kTicNodeSecure) {
    char want[16];
    std::snprintf(want, sizeof want, "%08X", TicSecurePassword(node.password));
    return plat::SameTextNoCase(ticPassword, want);
  }
  return plat::SameTextNoCase(ticPassword, node.password);
}

std::optional<std::string> TicFreeName(const std::string& directory, const std::string& name) {
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (unsigned n = 1; n < 100000; ++n) {
    const std::string digits = std::to_string(n);
    const std::string newExt =
        digits.size() < ext.size() ? ext.substr(0, ext.size() - digits.size()) + digits : digits;
    const std::string candidate = stem + "." + newExt;
    if (!EntryExists(plat::JoinPath(directory, candidate))) return candidate;
  }
  return std::nullopt;
}

uint32_t FileIndexAdd(FileBaseHandle* h, bool asNew) {
  if (asNew) ZARNSETINDEXRECORDOFFSET(h, -1);
  char name[FILE_NAME_MAX + 1] = {};
  ZARNGETFILENAME(h, name);
  ZARNSETINDEXFILENAME(h, name);
  ZARNSETINDEXAREANUMBER(h, ZARNGETFILEAREA(h));
  uint16_t date = 0;
  ZARNGETFILEDATE(h, &date);
  ZARNSETINDEXENTRYDATE(h, &date);
  if (const uint32_t rc = ZARNSETFILERECORD(h)) return rc;
  return ZARNADDINDEXENTRIES(h);
}

uint32_t FileEntryAdd(FileBaseHandle* h, const std::string& description, const std::string& path,
                      const std::string& name, const FileAreaRecord& area) {
  struct stat st {};
  const std::string onDisk = plat::ResolveExisting(plat::NormalizePath(path)).value_or(path);
  const uint32_t size = stat(onDisk.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
  const std::string dir = DirPart(path);
  const std::string key = PathKey(dir);
  int32_t index = 0;
  bool listed = false;
  for (;; ++index) {
    char text[ZARN_PATH_SIZE] = {};
    ZARNREADFILEPATH(h, index, text);
    if (text[0] == '\0') break;
    if (PathKey(text) == key) {
      listed = true;
      break;
    }
  }
  // The directory goes into File.Paths before a record can point at it.
  if (!listed && ZARNWRITEFILEPATH(h, index, dir.c_str()) != ZARN_OK) {
    LogWrite("Error %d Adding Entry For '%s'", ZARN_PATH_WRITE, SafeText(name).c_str());
    return ZARN_PATH_WRITE;
  }
  ZARNZEROFILERECORD(h);
  ZARNSETFILENAME(h, name.c_str());
  ZARNSETFILESIZE(h, size);
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const uint16_t date = FileDateMake(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                     static_cast<unsigned>(local.tm_mday));
  ZARNSETFILEDATE(h, &date);
  ZARNSETPATHINDEX(h, static_cast<uint32_t>(index));
  ZARNSETFILEAREA(h, static_cast<uint32_t>(area.number));
  ZARNSETAGE(h, static_cast<uint16_t>(area.age));
  ZARNSETSECLEVEL(h, static_cast<uint32_t>(area.readSecurity1));
  ZARNSETCOPYFILE(h, (area.flags & kFileAreaCopyBeforeDownload) ? 1 : 0);
  if (const uint32_t rc = FileIndexAdd(h, true)) {
    LogWrite("Error %d Adding Entry For '%s'", static_cast<int>(rc), SafeText(name).c_str());
    return rc;
  }
  if (!description.empty() && ZARNSETFILEDESCRIPTION(h, description.c_str()) == ZARN_OK) ZARNSETFILERECORD(h);
  return ZARN_OK;
}

std::string FilesBbsEntry(const std::string& name, const std::string& description,
                          const std::array<int32_t, 3>& widths) {
  char head[32];
  std::snprintf(head, sizeof head, "%-12.12s ", name.c_str());
  std::string out = head;
  const size_t room = widths[0] > 15 ? static_cast<size_t>(widths[0] - 15) : 0;
  const size_t furtherRoom = widths[1] > widths[2] ? static_cast<size_t>(widths[1] - widths[2]) : 0;
  const std::string indent(widths[2] > 1 ? static_cast<size_t>(widths[2] - 1) : 0, ' ');
  bool first = true;
  size_t p = 0;
  while (p < description.size()) {
    size_t nl = description.find('\n', p);
    if (nl == std::string::npos) nl = description.size();
    Wrap(out, description.substr(p, nl - p), room, furtherRoom, indent, first);
    p = nl + 1;
  }
  if (first) out += "\r\n";
  return out;
}

int FilesBbsAppend(const std::string& directory, const std::string& name, const std::string& description,
                   const std::array<int32_t, 3>& widths) {
  const plat::UniqueFd fd(plat::OpenFile(plat::JoinPath(directory, "Files.BBS"), O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd) return 1;
  const std::string text = FilesBbsEntry(name, description, widths);
  return plat::WriteAll(fd.get(), text.data(), text.size()) ? 0 : 1;
}

int TicDirProcess(const run::RunContext& ctx, const TicSetup& setup, FileBaseHandle* handle,
                  const std::string& directory) {
  const std::string dir = DirOf(directory);
  uint32_t counter = 1;
  std::vector<TicNewArea> newAreas;
  for (const std::string& name : plat::FindFiles(dir, "*.TIC")) {
    TicJob job(ctx, setup, handle, dir, counter, newAreas);
    job.Run(name);
  }
  if (ctx.cfg.updateFileControl && !newAreas.empty()) {
    if (const int err = TicNewAreasAppend(setup.controlFile, newAreas, ctx.cfg.defaultTicArea, Now(ctx))) {
      LogWrite("Can't open File.Control.New File <%d>", err);
      return -1;
    }
  }
  return 0;
}

int TicProcess(const run::RunContext& ctx) {
  const config::TosserConfig& cfg = ctx.cfg;
  LogText("Searching for, and acting on TIC files...\n");
  run::StatusShow(run::kStatusTop, "Searching for, and acting on TIC files...");
  const std::string hold = DirOf(cfg.hold);
  if (cfg.hold.empty() || !plat::DirectoryExists(hold)) {
    LogWrite(" ");
    LogWrite("*** HOLDPATH '%s' does not exist! This is a severe error!", SafeText(cfg.hold).c_str());
    LogWrite("*** Please check your Tollmr.Ctl HOLD keyword!");
    LogWrite("*** No TIC processing will occur until this is fixed!");
    LogWrite(" ");
    return -1;
  }
  std::vector<TicArea> areas;
  const std::string controlFile = cfg.fileArea.empty() ? std::string() : plat::NormalizePath(cfg.fileArea);
  if (!controlFile.empty() && TicAreasLoad(controlFile, ctx.nodes.own.Head(), areas, cfg.debug) != 0)
    LogWrite("Couldn't open the file area control file \"%s\" named by FILEAREA", SafeText(cfg.fileArea).c_str());
  TicSetup setup;
  setup.areas = &areas;
  setup.fileAreas = &config::FileAreas();
  setup.hold = hold;
  setup.controlFile = controlFile;

  tzset();
  FileBaseHandle* handle = nullptr;
  if (ZARNOPEN("Files", &handle, 0) != ZARN_OK) {
    handle = nullptr;
    LogText("Unable to open Welka Plax/2 file system. Please check your Vantri setup\n");
  }
  for (const std::string& inbound : cfg.inbound) TicDirProcess(ctx, setup, handle, inbound);
  if (handle) ZARNCLOSE(handle);
  return 0;
}

}  // namespace tosser::tic
