#include "filebase/Quorrin.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "filebase/FbTools.h"
#include "filebase/IndexSwap.h"
#include "filebase/KillPoint.h"
#include "filebase/SaveSem.h"
#include "filebase/StoredLine.h"
#include "filebase/Zarn.h"
#include "filebase/ZarnKeys.h"
#include "kelvak/Kelvak.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "userbase/FatalExit.h"

namespace quorrin {

namespace {

const char* const kQuorrinErrors[] = {"Completed.", "Unable to open file system."};

constexpr const char* kData = "Files/File.Data";
constexpr const char* kDescriptions = "Files/File.Descriptions";
constexpr const char* kOld = "Files/File.Old";
constexpr const char* kNew = "Files/File.New";
constexpr const char* kJournal = "Files/File.Relink";
// The base folder, as the new indexes are put in place in it.
constexpr const char* kBase = "Files";
constexpr const char* kAreaNameIndex = "Files/File.Area.Name.Index";
// The passes over File.Data and File.Descriptions read and write them in
// pieces of this size.
constexpr size_t kIoRun = size_t{1} << 20;

void Usage(std::FILE* out) {
  std::fprintf(out,
               "\nUsage:  Quorrin [/NUKE, /DESCRIPTIONS, or /PRUNE]\n\n"
               "/NUKE         - confirms that you wish to delete file system indexes,\n"
               "                and rebuild them.\n"
               "/DESCRIPTIONS - Rebuilds file descriptions index. Wipes out pointers to\n"
               "                previous descriptions, and rebuilds them from scratch\n"
               "/PRUNE        - eliminate junk descriptions\n\n"
               "Either /NUKE or /DESCRIPTIONS must be present, but not both!\n"
               "/PRUNE will cause the file descriptions to be rebuilt!\n\n");
}

// The file base's save mutex, held while new indexes go in: an open of
// the base by another program finishes a ready set under it too.
class SaveMutex {
 public:
  // False when the mutex cannot be had (said on `out`).
  bool Take(std::FILE* out) {
    const plat::ApiRet got =
        sem_.Open(zarn::kSaveSemName) == 0 ? sem_.Request(zarn::kSaveWaitMs) : plat::kInvalidHandle;
    if (got == plat::kNoError || got == plat::kSemOwnerDied) return true;
    sem_.Close();
    std::fprintf(out, "\nFile system busy (error %d): another program holds the file base\n", ZARN_MUTEX_TIMEOUT);
    return false;
  }
  ~SaveMutex() {
    if (sem_.IsOpen()) sem_.Release();
  }

 private:
  plat::NamedMutex sem_;
};

// Says that "Files\Reindex" (without its mark) could not be removed.
void FolderLeft(int error, const char* state, std::FILE* out) {
  std::fprintf(out, "\nError %d (%s) removing the folder 'Files\\Reindex': %s; the next run of Quorrin removes it\n",
               error, std::strerror(error), state);
}

// Puts a ready new set in place of the old one (see filebase/IndexSwap.h).
// False (said on `out`) when a rename fails: with the old set back in place
// the folder goes; when that cannot be done its mark stays and the next
// run, or the next open of the base, finishes the set.
bool SwapInIndexes(const zarn::reindex::IndexSet& set, std::FILE* out) {
  using zarn::reindex::SwapResult;
  const SwapResult r = zarn::reindex::SwapIn(kBase, set);
  if (r.outcome == SwapResult::kInPlace && r.folderError == 0) return true;
  if (r.outcome == SwapResult::kInPlace)
    FolderLeft(r.folderError, "the new indexes are in place", out);
  else if (r.markKept)
    std::fprintf(out, "\nError %d removing 'Files\\Reindex\\Ready'; the new indexes are in place\n", r.error);
  else if (r.failedIndex < 0)
    std::fprintf(out,
                 "\nError %d syncing the folder 'Files': the new indexes are in place but may not be on disk; the "
                 "next run of Quorrin finishes the set\n",
                 r.error);
  else if (r.outcome == SwapResult::kTakenBack) {
    std::fprintf(out, "\nError %d putting the new '%s' in place; the old indexes stay\n", r.error,
                 zarn::reindex::kSetFiles[r.failedIndex]);
    if (r.folderError != 0) FolderLeft(r.folderError, "the old indexes stay", out);
  }
  else
    std::fprintf(out, "\nError %d putting the new '%s' in place; the next run of Quorrin finishes it\n", r.error,
                 zarn::reindex::kSetFiles[r.failedIndex]);
  return false;
}

// Removes the folder of a set that failed before it was put in place (the
// run ends with 1 in any case); a folder that stays is said.
void DropUnmarked(std::FILE* out) {
  if (const int err = zarn::reindex::DropFolder(kBase); err != 0) FolderLeft(err, "the old indexes stay", out);
}

// What an earlier /N left in "Files\Reindex": a ready set goes in (the
// indexes are the old set or the new set, never some of each), a set cut
// short goes. False when the ready set could not be put in place.
bool FinishReindex(std::FILE* out) {
  if (!plat::DirectoryExists(zarn::reindex::FolderOf(kBase))) return true;
  SaveMutex mutex;
  if (!mutex.Take(out)) return false;
  int error = 0;
  const std::optional<zarn::reindex::IndexSet> set = zarn::reindex::ReadMarkChecked(kBase, &error);
  if (error != 0) {
    // A mark that is there but cannot be read may name a set half traded:
    // the folder stays for a run that can read it.
    std::fprintf(out, "\nError %d reading 'Files\\Reindex\\Ready'; the indexes are left as they are\n", error);
    return false;
  }
  if (!set) {
    // A set that never got its mark, or the folder a finished set left.
    if (const int err = zarn::reindex::DropFolder(kBase); err != 0) {
      FolderLeft(err, "the indexes are left as they are", out);
      return false;
    }
    return true;
  }
  std::fprintf(out, "Putting the indexes of an earlier run in place\n");
  return SwapInIndexes(*set, out);
}

// Re-indexes File.Data. The records are read in runs, and as the indexes
// start empty, whether a record's area-and-name key is free is known from
// the keys taken so far: the walk decides every entry (and prints each
// refusal as it comes), then each index gets its entries in key order in
// one commit. The indexes are made in "Files\Reindex", marked ready there,
// and then renamed over the old ones: a run that fails before the mark
// leaves the old set, one that stops among the renames leaves the mark, and
// the next run puts the rest of the new set in place. False when File.Data
// could not be opened or read whole (the old indexes stay: indexes of part
// of the records would hide the rest), or an index could not be written or
// put in place.
bool Reindex(std::FILE* out) {
  std::fprintf(out, "\nRecreating File System Indexes\n");
  fbtools::IndexEntries areaName, dated, names;
  std::unordered_set<std::string> taken;
  long long files = 0, bytes = 0, blanks = 0, n = 0;
  plat::UniqueFd data{plat::OpenFile(kData, O_RDONLY)};
  if (!data) {
    std::fprintf(out, "\nError %d opening 'Files\\File.Data'; the indexes are left as they are\n", errno);
    return false;
  }
  {
    struct stat st {};
    if (fstat(data.get(), &st) == 0) {
      const auto records = static_cast<size_t>(st.st_size) / sizeof(FileRecord);
      taken.reserve(records);
      for (auto* v : {&areaName, &dated, &names}) v->reserve(records);
    }
    constexpr size_t kRun = 1024;
    std::vector<FileRecord> run(kRun);
    // A partial record at the end ends the walk, as a record read one by
    // one would; a read error ends the run.
    for (off_t at = 0;;) {
      const ssize_t got = plat::ReadFullAt(data.get(), run.data(), kRun * sizeof(FileRecord), at);
      if (got < 0) {
        std::fprintf(out, "\nError %d reading 'Files\\File.Data'; the indexes are left as they are\n", errno);
        return false;
      }
      if (got == 0) break;
      const size_t whole = static_cast<size_t>(got) / sizeof(FileRecord);
      for (size_t i = 0; i < whole; ++i) {
        const FileRecord& rec = run[i];
        const auto offset = static_cast<uint32_t>(at + static_cast<off_t>(i * sizeof(FileRecord)));
        if (++n % 100 == 0) std::fprintf(out, "%lld  \r", n);
        const std::string name(rec.name, strnlen(rec.name, sizeof rec.name - 1));
        if (name.empty()) {
          ++blanks;
          continue;
        }
        std::string key = zarn::AreaNameKey(rec.area, name);
        if (!taken.insert(key).second) {
          std::fprintf(out, "Error adding file area/name for '%s'\n", name.c_str());
          continue;
        }
        areaName.emplace_back(std::move(key), offset);
        dated.emplace_back(zarn::DatedKey(rec.area, rec.date), offset);
        names.emplace_back(zarn::NameKey(name), offset);
        ++files;
        bytes += rec.size;
      }
      if (whole < kRun) break;
      at += static_cast<off_t>(got);
    }
  }
  const std::string folder = zarn::reindex::FolderOf(kBase);
  if (const int err = zarn::reindex::DropFolder(kBase); err != 0) {
    FolderLeft(err, "the indexes are left as they are", out);
    return false;
  }
  if (plat::MakeDirectories(folder) != 0) {
    std::fprintf(out, "\nError %d creating 'Files\\Reindex'\n", errno);
    return false;
  }
  if (!fbtools::LoadIndexes(folder, areaName, dated, names, true)) {
    std::fprintf(out, "\nError writing the file system indexes\n");
    DropUnmarked(out);
    return false;
  }
  // From the mark on, an open of the base by another program would put the
  // set in place too: the mutex keeps it out until this run is done.
  SaveMutex mutex;
  if (!mutex.Take(out)) {
    DropUnmarked(out);
    return false;
  }
  const char* failedFile = nullptr;
  const std::optional<zarn::reindex::IndexSet> set = zarn::reindex::WriteMark(kBase, &failedFile);
  if (!set) {
    std::fprintf(out, "\nError %d writing 'Files\\Reindex\\%s'\n", errno, failedFile);
    DropUnmarked(out);
    return false;
  }
  filebase::KillPoint();
  if (!SwapInIndexes(*set, out)) return false;
  std::fprintf(out, "\nTotal Files: %-10lld Total Bytes: %-10lld Blanks: %lld\r\n", files, bytes, blanks);
  return true;
}

// Removes a File.New that is not to be put in place.
void RemoveNew() {
  if (const auto path = plat::ResolveExisting(kNew)) unlink(path->c_str());
}

// File.Data held in memory for the description passes: read in runs,
// changed in place, and written back in runs where it changed. Offsets are
// byte offsets into the file, as the indexes give them.
class RecordImage {
 public:
  // False (errno set) when File.Data cannot be opened or read whole.
  bool Load() {
    fd_.reset(plat::OpenFile(kData, O_RDWR));
    if (!fd_) return false;
    for (;;) {
      const size_t had = bytes_.size();
      bytes_.resize(had + kIoRun);
      const ssize_t got = plat::ReadFullAt(fd_.get(), bytes_.data() + had, kIoRun, static_cast<off_t>(had));
      if (got < 0) return false;
      bytes_.resize(had + static_cast<size_t>(got));
      if (static_cast<size_t>(got) < kIoRun) return true;
    }
  }
  // Whole records, a partial one at the end left out.
  size_t Records() const { return bytes_.size() / sizeof(FileRecord); }
  // The record at `offset`; false when no whole record lies there.
  bool At(uint64_t offset, FileRecord* rec) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(FileRecord)) return false;
    std::memcpy(rec, bytes_.data() + offset, sizeof *rec);
    return true;
  }
  void SetDescOffset(uint64_t offset, uint32_t value) {
    std::memcpy(bytes_.data() + offset + offsetof(FileRecord, descOffset), &value, sizeof value);
  }
  // Writes every run that differs from the file and flushes it. False
  // (errno set) when a run cannot be read or written.
  bool WriteChanges() {
    std::string disk(kIoRun, '\0');
    for (size_t at = 0; at < bytes_.size(); at += kIoRun) {
      const size_t n = std::min(kIoRun, bytes_.size() - at);
      const ssize_t got = plat::ReadFullAt(fd_.get(), disk.data(), n, static_cast<off_t>(at));
      if (got == static_cast<ssize_t>(n) && std::memcmp(disk.data(), bytes_.data() + at, n) == 0) continue;
      if (!plat::WriteAllAt(fd_.get(), bytes_.data() + at, n, static_cast<off_t>(at))) return false;
      filebase::KillPoint();
    }
    return fdatasync(fd_.get()) == 0;
  }

 private:
  plat::UniqueFd fd_;
  std::string bytes_;
};

// The unique area-and-name index, opened on its own (no handle of the
// library is open meanwhile: one index is never open twice in a process).
class AreaNameIndex {
 public:
  AreaNameIndex() : tree_(INITBPLUS()), key_(tree_ ? INITKEY(tree_) : nullptr) {
    if (key_) index_ = OPENINDEX(tree_, kAreaNameIndex, 0);
  }
  ~AreaNameIndex() { Close(); }
  // False when the index could not be closed (its flush failed).
  bool Close() {
    bool ok = true;
    if (index_ && CLOSEINDEX(tree_, index_) != 1) ok = false;
    index_ = nullptr;
    if (key_) DEINITKEY(tree_, key_);
    key_ = nullptr;
    if (tree_ && DEINITBPLUS(tree_) != 1) ok = false;
    tree_ = nullptr;
    return ok;
  }
  AreaNameIndex(const AreaNameIndex&) = delete;
  AreaNameIndex& operator=(const AreaNameIndex&) = delete;
  bool IsOpen() const { return index_ != nullptr; }

  // The offset of the record a file of this name and area has, as the
  // library's exact search finds it: the key holds only 20 characters of
  // the name, so the record must carry the whole name (case-blind) and the
  // area. Nothing for an empty name, and nothing with `*failed` set when
  // the index could not be read.
  std::optional<uint64_t> FindExact(const RecordImage& data, const std::string& name, uint32_t area, bool* failed) {
    if (name.empty() || SETKEY(key_, zarn::AreaNameKey(area, name).c_str()) != 1) return std::nullopt;
    const int found = FINDKEY(tree_, key_, index_);
    if (found < 0) *failed = true;
    if (found != 1) return std::nullopt;
    const uint64_t offset = GETRECORDOFFSET(key_);
    FileRecord rec;
    if (!data.At(offset, &rec) || rec.area != area ||
        !plat::SameTextNoCase(std::string_view(rec.name, strnlen(rec.name, sizeof rec.name - 1)), name))
      return std::nullopt;
    return offset;
  }

 private:
  KelvakTree* tree_;
  KelvakKey* key_;
  KelvakIndex* index_ = nullptr;
};

// The stored lines of File.Descriptions read in runs, cut as the library's
// line reader cuts them (filebase/StoredLine.h): at most ZARN_LINE_SIZE - 1
// bytes a line, its end (CR LF, a lone CR or LF, a NUL) not part of it.
class DescriptionLines {
 public:
  // False (errno set) when the file cannot be opened.
  bool Open() {
    fd_.reset(plat::OpenFile(kDescriptions, O_RDONLY));
    return static_cast<bool>(fd_);
  }
  // The next line and the offset behind it; false at the end of the file or
  // on a read error (then Failed()).
  bool Next(std::string* line, uint32_t* behind) {
    constexpr size_t kWindow = ZARN_LINE_SIZE - 1;
    // The window and the byte behind it (for a CR that ends the window).
    if (buf_.size() - at_ < kWindow + 1 && !atEnd_ && !Fill()) return false;
    if (at_ >= buf_.size()) return false;
    const size_t n = std::min(kWindow, buf_.size() - at_);
    size_t text = 0;
    bool crLast = false;
    size_t consumed = filebase::StoredLineEnd(buf_.data() + at_, n, &text, &crLast);
    if (crLast && at_ + n < buf_.size() && buf_[at_ + n] == '\n') ++consumed;
    line->assign(buf_, at_, text);
    at_ += consumed;
    pos_ += consumed;
    *behind = static_cast<uint32_t>(pos_);
    return true;
  }
  bool Failed() const { return failed_; }
  int Error() const { return error_; }

 private:
  bool Fill() {
    buf_.erase(0, at_);
    at_ = 0;
    const size_t had = buf_.size();
    buf_.resize(had + kIoRun);
    const ssize_t got = plat::ReadFullAt(fd_.get(), buf_.data() + had, kIoRun, static_cast<off_t>(pos_ + had));
    if (got < 0) {
      failed_ = true;
      error_ = errno;
      buf_.resize(had);
      return false;
    }
    buf_.resize(had + static_cast<size_t>(got));
    atEnd_ = static_cast<size_t>(got) < kIoRun;
    return true;
  }

  plat::UniqueFd fd_;
  std::string buf_;
  size_t at_ = 0;     // in buf_
  uint64_t pos_ = 0;  // of buf_[at_] in the file
  bool atEnd_ = false;
  bool failed_ = false;
  int error_ = 0;  // of the failed read
};

// Writes the live description blocks into File.New: lines before the
// first header, dead lines (':') and the blocks of headers that name no
// record go. False when File.Descriptions cannot be read or File.New
// cannot be made or written.
bool PruneDescriptions(const RecordImage& data, AreaNameIndex& index, std::FILE* out) {
  plat::UniqueFd fd(plat::OpenFile(kNew, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd || plat::LockRange(fd.get(), 0, 1, plat::LockKind::Exclusive, 0) != 0) {
    std::fprintf(out, "Error %d creating 'File.New'\n", fd ? EBUSY : errno);
    return false;
  }
  std::fprintf(out, "Pruning old descriptions from description file\n");
  DescriptionLines lines;
  if (!lines.Open()) {
    std::fprintf(out, "Error %d reading 'File.Descriptions'\n", errno);
    return false;
  }
  std::string line, name, kept;
  uint32_t area = 0, behind = 0;
  bool keep = false, indexFailed = false;
  int deleted = 0, orphans = 0, items = 0;
  while (lines.Next(&line, &behind)) {
    if (++items % 100 == 0) std::fprintf(out, "%d  \r", items);
    if (fbtools::ParseDescriptionHeader(line, &name, &area)) {
      keep = index.FindExact(data, name, area, &indexFailed).has_value();
      if (indexFailed) {
        std::fprintf(out, "\nError reading 'File.Area.Name.Index'\n");
        return false;
      }
      if (!keep) ++orphans;
    }
    if (!keep || line[0] == ':') {
      ++deleted;
      continue;
    }
    kept.append(line) += "\r\n";
    if (kept.size() >= kIoRun) {
      if (!plat::WriteAll(fd.get(), kept.data(), kept.size())) {
        std::fprintf(out, "Error %d writing 'File.New'\n", errno);
        return false;
      }
      kept.clear();
    }
  }
  if (lines.Failed()) {
    std::fprintf(out, "Error %d reading 'File.Descriptions'\n", lines.Error());
    return false;
  }
  if (!plat::WriteAll(fd.get(), kept.data(), kept.size()) || fsync(fd.get()) != 0 || fd.close() != 0) {
    std::fprintf(out, "Error %d writing 'File.New'\n", errno);
    return false;
  }
  std::fprintf(out, "\nDescription Lines Deleted: %d    Orphan Descriptions: %d\n", deleted, orphans);
  return true;
}

// The description link pass over the base in memory, as the library's
// pass (filebase/DescriptionLink.h) gives it record by record: every
// record's description offset is set to 0, then every live header of
// File.Descriptions that names a record gives it the offset behind the
// header (a record named by several headers keeps the last); then File.Data
// is written where it changed and flushed. `failed` when a file could not
// be read or written: the journal stays and the next open links again.
fbtools::LinkCounts LinkDescriptions(RecordImage& data, AreaNameIndex& index, std::FILE* out) {
  fbtools::LinkCounts c;
  std::fprintf(out, "\nNuking prior description offsets\n");
  for (size_t i = 0; i < data.Records(); ++i) {
    data.SetDescOffset(i * sizeof(FileRecord), 0);
    if (++c.files % 100 == 0) std::fprintf(out, "%d  \r", c.files);
  }
  std::fprintf(out, "Setting new file description offsets\n");
  DescriptionLines lines;
  if (!lines.Open()) {
    std::fprintf(out, "Error %d opening 'File.Descriptions'\n", errno);
    c.failed = true;
    return c;
  }
  std::string line, name;
  uint32_t area = 0, behind = 0;
  bool indexFailed = false;
  while (!indexFailed && lines.Next(&line, &behind)) {
    if (!fbtools::ParseDescriptionHeader(line, &name, &area)) continue;
    if (++c.descriptions % 100 == 0) std::fprintf(out, "%d  \r", c.descriptions);
    if (const auto at = index.FindExact(data, name, area, &indexFailed)) {
      data.SetDescOffset(*at, behind);
      ++c.linked;
    }
  }
  std::fprintf(out, "\n");
  if (indexFailed) {
    std::fprintf(out, "Error reading 'File.Area.Name.Index'\n");
    c.failed = true;
  } else if (lines.Failed()) {
    std::fprintf(out, "Error %d reading 'File.Descriptions'\n", lines.Error());
    c.failed = true;
  } else if (!data.WriteChanges()) {
    std::fprintf(out, "Error %d writing 'File.Data'\n", errno);
    c.failed = true;
  }
  return c;
}

// The journal File.Relink: the records' links to their descriptions are
// being rewritten.
bool WriteJournal(std::FILE* out) {
  plat::UniqueFd journal(plat::OpenFile(kJournal, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!journal || !plat::WriteAll(journal.get(), "RELINK\r\n", 8) || fsync(journal.get()) != 0) {
    std::fprintf(out, "Error %d writing 'File.Relink'\n", errno);
    if (journal) unlink(kJournal);
    return false;
  }
  // Without its name on disk a kill would leave no journal to finish by.
  if (!zarn::reindex::SyncFolder(kBase)) {
    std::fprintf(out, "Error %d syncing the folder 'Files' after writing 'File.Relink'\n", errno);
    unlink(kJournal);
    return false;
  }
  return true;
}

// Puts File.New in place of File.Descriptions, which is kept as File.Old
// (the backup of an earlier prune makes room for it). The journal
// File.Relink, written first, lets the next open of the base finish the
// renames and the link pass after a kill. False after a failure, with the
// old descriptions in place.
bool SwapDescriptions(std::FILE* out) {
  if (plat::FileExists(kDescriptions) && plat::FileExists(kOld)) {
    if (const auto old = plat::ResolveExisting(kOld)) unlink(old->c_str());
  }
  if (!WriteJournal(out)) {
    RemoveNew();
    return false;
  }
  filebase::KillPoint();
  if (const int err = plat::RenameNoReplace(kDescriptions, kOld)) {
    std::fprintf(out, "Error %d renaming 'File.Descriptions' to 'File.Old'\n", err);
    unlink(kJournal);
    RemoveNew();
    return false;
  }
  filebase::KillPoint();
  if (const int err = plat::RenameNoReplace(kNew, kDescriptions)) {
    std::fprintf(out, "Error %d renaming 'File.New' to 'File.Descriptions'\n", err);
    // The base is not left without its descriptions: the old ones go back.
    // When even that fails the journal stays, and the next open of the base
    // finishes the swap as after a kill between the two renames.
    if (const int back = plat::RenameNoReplace(kOld, kDescriptions)) {
      std::fprintf(out, "Error %d renaming 'File.Old' back to 'File.Descriptions'\n", back);
      return false;
    }
    unlink(kJournal);
    RemoveNew();
    return false;
  }
  filebase::KillPoint();
  // The renames stand either way; records linked to the new descriptions
  // before they are known to be on disk could point into the old ones after
  // a crash, so the link pass is left to the next open (the journal stays).
  if (!zarn::reindex::SyncFolder(kBase)) {
    std::fprintf(out,
                 "Error %d syncing the folder 'Files' after the renames: the pruned descriptions are in place but "
                 "may not be on disk; the next open of the file base links the descriptions\n",
                 errno);
    return false;
  }
  return true;
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    const char letter = word.size() >= 2 && (word[0] == '-' || word[0] == '/') ? plat::AsciiUpper(word[1]) : '\0';
    o.nuke |= letter == 'N';
    o.descriptions |= letter == 'D';
    o.prune |= letter == 'P';
    o.usage |= letter == '?';
    if (o.error.empty() && letter != 'N' && letter != 'D' && letter != 'P' && letter != '?')
      o.error = (letter ? "Unknown option '" : "Unknown argument '") + std::string(word) + "'";
  }
  if (argc < 2 || (!o.nuke && !o.descriptions && !o.prune) || !o.error.empty()) o.usage = true;
  return o;
}

int RunQuorrin(const Options& options, std::FILE* out) {
  std::fprintf(out, "Quorrin 0.93 -- File System ReIndexing Program\n");
  std::fprintf(out, "Rebuilds the file base indexes and description links\n");
  std::fprintf(out, "Run it while no other program uses the file base\n");
  if (options.usage) {
    // A mistyped command line does nothing but say so.
    if (!options.error.empty()) std::fprintf(out, "\n%s\n", options.error.c_str());
    Usage(out);
    return 1;
  }
  if (options.nuke && (options.descriptions || options.prune)) {
    std::fprintf(out,
                 "Due to the way this program operates, /NUKE and /DESCRIPTIONS or /PRUNE cannot\n"
                 "be performed at the same time. To do so could wreak havoc on the\n"
                 "VantriVorex file system. Please use one or the other.\n");
    return 1;
  }
  const uint32_t start = plat::MsCount();
  ZARNINIT();
  FileBaseHandle* h = nullptr;
  auto fail = [&](int code) {
    if (h) ZARNCLOSE(h);
    ZARNDEINIT();
    return userbase::FatalMessage(kQuorrinErrors, code, out);
  };
  // New indexes an earlier /N left half swapped in go in first.
  if (!FinishReindex(out)) return fail(1);
  if (options.nuke) {
    // The open finishes what a killed program left; indexes that do not
    // open are what /N is for: the data files are made when missing, and
    // the new indexes take the place of the old.
    if (ZARNOPEN("Files", &h, 0) == ZARN_OK) {
      const uint32_t closed = ZARNCLOSE(h);
      h = nullptr;
      if (closed != ZARN_OK) {
        std::fprintf(out, "Error closing file system. RetCode=%u\n", closed);
        return fail(1);
      }
    } else {
      for (const char* name : {"Files/File.Data", "Files/File.Descriptions", "Files/File.Paths"}) {
        if (plat::UniqueFd(plat::OpenFile(name, O_RDWR | O_CREAT, 0644))) continue;
        std::fprintf(out, "Error %d creating '%s'\n", errno, name);
        h = nullptr;
        return fail(1);
      }
    }
    h = nullptr;
    if (!Reindex(out)) return fail(1);
  } else if (const uint32_t rc = ZARNOPEN("Files", &h, 0); rc != ZARN_OK) {
    h = nullptr;
    std::fprintf(out, "Error opening file system. RetCode=%u\n", rc);
    return fail(1);
  }
  if (options.descriptions || options.prune) {
    // The open has finished what a killed program left; the passes work on
    // the files themselves, in runs, with no handle of the library open.
    const uint32_t closed = ZARNCLOSE(h);
    h = nullptr;
    if (closed != ZARN_OK) {
      std::fprintf(out, "Error closing file system. RetCode=%u\n", closed);
      return fail(1);
    }
    RecordImage data;
    if (!data.Load()) {
      std::fprintf(out, "Error %d reading 'File.Data'\n", errno);
      return fail(1);
    }
    AreaNameIndex index;
    if (!index.IsOpen()) {
      std::fprintf(out, "Error opening 'File.Area.Name.Index'\n");
      return fail(1);
    }
    if (options.prune) {
      if (!PruneDescriptions(data, index, out)) {
        // The descriptions in place stay, and the run says it failed.
        RemoveNew();
        return fail(1);
      }
      // Its journal lets the next open of the base finish the swap and the
      // link pass after a kill.
      if (!SwapDescriptions(out)) return fail(1);
    } else if (!WriteJournal(out)) {
      // The pass rewrites every record: the journal lets the next open of
      // the base run it again when this one is killed half way.
      return fail(1);
    }
    // A pass that did not reach every record, or whose records are not on
    // disk, leaves the journal: the next open of the base runs it again.
    const fbtools::LinkCounts c = LinkDescriptions(data, index, out);
    if (c.failed) {
      std::fprintf(out, "\nThe next open of the file base links the descriptions again\n");
      return fail(1);
    }
    if (!index.Close()) {
      std::fprintf(out, "\nError closing 'File.Area.Name.Index'\n");
      return fail(1);
    }
    filebase::KillPoint();
    // A journal that stays makes every later open of the base link again.
    if (unlink(kJournal) != 0 && errno != ENOENT) {
      const int err = errno;
      std::fprintf(out, "\nError %d (%s) removing 'Files\\File.Relink': the descriptions are linked, but the next "
                   "open of the file base links them again and removes it\n", err, std::strerror(err));
      return fail(1);
    }
    if (!zarn::reindex::SyncFolder(kBase)) {
      // The records are linked and on disk; only the journal's removal may
      // not be, and a journal found again only links once more.
      std::fprintf(out, "\nError %d syncing the folder 'Files' after removing 'File.Relink'; the change may not be "
                   "on disk\n", errno);
      return fail(1);
    }
    std::fprintf(out, "\nTotal Files: %-10d Total Descriptions: %-10d\r\n", c.files, c.descriptions);
  }
  std::fprintf(out, "\r\nTime used: %d seconds..\r\n", static_cast<int>((plat::MsCount() - start) / 1000));
  if (h) {
    const uint32_t closed = ZARNCLOSE(h);
    h = nullptr;
    if (closed != ZARN_OK) {
      std::fprintf(out, "Error closing file system. RetCode=%u\n", closed);
      return fail(1);
    }
  }
  ZARNDEINIT();
  return userbase::FatalMessage(kQuorrinErrors, 0, out);
}

}  // namespace quorrin
