#include "msgmaint/MsgPack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "msgbase/MsgCompress.h"
#include "msgbase/MsgHeader.h"
#include "msgbase/MsgArea.h"
#include "msgmaint/BoardFiles.h"
#include "msgmaint/FaultPoint.h"
#include "msgmaint/FolderSync.h"
#include "platform/BufferedWriter.h"
#include "platform/DiskSpace.h"
#include "platform/FdIo.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace msgbase {}
using namespace msgbase;

namespace msgmaint {
namespace {

constexpr size_t kWriteBuffer = 256 * 1024;
constexpr uint32_t kHeadersPerRead = 1024;

// A new file of the pack, written from the front: truncated when it was
// there. False (nothing attached) when it cannot be opened.
bool OpenNew(plat::BufferedFileWriter& file, const std::string& path) {
  plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  file.Attach(std::move(fd));
  return true;
}

// Gives a new file its final size at once (Z); the close cuts what is unused.
void Presize(const plat::BufferedFileWriter& file, uint64_t size) {
  if (file.IsOpen() && size > 0) (void)::posix_fallocate(file.Fd(), 0, static_cast<off_t>(size));
}

// Flushes a new file, cuts it to what was written, syncs it to disk and closes it.
[[nodiscard]] bool Finish(plat::BufferedFileWriter& file) {
  return file.Close(plat::BufferedFileWriter::CloseMode::kCutAndSync);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Flushes the folder after a rename or removal that stands whatever the
// flush gives; a failure is said and counted (the run then ends non-zero).
bool SyncDirectory(const std::string& dir, const PackStreams& s) { return FolderSyncReported(dir, s.err); }

// Removes a file; a file that is not there is no error.
int RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Keeps `live` as `backup`: a second name for the same file, or a copy
// where the file system has no hard links. 0 or an errno; a copy whose
// folder could not be flushed is a failure too (its errno): the folder is
// not flushed again, the pack stops.
int KeepBackup(const std::string& live, const std::string& backup) {
  if (RemoveFile(backup) != 0) return errno;
  if (::link(live.c_str(), backup.c_str()) == 0) return 0;
  const plat::PlaceResult put = plat::CopyFile(live, backup, false);
  switch (put.outcome) {
    case plat::Placed::Done: return 0;
    case plat::Placed::NotFlushed:
    case plat::Placed::NotDone: return put.error;
  }
  return EIO;
}

bool FieldEmpty(const char* field) { return field[0] == '\0'; }

bool Grunged(const MsgHeader& h, uint64_t textSize) {
  if (h.textLength == 0 || h.textLength > kMaxTextLength) return true;
  if (FieldEmpty(h.from) && FieldEmpty(h.to) && FieldEmpty(h.subject)) return true;
  // A text that runs past the end of ".Text" is damaged; it is never read short.
  return !MsgTextInside(h, textSize);
}

// A stored compressed form starts with its length line (128 or more) and
// has its three CR-ended lines within the first 240 bytes.
bool CompressedFormPlausible(std::string_view stored) {
  size_t i = 0;
  uint64_t n = 0;
  while (i < stored.size() && stored[i] >= '0' && stored[i] <= '9' && n < 1000000000) n = n * 10 + static_cast<uint64_t>(stored[i++] - '0');
  if (n < kMsgCompressMinText) return false;
  const std::string_view head = stored.substr(0, 240);
  return std::count(head.begin(), head.end(), '\r') >= 3;
}

// Removes LF and soft CR; the places they leave are NULs at the end.
void CleanText(std::vector<char>& text, size_t len) {
  size_t w = 0;
  for (size_t r = 0; r < len; ++r) {
    const char c = text[r];
    if (c == '\n' || static_cast<unsigned char>(c) == 0x8D) continue;
    text[w++] = c;
  }
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(w), text.begin() + static_cast<std::ptrdiff_t>(len), '\0');
}

size_t TextEnd(const std::vector<char>& text, size_t len) {
  const void* nul = std::memchr(text.data(), 0, len);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - text.data()) : len;
}

struct Paths {
  std::string dir, base, data, text, index, lmr, dataBackup, textBackup, dataNew, textNew, indexNew, journal,
      lastReadMark, archive, archivePending;
};

Paths PathsOf(const std::string& dir, const std::string& name, int32_t board) {
  Paths p;
  p.dir = dir;
  p.base = plat::JoinPath(dir, name);
  p.data = BoardFile(dir, name, ".Data");
  p.text = BoardFile(dir, name, ".Text");
  p.index = BoardFile(dir, name, ".Index");
  p.lmr = BoardFile(dir, name, ".LMR");
  p.dataBackup = BoardFile(dir, name, ".Data.Backup");
  p.textBackup = BoardFile(dir, name, ".Text.Backup");
  p.dataNew = p.data + ".New";
  p.textNew = p.text + ".New";
  p.indexNew = p.index + ".New";
  p.journal = BoardFile(dir, name, ".Packing");
  p.lastReadMark = p.journal + ".LMR";
  p.archive = plat::ResolveForCreate(plat::JoinPath(dir, "Archive." + std::to_string(board)));
  p.archivePending = p.archive + ".Pending";
  return p;
}

// The pack's journal, "<name>.Packing", written once the new files are
// complete and the old ones kept as backups, and removed when the last-read
// file is renumbered: what the new base is, the old count, the old ".Data"
// (to tell it from one a writer made while the name was free) and the
// old-to-new numbering, and the size of the archive before the removed
// messages go into it (-1: none go), so that a pack killed anywhere after it
// is finished by the next run. Its first line is text, the numbering
// follows as u32s:
//   "VMSG-PACK index 10 8 1 <dev> <ino> <archive size> <delete backups>\n"
//   + 8 old numbers (a journal without the last word keeps its backups)
// The removed messages wait in "Archive.<board>.Pending" until the journal
// is written; they are put behind that size (so never twice) and the
// pending file removed before the new files take the old ones' names.
// Once the renumbered last-read file is written beside the old one as
// "<LMR>.New", the journal is renamed "<name>.Packing.LMR": from then on the
// next run only renames that file into place (renumbering it again would
// move the pointers twice).
enum class NewKind { Index, NoIndex, Empty };

struct Journal {
  NewKind kind = NewKind::Index;
  uint32_t oldCount = 0;
  bool remap = false;
  uint64_t dataDev = 0, dataIno = 0;
  int64_t archiveFrom = -1;
  // The run asked for the backups to go (B): they are deleted before the
  // journal, so a run that could not delete them leaves the deletion to the
  // next one.
  bool deleteBackups = false;
  std::vector<uint32_t> renumber;
};

const char* KindWord(NewKind k) { return k == NewKind::Empty ? "empty" : k == NewKind::NoIndex ? "noindex" : "index"; }

std::string JournalBytes(const Journal& j) {
  char head[160];
  std::snprintf(head, sizeof head, "VMSG-PACK %s %u %zu %d %llu %llu %lld %d\n", KindWord(j.kind), j.oldCount,
                j.renumber.size(), j.remap ? 1 : 0, static_cast<unsigned long long>(j.dataDev),
                static_cast<unsigned long long>(j.dataIno), static_cast<long long>(j.archiveFrom),
                j.deleteBackups ? 1 : 0);
  std::string bytes = head;
  bytes.append(reinterpret_cast<const char*>(j.renumber.data()), j.renumber.size() * sizeof(uint32_t));
  return bytes;
}

// Writes the journal through "<journal>.New", flushed and renamed into
// place (the caller flushes the folder); 0 or errno.
int JournalWrite(const std::string& path, const std::string& bytes) {
  const std::string fresh = path + ".New";
  plat::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return errno;
  int err = 0;
  if (!plat::WriteAll(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0) err = errno ? errno : EIO;
  if (fd.close() != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(fresh.c_str());
  return err;
}

// Reads a journal; false when it is damaged. (A marker holding only the
// kind, as older packs wrote it, has no numbering: the swap is finished and
// the last-read file left alone.)
bool JournalRead(const std::string& path, Journal& j) {
  std::string bytes;
  {
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    const uint64_t size = plat::PathSize(path).value_or(0);
    bytes.resize(static_cast<size_t>(size));
    if (plat::ReadFull(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
  }
  for (const NewKind k : {NewKind::Index, NewKind::NoIndex, NewKind::Empty})
    if (bytes == KindWord(k)) {
      j = Journal{};
      j.kind = k;
      return true;
    }
  const size_t eol = bytes.find('\n');
  if (eol == std::string::npos || eol > 140) return false;
  char kind[16] = {};
  unsigned oldCount = 0;
  size_t count = 0;
  int remap = 0;
  unsigned long long dev = 0, ino = 0;
  long long archiveFrom = -1;
  int deleteBackups = 0;
  const std::string head = bytes.substr(0, eol);
  const int fields = std::sscanf(head.c_str(), "VMSG-PACK %15s %u %zu %d %llu %llu %lld %d", kind, &oldCount, &count,
                                 &remap, &dev, &ino, &archiveFrom, &deleteBackups);
  if (fields != 7 && fields != 8) return false;
  if (bytes.size() - eol - 1 != count * sizeof(uint32_t) || count > oldCount) return false;
  const std::string_view k(kind);
  j.kind = k == "empty" ? NewKind::Empty : k == "noindex" ? NewKind::NoIndex : NewKind::Index;
  if (k != KindWord(j.kind)) return false;
  j.oldCount = oldCount;
  j.remap = remap != 0;
  j.dataDev = dev;
  j.dataIno = ino;
  j.archiveFrom = archiveFrom;
  j.deleteBackups = deleteBackups != 0;
  j.renumber.resize(count);
  if (count) std::memcpy(j.renumber.data(), bytes.data() + eol + 1, count * sizeof(uint32_t));
  return true;
}

bool SameFile(const std::string& path, uint64_t dev, uint64_t ino) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

int RenameIfThere(const std::string& from, const std::string& to) {
  if (!Exists(from)) return 0;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  FaultPoint();
  return 0;
}

// Puts the removed messages waiting in the pending file behind the
// archive's size of the journal (again after a kill: never twice). 0 or
// errno; the pending file stays on failure. A pending file that is written
// into the archive but cannot be removed is reported and *pendingLeft set:
// the archive is right, and the next run removes the file.
int ArchiveApply(const Paths& p, const Journal& j, const PackStreams& s, bool* pendingLeft) {
  if (j.archiveFrom < 0 || !Exists(p.archivePending)) return 0;
  std::string pending;
  {
    plat::UniqueFd in(::open(p.archivePending.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno;
    const auto size = plat::OpenFileSize(in.get());
    if (!size) return errno ? errno : EIO;
    pending.resize(static_cast<size_t>(*size));
    const ssize_t got = plat::ReadFull(in.get(), pending.data(), pending.size());
    if (got < 0) return errno ? errno : EIO;
    if (got != static_cast<ssize_t>(pending.size())) return EIO;
  }
  plat::UniqueFd out(::open(p.archive.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!out) return errno;
  const off_t from = static_cast<off_t>(j.archiveFrom);
  const auto archiveSize = plat::OpenFileSize(out.get());
  if (!archiveSize) return errno ? errno : EIO;
  if (static_cast<int64_t>(*archiveSize) > j.archiveFrom && ::ftruncate(out.get(), from) != 0) return errno;
  if (!plat::WriteAllAt(out.get(), pending.data(), pending.size(), from) || ::fsync(out.get()) != 0) {
    const int err = errno ? errno : EIO;
    (void)!::ftruncate(out.get(), from);
    return err;
  }
  if (out.close() != 0) return errno;
  FaultPoint();
  if (const int rc = RemoveFile(p.archivePending); rc != 0) {
    std::fprintf(s.err, "\n **Unable to delete '%s': %s; the next run deletes it.\n", p.archivePending.c_str(),
                 std::strerror(rc));
    *pendingLeft = true;
  }
  SyncDirectory(p.dir, s);
  FaultPoint();
  return 0;
}

// Undoes a pack whose archive could not be written: the old base stays.
void PackUndo(const Paths& p, const Journal& j, const PackStreams& s) {
  if (j.archiveFrom >= 0 && static_cast<int64_t>(plat::PathSize(p.archive).value_or(0)) > j.archiveFrom)
    (void)!::truncate(p.archive.c_str(), static_cast<off_t>(j.archiveFrom));
  RemoveFile(p.archivePending);
  RemoveFile(p.dataNew);
  RemoveFile(p.textNew);
  RemoveFile(p.indexNew);
  RemoveFile(p.journal);
  SyncDirectory(p.dir, s);
}

// Puts the new files in place. ".Data" leaves first and comes back last, so
// a reader never pairs the headers of one base with the texts of the other:
// while the name is free the board looks empty. Run again after a kill, it
// finishes the job.
int SwapIn(const Paths& p, const Journal& j, const PackStreams& s) {
  int rc = 0;
  auto step = [&](int r) {
    if (r != 0 && rc == 0) rc = r;
  };
  const NewKind kind = j.kind;
  // A journal that outlives its swap (work left for the next run) must not
  // take an emptied board's new messages with it: a ".Data" other than the
  // old one is a writer's since.
  const bool writersBoard = j.dataIno && Exists(p.data) && !SameFile(p.data, j.dataDev, j.dataIno);
  if (kind == NewKind::Empty && writersBoard) {
    step(RemoveFile(p.dataNew));
    step(RemoveFile(p.textNew));
    step(RemoveFile(p.indexNew));
  } else if (kind == NewKind::Empty) {
    if (Exists(p.data)) {
      step(RemoveFile(p.data));
      FaultPoint();
    }
    step(RemoveFile(p.index));
    step(RemoveFile(p.text));
    step(RemoveFile(p.dataNew));
    step(RemoveFile(p.textNew));
    step(RemoveFile(p.indexNew));
  } else {
    if (Exists(p.dataNew) && Exists(p.data)) {
      step(RemoveFile(p.data));
      FaultPoint();
    }
    if (rc == 0) step(RenameIfThere(p.textNew, p.text));
    if (rc == 0 && kind == NewKind::NoIndex) {
      step(RemoveFile(p.index));
      step(RemoveFile(p.indexNew));
    } else if (rc == 0) {
      step(RenameIfThere(p.indexNew, p.index));
    }
    if (rc == 0) step(RenameIfThere(p.dataNew, p.data));
  }
  SyncDirectory(p.dir, s);
  return rc;
}

// Deletes the board's backups. False when one stays (said on `s.err`).
bool BackupsGo(const Paths& p, const PackStreams& s) {
  bool gone = true;
  for (const std::string* backup : {&p.dataBackup, &p.textBackup})
    if (const int rc = RemoveFile(*backup); rc != 0) {
      std::fprintf(s.err, "\n **Unable to delete '%s': %s; the next run deletes it.\n", backup->c_str(),
                   std::strerror(rc));
      gone = false;
    }
  if (gone) SyncDirectory(p.dir, s);
  return gone;
}

// Renumbers the board's last-read file, deletes the backups when the
// journal says so and ends the journal. False when the file could not be
// written or a backup deleted: the journal stays for the next run.
bool LastReadFinish(const Paths& p, const Journal& j, const PackStreams& s) {
  bool backupsGone = false;
  if (j.remap) {
    std::fprintf(s.out, "\rAdjusting Last Message Pointers...      \033[K");
    const auto lmr = plat::ResolveExisting(p.lmr);
    if (!lmr) {
      std::fprintf(s.err, "\n **Can't find '%s'\n", p.lmr.c_str());
    } else {
      plat::UniqueFd fd(::open(lmr->c_str(), O_RDONLY | O_CLOEXEC));
      const auto size = fd ? plat::OpenFileSize(fd.get()) : std::nullopt;
      if (!size) {
        std::fprintf(s.err, "\n **Unable to open '%s': %s; the next run renumbers it.\n", lmr->c_str(),
                     std::strerror(errno));
        return false;
      }
      std::string whole(static_cast<size_t>(*size), '\0');
      const ssize_t got = plat::ReadFullAt(fd.get(), whole.data(), whole.size(), 0);
      if (got != static_cast<ssize_t>(whole.size())) {
        std::fprintf(s.err, "\n **Unable to read '%s': %s; the next run renumbers it.\n", lmr->c_str(),
                     got < 0 ? std::strerror(errno) : "cut short");
        return false;
      }
      fd.reset();
      // A partial entry at the end stays as it was.
      for (size_t at = 0; at + 4 <= whole.size(); at += 4) {
        uint32_t v;
        std::memcpy(&v, whole.data() + at, 4);
        v = LastReadRemapValue(v, j.oldCount, j.renumber);
        std::memcpy(whole.data() + at, &v, 4);
      }
      const std::string fresh = *lmr + ".New";
      plat::UniqueFd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      const bool written = out && plat::WriteAll(out.get(), whole.data(), whole.size()) && ::fsync(out.get()) == 0 &&
                           out.close() == 0;
      if (!written) {
        std::fprintf(s.err, "\n **Unable to write '%s': %s; the next run renumbers it.\n", fresh.c_str(),
                     std::strerror(errno));
        RemoveFile(fresh);
        return false;
      }
      FaultPoint();
      if (::rename(p.journal.c_str(), p.lastReadMark.c_str()) != 0) {
        std::fprintf(s.err, "\n **Unable to write '%s': %s; the next run renumbers it.\n", p.lastReadMark.c_str(),
                     std::strerror(errno));
        RemoveFile(fresh);
        return false;
      }
      SyncDirectory(p.dir, s);
      FaultPoint();
      if (::rename(fresh.c_str(), lmr->c_str()) != 0) {
        std::fprintf(s.err, "\n **Unable to write '%s': %s; the next run renumbers it.\n", lmr->c_str(),
                     std::strerror(errno));
        return false;
      }
      SyncDirectory(p.dir, s);
      FaultPoint();
      if (j.deleteBackups && !BackupsGo(p, s)) return false;
      backupsGone = true;
      if (const int rc = RemoveFile(p.lastReadMark); rc != 0) {
        std::fprintf(s.err, "\n **Unable to delete '%s': %s; the next run deletes it.\n", p.lastReadMark.c_str(),
                     std::strerror(rc));
        return false;
      }
      std::fprintf(s.out, "\r\033[K");
    }
  }
  if (j.deleteBackups && !backupsGone && !BackupsGo(p, s)) return false;
  if (const int rc = RemoveFile(p.journal); rc != 0) {
    std::fprintf(s.err, "\n **Unable to delete '%s': %s; the next run ends the pack.\n", p.journal.c_str(),
                 std::strerror(rc));
    return false;
  }
  SyncDirectory(p.dir, s);
  FaultPoint();
  return true;
}

// A renumbered last-read file written before a kill goes into place, and
// the backups go when the journal (or this run) says so.
bool LastReadMarkFinish(const Paths& p, const PackStreams& s, bool deleteBackups) {
  const auto lmr = plat::ResolveExisting(p.lmr);
  if (lmr && Exists(*lmr + ".New") && ::rename((*lmr + ".New").c_str(), lmr->c_str()) != 0) {
    std::fprintf(s.err, "\n **Unable to write '%s': %s\n", lmr->c_str(), std::strerror(errno));
    return false;
  }
  SyncDirectory(p.dir, s);
  FaultPoint();
  Journal j;
  if ((deleteBackups || (JournalRead(p.lastReadMark, j) && j.deleteBackups)) && !BackupsGo(p, s)) return false;
  if (const int rc = RemoveFile(p.lastReadMark); rc != 0) {
    std::fprintf(s.err, "\n **Unable to delete '%s': %s\n", p.lastReadMark.c_str(), std::strerror(rc));
    return false;
  }
  SyncDirectory(p.dir, s);
  return true;
}

// Messages a writer appended to a ".Data" it made while the pack had freed
// the name and was then killed: their headers and texts, to go into the
// new base behind the packed messages.
struct CarriedMessage {
  MsgHeader header;
  std::string text;
};

// Nothing (with `error` set) when the writer's files cannot be read whole:
// the swap then waits, since it would remove that ".Data".
std::optional<std::vector<CarriedMessage>> StrayMessages(const Paths& p, int& error) {
  std::vector<CarriedMessage> out;
  const auto fail = [&](int err) {
    error = err ? err : EIO;
    return std::nullopt;
  };
  std::vector<MsgHeader> headers;
  {
    plat::UniqueFd fd(::open(p.data.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno);
    const auto size = plat::OpenFileSize(fd.get());
    if (!size) return fail(errno);
    headers.resize(static_cast<size_t>(MsgRecordCount(*size)));
    const ssize_t got = plat::ReadFull(fd.get(), headers.data(), headers.size() * sizeof(MsgHeader));
    if (got < 0) return fail(errno);
    headers.resize(static_cast<size_t>(got) / sizeof(MsgHeader));
  }
  // Their texts went to the ".Text" of that moment, which still has the name.
  plat::UniqueFd text(::open(p.text.c_str(), O_RDONLY | O_CLOEXEC));
  if (!text && errno != ENOENT) return fail(errno);
  const auto textSizeOf = text ? plat::OpenFileSize(text.get()) : std::optional<uint64_t>(0);
  if (!textSizeOf) return fail(errno);
  const uint64_t textSize = *textSizeOf;
  for (const MsgHeader& h : headers) {
    if (!text || Grunged(h, textSize)) continue;
    CarriedMessage m{h, std::string(h.textLength, '\0')};
    const ssize_t got = plat::ReadFullAt(text.get(), m.text.data(), m.text.size(), static_cast<off_t>(h.textOffset));
    if (got < 0) return fail(errno);
    if (got != static_cast<ssize_t>(m.text.size())) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// The locks of a rewrite (see msgbase/MsgArea.h): the board's files, whole,
// in the order appends lock their ends.
msgbase::AreaRewriteLock::Result BoardLock(msgbase::AreaRewriteLock& lock, const Paths& p, int32_t board,
                                           const PackStreams& s) {
  return lock.Take({p.text, p.index, p.data}, kPackLockWaitMs, [&] {
    std::fprintf(s.out, "\r\033[K Board #%d is being written to; waiting up to %u seconds for the writer...",
                 board, kPackLockWaitMs / 1000);
  });
}

void BoardLockRefused(msgbase::AreaRewriteLock::Result r, const Paths& p, int32_t board, const PackStreams& s) {
  if (r == msgbase::AreaRewriteLock::Result::Busy)
    std::fprintf(s.err, "\r\033[K **Board #%d stayed locked by a writer; not packed this time.\n", board);
  else
    std::fprintf(s.err, "\r\033[K **Board #%d: can't open '%s' (%s); not packed.\n", board, p.data.c_str(),
                 std::strerror(errno));
}

}  // namespace

// Finishes what a pack of the board left when it was killed: the swap of
// its files, the renumbering of its last-read file. False when it cannot
// be finished now (the board is not to be packed again until it is).
bool PackRecover(const std::string& dir, const std::string& name, int32_t board, const PackStreams& s,
                 bool deleteBackups) {
  const Paths p = PathsOf(dir, name, board);
  if (Exists(p.lastReadMark)) {
    if (Exists(p.journal)) RemoveFile(p.journal);  // a rename that was not flushed in its folder
    return LastReadMarkFinish(p, s, deleteBackups);
  }
  if (!Exists(p.journal)) {
    // Removed messages of a pack killed before its journal (the old base
    // still has them), or put into the archive by a run that could not
    // delete the file.
    if (Exists(p.archivePending))
      if (const int rc = RemoveFile(p.archivePending); rc != 0) {
        std::fprintf(s.err, "\n **Board #%d: unable to delete '%s': %s\n", board, p.archivePending.c_str(),
                     std::strerror(rc));
        return false;
      }
    return true;
  }
  Journal j;
  if (!JournalRead(p.journal, j)) {
    std::fprintf(s.err, "\n **Board #%d: unreadable pack journal '%s'; backups remain.\n", board, p.journal.c_str());
    return false;
  }
  std::fprintf(s.out, "\r\033[KFinishing the interrupted pack of board #%d.\n", board);
  msgbase::AreaRewriteLock lock;
  if (const auto r = BoardLock(lock, p, board, s); r != msgbase::AreaRewriteLock::Result::Ok) {
    BoardLockRefused(r, p, board, s);
    return false;
  }
  j.deleteBackups = j.deleteBackups || deleteBackups;
  for (const std::string& f : {p.textNew, p.indexNew, p.dataNew})
    if (Exists(f)) lock.Add(f);
  bool pendingLeft = false;
  if (const int rc = ArchiveApply(p, j, s, &pendingLeft); rc != 0) {
    // The swap had not begun: the pack is undone, the board stays as it was.
    std::fprintf(s.err, "\n **Board #%d: can't write '%s' (%s); the interrupted pack is undone.\n", board,
                 p.archive.c_str(), std::strerror(rc));
    PackUndo(p, j, s);
    return true;
  }
  // A ".Data" that is neither the old one nor the new one was made by a
  // writer while the name was free; what it holds goes in behind.
  std::vector<CarriedMessage> carried;
  if (j.dataIno && Exists(p.dataNew) && Exists(p.data) && !SameFile(p.data, j.dataDev, j.dataIno)) {
    int err = 0;
    auto stray = StrayMessages(p, err);
    if (!stray) {
      std::fprintf(s.err, "\n **Board #%d: can't read the messages written during the interrupted pack ('%s': %s); "
                          "the pack is finished by a later run.\n",
                   board, p.data.c_str(), std::strerror(err));
      return false;
    }
    carried = std::move(*stray);
  }
  if (const int rc = SwapIn(p, j, s); rc != 0) {
    std::fprintf(s.err, "\n **Board #%d: can't finish the interrupted pack: %s; backups remain.\n", board,
                 std::strerror(rc));
    return false;
  }
  if (!carried.empty()) {
    msgbase::MsgArea area;
    lock.Release();
    if (area.Open(p.base, j.kind == NewKind::Index)) {
      for (CarriedMessage& m : carried)
        if (area.Append(std::span<const char>(m.text.data(), m.text.size()), m.text, m.header).result !=
            msgbase::AppendResult::Ok)
          std::fprintf(s.err, "\n **Board #%d: a message written during the interrupted pack could not be kept.\n",
                       board);
    }
  }
  return LastReadFinish(p, j, s) && !pendingLeft;
}

namespace {

// The pack's own wrappers around the codec, which say why a text stays as
// it was.
std::vector<char> PackUncompress(std::span<const char> stored, std::FILE* err) {
  uint64_t n = 0;
  for (size_t i = 0; i < stored.size() && stored[i] >= '0' && stored[i] <= '9' && n < 1000000000; ++i)
    n = n * 10 + static_cast<uint64_t>(stored[i] - '0');
  if (n < kMsgCompressMinText) {
    std::fprintf(err, "\n **Error in textsize (%u)\n", static_cast<unsigned>(n));
    return {};
  }
  if (std::count(stored.begin(), stored.end(), '\r') < 3) {
    std::fprintf(err, "\n **Grunged msg \n");
    return {};
  }
  try {
    return MsgTextUncompress(stored);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "\n **Can't allocate memory to uncompress \n");
    return {};
  }
}

std::vector<char> PackCompress(std::string_view text, MsgHeader& h, std::FILE* err) {
  try {
    return MsgTextCompress(text, h);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "\n **Can't allocate memory to compress \n");
    return {};
  }
}

// The files of a pack that stopped before its journal (none of them is
// needed then: the old base is whole).
void RemoveNewFiles(const Paths& p) {
  RemoveFile(p.journal + ".New");
  RemoveFile(p.dataNew);
  RemoveFile(p.textNew);
  RemoveFile(p.indexNew);
  RemoveFile(p.archivePending);
}
}  // namespace

uint32_t LastReadRemapValue(uint32_t value, uint32_t oldCount, std::span<const uint32_t> renumber) {
  if (value == 0 || renumber.empty()) return 0;
  if (value > oldCount) return static_cast<uint32_t>(renumber.size());
  // renumber is ascending: the last kept old number not above value.
  const auto it = std::upper_bound(renumber.begin(), renumber.end(), value);
  return static_cast<uint32_t>(it - renumber.begin());
}

std::optional<bool> PackVerify(const std::string& dataPath, const PackOptions& o, const PackStreams& s) {
  plat::UniqueFd fd(::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(s.err, "\n\033[0;1;31m **Unable to open message base '%s': %s\033[0;2;37m\n", dataPath.c_str(),
                 std::strerror(errno));
    return std::nullopt;
  }
  std::fprintf(s.out, "\r\033[KVerifying...");
  std::vector<MsgHeader> block(kHeadersPerRead);
  for (;;) {
    const ssize_t n = plat::ReadFull(fd.get(), block.data(), block.size() * sizeof(MsgHeader));
    if (n < 0) {
      std::fprintf(s.err, "\n **Unable to read '%s': %s\n", dataPath.c_str(), std::strerror(errno));
      return std::nullopt;
    }
    const size_t count = static_cast<size_t>(n) / sizeof(MsgHeader);
    for (size_t i = 0; i < count; ++i) {
      const MsgHeader& h = block[i];
      if (h.status & kMsgStatusDeleted) return true;
      if (o.received && MsgReceived(h, o.privateOnly)) return true;
    }
    if (count < block.size()) return false;
  }
}

namespace {

// The last text written, for records that share it.
struct WrittenText {
  uint32_t oldOffset, oldLength, newOffset, newLength;
  uint16_t bits;
  std::vector<char> text;
};

// One pack of one board in its steps. A step that returns false has put
// its result (if any) in the report and cleaned up what it left; the board
// lock is held from the checks until the pack ends.
class BoardPack {
 public:
  BoardPack(const std::string& dir, const std::string& name, int32_t board, const PackOptions& o,
            const PackStreams& s, PackReport& r)
      : dir_(dir), name_(name), board_(board), ub_(static_cast<unsigned>(board)), o_(o), s_(s), r_(r),
        p_(PathsOf(dir, name, board)) {}

  void Run() {
    std::fprintf(s_.out, "\033[0m");
    if (!Prepare() || !OpenFiles()) return;
    std::fprintf(s_.out, "\r\033[K%u message(s) in board #%u.  Packing...\n", r_.oldCount, ub_);
    if (!CopyMessages() || !FinishNewFiles() || !KeepBackupsAndJournal()) return;
    PutInPlace();
  }

 private:
  // Finishes a killed pack, leaves a board with only its backups alone,
  // takes the board from its writers and looks whether there is room and
  // something to do.
  bool Prepare() {
    if (!PackRecover(dir_, name_, board_, s_, o_.deleteBackups)) return false;

    // The backups are the only copy of the board while the live files are
    // missing: they stay, and the board is left for the sysop.
    if (!Exists(p_.data) && (Exists(p_.dataBackup) || Exists(p_.textBackup))) {
      std::fprintf(s_.err, "\r\033[K **Board #%u has only its backups ('%s'); not packed.\n", ub_,
                   p_.dataBackup.c_str());
      r_.result = PackResult::BackupsOnly;
      return false;
    }
    RemoveNewFiles(p_);  // left by a pack that failed before its renames

    // Writers wait from here until the new base stands and its last-read file
    // is renumbered (see msgbase/MsgArea.h).
    if (const auto locked = BoardLock(lock_, p_, board_, s_); locked != msgbase::AreaRewriteLock::Result::Ok) {
      BoardLockRefused(locked, p_, board_, s_);
      r_.result = PackResult::Busy;
      return false;
    }
    // A ".Data" or ".Text" that is there and cannot be looked at is no
    // empty board: it is left as it is, and the run says so.
    const bool oldDataThere = ::stat(p_.data.c_str(), &oldDataStat_) == 0;
    struct stat textStat {};
    const bool textThere = oldDataThere && ::stat(p_.text.c_str(), &textStat) == 0;
    if ((!oldDataThere || !textThere) && errno != ENOENT) {
      std::fprintf(s_.err, "\r\033[K **Board #%u: can't look at '%s' (%s); not packed.\n", ub_,
                   (oldDataThere ? p_.text : p_.data).c_str(), std::strerror(errno));
      r_.result = PackResult::Failed;
      return false;
    }
    dataSize_ = oldDataThere ? static_cast<uint64_t>(oldDataStat_.st_size) : 0;
    textSize_ = textThere ? static_cast<uint64_t>(textStat.st_size) : 0;
    const uint64_t need = 2 * (textSize_ + dataSize_ + MsgIndexBytes(MsgRecordCount(dataSize_)));
    const auto free = plat::FreeDiskBytes(dir_);
    if (free && need > *free) {
      std::fprintf(s_.err, "\r\033[K **Insufficient disk space to pack area #%u.\n", ub_);
      r_.result = PackResult::InsufficientSpace;
      return false;
    }
    if (MsgRecordCount(dataSize_) == 0) {
      std::fprintf(s_.out, "\r\033[KNo messages in board #%u.\n", ub_);
      r_.result = PackResult::NoMessages;
      return false;
    }
    if (!o_.noVerify) {
      const std::optional<bool> found = PackVerify(p_.data, o_, s_);
      if (!found) {
        std::fprintf(s_.err, "\r\033[K **Board #%u could not be checked; not packed.\n", ub_);
        r_.result = PackResult::Failed;
        return false;
      }
      if (!*found) {
        std::fprintf(s_.out, "\r\033[KNo deleted messages in board #%u, no need to pack.\n", ub_);
        r_.result = PackResult::NothingToRemove;
        return false;
      }
    }
    r_.oldCount = static_cast<uint32_t>(std::min<uint64_t>(MsgRecordCount(dataSize_), UINT32_MAX));
    return true;
  }

  // Opens the old files, the new ones and the archive, and makes room for
  // the renumbering.
  bool OpenFiles() {
    oldData_.reset(::open(p_.data.c_str(), O_RDONLY | O_CLOEXEC));
    if (!oldData_) {
      std::fprintf(s_.err, "\n\033[0;1;31m **Unable to open old message base %u.\033[0;2;37m\n", ub_);
      return false;
    }
    oldText_.reset(::open(p_.text.c_str(), O_RDONLY | O_CLOEXEC));
    if (!oldText_) {
      std::fprintf(s_.err, "\n\033[0;1;31m **Unable to open old message file %u.\033[0;2;37m\n", ub_);
      return false;
    }
    if (!OpenNew(newData_, p_.dataNew)) {
      std::fprintf(s_.err, "\n\033[0;1;31m **Unable to open message base %u.\033[0;2;37m\n", ub_);
      RemoveNewFiles(p_);
      return false;
    }
    if (!OpenNew(newText_, p_.textNew)) {
      std::fprintf(s_.err, "\n\033[0;1;31m **Unable to open message file %u.\033[0;2;37m\n", ub_);
      RemoveNewFiles(p_);
      return false;
    }
    if (!o_.noIndex && !OpenNew(newIndex_, p_.indexNew)) {
      std::fprintf(s_.err, "\n\033[0;1;31m **Unable to open message index %u.\033[0;2;37m\n", ub_);
      RemoveNewFiles(p_);
      return false;
    }
    if (o_.presize) {
      Presize(newData_, dataSize_);
      Presize(newText_, textSize_);
      if (!o_.noIndex) Presize(newIndex_, MsgIndexBytes(r_.oldCount));
    }
    if (o_.archive) {
      const std::string archivePath = plat::JoinPath(dir_, "Archive." + std::to_string(board_));
      archive_.reset(
          ::open(plat::ResolveForCreate(archivePath).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      // Packing without the archive asked for would lose the removed
      // messages: the board stays as it is.
      if (!archive_) {
        std::fprintf(s_.err, "\n **Unable to open '%s' (%s): board #%u is not packed.\n", archivePath.c_str(),
                     std::strerror(errno), ub_);
        RemoveNewFiles(p_);
        return false;
      }
    }
    try {
      r_.renumber.reserve(size_t{r_.oldCount} + 1);
    } catch (const std::bad_alloc&) {
      std::fprintf(s_.err, "\n **Out of memory.\n");
      RemoveNewFiles(p_);
      r_.result = PackResult::OutOfMemory;
      r_.exitCode = 3;
      return false;
    }
    return true;
  }

  // Copies the kept messages into the new files, block of headers by
  // block; a read error stops it (kept in readError_). False when a text
  // found no memory: the new files are gone and the report says so.
  bool CopyMessages() {
    block_.resize(kHeadersPerRead);
    for (uint32_t first = 0; first < r_.oldCount && !readError_ && !outOfMemory_; first += kHeadersPerRead) {
      const uint32_t count = std::min(kHeadersPerRead, r_.oldCount - first);
      const ssize_t n = plat::ReadFullAt(oldData_.get(), block_.data(), count * sizeof(MsgHeader),
                                         static_cast<off_t>(MsgRecordOffset(first)));
      if (n != static_cast<ssize_t>(count * sizeof(MsgHeader))) {
        readError_ = n < 0 ? errno : EIO;
        break;
      }
      for (uint32_t k = 0; k < count; ++k)
        if (!CopyMessage(block_[k], first + k + 1)) break;
    }
    if (outOfMemory_) {
      // The new files are removed next: how they closed does not matter.
      (void)Finish(newData_);
      (void)Finish(newText_);
      if (!o_.noIndex) (void)Finish(newIndex_);
      RemoveNewFiles(p_);
      r_.result = PackResult::OutOfMemory;
      r_.exitCode = 2;
      return false;
    }
    if (r_.grunged)
      std::fprintf(s_.out, "\nDeleted %u grunged messages\033[K\n\033[K", r_.grunged);
    else
      std::fprintf(s_.out, "\b\b\b\b\b\b\b\b\b\b \b");
    r_.newCount = static_cast<uint32_t>(r_.renumber.size());
    return true;
  }

  // True when the message (not marked keep) leaves the base: received ones
  // in received mode and deleted ones unless they go to the archive (then
  // they are marked deleted), and damaged ones (counted).
  bool Leaves(MsgHeader& h) {
    if (o_.received && MsgReceived(h, o_.privateOnly)) {
      if (!o_.archive) return true;
      MsgStatusSet(h, kMsgStatusDeleted);
    }
    if ((h.status & kMsgStatusDeleted) && !o_.archive) return true;
    if (Grunged(h, textSize_)) {
      ++r_.grunged;
      return true;
    }
    return false;
  }

  // Writes the header of a message whose text is the one written last
  // (both records pointed at the same old text): they share the new one.
  void WriteSharingLast(MsgHeader& h, uint32_t number) {
    h.textOffset = last_->newOffset;
    h.textLength = last_->newLength;
    MsgStatusClear(h, kMsgStatusCompressed | kMsgStatusCleaned);
    MsgStatusSet(h, last_->bits);
    if (!o_.noIndex) {
      MsgIndexRecord rec{};
      MsgIndexBuild(h, rec, std::string_view(last_->text.data(), last_->text.size()));
      (void)newIndex_.Write(&rec, sizeof rec);
    }
    (void)newData_.Write(&h, sizeof h);
    r_.renumber.push_back(number);
  }

  // Reads the message's old text into text_ (with a NUL behind). False on
  // no memory (outOfMemory_) or a read error (readError_).
  bool ReadText(const MsgHeader& h) {
    try {
      text_.assign(size_t{h.textLength} + 1, '\0');
    } catch (const std::bad_alloc&) {
      std::fprintf(s_.err, "\n *!*Error allocating %u bytes...aborting.  Backups remain.\n", h.textLength + 1);
      outOfMemory_ = true;
      return false;
    }
    const ssize_t got = plat::ReadFullAt(oldText_.get(), text_.data(), h.textLength, static_cast<off_t>(h.textOffset));
    if (got != static_cast<ssize_t>(h.textLength)) {
      readError_ = got < 0 ? errno : EIO;
      return false;
    }
    return true;
  }

  // Expands a compressed text (asked for, or for the archive) or compresses
  // a long one as the options say; a text that fails stays as it was and
  // its message gets the imported bit. True when the stored form wants two
  // NULs behind it.
  bool ConvertText(MsgHeader& h, bool deleted) {
    if ((h.status & kMsgStatusCompressed) && (o_.uncompress || (deleted && o_.archive))) {
      std::vector<char> plain = PackUncompress(std::span<const char>(text_.data(), h.textLength), s_.err);
      if (!plain.empty()) {
        h.textLength = static_cast<uint32_t>(TextEnd(plain, plain.size()) + 1);
        plain.resize(h.textLength);
        plain.back() = '\0';
        text_ = std::move(plain);
        text_.push_back('\0');
        MsgStatusClear(h, kMsgStatusCompressed);
      } else {
        MsgAttributeSet(h, kMsgAttrImported);
      }
    } else if (o_.compressThreshold && !(h.status & kMsgStatusCompressed) && !deleted &&
               TextEnd(text_, h.textLength) > o_.compressThreshold) {
      const size_t plainLen = TextEnd(text_, h.textLength);
      const uint32_t before = h.textLength;
      std::vector<char> stored = PackCompress(std::string_view(text_.data(), plainLen), h, s_.err);
      if (!stored.empty()) {
        MsgStatusSet(h, kMsgStatusCompressed);
        if (before > h.textLength) r_.savedBytes += before - h.textLength;
        text_ = std::move(stored);
        text_.push_back('\0');
        return true;
      }
      std::fprintf(s_.out, "\nCompression failed\n");
      MsgAttributeSet(h, kMsgAttrImported);
    }
    return false;
  }

  // Writes the message's text, index record and header into the new files
  // and keeps its text as the last written. False when the new files grew
  // past what their offsets can say (readError_ EFBIG).
  bool WriteMessage(MsgHeader& h, uint32_t number, uint32_t oldOffset, uint32_t oldLength, bool appendTwoNuls) {
    h.textOffset = static_cast<uint32_t>(newText_.Position());
    (void)newText_.Write(text_.data(), h.textLength);
    if (appendTwoNuls) (void)newText_.Write("\0\0", 2);
    if (!o_.noIndex) {
      MsgIndexRecord rec{};
      MsgIndexBuild(h, rec, std::string_view(text_.data(), h.textLength));
      (void)newIndex_.Write(&rec, sizeof rec);
    }
    (void)newData_.Write(&h, sizeof h);
    r_.renumber.push_back(number);
    text_.resize(h.textLength);
    last_ = WrittenText{oldOffset, oldLength, h.textOffset, h.textLength,
                        static_cast<uint16_t>(h.status & (kMsgStatusCompressed | kMsgStatusCleaned)),
                        std::move(text_)};
    text_ = {};
    if (newData_.Position() > UINT32_MAX || newText_.Position() > UINT32_MAX) {
      readError_ = EFBIG;
      return false;
    }
    return true;
  }

  // One old message: left out, archived, or copied into the new files.
  // False when the copy must stop (readError_ or outOfMemory_ is set).
  bool CopyMessage(const MsgHeader& old, uint32_t number) {
    MsgHeader h = old;
    MsgStatusClear(h, kMsgStatusTagged);
    const bool keep = (h.status & kMsgStatusKeep) != 0;
    if (!keep && Leaves(h)) return true;
    const bool deleted = (h.status & kMsgStatusDeleted) != 0;
    // A kept record whose text lies past the end of ".Text" keeps its
    // header with an empty text: what is not there cannot be read.
    if (keep && !MsgTextReadable(h, textSize_)) {
      h.textOffset = 0;
      h.textLength = 1;
      MsgStatusSet(h, kMsgStatusCleaned);
      MsgStatusClear(h, kMsgStatusCompressed);
      text_.assign(1, '\0');
    } else {
      if (!deleted && last_ && last_->oldLength == h.textLength && last_->oldOffset == h.textOffset) {
        WriteSharingLast(h, number);
        return true;
      }
      if (!ReadText(h)) return false;
    }
    if (!(h.status & (kMsgStatusCleaned | kMsgStatusCompressed))) {
      CleanText(text_, h.textLength);
      MsgStatusSet(h, kMsgStatusCleaned);
    }
    if ((h.status & kMsgStatusCompressed) && !CompressedFormPlausible(std::string_view(text_.data(), h.textLength))) {
      ++r_.grunged;
      return true;
    }
    const bool appendTwoNuls = ConvertText(h, deleted);
    if (deleted && o_.archive) {
      if (archive_) {
        archiveText_ += ArchiveEntry(board_, number, h, std::string_view(text_.data(), TextEnd(text_, h.textLength)));
        ++r_.archived;
      }
      return true;
    }
    return WriteMessage(h, number, old.textOffset, old.textLength, appendTwoNuls);
  }

  // Puts the removed messages beside the archive (they wait there until
  // the journal says where in it they go) and flushes the new files to
  // disk. False on any error so far: the new files are gone.
  bool FinishNewFiles() {
    if (archive_ && !archiveText_.empty()) {
      // The archive's size now is where the removed messages go (a size
      // that cannot be had is no 0: the archive would be cut to it).
      const auto archiveSize = plat::OpenFileSize(archive_.get());
      if (archiveSize)
        archiveFrom_ = static_cast<int64_t>(*archiveSize);
      else
        archiveError_ = errno ? errno : EIO;
    }
    if (archive_ && !archiveText_.empty() && !archiveError_) {
      plat::UniqueFd pending(::open(p_.archivePending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!pending || !plat::WriteAll(pending.get(), archiveText_.data(), archiveText_.size()) ||
          ::fsync(pending.get()) != 0 || pending.close() != 0)
        archiveError_ = errno ? errno : EIO;
      FaultPoint();
    }
    const bool dataOk = Finish(newData_);
    FaultPoint();
    const bool textOk = Finish(newText_);
    FaultPoint();
    const bool indexOk = o_.noIndex || Finish(newIndex_);
    if (readError_ || archiveError_ || !dataOk || !textOk || !indexOk) {
      const int e = readError_ ? readError_
                    : archiveError_ ? archiveError_
                    : !dataOk ? newData_.Error()
                    : !textOk ? newText_.Error()
                              : newIndex_.Error();
      std::fprintf(s_.err, "\n **Board #%u: %s while packing; the old message base is unchanged.\n", ub_,
                   readError_ ? (std::string("Msg data file: ") + std::strerror(e)).c_str() : std::strerror(e));
      RemoveNewFiles(p_);
      r_.result = PackResult::Failed;
      return false;
    }
    oldData_.reset();
    oldText_.reset();
    return true;
  }

  // The old base stays as the backups, the new files are locked, and the
  // journal is written: from here a killed pack is finished by the next run.
  bool KeepBackupsAndJournal() {
    int rc = KeepBackup(p_.data, p_.dataBackup);
    if (rc == 0 && Exists(p_.text)) rc = KeepBackup(p_.text, p_.textBackup);
    if (rc == 0) FaultPoint();
    journal_.kind = r_.newCount == 0                                   ? NewKind::Empty
                    : (o_.noIndex || newIndex_.Position() == 0) ? NewKind::NoIndex
                                                                : NewKind::Index;
    journal_.oldCount = r_.oldCount;
    journal_.remap = board_ >= 1 && board_ <= kLastReadBoardLimit && r_.newCount < r_.oldCount;
    journal_.dataDev = static_cast<uint64_t>(oldDataStat_.st_dev);
    journal_.dataIno = static_cast<uint64_t>(oldDataStat_.st_ino);
    journal_.renumber = r_.renumber;
    journal_.archiveFrom = archiveFrom_;
    journal_.deleteBackups = o_.deleteBackups;
    // The new files are locked before they take the old ones' names.
    bool locked = true;
    for (const std::string& f : {p_.textNew, p_.indexNew, p_.dataNew})
      if (Exists(f) && !lock_.Add(f)) locked = false;
    if (rc == 0 && !locked) rc = errno ? errno : EAGAIN;
    // The backups' names and then the journal's are on disk before any
    // live file is touched; a folder that cannot be flushed stops the pack.
    if (rc == 0) rc = FolderSync(dir_);
    if (rc == 0) rc = JournalWrite(p_.journal, JournalBytes(journal_));
    if (rc == 0) rc = FolderSync(dir_);
    if (rc != 0) {
      std::fprintf(s_.err, "\n **Board #%u: can't keep the backups in '%s' (%s); the old message base is unchanged.\n",
                   ub_, dir_.c_str(), std::strerror(rc));
      RemoveFile(p_.journal);
      RemoveNewFiles(p_);
      return false;
    }
    FaultPoint();
    return true;
  }

  // Archives the removed messages, puts the new files in place, renumbers
  // the last-read file and ends the journal; then lets the writers go.
  void PutInPlace() {
    bool pendingLeft = false;
    if (const int arc = ArchiveApply(p_, journal_, s_, &pendingLeft); arc != 0) {
      std::fprintf(s_.err, "\n **Board #%u: can't write '%s' (%s); the old message base is unchanged.\n", ub_,
                   p_.archive.c_str(), std::strerror(arc));
      PackUndo(p_, journal_, s_);
      return;
    }
    if (const int rc = SwapIn(p_, journal_, s_); rc != 0) {
      std::fprintf(s_.err, "\n **Board #%u: can't put the new files in place (%s); the next pack finishes it.\n",
                   ub_, std::strerror(rc));
      return;
    }
    r_.result = PackResult::Packed;
    const bool lastReadDone = LastReadFinish(p_, journal_, s_);
    r_.lastReadPending = !lastReadDone || pendingLeft;
    r_.lastReadRemapped = journal_.remap && lastReadDone && plat::ResolveExisting(p_.lmr).has_value();
    lock_.Release();
    std::fprintf(s_.out, "\r\033[K%u message(s) in board #%u after packing.\n", r_.newCount, ub_);
    if (r_.newCount == 0) std::fprintf(s_.out, "\r\033[K Deleting empty message base.");
  }

  const std::string& dir_;
  const std::string& name_;
  const int32_t board_;
  const unsigned ub_;
  const PackOptions& o_;
  const PackStreams& s_;
  PackReport& r_;
  const Paths p_;
  // Declared before the files: released after they are closed.
  msgbase::AreaRewriteLock lock_;
  struct stat oldDataStat_ {};
  uint64_t dataSize_ = 0;
  uint64_t textSize_ = 0;
  plat::UniqueFd oldData_, oldText_;
  // A failed write sticks in its file and is reported when the file is finished.
  plat::BufferedFileWriter newData_{kWriteBuffer}, newText_{kWriteBuffer}, newIndex_{kWriteBuffer};
  plat::UniqueFd archive_;
  std::optional<WrittenText> last_;
  int readError_ = 0;
  int archiveError_ = 0;
  bool outOfMemory_ = false;
  std::vector<MsgHeader> block_;
  std::vector<char> text_;
  std::string archiveText_;
  int64_t archiveFrom_ = -1;
  Journal journal_;
};

}  // namespace

PackReport MessageBasePack(const std::string& dir, const std::string& name, int32_t board, const PackOptions& o,
                           const PackStreams& s) {
  PackReport r;
  BoardPack(dir, name, board, o, s, r).Run();
  return r;
}

}  // namespace msgmaint
