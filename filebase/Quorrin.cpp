#include "filebase/Quorrin.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "filebase/FbTools.h"
#include "filebase/KillPoint.h"
#include "filebase/Zarn.h"
#include "filebase/ZarnKeys.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "userbase/FatalExit.h"

namespace quorrin {

namespace {

const char* const kQuorrinErrors[] = {"Completed.", "Unable to open file system."};

constexpr const char* kData = "Files/File.Data";
constexpr const char* kDescriptions = "Files/File.Descriptions";
constexpr const char* kOld = "Files/File.Old";
constexpr const char* kNew = "Files/File.New";
constexpr const char* kJournal = "Files/File.Relink";
// Where /N builds the new indexes while the old ones stay in place.
constexpr const char* kReindexFolder = "Files/Reindex";
constexpr const char* kIndexFiles[] = {"File.Area.Name.Index", "File.Area.Dated.Index", "File.Name.Index"};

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

// Empties and removes the folder the new indexes are built in.
void DropReindexFolder() {
  if (!plat::DirectoryExists(kReindexFolder)) return;
  for (const std::string& f : plat::FindFiles(kReindexFolder, "*")) unlink(plat::JoinPath(kReindexFolder, f).c_str());
  rmdir(kReindexFolder);
}

// Re-indexes File.Data. The records are read in runs, and as the indexes
// start empty, whether a record's area-and-name key is free is known from
// the keys taken so far: the walk decides every entry (and prints each
// refusal as it comes), then each index gets its entries in key order in
// one commit. The indexes are made in "Files\Reindex" and each then
// renamed over the old one (both describe File.Data), so a run that fails
// leaves the old indexes or new ones, never an index cut short. False when
// an index could not be written or put in place.
bool Reindex(std::FILE* out) {
  std::fprintf(out, "\nRecreating File System Indexes\n");
  fbtools::IndexEntries areaName, dated, names;
  std::unordered_set<std::string> taken;
  long long files = 0, bytes = 0, blanks = 0, n = 0;
  if (plat::UniqueFd data{plat::OpenFile(kData, O_RDONLY)}) {
    struct stat st {};
    if (fstat(data.get(), &st) == 0) {
      const auto records = static_cast<size_t>(st.st_size) / sizeof(FileRecord);
      taken.reserve(records);
      for (auto* v : {&areaName, &dated, &names}) v->reserve(records);
    }
    constexpr size_t kRun = 1024;
    std::vector<FileRecord> run(kRun);
    // A read error or a partial record ends the walk, as a record read
    // one by one would.
    for (off_t at = 0;;) {
      const ssize_t got = plat::ReadFullAt(data.get(), run.data(), kRun * sizeof(FileRecord), at);
      if (got <= 0) break;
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
  DropReindexFolder();
  if (plat::MakeDirectories(kReindexFolder) != 0) {
    std::fprintf(out, "\nError %d creating 'Files\\Reindex'\n", errno);
    return false;
  }
  if (!fbtools::LoadIndexes(kReindexFolder, areaName, dated, names, true)) {
    std::fprintf(out, "\nError writing the file system indexes\n");
    DropReindexFolder();
    return false;
  }
  for (const char* name : kIndexFiles) {
    const std::string from = plat::JoinPath(kReindexFolder, name);
    const std::string to = plat::ResolveExisting(plat::JoinPath("Files", name)).value_or(plat::JoinPath("Files", name));
    if (rename(from.c_str(), to.c_str()) != 0) {
      std::fprintf(out, "\nError %d putting the new '%s' in place\n", errno, name);
      DropReindexFolder();
      return false;
    }
  }
  DropReindexFolder();
  plat::UniqueFd dir(plat::OpenFile("Files", O_RDONLY | O_DIRECTORY));
  if (!dir || fsync(dir.get()) != 0) {
    std::fprintf(out, "\nError %d writing the folder 'Files'\n", errno);
    return false;
  }
  std::fprintf(out, "\nTotal Files: %-10lld Total Bytes: %-10lld Blanks: %lld\r\n", files, bytes, blanks);
  return true;
}

// Removes a File.New that is not to be put in place.
void RemoveNew() {
  if (const auto path = plat::ResolveExisting(kNew)) unlink(path->c_str());
}

// Writes the live description blocks into File.New. False when File.New
// cannot be made or written.
bool PruneDescriptions(FileBaseHandle* h, std::FILE* out) {
  plat::UniqueFd fd(plat::OpenFile(kNew, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd || plat::LockRange(fd.get(), 0, 1, plat::LockKind::Exclusive, 0) != 0) {
    std::fprintf(out, "Error %d creating 'File.New'\n", fd ? EBUSY : errno);
    return false;
  }
  std::fprintf(out, "Pruning old descriptions from description file\n");
  ZARNSETREADDESCFLAG(h, 0);
  ZARNRESETDESCFILEPTR(h);
  char line[ZARN_LINE_SIZE];
  std::string name, kept;
  uint32_t area = 0;
  bool keep = false;
  int deleted = 0, orphans = 0, items = 0;
  while (ZARNREADDESCRIPTIONLINE(h, line) != 0) {
    if (++items % 100 == 0) std::fprintf(out, "%d  \r", items);
    if (fbtools::ParseDescriptionHeader(line, &name, &area)) {
      keep = !name.empty() && ZARNFINDEXACT(h, name.c_str(), area) == ZARN_OK;
      if (!keep) ++orphans;
    }
    if (!keep || line[0] == ':') {
      ++deleted;
      continue;
    }
    kept.append(line) += "\r\n";
    if (kept.size() >= 65536) {
      if (!plat::WriteAll(fd.get(), kept.data(), kept.size())) {
        std::fprintf(out, "Error %d writing 'File.New'\n", errno);
        return false;
      }
      kept.clear();
    }
  }
  if (!plat::WriteAll(fd.get(), kept.data(), kept.size()) || fsync(fd.get()) != 0) {
    std::fprintf(out, "Error %d writing 'File.New'\n", errno);
    return false;
  }
  std::fprintf(out, "\nDescription Lines Deleted: %d    Orphan Descriptions: %d\n", deleted, orphans);
  return true;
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
  plat::UniqueFd dir(plat::OpenFile("Files", O_RDONLY | O_DIRECTORY));
  if (dir) fsync(dir.get());
  return true;
}

// The counts of a link pass that the library's open has run: records and
// description headers.
fbtools::LinkCounts CountLinks(FileBaseHandle* h, std::FILE* out) {
  fbtools::LinkCounts c;
  ZARNSETREADDESCFLAG(h, 0);
  std::fprintf(out, "\nNuking prior description offsets\n");
  ZARNRESETFILEPTR(h);
  while (ZARNRAWREADFILERECORD(h) == ZARN_OK)
    if (++c.files % 100 == 0) std::fprintf(out, "%d  \r", c.files);
  std::fprintf(out, "Setting new file description offsets\n");
  ZARNRESETDESCFILEPTR(h);
  char line[ZARN_LINE_SIZE];
  std::string name;
  uint32_t area = 0;
  while (ZARNREADDESCRIPTIONLINE(h, line) != 0)
    if (fbtools::ParseDescriptionHeader(line, &name, &area) && ++c.descriptions % 100 == 0)
      std::fprintf(out, "%d  \r", c.descriptions);
  std::fprintf(out, "\n");
  return c;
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
  return true;
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options o;
  for (const auto& [letter, rest] : fbtools::OptionLetters(argc, argv)) {
    o.nuke |= letter == 'N';
    o.descriptions |= letter == 'D';
    o.prune |= letter == 'P';
    o.usage |= letter == '?';
  }
  if (argc < 2 || (!o.nuke && !o.descriptions && !o.prune)) o.usage = true;
  return o;
}

int RunQuorrin(const Options& options, std::FILE* out) {
  std::fprintf(out, "Quorrin 0.93 -- File System ReIndexing Program\n");
  std::fprintf(out, "Rebuilds the file base indexes and description links\n");
  std::fprintf(out, "Run it while no other program uses the file base\n");
  if (options.usage) {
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
  if (options.nuke) {
    // The open finishes what a killed program left; indexes that do not
    // open are what /N is for: the data files are made when missing, and
    // the new indexes take the place of the old.
    if (ZARNOPEN("Files", &h, 0) == ZARN_OK) {
      ZARNCLOSE(h);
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
  bool relink = options.descriptions || options.prune;
  bool linkedByOpen = false;
  if (options.prune) {
    relink = PruneDescriptions(h, out);
    if (!relink && plat::FileExists(kNew)) {
      // A File.New that could not be written whole (a full disk): the
      // descriptions in place stay, and the run says it failed.
      RemoveNew();
      return fail(1);
    }
    if (relink) {
      ZARNCLOSE(h);
      h = nullptr;
      if (!SwapDescriptions(out)) return fail(1);
      // The open finishes what the journal names: the link pass against the
      // pruned descriptions.
      if (const uint32_t rc = ZARNOPEN("Files", &h, 0); rc != ZARN_OK) {
        h = nullptr;
        std::fprintf(out, "Error reopening file system. RetCode=%u\n", rc);
        return fail(1);
      }
      linkedByOpen = !plat::FileExists(kJournal);
    }
  }
  if (relink) {
    fbtools::LinkCounts c;
    if (linkedByOpen) {
      c = CountLinks(h, out);
    } else {
      // The pass rewrites every record: the journal lets the next open of
      // the base run it again when this one is killed half way.
      if (!WriteJournal(out)) return fail(1);
      c = fbtools::LinkDescriptions(h, out);
      // A pass that did not reach every record, or whose records are not
      // on disk, leaves the journal: the next open of the base runs it
      // again.
      plat::UniqueFd data(plat::OpenFile("Files/File.Data", O_RDONLY));
      if (c.failed || !data || fdatasync(data.get()) != 0) {
        std::fprintf(out, "\nError %d writing 'File.Data'; the next open of the file base links the descriptions again\n",
                     errno);
        return fail(1);
      }
      filebase::KillPoint();
      unlink(kJournal);
    }
    std::fprintf(out, "\nTotal Files: %-10d Total Descriptions: %-10d\r\n", c.files, c.descriptions);
  }
  std::fprintf(out, "\r\nTime used: %d seconds..\r\n", static_cast<int>((plat::MsCount() - start) / 1000));
  if (h) ZARNCLOSE(h);
  ZARNDEINIT();
  return userbase::FatalMessage(kQuorrinErrors, 0, out);
}

}  // namespace quorrin
