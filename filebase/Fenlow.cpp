#include "filebase/Fenlow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_set>

#include "filebase/AreaList.h"
#include "filebase/BaseFiles.h"
#include "filebase/DescriptionStore.h"
#include "filebase/KillPoint.h"
#include "filebase/FbTools.h"
#include "filebase/SaveSem.h"
#include "filebase/Zarn.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/TextFile.h"
#include "userbase/FatalExit.h"

namespace fenlow {

namespace {

const char* const kFenlowErrors[] = {
    "Complete, No Errors",
    "Config File Not Specified On Command Line",
    "Unable To Open Config File",
    "Unable To Create Files",
    "Unable To Create 'File.Paths'",
    "Reached End of Config File Before Phase 2",
    "Error opening 'File_List' directory",
    "Error reading 'File_Areas'",
    "Error creating index",
};

constexpr int kExitBusy = ZARN_MUTEX_TIMEOUT;
constexpr size_t kWrapWidth = 70;
constexpr int kMaxContinuations = 19;
constexpr size_t kLineChars = 511;  // a 512-byte line buffer

// Files of a download directory that are lists, not downloads.
constexpr const char* kNotDownloads[] = {"Files.BBS", "00_Index.Txt", "Descript.ion", "Wildcat.Txt", "files.Bak",
                                         "files.BKP", "files.DAT",    "files.DMP",    "files.IDX",   "00Index.Txt"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s, const char* set = " \t") {
  const size_t a = s.find_first_not_of(set);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(set) - a + 1);
}


// Splits a text file into the lines the system's line reader gives.
std::vector<std::string_view> ReaderLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t room = std::min(kLineChars, content.size() - pos);
    const std::string_view window = content.substr(pos, room);
    const size_t end = window.find_first_of(std::string_view("\r\n\0", 3));
    if (end == std::string_view::npos) {
      lines.push_back(window);
      pos += room;
      continue;
    }
    lines.push_back(window.substr(0, end));
    pos += end + 1;
    if (window[end] == '\r' && pos < content.size() && content[pos] == '\n') ++pos;
  }
  return lines;
}

// The first word of a text and what follows it (the blanks after it
// skipped).
std::string_view FirstWord(std::string_view text, std::string_view* rest) {
  size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  size_t next = end;
  while (next < text.size() && IsBlank(text[next])) ++next;
  *rest = text.substr(next);
  return text.substr(0, end);
}

struct Area {
  std::string path;
  int32_t number = 0;
  int32_t flags = 0;
};

// The distinct download paths in area order, each with the first area that
// named it; paths are compared whole.
std::vector<Area> DistinctPaths(const std::vector<FileAreaRecord>& areas, bool skipNul) {
  std::vector<Area> out;
  std::unordered_set<std::string> seen;  // PathKey of each path taken
  for (const FileAreaRecord& a : areas) {
    if (a.downloadPath.empty()) continue;
    if (skipNul && plat::SameTextNoCase(a.downloadPath, "NUL")) continue;
    if (seen.insert(fbtools::PathKey(a.downloadPath)).second) out.push_back({a.downloadPath, a.number, a.flags});
  }
  return out;
}

struct DiskFile {
  std::string name;
  uint64_t size = 0;
  time_t mtime = 0;
};

// The regular files of a directory (never links, directories or devices),
// sorted by name. 0, ENOENT when there is no such directory (a name that
// is no directory counts as none), or the errno of a failed open or read:
// a directory that is there but cannot be listed whole is no empty one.
int ListRegularFiles(const std::string& path, std::vector<DiskFile>* files) {
  const auto resolved = plat::ResolveExisting(path);
  if (!resolved) return ENOENT;
  plat::UniqueFd dirFd(open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return errno == ENOTDIR ? ENOENT : errno;
  const int scanFd = fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = scanFd >= 0 ? fdopendir(scanFd) : nullptr;
  if (!d) {
    const int err = errno;
    plat::UniqueFd owner(scanFd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (fstatat(dirFd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A file deleted meanwhile is no longer there to add.
      if (errno == ENOENT) continue;
      err = errno;
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    files->push_back({e->d_name, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec});
  }
  closedir(d);
  std::sort(files->begin(), files->end(), [](const DiskFile& a, const DiskFile& b) { return a.name < b.name; });
  return err;
}

bool IsListFile(std::string_view name) {
  return std::any_of(std::begin(kNotDownloads), std::end(kNotDownloads),
                     [&](const char* n) { return plat::SameTextNoCase(name, n); });
}

// The areas the live records of the base in `files` belong to (none for
// a base without File.Data). False (said on `out`) when File.Data is there
// but cannot be opened or read whole.
bool AreasWithRecords(const std::string& files, std::set<uint32_t>* areas, std::FILE* out) {
  const std::string path = plat::JoinPath(files, "File.Data");
  plat::UniqueFd data(plat::OpenFile(path, O_RDONLY));
  if (!data) {
    if (errno == ENOENT) return true;
    std::fprintf(out, "Error %d opening 'Files\\File.Data'; the file base is left as it is\n", errno);
    return false;
  }
  std::vector<FileRecord> chunk(256);
  for (off_t pos = 0;;) {
    const ssize_t n = plat::ReadFullAt(data.get(), chunk.data(), chunk.size() * sizeof(FileRecord), pos);
    if (n < 0) {
      std::fprintf(out, "Error %d reading 'Files\\File.Data'; the file base is left as it is\n", errno);
      return false;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(FileRecord); ++i)
      if (chunk[i].name[0] != '\0') areas->insert(chunk[i].area);
    if (static_cast<size_t>(n) < chunk.size() * sizeof(FileRecord)) return true;
    pos += n;
  }
}

// Why an area list cannot stand for the file areas of a base that holds
// records (empty when it can): a list that is empty or that gives no area
// and holds more than blank and comment (';') lines. A list of only such
// lines is a list of no areas, on purpose.
std::string AreaListFault(const std::string& path, const std::vector<FileAreaRecord>& areas) {
  AreaLineReader in(99, kFileAreaKeywordTable);
  if (!in.Open(path)) return "cannot be read";
  bool anyLine = false, onlyComments = true;
  AreaLine line;
  while (in.Next(line)) {
    anyLine = true;
    if (!line.keyword.empty() && line.keyword[0] != ';') onlyComments = false;
  }
  if (in.Failed()) return "cannot be read (error " + std::to_string(in.Error()) + ")";
  if (!anyLine) return "is empty";
  const bool anyArea = std::any_of(areas.begin(), areas.end(), [](const FileAreaRecord& a) { return a.number > 0; });
  if (!anyArea && !onlyComments) return "gives no valid file area";
  return {};
}

class Builder {
 public:
  Builder(const Options& o, std::FILE* out) : options_(o), out_(out) {}

  int Run();

 private:
  int ScanPath(const Area& area, uint32_t pathIndex);
  bool ReadList(const Area& area);

  const Options& options_;
  std::FILE* out_;
  FileBaseHandle* h_ = nullptr;  // the new base in "Files\New"
  fbtools::BulkBase load_;       // its records and index entries
  std::string descriptions_;     // its File.Descriptions
  plat::NamedMutex saveSem_;
  long bytes_ = 0;
};

// Adds the files of a download directory; the result of listing it (see
// ListRegularFiles): nothing is added unless it is 0.
int Builder::ScanPath(const Area& area, uint32_t pathIndex) {
  std::vector<DiskFile> disk;
  if (const int listed = ListRegularFiles(area.path, &disk); listed != 0) return listed;
  for (const DiskFile& f : disk) {
    if (IsListFile(f.name)) continue;
    if (!fbtools::IsStorableName(f.name)) {
      std::fprintf(out_, "Skipping '%s': the name does not fit the file base\n", f.name.c_str());
      continue;
    }
    FileRecord r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.name, f.name.data(), f.name.size());
    r.size = static_cast<uint32_t>(std::min<uint64_t>(f.size, UINT32_MAX));
    r.date = fbtools::FileDateOf(f.mtime);
    r.pathIndex = pathIndex;
    r.area = static_cast<uint32_t>(area.number);
    if (area.flags & kFileAreaCopyBeforeDownload) r.flags1 |= FILE_FLAG1_COPY;
    // A second name that differs only in case is passed over; one that the
    // area-and-name index cannot tell from another is refused.
    switch (load_.Add(r, false)) {
      case fbtools::BulkBase::Added: bytes_ += static_cast<long>(f.size); break;
      case fbtools::BulkBase::SameName: break;
      case fbtools::BulkBase::KeyTaken: std::fprintf(out_, "Error adding file area/name for '%s'\n", f.name.c_str()); break;
    }
  }
  return 0;
}

// Gives the records of a download directory the descriptions of its file
// list. False (said on `out_`) when a list that is there cannot be opened
// or read whole: the descriptions would be lost in silence.
bool Builder::ReadList(const Area& area) {
  char areaList[32];
  std::snprintf(areaList, sizeof areaList, "%d.BBS", area.number);
  const std::string candidates[] = {plat::JoinPath("Files.List", areaList), plat::JoinPath(area.path, "Files.BBS"),
                                    plat::JoinPath(area.path, "00_index.txt"),
                                    plat::JoinPath(area.path, "00Index.Txt")};
  std::string listName;
  plat::UniqueFd fd;
  for (const std::string& c : candidates) {
    const auto resolved = plat::ResolveExisting(c);
    struct stat st {};
    if (!resolved) continue;
    if (stat(resolved->c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      std::fprintf(out_, "Error %d opening the file list '%s'\n", errno, resolved->c_str());
      return false;
    }
    if (!S_ISREG(st.st_mode)) continue;
    fd.reset(open(resolved->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      std::fprintf(out_, "Error %d opening the file list '%s'\n", errno, resolved->c_str());
      return false;
    }
    listName = *resolved;
    break;
  }
  if (!fd) {
    std::fprintf(out_, "Files.BBS/00_Index.Txt/00Index.Txt not found in %s\r\n", area.path.c_str());
    return true;
  }
  if (std::FILE* report = std::fopen(plat::ResolveForCreate("Files/Files_Not_Found").c_str(), "ab")) {
    std::fprintf(report, "%s - List Of Files Not Found\n\r\n\r", listName.c_str());
    std::fclose(report);
  }
  std::fprintf(out_, "Checking File - %s", listName.c_str());
  std::string content;
  char buf[65536];
  ssize_t n;
  while ((n = plat::ReadFull(fd.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  if (n < 0) {
    std::fprintf(out_, "\nError %d reading the file list '%s'\n", errno, listName.c_str());
    return false;
  }
  const uint32_t areaNo = static_cast<uint32_t>(area.number);
  // The records are those of this run, so none has a description yet: the
  // first entry that names a file gives it its description, written
  // straight into the new File.Descriptions as the library would write it.
  for (const ListEntry& e : ParseFileList(content, options_.fourColumn)) {
    FileRecord* r = load_.Find(areaNo, e.name);
    if (!r || (r->flags4 & FILE_FLAG4_DESC_MARK)) continue;
    r->flags4 |= FILE_FLAG4_DESC_MARK;
    const zarn::StoredDescription stored = zarn::StoreDescription(e.text.c_str());
    if (stored.count == 0) continue;
    char header[64];
    std::snprintf(header, sizeof header, ";%.*s %u\r\n", static_cast<int>(strnlen(r->name, FILE_NAME_MAX)), r->name,
                  static_cast<unsigned>(r->area));
    descriptions_ += header;
    if (descriptions_.size() > UINT32_MAX) {
      std::fprintf(out_, "'File.Descriptions' is full; '%s' keeps no description\n", e.name.c_str());
      descriptions_.resize(descriptions_.size() - std::strlen(header));
      continue;
    }
    r->descOffset = static_cast<uint32_t>(descriptions_.size());
    descriptions_ += stored.lines;
  }
  return true;
}

int Builder::Run() {
  const uint32_t start = plat::MsCount();
  std::string files;  // the base folder, once known
  auto finish = [&](int code) {
    if (h_) ZARNCLOSE(h_);
    h_ = nullptr;
    // A build that did not finish leaves nothing of itself (or says what
    // it could not remove).
    if (code != 0 && !files.empty()) fbtools::DropStagingSaying(files, out_);
    if (saveSem_.IsOpen()) saveSem_.Release();
    ZARNDEINIT();
    return code;
  };
  {
    plat::UniqueFd areaFile(plat::OpenFile(plat::NormalizePath(options_.areaFile), O_RDONLY));
    if (!areaFile) {
      if (errno != ENOENT) std::fprintf(out_, "Error %d opening the area list '%s'\n", errno, options_.areaFile.c_str());
      return userbase::FatalMessage(kFenlowErrors, 2, out_);
    }
    struct stat st {};
    if (fstat(areaFile.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::fprintf(out_, "'%s' is a folder, not an area list\n", options_.areaFile.c_str());
      return userbase::FatalMessage(kFenlowErrors, 2, out_);
    }
  }
  ZARNINIT();
  // The new base is built in "Files\New" beside the old one, which stays
  // whole and openable until the finished base takes its place.
  const std::string base = plat::ResolveExisting("Files").value_or("");
  if (base.empty() || !plat::DirectoryExists(base)) return finish(userbase::FatalMessage(kFenlowErrors, 3, out_));
  // The whole build is one change of the base, under the file base's mutex
  // like any other.
  const plat::ApiRet got =
      saveSem_.Open(zarn::kSaveSemName) == 0 ? saveSem_.Request(zarn::kSaveWaitMs) : plat::kInvalidHandle;
  if (got != plat::kNoError && got != plat::kSemOwnerDied) {
    saveSem_.Close();
    std::fprintf(out_, "File system busy (error %d): another program holds the file base\n", ZARN_MUTEX_TIMEOUT);
    return finish(kExitBusy);
  }
  files = base;
  // The areas first: a damaged list would build an empty base over one of
  // records. A block cut short by another AREABEGIN or by the end of the
  // list makes the list damaged: its area would be dropped.
  std::vector<FileAreaRecord> areas;
  std::vector<std::string> cuts;
  FileAreaLoadOptions load;
  load.report = [this](const std::string& text) { std::fprintf(out_, "%s\n", text.c_str()); };
  load.cutShort = [&cuts](const std::string& name, size_t line, bool atEnd) {
    cuts.push_back("the area '" + name + "' begun on line " + std::to_string(line) + " has no AREAEND before " +
                   (atEnd ? "the end of the list" : "the next AREABEGIN"));
  };
  if (FileAreaListLoad(options_.areaFile, areas, load) != 0) {
    files.clear();  // nothing of a build to drop
    return finish(userbase::FatalMessage(kFenlowErrors, 7, out_));
  }
  if (!cuts.empty()) {
    for (const std::string& cut : cuts)
      std::fprintf(out_, "The area list '%s' is cut short: %s; the file base is left as it is\n",
                   options_.areaFile.c_str(), cut.c_str());
    files.clear();
    return finish(userbase::FatalMessage(kFenlowErrors, 7, out_));
  }
  std::set<uint32_t> held;  // the areas the old base holds files of
  if (!AreasWithRecords(files, &held, out_)) {
    files.clear();
    return finish(userbase::FatalMessage(kFenlowErrors, 3, out_));
  }
  if (!held.empty()) {
    if (const std::string fault = AreaListFault(options_.areaFile, areas); !fault.empty()) {
      std::fprintf(out_, "The area list '%s' %s; the file base is left as it is\n", options_.areaFile.c_str(),
                   fault.c_str());
      files.clear();  // nothing of a build to drop
      return finish(userbase::FatalMessage(kFenlowErrors, 7, out_));
    }
  }
  // An area without a download path gets no files: said, and refused while
  // the base holds files of it (a DLPATH line lost in an edit).
  for (const FileAreaRecord& a : areas) {
    if (a.number <= 0 || !a.downloadPath.empty()) continue;
    if (held.count(static_cast<uint32_t>(a.number)) != 0) {
      std::fprintf(out_, "Area %d (%s) has no DLPATH; the file base holds files of that area and is left as it is\n",
                   static_cast<int>(a.number), a.name.c_str());
      files.clear();
      return finish(userbase::FatalMessage(kFenlowErrors, 6, out_));
    }
    std::fprintf(out_, "Warning: area %d (%s) has no DLPATH; the area gets no files\n", static_cast<int>(a.number),
                 a.name.c_str());
  }
  const std::string staging = plat::JoinPath(files, zarn::kStagingFolder);
  const int prepared = fbtools::PrepareStaging(files);
  const uint32_t opened = prepared == 0 ? ZARNOPEN(staging.c_str(), &h_, 1) : ZARN_OPEN_DATA;
  if (opened != ZARN_OK) {
    h_ = nullptr;
    std::fprintf(out_, "Unable to create the new file base in 'Files\\New'. Error %u\n",
                 prepared != 0 ? static_cast<unsigned>(prepared) : opened);
    return finish(userbase::FatalMessage(kFenlowErrors, 3, out_));
  }
  std::fprintf(out_, "Counting Files...");
  const std::vector<Area> paths = DistinctPaths(areas, false);
  std::fprintf(out_, "Adding files to 'File.Data'\n\n");
  uint32_t found = 0;
  for (const Area& a : paths) {
    std::fprintf(out_, "\033[KSearching '%s'\n", a.path.c_str());
    // A path that File.Paths cannot hold gets no files: they would name no
    // directory.
    if (a.path.size() >= FILE_PATH_MAX) {
      std::fprintf(out_, "Path too long for 'File.Paths': '%s'\n", a.path.c_str());
      continue;
    }
    const int listed = ScanPath(a, found);
    if (listed == ENOENT) {
      // A missing download folder (a drive not mounted) must not empty an
      // area of the base in silence: while the base holds files of an area
      // that names it the run is refused, else it is named in a warning.
      if (plat::SameTextNoCase(a.path, "NUL")) continue;
      const std::string key = fbtools::PathKey(a.path);
      for (const FileAreaRecord& named : areas) {
        if (named.downloadPath.empty() || fbtools::PathKey(named.downloadPath) != key) continue;
        if (held.count(static_cast<uint32_t>(named.number)) == 0) continue;
        std::fprintf(out_,
                     "The download folder '%s' of area %d (%s) is missing; the file base holds files of that area "
                     "and is left as it is\n",
                     a.path.c_str(), static_cast<int>(named.number), named.name.c_str());
        return finish(userbase::FatalMessage(kFenlowErrors, 6, out_));
      }
      std::fprintf(out_, "Warning: the download folder '%s' of area %d is missing; the area gets no files\n",
                   a.path.c_str(), static_cast<int>(a.number));
      continue;
    }
    if (listed != 0) {
      std::fprintf(out_, "Error %d reading the download folder '%s' of area %d; the file base is left as it is\n",
                   listed, a.path.c_str(), static_cast<int>(a.number));
      return finish(userbase::FatalMessage(kFenlowErrors, 6, out_));
    }
    // The records just taken name path record `found`: without it they
    // would name the next directory's.
    if (const uint32_t rc = ZARNWRITEFILEPATH(h_, -1, a.path.c_str()); rc != ZARN_OK) {
      std::fprintf(out_, "Error %u writing '%s' to 'File.Paths'; the old base is kept\n", rc, a.path.c_str());
      return finish(userbase::FatalMessage(kFenlowErrors, 4, out_));
    }
    ++found;
  }
  std::fprintf(out_, "\nAs found in lists: Total Files = %ld  Total Bytes = %ld\n", static_cast<long>(load_.records()), bytes_);

  // The reports of the last run go once this one is sure to read the lists:
  // a run refused over a download folder leaves them.
  if (plat::UniqueFd dir = fbtools::OpenDirectory(files)) {
    for (const char* name : {"Files_Found_But_Not_Listed", "Files_Not_Found"})
      fbtools::DeleteRegularFile(dir.get(), name);
  }
  std::fprintf(out_, "Checking file lists vs. what files I found on the drives\n");
  for (const Area& a : DistinctPaths(areas, true))
    if (!ReadList(a)) return finish(userbase::FatalMessage(kFenlowErrors, 6, out_));
  const uint32_t closed = ZARNCLOSE(h_);
  h_ = nullptr;
  if (closed != ZARN_OK) {
    std::fprintf(out_, "Error %u closing the new file base; the old base is kept\n", closed);
    return finish(userbase::FatalMessage(kFenlowErrors, 3, out_));
  }

  // Records, indexes and descriptions go in whole; then the finished base
  // takes the old one's place.
  if (const int written = load_.Write(staging); written != 0)
    return finish(userbase::FatalMessage(kFenlowErrors, written, out_));
  {
    plat::UniqueFd desc(plat::OpenFile(plat::JoinPath(staging, "File.Descriptions"), O_WRONLY));
    if (!desc || !plat::WriteAllAt(desc.get(), descriptions_.data(), descriptions_.size(), 0) || desc.close() != 0) {
      std::fprintf(out_, "Error %d writing 'File.Descriptions'\n", errno);
      return finish(userbase::FatalMessage(kFenlowErrors, 3, out_));
    }
  }
  filebase::KillPoint();
  int syncError = 0;
  std::string syncFile;
  if (!fbtools::MarkStagingReady(files, false) || !fbtools::SwapInStaging(files, &syncError, &syncFile)) {
    std::fprintf(out_, "The new file base could not be put in place; the old base is kept\n");
    return finish(userbase::FatalMessage(kFenlowErrors, 3, out_));
  }
  if (syncError != 0) {
    std::fprintf(out_, "The new file base is in place, but '%s' could not be flushed to disk (%s): "
                 "it may not survive a crash\n", syncFile.c_str(), std::strerror(syncError));
    return finish(userbase::FatalMessage(kFenlowErrors, 3, out_));
  }
  // The swap removes "New"; what it could not remove is removed here, or
  // said (the new base stands).
  if (!fbtools::DropStagingSaying(files, out_)) {
    files.clear();  // said once
    return finish(userbase::FatalMessage(kFenlowErrors, 3, out_));
  }
  std::fprintf(out_, "\r\nTime used: %d seconds..\r\n", static_cast<int>((plat::MsCount() - start) / 1000));
  return finish(0);
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options o;
  bool columns = false;
  auto refuse = [&o](std::string text) {
    if (o.error.empty()) o.error = std::move(text);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) {
      refuse("Unknown argument '" + std::string(word) + "'");
      continue;
    }
    const char letter = plat::AsciiUpper(word[1]);
    const std::string_view rest = word.substr(2);
    if (letter == 'C') {
      if (rest.empty()) refuse("'" + std::string(word) + "' names no area list file");
      o.areaFile = std::string(rest);
    } else if ((letter == '2' || letter == '4') && rest.empty()) {
      if (columns && o.fourColumn != (letter == '4')) refuse("/2 and /4 cannot be given together");
      columns = true;
      o.fourColumn = letter == '4';
    } else if (letter == '?') {
      o.usage = true;
    } else {
      refuse("Unknown option '" + std::string(word) + "'");
    }
  }
  return o;
}

std::string BuildDescription(std::string_view description, const std::vector<std::string>& continuations) {
  std::string text;
  const std::string prefixed = "  " + std::string(description);
  if (continuations.empty() && prefixed.size() > kWrapWidth) {
    std::string_view rest(prefixed);
    while (rest.size() > kWrapWidth) {
      // The last blank among the first 70 characters that has text before it.
      size_t cut = std::string_view::npos;
      const size_t firstText = rest.find_first_not_of(' ');
      for (size_t i = kWrapWidth - 1; i > firstText && i != std::string_view::npos; --i)
        if (rest[i] == ' ') {
          cut = i;
          break;
        }
      if (cut == std::string_view::npos) {
        text.append(rest.substr(0, kWrapWidth)) += '\n';
        rest.remove_prefix(kWrapWidth);
      } else {
        text.append(rest.substr(0, cut)) += '\n';
        rest.remove_prefix(cut + 1);
      }
    }
    const std::string_view last = Trim(rest);
    if (!last.empty()) text.append(last) += '\n';
    return text;
  }
  size_t next = 0;
  if (!continuations.empty() && description.size() + continuations[0].size() < kWrapWidth) {
    text = "    " + std::string(description) + " " + continuations[0] + "\n";
    next = 1;
  } else {
    text = "    " + std::string(description) + "\n";
  }
  for (; next < continuations.size(); ++next) text += "    " + continuations[next] + "\n";
  return text;
}

std::vector<ListEntry> ParseFileList(std::string_view content, bool fourColumn) {
  std::vector<ListEntry> entries;
  const std::vector<std::string_view> lines = ReaderLines(plat::SkipByteOrderMark(content));
  for (size_t i = 0; i < lines.size();) {
    const std::string_view line = Trim(lines[i++]);
    std::vector<std::string> continuations;
    while (i < lines.size() && continuations.size() < kMaxContinuations && !lines[i].empty() && lines[i][0] == ' ') {
      std::string_view c = Trim(lines[i++]);
      while (!c.empty() && c.front() == '|') c.remove_prefix(1);
      continuations.emplace_back(c);
    }
    if (line.empty() || line[0] == ';' || line[0] == '\x1A') continue;
    std::string_view rest;
    const std::string_view name = FirstWord(line, &rest);
    if (fourColumn) {
      FirstWord(rest, &rest);
      FirstWord(rest, &rest);
    }
    ListEntry e;
    e.name = std::string(name);
    if (!rest.empty()) e.text = std::string(Trim(BuildDescription(rest, continuations), " \t"));
    entries.push_back(std::move(e));
  }
  return entries;
}

int RunFenlow(const Options& options, std::FILE* out) {
  std::fprintf(out, "Fenlow 0.01 -- File System Add Program\n");
  std::fprintf(out, "Builds the file base from the download directories\n");
  std::fprintf(out, "and the file lists kept beside the files\n");
  std::fprintf(out, "** Search order: area_no.bbs, files.bbs, 00_index.txt & 00index.txt\n");
  if (!options.error.empty()) {
    // A mistyped command line builds nothing.
    std::fprintf(out, "\n%s\n", options.error.c_str());
  }
  // Only a place the sysop may put area lists in: it is read, never written,
  // and a folder that is not there is passed over like a list that is not.
  if (options.error.empty()) (void)plat::MakeDirectories("Files.List");
  if (options.usage || !options.error.empty()) {
    std::fprintf(out,
                 "\nUsage:  Fenlow [/Cfilename] [/2 | /4]\n\n"
                 "/Cfname  - Where filename is 'File_Areas' file. Defaults to\n"
                 "           'System\\File_Areas'\n"
                 "/2 - files.bbs is in 2 column <filename> <description> format (default)\n"
                 "/4 - files.bbs is in 4 column <filename> <size> <date> <description> format \n");
    return 1;
  }
  return Builder(options, out).Run();
}

}  // namespace fenlow
