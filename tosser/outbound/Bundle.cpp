#include "tosser/outbound/Bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "tosser/base/FaultPoint.h"
#include "tosser/base/Log.h"
#include "tosser/base/ProgramRun.h"
#include "tosser/base/Status.h"

namespace tosser::outbound {
using namespace tosser::run;

namespace {

constexpr const char* kWorkFolder = "TOLLMR.BN$";
constexpr const char* kJobHead = "TOLLMR bundle job 1";
constexpr uint64_t kWholeFile = uint64_t{1} << 62;
// Failed calls of the bundling after which a run stops bundling: the
// outbound is not taking changes, and every later packet would only fail
// the same way.
constexpr unsigned kFailedCallsLimit = 3;

// What a file is: enough to tell whether the bundle changed between the
// copy and putting the grown copy in its place.
struct FileMark {
  bool present = false;
  uint64_t inode = 0, size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileMark&) const = default;
};

// Nothing when the file cannot be looked at (a failing disk): whether it is
// there is not known then, and nothing may be done as if it were not.
std::optional<FileMark> MarkOf(const std::string& path) {
  struct stat st {};
  FileMark m;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return m;
    LogWrite("Couldn't look at '%s' (errno %d)", path.c_str(), errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return m;
  m.present = true;
  m.inode = static_cast<uint64_t>(st.st_ino);
  m.size = static_cast<uint64_t>(st.st_size);
  m.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return m;
}

std::string MarkText(const FileMark& m) {
  if (!m.present) return "none";
  return std::to_string(m.inode) + " " + std::to_string(m.size) + " " + std::to_string(m.mtimeNs);
}

std::optional<FileMark> MarkParse(const std::string& text) {
  FileMark m;
  if (text == "none") return m;
  unsigned long long inode = 0, size = 0;
  long long mtime = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%llu %llu %lld%c", &inode, &size, &mtime, &tail) != 3) return std::nullopt;
  m.present = true;
  m.inode = inode, m.size = size, m.mtimeNs = mtime;
  return m;
}

enum class Stage { Started, Archived };

// One job: what its file in the work folder holds.
struct Job {
  std::string work;     // the work folder
  std::string number;   // "1a2b3c4d"
  Stage stage = Stage::Started;
  std::string command;  // the archiver
  std::string bundle;
  std::string source;   // where the packet came from
  std::string flowFile;
  bool memberNames = true;
  bool packetBack = true;
  FileMark bundleMark;  // the bundle as it was copied (stage archived)
  FileMark copyMark;    // the grown copy (stage archived)

  std::string Path(const char* extension) const { return plat::JoinPath(work, number + "." + extension); }
  std::string JobFile() const { return Path("JOB"); }
  std::string Member() const { return Path("PKT"); }
  std::string Copy() const { return Path("MO0"); }
  std::string MemberName() const { return number + ".PKT"; }
};

bool Fails(BundleRun& state) { return ++state.failedCalls >= kFailedCallsLimit; }

// Writes the job file through a flushed new file and a rename, so a job
// file is always whole. False after a log line.
bool JobWrite(const Job& job) {
  std::string text = std::string(kJobHead) + "\n";
  auto field = [&](const char* key, const std::string& value) { text += std::string(key) + "=" + value + "\n"; };
  field("stage", job.stage == Stage::Started ? "started" : "archived");
  field("command", job.command);
  field("bundle", job.bundle);
  field("source", job.source);
  field("flow", job.flowFile);
  field("names", job.memberNames ? "1" : "0");
  field("back", job.packetBack ? "1" : "0");
  field("bundlemark", MarkText(job.bundleMark));
  field("copymark", MarkText(job.copyMark));
  const std::string file = job.JobFile();
  const std::string fresh = file + ".new";
  bool ok = false;
  {
    plat::UniqueFd fd(plat::OpenFile(fresh, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ok = fd && plat::WriteAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
  }
  ok = ok && ::rename(fresh.c_str(), file.c_str()) == 0 && plat::SyncFolderOf(file) == 0;
  if (!ok) {
    LogWrite("Couldn't write the bundle job '%s' (errno %d)", file.c_str(), errno);
    ::unlink(fresh.c_str());
  }
  return ok;
}

// Reads a job file; nothing when it is not a whole job (the log says so).
std::optional<Job> JobRead(const std::string& work, const std::string& name) {
  Job job;
  job.work = work;
  job.number = name.substr(0, name.find('.'));
  std::string text;
  {
    const plat::UniqueFd fd(plat::OpenFile(plat::JoinPath(work, name), O_RDONLY));
    char buf[4096];
    ssize_t n = fd ? 0 : -1;
    while (fd && (n = plat::ReadFull(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      LogWrite("Couldn't read the bundle job '%s/%s' (errno %d); it stays for the next run", work.c_str(), name.c_str(),
               errno);
      return std::nullopt;
    }
  }
  std::vector<std::pair<std::string, std::string>> fields;
  size_t at = 0;
  bool headSeen = false;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a last line without its end is no line
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!headSeen) {
      headSeen = line == kJobHead;
      if (!headSeen) break;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  auto get = [&](const char* key) -> std::optional<std::string> {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return std::nullopt;
  };
  const auto stage = get("stage"), command = get("command"), bundle = get("bundle"), source = get("source"),
             flow = get("flow"), names = get("names"), back = get("back"), bm = get("bundlemark"), cm = get("copymark");
  std::optional<FileMark> bundleMark, copyMark;
  if (bm) bundleMark = MarkParse(*bm);
  if (cm) copyMark = MarkParse(*cm);
  if (!headSeen || !stage || !command || !bundle || !source || !flow || !names || !back || !bundleMark || !copyMark ||
      (*stage != "started" && *stage != "archived") || bundle->empty() || source->empty()) {
    LogWrite("Bundle job '%s/%s' is not whole; it stays as it is", work.c_str(), name.c_str());
    return std::nullopt;
  }
  job.stage = *stage == "started" ? Stage::Started : Stage::Archived;
  job.command = *command, job.bundle = *bundle, job.source = *source, job.flowFile = *flow;
  job.memberNames = *names == "1", job.packetBack = *back == "1";
  job.bundleMark = *bundleMark, job.copyMark = *copyMark;
  return job;
}

// The names the router gave a bundle's members, one a line, beside it.
std::string MemberNamesFile(const std::string& bundle) { return bundle + ".names"; }


// Copies the bundle to the job's copy and flushes it. False after a log line.
bool CopyForArchiver(const std::string& from, const std::string& to) {
  const plat::UniqueFd in(plat::OpenFile(from, O_RDONLY));
  plat::UniqueFd out(plat::OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, 0644));
  bool ok = in && out;
  char buf[65536];
  for (ssize_t n = 0; ok;) {
    n = plat::ReadFull(in.get(), buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = plat::WriteAll(out.get(), buf, static_cast<size_t>(n));
  }
  ok = ok && ::fsync(out.get()) == 0;
  if (!ok) {
    LogWrite("Couldn't copy bundle '%s' to '%s' for the archiver (errno %d)", from.c_str(), to.c_str(), errno);
    ::unlink(to.c_str());
  }
  return ok;
}


// What a zip archiver left, read back: archivers that go on past a write
// the full disk refused (and end well) leave a zip with pieces missing.
enum class ZipCheck { NotZip, Whole, Broken };

uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint32_t{static_cast<unsigned char>(b[at + static_cast<size_t>(i)])};
  return v;
}

// A zip (a file that starts with a zip record, or ends in the end record
// of a zip's directory) is whole when its directory is where the end record
// says, every entry of it has its local header where it says, with the same
// name and its data before the directory, and `member` is among them. A zip
// too large for these records (zip64) is taken as it is.
ZipCheck ZipCheckOf(const std::string& b, const std::string& member) {
  constexpr size_t kEnd = 22, kCentral = 46, kLocal = 30;
  const size_t from = b.size() > kEnd + 0xFFFF ? b.size() - kEnd - 0xFFFF : 0;
  size_t end = std::string::npos;
  for (size_t at = b.size() >= kEnd ? b.size() - kEnd + 1 : 0; at-- > from;)
    if (b.compare(at, 4, "PK\x05\x06") == 0 && at + kEnd + Le(b, at + 20, 2) == b.size()) {
      end = at;
      break;
    }
  if (end == std::string::npos) return b.compare(0, 2, "PK") == 0 ? ZipCheck::Broken : ZipCheck::NotZip;
  const uint32_t entries = Le(b, end + 10, 2), size = Le(b, end + 12, 4), offset = Le(b, end + 16, 4);
  if (entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) return ZipCheck::Whole;
  if (uint64_t{offset} + size != end) return ZipCheck::Broken;
  bool memberSeen = false;
  size_t at = offset;
  for (uint32_t i = 0; i < entries; ++i) {
    if (at + kCentral > end || b.compare(at, 4, "PK\x01\x02") != 0) return ZipCheck::Broken;
    const uint32_t packed = Le(b, at + 20, 4), nameLength = Le(b, at + 28, 2), local = Le(b, at + 42, 4);
    const size_t next = at + kCentral + nameLength + Le(b, at + 30, 2) + Le(b, at + 32, 2);
    if (next > end) return ZipCheck::Broken;
    const std::string name = b.substr(at + kCentral, nameLength);
    if (packed == 0xFFFFFFFF || local == 0xFFFFFFFF) return ZipCheck::Whole;
    if (uint64_t{local} + kLocal > offset || b.compare(local, 4, "PK\x03\x04") != 0 ||
        Le(b, local + 26, 2) != nameLength || b.compare(local + kLocal, nameLength, name) != 0 ||
        uint64_t{local} + kLocal + nameLength + Le(b, local + 28, 2) + packed > offset)
      return ZipCheck::Broken;
    memberSeen = memberSeen || plat::AsciiUpper(name) == plat::AsciiUpper(member);
    at = next;
  }
  return at == end && memberSeen ? ZipCheck::Whole : ZipCheck::Broken;
}

// Makes sure the flow file exists (a bundle's flow file carries only the
// flavour) and is on disk. False after a log line.
bool FlowFileMake(const std::string& flowFile) {
  if (flowFile.empty()) return true;
  LogVerbose(2, "Creating attach file '%s'", flowFile.c_str());
  const plat::UniqueFd fd(plat::OpenFile(flowFile, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd || ::fsync(fd.get()) != 0 || plat::SyncFolderOf(flowFile) != 0) {
    LogWrite("Error Creating attach file '%s' (errno %d)", flowFile.c_str(), errno);
    return false;
  }
  return true;
}

// The job's last steps: the packet lives on in the bundle, the job goes.
BundleOutcome JobEnd(const Job& job, BundleRun& state) {
  LogVerbose(2, "Deleting '%s'", job.Member().c_str());
  run::FaultPoint();
  if (::unlink(job.Member().c_str()) != 0 && errno != ENOENT) {
    LogWrite("Couldn't remove '%s', already in bundle '%s' (errno %d); the bundle job ends in the next run",
             job.Member().c_str(), job.bundle.c_str(), errno);
    return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
  }
  run::FaultPoint();
  if (::unlink(job.JobFile().c_str()) != 0 && errno != ENOENT) {
    LogWrite("Couldn't remove the bundle job '%s' (errno %d); it ends in the next run", job.JobFile().c_str(), errno);
    return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
  }
  ::rmdir(job.work.c_str());  // gone when no other job waits in it
  return BundleOutcome::Added;
}

// The archiver failed: the copy goes, and the packet back under its own
// name, or it waits in the work folder.
BundleOutcome JobGiveBack(const Job& job, BundleRun& state, const char* why) {
  ::unlink(job.Copy().c_str());
  const std::string packetName = plat::BaseName(job.source);
  if (!job.packetBack) {
    LogWrite("Archive attempt of \"%s\" appears to have failed: %s; the packet waits as '%s' for the next run",
             packetName.c_str(), why, job.Member().c_str());
    return BundleOutcome::Failed;
  }
  const int rc = plat::RenameNoReplace(job.Member(), job.source);
  if (rc != 0 && rc != ENOENT) {
    // The name has a new packet by now (or the outbound takes no change):
    // the job stays and is done again by the next run.
    LogWrite("Archive attempt of \"%s\" appears to have failed: %s; the packet waits as '%s' for the next run "
             "(it could not take its name back: errno %d)",
             packetName.c_str(), why, job.Member().c_str(), rc);
    return rc == EEXIST || !Fails(state) ? BundleOutcome::Failed : BundleOutcome::PassStopped;
  }
  run::FaultPoint();
  if (::unlink(job.JobFile().c_str()) != 0 && errno != ENOENT) {
    // The job would take the packet from its name again: that is the next
    // run's to do, and harmless.
    LogWrite("Couldn't remove the bundle job '%s' (errno %d)", job.JobFile().c_str(), errno);
  }
  ::rmdir(job.work.c_str());  // gone when no other job waits in it
  // A bundle that never came about needs no names.
  if (const auto bundle = MarkOf(job.bundle); job.memberNames && bundle && !bundle->present)
    ::unlink(MemberNamesFile(job.bundle).c_str());
  LogWrite("Archive attempt of \"%s\" appears to have failed: %s; the packet stays in the outbound for the next run",
           packetName.c_str(), why);
  return BundleOutcome::Failed;
}

// Runs a job from where it stands to its end.
BundleOutcome JobRun(const RunContext& ctx, BundleRun& state, Job& job) {
  const auto& cfg = ctx.cfg;
  for (int round = 0; round < 2; ++round) {
    if (job.stage == Stage::Started) {
      ::unlink(job.Copy().c_str());  // a copy a kill left may be half made
      struct stat member {};
      if (::stat(job.Member().c_str(), &member) != 0) {
        if (errno != ENOENT) {
          LogWrite("Couldn't look at packet '%s' (errno %d); its bundle job stays for the next run",
                   job.Member().c_str(), errno);
          return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
        }
        // The packet never left its name, or went back to it: nothing of
        // this job is left to do.
        LogWrite("Bundle job '%s' holds no packet; the packet is '%s'", job.JobFile().c_str(), job.source.c_str());
        ::unlink(job.Copy().c_str());
        if (::unlink(job.JobFile().c_str()) != 0 && errno != ENOENT) return BundleOutcome::LeftForLater;
        return BundleOutcome::Failed;
      }
      const std::optional<FileMark> seen = MarkOf(job.bundle);
      if (!seen) return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
      const FileMark before = *seen;
      if (before.present && !BundleOpenableForUpdate(job.bundle)) {
        LogWrite("Bundle '%s' is held; packet '%s' waits for the next run", job.bundle.c_str(), job.Member().c_str());
        return BundleOutcome::LeftForLater;
      }
      if (before.present && before.size != 0 && !CopyForArchiver(job.bundle, job.Copy()))
        return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
      run::FaultPoint();
      const char* how = before.size != 0 ? "Adding to" : "Creating";
      const std::string packetName = plat::BaseName(job.source);
      LogVerbose(2, "%s %s (%s)", how, job.bundle.c_str(), packetName.c_str());
      StatusShow(kStatusProgram, "%s %s (%s)", how, job.bundle.c_str(), packetName.c_str());
      // The archiver works in the work folder on the two short names, each
      // given as an argument of its own.
      const int status = CommandRun(BbsDirectory(ctx.run), ProgramStyle{cfg.childProcess, cfg.useSystem}, job.command,
                                    {job.number + ".MO0", job.MemberName()}, job.work);
      run::FaultPoint();
      const FileMark copy = MarkOf(job.Copy()).value_or(FileMark{});
      if (status != 0 || !copy.present || copy.size == 0 || copy.size <= before.size) {
        LogVerbose(2, "Error: OldArcSize=%d  NewArcSize=%d", static_cast<int>(before.size), static_cast<int>(copy.size));
        char why[160];
        if (status != 0)
          std::snprintf(why, sizeof why, "%s ended with status %d", ArchiverShownName(job.command).c_str(), status);
        else
          std::snprintf(why, sizeof why, "%s left the bundle %s", ArchiverShownName(job.command).c_str(),
                        !copy.present || copy.size == 0 ? "missing or empty" : "no larger");
        return JobGiveBack(job, state, why);
      }
      {
        std::string grown;
        if (const plat::WholeRead r = plat::ReadWholeFile(job.Copy(), grown); r.outcome != plat::ReadEnd::Whole) {
          LogWrite("Couldn't read back '%s' (errno %d)", job.Copy().c_str(), r.error);
          return JobGiveBack(job, state, "the grown bundle could not be read back");
        }
        if (ZipCheckOf(grown, job.MemberName()) == ZipCheck::Broken) {
          char why[160];
          std::snprintf(why, sizeof why, "%s left a bundle with pieces missing",
                        ArchiverShownName(job.command).c_str());
          return JobGiveBack(job, state, why);
        }
      }
      {
        const plat::UniqueFd fd(plat::OpenFile(job.Copy(), O_RDONLY));
        if (!fd || ::fsync(fd.get()) != 0) {
          LogWrite("Couldn't flush '%s' (errno %d)", job.Copy().c_str(), errno);
          return JobGiveBack(job, state, "the grown bundle could not be flushed");
        }
      }
      job.stage = Stage::Archived;
      job.bundleMark = before;
      const std::optional<FileMark> grown = MarkOf(job.Copy());
      if (!grown) return JobGiveBack(job, state, "the grown bundle could not be looked at");
      job.copyMark = *grown;
      if (!JobWrite(job)) {
        // The job on disk says "started" (redone from a fresh copy) or, when
        // only the flush of its folder failed, "archived" with this copy:
        // both are right, and the next run goes on from there.
        LogWrite("Bundling of '%s' into '%s' waits for the next run", packetName.c_str(), job.bundle.c_str());
        return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
      }
      run::FaultPoint();
    }

    // Archived: the flow file first, so that no bundle ever stands without
    // one, then the copy in the bundle's place.
    if (!FlowFileMake(job.flowFile)) {
      LogWrite("Bundle '%s' waits for its flow file; the next run makes it", job.bundle.c_str());
      return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
    }
    run::FaultPoint();
    // Only the rename into the bundle's place takes the copy away from a
    // job that says "archived": without it, the packet is in the bundle.
    const std::optional<FileMark> copySeen = MarkOf(job.Copy()), nowSeen = MarkOf(job.bundle);
    if (!copySeen || !nowSeen) {
      LogWrite("Bundle '%s' waits for the next run", job.bundle.c_str());
      return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
    }
    const FileMark copy = *copySeen;
    if (!copy.present) return JobEnd(job, state);
    const FileMark now = *nowSeen;
    if (now != job.bundleMark || copy.inode != job.copyMark.inode) {
      // The bundle changed since the copy was made (the mailer sent it, or
      // it was written meanwhile), or the copy is not the one the archiver
      // left: archive again.
      // The job says so before the copy goes: a job that says "archived"
      // always has its packet in the copy or in the bundle.
      LogWrite("Bundle '%s' changed while the packet was added to a copy of it; adding it again", job.bundle.c_str());
      job.stage = Stage::Started;
      if (!JobWrite(job)) return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
      continue;
    }
    LogVerbose(2, "Renaming '%s' to '%s'", job.Copy().c_str(), job.bundle.c_str());
    const int rc = job.bundleMark.present ? (::rename(job.Copy().c_str(), job.bundle.c_str()) == 0 ? 0 : errno)
                                          : plat::RenameNoReplace(job.Copy(), job.bundle);
    if (rc != 0) {
      LogWrite("Couldn't put '%s' in the place of bundle '%s' (errno %d); the next run does", job.Copy().c_str(),
               job.bundle.c_str(), rc);
      return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
    }
    run::FaultPoint();
    if (const int sync = plat::SyncFolderOf(job.bundle); sync != 0)
      LogWrite("Couldn't flush the folder of bundle '%s' (errno %d)", job.bundle.c_str(), sync);
    return JobEnd(job, state);
  }
  LogWrite("Bundle '%s' keeps changing; packet '%s' waits for the next run", job.bundle.c_str(), job.Member().c_str());
  return BundleOutcome::LeftForLater;
}

// Makes the work folder. False after a log line.
bool WorkFolderMake(const std::string& work, BundleRun& state) {
  if (plat::DirectoryExists(work)) return true;
  if (const int rc = plat::MakeDirectories(work); rc != 0 || plat::SyncFolderOf(work) != 0) {
    LogWrite("Couldn't make the bundle work folder '%s' (errno %d)", work.c_str(), rc);
    Fails(state);
    return false;
  }
  return true;
}


// The name a packet takes as a member: the clock plus the run's count, the
// first that no member of the bundle (`taken`), no file of the bundle's
// folder and no job in the work folder has. The clock only picks where to
// start: an earlier run's member or packet is never named again.
std::string MemberNumberChoose(BundleRun& state, const std::string& dir, const std::string& work,
                         const std::unordered_set<uint32_t>& taken) {
  std::unordered_set<uint32_t> inWork;
  for (const std::string& name : plat::FindFiles(work, "*"))
    if (const auto n = MemberNumber(name)) inWork.insert(*n);
  for (;;) {
    const uint32_t number = static_cast<uint32_t>(std::time(nullptr)) + state.namesGiven++;
    if (taken.count(number) || inWork.count(number)) continue;
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(number));
    if (!plat::ResolveExisting(plat::JoinPath(dir, std::string(text) + ".PKT")) &&
        !plat::ResolveExisting(plat::JoinPath(dir, std::string(text) + ".MO0")))
      return text;
  }
}


// Adds a member's name to the bundle's names file (a new bundle starts a
// new file) and syncs it before the archiver is given the member.
bool MemberNameAdd(const std::string& bundle, const std::string& member, bool newBundle) {
  const std::string file = MemberNamesFile(bundle);
  const int flags = O_WRONLY | O_CREAT | (newBundle ? O_TRUNC : O_APPEND);
  plat::UniqueFd fd(plat::OpenFile(file, flags, 0644));
  const std::string line = member + "\n";
  if (fd && plat::WriteAll(fd.get(), line.data(), line.size()) && ::fsync(fd.get()) == 0) return true;
  LogWrite("Couldn't write the member names of bundle '%s' to '%s' (errno %d)", bundle.c_str(), file.c_str(), errno);
  return false;
}

}  // namespace

std::string ArchiverShownName(const std::string& command) {
  size_t end = command.find('.');
  if (end == std::string::npos) end = command.find_first_of(" \t");
  return command.substr(0, end);
}

bool BundleOpenableForUpdate(const std::string& path) {
  const plat::UniqueFd fd(plat::OpenFile(path, O_RDWR));
  if (!fd) return false;
  return !plat::RangeIsLocked(fd.get(), 0, kWholeFile, plat::LockKind::Exclusive);
}

std::optional<uint32_t> MemberNumber(std::string_view name) {
  if (name.size() < 9 || name[8] != '.') return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

std::string BundleWorkFolder(const std::string& dir) { return plat::JoinPath(dir, kWorkFolder); }

BundleOutcome BundleAdd(const RunContext& ctx, BundleRun& state, const BundleRequest& request) {
  if (state.failedCalls >= kFailedCallsLimit) return BundleOutcome::PassStopped;
  // The bundle's own name as it is on disk, found once.
  const std::string bundle = plat::ResolveExisting(request.bundle).value_or(request.bundle);
  const std::string dir = plat::DirName(bundle);
  LogVerbose(2, "Archive Name '%s'", bundle.c_str());
  const std::optional<FileMark> bundleSeen = MarkOf(bundle);
  if (!bundleSeen) return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
  const FileMark existing = *bundleSeen;
  if (existing.present && !BundleOpenableForUpdate(bundle)) return BundleOutcome::LeftForLater;
  // An empty bundle is what an earlier failure left behind.
  if (existing.present && existing.size == 0) ::unlink(bundle.c_str());
  const bool newBundle = !existing.present || existing.size == 0;

  const std::optional<FileMark> packet = MarkOf(request.packet);
  if (!packet) return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
  if (!packet->present || packet->size == 0) {
    LogVerbose(1, "Packet '%s' was not found or ZER0 in size", request.packet.c_str());
    if (packet->present) ::unlink(request.packet.c_str());
    return BundleOutcome::LeftForLater;
  }
  const std::string packetName = plat::BaseName(request.packet);
  std::unordered_set<uint32_t> taken;
  if (!newBundle && request.membersOf && !request.membersOf(bundle, taken)) {
    LogWrite("Archive attempt of \"%s\" put off: the members of '%s' are not known; the packet stays in the outbound "
             "for the next run", packetName.c_str(), bundle.c_str());
    return BundleOutcome::Failed;
  }
  const std::string work = BundleWorkFolder(dir);
  if (!WorkFolderMake(work, state)) return state.failedCalls >= kFailedCallsLimit ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;

  Job job;
  job.work = work;
  if (request.memberNames) {
    job.number = MemberNumberChoose(state, dir, work, taken);
  } else {
    // The packet's own number, unless a member of the bundle or a waiting
    // job has it.
    const auto own = MemberNumber(packetName);
    job.number = own && !taken.count(*own) &&
                         !plat::ResolveExisting(plat::JoinPath(work, packetName.substr(0, 8) + ".JOB"))
                     ? packetName.substr(0, 8)
                     : MemberNumberChoose(state, dir, work, taken);
  }
  job.command = request.archiveCommand;
  job.bundle = bundle;
  job.source = request.packet;
  job.flowFile = request.flowFile;
  job.memberNames = request.memberNames;
  job.packetBack = request.packetBack;
  if (request.memberNames && !MemberNameAdd(bundle, job.MemberName(), newBundle)) {
    LogWrite("Archive attempt of \"%s\" put off: its member name could not be kept; the packet stays in the outbound "
             "for the next run", packetName.c_str());
    return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::Failed;
  }
  if (!JobWrite(job)) return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
  run::FaultPoint();
  LogVerbose(2, "Rename PKT '%s'->'%s'", request.packet.c_str(), job.Member().c_str());
  if (const int rc = plat::RenameNoReplace(request.packet, job.Member()); rc != 0) {
    LogWrite("Couldn't move packet '%s' to '%s' (errno %d); it stays in the outbound for the next run",
             request.packet.c_str(), job.Member().c_str(), rc);
    if (::unlink(job.JobFile().c_str()) != 0)
      LogWrite("Couldn't remove the bundle job '%s' (errno %d)", job.JobFile().c_str(), errno);
    return Fails(state) ? BundleOutcome::PassStopped : BundleOutcome::LeftForLater;
  }
  run::FaultPoint();
  return JobRun(ctx, state, job);
}

bool BundleJobsResume(const RunContext& ctx, BundleRun& state, const std::string& dir,
                      const std::function<std::string(const std::string& packet)>& commandNow) {
  const std::string work = BundleWorkFolder(dir);
  if (!plat::DirectoryExists(work)) return true;
  bool allDone = true;
  for (const std::string& name : plat::FindFiles(work, "*.JOB")) {
    std::optional<Job> job = JobRead(work, name);
    if (!job) {
      allDone = false;
      continue;
    }
    if (commandNow)
      if (std::string now = commandNow(job->source); !now.empty()) job->command = std::move(now);
    LogWrite("Taking up the bundling of '%s' into '%s' that an earlier run left", job->source.c_str(),
             job->bundle.c_str());
    const BundleOutcome outcome = JobRun(ctx, state, *job);
    if (outcome == BundleOutcome::Added) LogWrite("Packet '%s' is in bundle '%s'", job->source.c_str(), job->bundle.c_str());
    if (outcome != BundleOutcome::Added) allDone = false;
    if (outcome == BundleOutcome::PassStopped) return false;
  }
  // What no waiting job needs: copies of finished jobs, half-written job
  // files, an archiver's temporary files. A packet is never removed here.
  for (const std::string& name : plat::FindFiles(work, "*")) {
    const bool hasJob = plat::ResolveExisting(plat::JoinPath(work, name.substr(0, name.find('.')) + ".JOB")).has_value();
    if (plat::WildcardMatch("*.JOB", name) || plat::WildcardMatch("*.PKT", name) ||
        (hasJob && plat::WildcardMatch("*.MO0", name)))
      continue;
    ::unlink(plat::JoinPath(work, name).c_str());
  }
  ::rmdir(work.c_str());  // gone when empty
  return allDone;
}

}  // namespace tosser::outbound
