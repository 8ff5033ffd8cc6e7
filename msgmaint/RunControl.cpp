#include "msgmaint/RunControl.h"

#include "msgmaint/NewsExport.h"
#include "msgmaint/PersonalMailIndex.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "filebase/AreaList.h"
#include "platform/Clock.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"
#include "platform/SystemNames.h"
#include "platform/TextCase.h"
#include "platform/TextFile.h"

namespace msgmaint {
namespace {

constexpr uint32_t kTosserWaitMs = 3600000;
constexpr size_t kActionLineMax = 255;

// A decimal number used as a 16-bit unsigned value (atoi).
uint32_t Number16(const std::string& w) { return static_cast<uint16_t>(AreaNumber(w)); }

std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (std::getline(in, w, ' '))
    if (!w.empty()) words.push_back(w);
  return words;
}

const MaintArea* FindBoard(const RunContext& ctx, uint32_t board) {
  for (const MaintArea& a : ctx.areas)
    if (a.number == static_cast<int32_t>(board)) return &a;
  return nullptr;
}

std::string BoardDir(const RunContext& ctx, const MaintArea& a) {
  const std::string raw = plat::NormalizePath(a.path.empty() ? ctx.options.messageDir : a.path);
  return plat::ResolveExisting(raw).value_or(raw);
}

PackOptions PackOptionsOf(const RunOptions& o) {
  PackOptions p;
  p.archive = o.archive;
  p.deleteBackups = o.deleteBackups;
  p.noVerify = o.noVerify;
  p.noIndex = o.noIndex;
  p.presize = o.presize;
  p.uncompress = o.uncompress;
  p.compressThreshold = o.compress;
  return p;
}

void WaitKey() {
  if (!::isatty(0)) return;  // no terminal: nobody to press a key
  termios saved{};
  if (::tcgetattr(0, &saved) != 0) return;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(0, TCSANOW, &raw);
  char c;
  (void)!::read(0, &c, 1);
  ::tcsetattr(0, TCSANOW, &saved);
}

const char* const kPage1[] = {
    "", "Usages:", "", "VMSG -A<actionfilename> Performs commands listed in <actionfilename>",
    "      Action files are the preffered method for multiple purges",
    "VMSG -P [LoBd#] [HiBd#] (options) Packs out deleted messages",
    "VMSG -T [LoBd#] [HiBd#] [#mess] (options) Trim to specified #",
    "VMSG -D [LoBd#] [HiBd#] [#days] (options) Delete older than # days",
    "VMSG -R [LoBd#] [HiBd#] (PRIVATE) (options) Deletes received messages",
    "VMSG -K [LoBd#] [HiBd#] (options) Kills junk msgs by (option) criteria",
    "VMSG -U [LoBd#] [HiBd#] Untags all msgs in an area", "",
    "Note: when passing an argument, like the F option below, that requires",
    "two words as one argument, use quotes to surround both the option and",
    "the argument, e.g.:  VMSG -K 1 100 M.\\Message_Bases N1 \"FJoe Junk\"", "", "",
    "Press Any Key for (options)"};
const char* const kPage2[] = {
    " Options     (separated by a space if more than one used):", "B (delete backups)",
    "M<Drive:\\Path\\> (alternate message base path) [REQUIRED IF NOT .\\Message_Bases]",
    "D (don't pack this pass--Valid for -T, -K and -D)",
    "H<buffer> (if board(s) exceed this number, packing will take place to [#mess])",
    "F<fromname> (-Kill Junk criterion)", "T<toname> (-Kill Junk criterion)", "S<subject> (-Kill Junk criterion)", "",
    "", "Press Any Key for more (options)"};
const char* const kPage3[] = {
    "P (partial subject match causes Junk to be -Killed)", "! (provide verbose info)",
    "C<#bytes> (compress while packing if msg is greater than #bytes)", "U (uncompress while packing)",
    "A (any match (F, T or S) causes Junk to be -Killed)",
    "E (archive dead msgs to Archive.#   where # is the number of the message area)",
    "V (don't verify presence of deleted msgs before packing)", "X (don't create *.Index hash files)",
    "Z (use DosNewSize to assure contiguous allocation -- ware the HPFS bug)", "",
    "Actionfile lines are command lines without the leading - on the first argument.",
    "There should be one 'command line' per line terminated by cr/lf.", "Lines beginning with ; are comments.", "",
    "VMSG is sensitive to the order of its arguments."};

template <size_t N>
void Page(const char* const (&lines)[N], bool overwrite) {
  if (overwrite) std::fprintf(stderr, "\r\033[K");
  for (size_t i = 0; i < N; ++i) std::fprintf(stderr, i + 1 < N ? "%s\n" : "%s", lines[i]);
}

int UsageError(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "\n\a **Error in command line: `");
    for (const std::string& a : args) std::fprintf(stderr, "%s ", a.c_str());
    std::fprintf(stderr, "'\n");
  }
  Page(kPage1, false);
  WaitKey();
  Page(kPage2, true);
  WaitKey();
  std::fprintf(stderr, "\n");
  Page(kPage3, true);
  std::fprintf(stderr, "\033[0m\n");
  return 2;
}

}  // namespace

std::vector<MaintArea> MaintAreasLoad(const std::string& path) {
  std::vector<MaintArea> areas;
  AreaLineReader in(255, kAllAreaKeywordTable);
  if (!in.Open(path)) return areas;
  std::optional<MaintArea> current;
  bool appended = false;
  AreaLine line;
  while (in.Next(line)) {
    if (line.keyword.empty() || line.keyword[0] == ';') continue;
    if (line.code == kAreaKwBegin) {
      current = MaintArea{};
      appended = false;
      continue;
    }
    if (!current) continue;
    // A keyword after AREAEND still changes the area just appended.
    MaintArea& a = appended ? areas.back() : *current;
    switch (line.code) {
      case kAreaKwEnd:
        if (!appended) {
          areas.push_back(*current);
          appended = true;
        }
        break;
      case kAreaKwName:
        a.name = line.value.substr(0, 79);
        for (char& c : a.name)
          if (std::strchr("\\/^*?|", c)) c = '_';
        break;
      case kAreaKwPath:
        if (!line.value.empty()) a.path = line.value.substr(0, 259);
        break;
      case kAreaKwNumber: a.number = AreaNumber(line.value); break;
      default: break;
    }
  }
  return areas;
}

void RunOptions::ResetForCommand() {
  deleteBackups = dontPack = noVerify = false;
  compress = 0;
  uncompress = archive = false;
  junk = JunkCriteria{};
  trimOnlyFrom = 0;
}

void OptionWordsRead(const std::vector<std::string>& words, size_t first, RunOptions& o, std::FILE* err) {
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty()) continue;
    const std::string value = w.substr(1);
    switch (plat::AsciiUpper(w[0])) {
      case 'A': o.junk.any = true; break;
      case 'B': o.deleteBackups = true; break;
      case 'C': {
        const uint32_t n = Number16(value);
        o.compress = static_cast<uint16_t>(std::max<uint32_t>(n, 256));
        o.uncompress = false;
        break;
      }
      case 'D': o.dontPack = true; break;
      case 'E': o.archive = true; break;
      case 'F': o.junk.from = value.substr(0, 35); break;
      case 'H': o.trimOnlyFrom = static_cast<uint16_t>(Number16(value)); break;
      case 'M': o.messageDir = plat::NormalizePath(value.substr(0, 79)); break;
      case 'N': break;
      case 'P': o.junk.partialSubject = true; break;
      case 'S': o.junk.subject = value.substr(0, 63); break;
      case 'T': o.junk.to = value.substr(0, 35); break;
      case 'U':
        o.uncompress = true;
        o.compress = 0;
        break;
      case 'V': o.noVerify = true; break;
      case 'X': o.noIndex = !o.noIndex; break;
      case 'Z': o.presize = true; break;
      case '!': o.verbose = true; break;
      default: std::fprintf(err, "\n\a **Never heard of `%s'\n", w.c_str()); break;
    }
  }
}

void BoardsRecover(RunContext& ctx) {
  for (const MaintArea& a : ctx.areas)
    if (!PackRecover(BoardDir(ctx, a), a.name, a.number, ctx.streams, ctx.options.deleteBackups))
      ctx.unfinished.insert(a.number);
}

namespace {

void PackCounted(RunContext& ctx, int32_t board, const PackReport& r) {
  switch (r.result) {
    case PackResult::Packed: ++ctx.packed; break;
    case PackResult::InsufficientSpace:
    case PackResult::Busy:
    case PackResult::Failed: ++ctx.refused; break;
    case PackResult::OutOfMemory: ctx.exitCode = r.exitCode; break;
    default: break;
  }
  if (r.lastReadPending) ctx.unfinished.insert(board);
  ctx.savedBytes += r.savedBytes;
}

}  // namespace

CommandOutcome CommandRun(RunContext& ctx, char letter, uint32_t lo, uint32_t hi, uint32_t number, bool privateMode,
                          const std::string& actionLine) {
  RunOptions& o = ctx.options;
  std::FILE* out = ctx.streams.out;
  std::FILE* err = ctx.streams.err;
  const bool fromFile = !actionLine.empty();
  const CommandOutcome refused = fromFile ? CommandOutcome::Refused : CommandOutcome::UsageError;
  const bool marks = letter == 'K' || letter == 'T' || letter == 'D';

  if (o.uncompress && !o.dontPack) std::fprintf(out, "\n\033[0;1;31m Uncompressing msgs...");
  if (o.compress && !o.dontPack) std::fprintf(out, "\n\033[0;1;31m Compressing msgs of %u bytes or larger...", o.compress);
  if (o.archive) std::fprintf(out, "\n\033[0;1;31m Archiving msgs as they're packed out...");
  if (o.deleteBackups) std::fprintf(out, "\n\033[0;1;31m Killing backups...");
  if (o.dontPack) {
    if (marks)
      std::fprintf(out, "\n\033[0;1;36m Not packing this pass...");
    else
      std::fprintf(err, "\n\033[0;2;31mD(on't pack) not valid for -%c...ignored...", letter);
  }
  if (o.junk.Given() && letter != 'K') std::fprintf(err, "\n\033[0;2;31mJunk killing fields not valid for -%c...ignored...", letter);
  if (letter == 'K' && !o.junk.Given()) {
    // Without criteria every message would match: the command does not run.
    std::fprintf(err, "\n\033[0;1;31m **No junk fields to check...");
    return refused;
  }
  if (o.trimOnlyFrom) {
    if (letter == 'T')
      std::fprintf(out, "\n\033[0;1;36m Won't trim if under %u msgs...", o.trimOnlyFrom);
    else
      std::fprintf(err, "\n\033[0;2;31m **H not valid for -%c...ignored...", letter);
  }
  if (o.verbose && fromFile) std::fprintf(out, "\nAction line: `%s'\n", actionLine.c_str());
  if (o.messageDir.empty()) {
    std::fprintf(err, "\n\n **You must pass M and N options!\n\n");
    return refused;
  }
  if (hi < lo) {
    std::fprintf(err, "\n **High/low conflict: High area %u, low area %u\n", lo, hi);
    return refused;
  }
  PackOptions pack = PackOptionsOf(o);
  MarkRequest mark;
  mark.dontPack = o.dontPack;
  mark.verbose = o.verbose;
  mark.today = ctx.today;
  switch (letter) {
    case 'P': std::fprintf(out, "\nPacking boards #%u to %u...\n", lo, hi); break;
    case 'R':
      std::fprintf(out, "\nPacking out received %s messages in boards #%u to %u...\n", privateMode ? "PRIVATE" : "", lo, hi);
      pack.received = true;
      pack.privateOnly = privateMode;
      break;
    case 'D':
      std::fprintf(out, "\nDeleting messages in boards #%u to %u older than %u days...\n", lo, hi, number);
      mark.pass = MarkPass::Purge;
      mark.days = number;
      break;
    case 'T':
      std::fprintf(out, "\nTrimming boards #%u to %u to %u messages...\n", lo, hi, number);
      mark.pass = MarkPass::Trim;
      mark.count = number;
      break;
    case 'K':
      std::fprintf(out, "\nKilling junk messages in boards #%u to %u", lo, hi);
      if (o.verbose)
        std::fprintf(out, "\n From: `%s'\nTo: `%s'\nSubj: `%s'", o.junk.from.c_str(), o.junk.to.c_str(), o.junk.subject.c_str());
      mark.pass = MarkPass::KillJunk;
      mark.junk = o.junk;
      break;
    case 'U': mark.pass = MarkPass::Untag; break;
    case 'I':
      std::fprintf(err, "\r\nPersonal Msg Indexing is run at the end of the program.\n"
                        "If you wish to do multiple purges, please use an Action\n"
                        "file to automate that process, so that VMsg is run only once\n"
                        "instead of multiple times\n\n");
      return CommandOutcome::Done;
    default: std::fprintf(err, "\n **Unknown main command %c\n", letter); return CommandOutcome::Done;
  }
  // What a killed run left is finished before new work.
  BoardsRecover(ctx);
  // The board numbers are 16-bit: the loop ends at 65535 at the latest.
  for (uint32_t board = lo; board <= hi && board <= 0xFFFF; ++board) {
    const MaintArea* area = FindBoard(ctx, board);
    if (area) {
      const std::string dir = BoardDir(ctx, *area);
      const int32_t b = static_cast<int32_t>(board);
      if (letter == 'P' || letter == 'R') {
        PackCounted(ctx, b, MessageBasePack(dir, area->name, b, pack, ctx.streams));
      } else {
        if (letter == 'T' && o.trimOnlyFrom) {
          const auto data = plat::ResolveExisting(plat::JoinPath(dir, area->name + ".Data"));
          if (data) {
            const uint64_t records = msgbase::MsgRecordCount(plat::PathSize(*data).value_or(0));
            if (records < o.trimOnlyFrom) {
              std::fprintf(out, "\r\033[KSkipping #%u this time (%u msgs)\n", board, static_cast<unsigned>(records));
              if (ctx.Stopped()) break;
              continue;
            }
          }
        }
        const MarkReport r = MarkPassRun(dir, area->name, b, mark, pack, ctx.streams);
        if (r.failed) ctx.unfinished.insert(b);
        if (r.changed && !mark.dontPack && letter != 'U') PackCounted(ctx, b, r.pack);
      }
    }
    if (ctx.exitCode || (letter != 'U' && ctx.Stopped())) break;
  }
  return CommandOutcome::Done;
}

bool ActionFileRun(RunContext& ctx, const std::string& path) {
  plat::LineReader in;
  if (!in.Open(plat::NormalizePath(path), false)) return false;
  std::string raw;
  while (in.ReadLine(raw) && !ctx.Stopped()) {
    // A line holds at most 255 characters; the rest of a longer one is dropped.
    std::string line = raw.substr(0, kActionLineMax);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    const std::vector<std::string> words = SplitBlanks(line);
    if (words.empty()) continue;
    const char letter = plat::AsciiUpper(words[0][0]);
    size_t optionsAt = 0;
    uint32_t number = 0;
    bool privateMode = false;
    bool ok = false;
    if ((letter == 'K' || letter == 'P') && words.size() >= 4) {
      ok = true;
      optionsAt = 3;
    } else if ((letter == 'D' || letter == 'T') && words.size() >= 5 && Number16(words[3]) != 0) {
      ok = true;
      number = Number16(words[3]);
      optionsAt = 4;
    } else if (letter == 'R' && words.size() >= 4) {
      ok = true;
      optionsAt = 3;
      if (plat::AsciiUpper(words[3]) == "PRIVATE") {
        privateMode = true;
        optionsAt = 4;
      }
    }
    if (!ok) {
      std::fprintf(ctx.streams.err, "\n **Unknown action line %s\n", line.c_str());
      continue;
    }
    ctx.options.ResetForCommand();
    OptionWordsRead(words, optionsAt, ctx.options, ctx.streams.err);
    CommandRun(ctx, letter, Number16(words[1]), Number16(words[2]), number, privateMode, line);
    if (ctx.Stopped()) break;
    std::fprintf(ctx.streams.out, "\n");
  }
  return true;
}

namespace {

// VMSG's own mutex: created owned, or taken when it exists but nobody owns
// it (a tosser looking whether VMSG runs holds it open without owning it,
// or a VMSG that died left it). Held by another: another VMSG runs.
bool VmsgMutexTake(plat::NamedMutex& m) {
  plat::ApiRet rc = m.Create(plat::kVmsgRunMutex, true);
  if (rc == plat::kNoError) return true;
  if (rc != plat::kDuplicateName) {
    std::printf("\nCouldn't create VMsg semaphore\n");
    return true;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = m.Open(plat::kVmsgRunMutex);
    if (rc == plat::kSemNotFound) {
      rc = m.Create(plat::kVmsgRunMutex, true);
      if (rc == plat::kNoError) return true;
      continue;
    }
    if (rc != plat::kNoError) return true;
    rc = m.Request(0);
    if (rc == plat::kNoError || rc == plat::kSemOwnerDied) return true;
    m.Close();
    // The tosser may own it for the moment of its look; another VMSG owns
    // it for its whole run.
    plat::SleepMs(20);
  }
  return false;
}

}  // namespace

int VmsgRun(const std::vector<std::string>& argsIn, const volatile int* breakFlag) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::fprintf(stderr, "\n\n\033[0;1;37mVMSG 1.25 (Welka Plax/2 message base utility)\n\r");
  std::fprintf(stderr, "\r\nCompiled: %s  %s", __DATE__, __TIME__);
  const int handles = plat::RaiseFileHandleLimit(8192);
  std::printf("\r\nFileHandles = %lu\r\n", static_cast<unsigned long>(handles));
  if (argsIn.empty()) return UsageError(argsIn);

  plat::NamedMutex vmsgMutex, tosserMutex;
  if (!VmsgMutexTake(vmsgMutex)) {
    std::printf("\nAn instance of VMsg is already running...Aborting...\n");
    return 99;
  }
  if (tosserMutex.Open(plat::kTosserRunMutex) == plat::kNoError) {
    std::printf("\nWaiting for TollMr run to complete.\n");
    const plat::ApiRet rc = tosserMutex.Request(kTosserWaitMs);
    if (rc != plat::kNoError && rc != plat::kSemOwnerDied) {
      std::printf("\nBeen an hour; something must be wrong.  Aborting (%d).\n", static_cast<int>(rc));
      return 2;
    }
  }

  std::vector<std::string> args = argsIn;
  if (!args[0].empty() && args[0][0] == '/') args[0][0] = '-';
  RunContext ctx;
  ctx.breakFlag = breakFlag;
  const std::string first = plat::AsciiUpper(args[0]);
  // Every run ends with the personal-mail pass (a pack out of memory ends
  // it at once). A run whose packs were all refused says so in its code.
  auto finish = [&]() {
    if (ctx.exitCode) {
      std::printf("\033[0m\n");
      return ctx.exitCode;
    }
    const int rc = PersonalMailRun(ctx.options.messageDir);
    std::printf("\033[0m\n");
    if (rc == 0 && ctx.refused > 0 && ctx.packed == 0 && ctx.unfinished.empty()) {
      std::fprintf(stderr, "\n **No board was packed: %u left as they were.\n", ctx.refused);
      return kExitNothingPacked;
    }
    if (rc == 0 && (ctx.refused > 0 || !ctx.unfinished.empty())) {
      std::fprintf(stderr, "\n **%u board(s) left as they were, %zu not finished; the next run takes them up.\n",
                   ctx.refused, ctx.unfinished.size());
      return kExitNothingPacked;
    }
    return rc;
  };
  if (first.rfind("-A", 0) == 0) {
    const std::string file = args[0].substr(2);
    ctx.areas = MaintAreasLoad(kMessageAreasFile);
    if (file.empty() || !ActionFileRun(ctx, file)) {
      std::fprintf(stderr, "\n **Unable to open action file %s\n", file.c_str());
      return UsageError(args);
    }
    if (ctx.exitCode) return finish();
    if (ctx.Stopped())
      std::fprintf(stderr, "\n **Stopping in response to user break.\033[0m\n");
    else
      std::fprintf(stderr, "\nVMSG Action file complete.\033[0m\n");
    return finish();
  }
  if (first == "-Z") {
    ctx.areas = MaintAreasLoad(kMessageAreasFile);
    BoardsRecover(ctx);
    return finish();
  }
  if (first == "-W") {
    const int rc = NewsExportRun(ctx.options.messageDir);
    std::printf("\033[0m\n");
    return rc;
  }
  if (args.size() < 3 || first.size() != 2 || first[0] != '-') return UsageError(args);
  const char letter = first[1];
  ctx.areas = MaintAreasLoad(kMessageAreasFile);
  const uint32_t lo = Number16(args[1]), hi = Number16(args[2]);
  uint32_t number = 0;
  bool privateMode = false;
  size_t optionsAt = 3;
  if (letter == 'D' || letter == 'T') {
    if (args.size() < 4 || Number16(args[3]) == 0) return UsageError(args);
    number = Number16(args[3]);
    optionsAt = 4;
  } else if (letter == 'R' && args.size() >= 4 && plat::AsciiUpper(args[3]) == "PRIVATE") {
    privateMode = true;
    optionsAt = 4;
  }
  OptionWordsRead(args, optionsAt, ctx.options, stderr);
  if (CommandRun(ctx, letter, lo, hi, number, privateMode, "") == CommandOutcome::UsageError) return UsageError(args);
  if (ctx.exitCode) return finish();
  if (ctx.Stopped()) {
    std::fprintf(stderr, "\n **Stopping in response to user break.\033[0m\n");
    return finish();
  }
  std::printf("\n");
  if (ctx.savedBytes) std::printf("Saved %lu bytes\n", static_cast<unsigned long>(ctx.savedBytes));
  return finish();
}

}  // namespace msgmaint
