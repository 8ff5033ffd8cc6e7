/*
 * Drives one VMSG run from its arguments. It takes a run mutex so that a second instance stops,
 * and it waits for the tosser's mutex when one exists. It then runs an action file, a recovery
 * pass (-Z), a news export (-W) or a single command over a range of boards. Command words are
 * checked before anything runs; option words are then read into the RunContext's RunOptions, and
 * CommandRun turns them into PackOptions and a MarkRequest for each board found in the area list.
 * CommandRun and BoardsRecover record packed, refused and unfinished boards in the shared
 * RunContext, and the action-file, -Z and single-command paths end in finish(), which folds those
 * counts into the exit code.
 */
#include "msgmaint/RunControl.h"

#include "msgmaint/CheckedRead.h"
#include "msgmaint/FolderSync.h"
#include "msgmaint/NewsExport.h"
#include "msgmaint/PersonalMailIndex.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// One hour in milliseconds: how long VmsgRun waits for the tosser's mutex before it gives up with
// exit code 2.
constexpr uint32_t kTosserWaitMs = 3600000;
// ActionFileRun cuts each line to this many characters before splitting it into words.
constexpr size_t kActionLineMax = 255;

// Board numbers, day and message counts and option values are 16-bit.
constexpr uint32_t kNumberMax = 0xFFFF;

// A number word: all digits and within [min, max], else nothing (a typo is
// never read as its leading digits, and a value too large never wraps).
std::optional<uint32_t> NumberWord(std::string_view w, uint32_t min, uint32_t max) {
  // An empty word is refused rather than read as zero.
  if (w.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping at max+1 keeps v from overflowing on a long digit string while still landing
    // outside the range: with max 65535, "99999999999999999999" stops at 65536 and is refused.
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), uint64_t{max} + 1);
  }
  // NumberWord("0", 1, 65535) fails the min check here, which is how a day or message count of
  // zero is refused.
  if (v < min || v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Says why a number word is refused; false.
bool NumberRefused(std::FILE* err, const std::string& word, uint32_t min, uint32_t max) {
  std::fprintf(err, "\n\a **`%s' is not a number from %u to %u\n", word.c_str(), min, max);
  return false;
}

// What is wrong with an option word, or nothing: a letter that takes a
// number needs one of all digits within 16 bits, one that takes a name or a
// path needs one.
std::optional<std::string> OptionWordProblem(const std::string& w) {
  // An empty word has no letter to check; OptionWordsRead skips it too.
  if (w.empty()) return std::nullopt;
  // Everything after the option letter: "N1" gives "1" and "FJoe Junk" gives "Joe Junk".
  const std::string value = w.substr(1);
  // Only letters that carry a value are checked here; letters without a value and unknown letters
  // pass, and OptionWordsRead reports the unknown ones later.
  switch (plat::AsciiUpper(w[0])) {
    case 'C':
    case 'H':
    case 'N':
      // Because C, H and N must hold digits within 0..65535, the value_or(0) fallbacks in
      // OptionWordsRead are not reached for words that passed this check.
      if (value.empty()) return "option `" + w + "' needs a number";
      if (!NumberWord(value, 0, kNumberMax))
        return "option `" + w + "': `" + value + "' is not a number from 0 to " + std::to_string(kNumberMax);
      return std::nullopt;
    case 'F':
    case 'T':
    case 'S':
      if (value.empty()) return "option `" + w + "' needs a name";
      return std::nullopt;
    case 'M':
      if (value.empty()) return "option `" + w + "' needs a path";
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Checks the option words from `first`; false (each fault said on `err`)
// when one is refused.
bool OptionWordsCheck(const std::vector<std::string>& words, size_t first, std::FILE* err) {
  // The loop does not stop at the first fault, so every bad option of a line is reported in one
  // pass.
  bool ok = true;
  for (size_t i = first; i < words.size(); ++i)
    if (const auto problem = OptionWordProblem(words[i])) {
      std::fprintf(err, "\n\a **%s\n", problem->c_str());
      ok = false;
    }
  return ok;
}

// A command of the command line or of an action line, its words checked.
struct Command {
  char letter = 0;
  // lo and hi are the board range; number is the day count of D or the message count of T, and
  // stays 0 for the other commands.
  uint32_t lo = 0, hi = 0, number = 0;
  // Set only for R when its fourth word is PRIVATE.
  bool privateMode = false;
  // Index of the first option word: 3 after letter, lo and hi, or 4 when a count or PRIVATE takes
  // the fourth word.
  size_t optionsAt = 3;
};

// Reads lo, hi and, with `withCount`, the day or message count of D and T of
// a command's words; false (said on `err`) when one is not a number in range.
bool CommandNumbersRead(const std::vector<std::string>& words, bool withCount, Command& c, std::FILE* err) {
  // Callers make sure there are at least three words, or four with withCount, before this indexes
  // words[1] to words[3].
  const auto lo = NumberWord(words[1], 0, kNumberMax);
  if (!lo) return NumberRefused(err, words[1], 0, kNumberMax);
  const auto hi = NumberWord(words[2], 0, kNumberMax);
  if (!hi) return NumberRefused(err, words[2], 0, kNumberMax);
  // lo and hi are stored only after both parse, so a refusal leaves the Command unchanged.
  c.lo = *lo;
  c.hi = *hi;
  if (withCount) {
    // The count must be at least 1: D with 0 days or T with 0 messages is refused.
    const auto n = NumberWord(words[3], 1, kNumberMax);
    if (!n) return NumberRefused(err, words[3], 1, kNumberMax);
    c.number = *n;
  }
  return true;
}

// Splits on single spaces and drops the empty pieces, so a run of spaces counts as one separator;
// tabs are not separators and stay inside words.
std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (std::getline(in, w, ' '))
    if (!w.empty()) words.push_back(w);
  return words;
}

// Linear search of the loaded list; when numbers repeat, the first area wins. nullptr means the
// board is not in the list, and CommandRun then passes over it.
const MaintArea* FindBoard(const RunContext& ctx, uint32_t board) {
  for (const MaintArea& a : ctx.areas)
    if (a.number == static_cast<int32_t>(board)) return &a;
  return nullptr;
}

std::string BoardDir(const RunContext& ctx, const MaintArea& a) {
  // An area without its own path falls back to the M option's directory, so changing messageDir
  // moves every such board.
  const std::string raw = plat::NormalizePath(a.path.empty() ? ctx.options.messageDir : a.path);
  // When ResolveExisting gives nothing, the normalized path is used as is.
  return plat::ResolveExisting(raw).value_or(raw);
}

// Copies only the pack-related options; received and privateOnly keep their PackOptions defaults
// until CommandRun sets them for R.
PackOptions PackOptionsOf(const RunOptions& o) {
  PackOptions p;
  p.archive = o.archive;
  p.deleteBackups = o.deleteBackups;
  p.noVerify = o.noVerify;
  p.noIndex = o.noIndex;
  p.presize = o.presize;
  p.uncompress = o.uncompress;
  // The C option's byte threshold, 0 when no C was given or a later U cleared it.
  p.compressThreshold = o.compress;
  return p;
}

// Waits for one key press without Enter: canonical mode and echo are turned off, and VMIN 1 with
// VTIME 0 makes read return after a single byte. The saved settings are then put back.
void WaitKey() {
  if (!::isatty(0)) return;  // no terminal: nobody to press a key
  termios saved{};
  // If the terminal settings can't be read, nothing is changed and there is no wait.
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

// Usage text that UsageError shows in three pages, the first two each followed by a key wait.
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
  // The carriage return and erase-line sequence clear the "Press Any Key" prompt left on the line
  // before the next page is written.
  if (overwrite) std::fprintf(stderr, "\r\033[K");
  // The last line gets no newline, so the prompt stays on the cursor line while WaitKey waits.
  for (size_t i = 0; i < N; ++i) std::fprintf(stderr, i + 1 < N ? "%s\n" : "%s", lines[i]);
}

// Echoes the refused words when there are any, shows the usage pages and returns 2 as the exit
// code.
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
  // Resets the terminal colours that earlier messages set.
  std::fprintf(stderr, "\033[0m\n");
  return 2;
}

}  // namespace

std::vector<MaintArea> MaintAreasLoad(const std::string& path, int* error) {
  std::vector<MaintArea> areas;
  std::string bytes;
  // A failed read returns the empty list with the errno in *error; without `error`, a failed read
  // and an empty list look alike.
  const int rc = WholeFileRead(path, bytes);
  if (error) *error = rc;
  if (rc != 0) return areas;
  std::optional<MaintArea> current;
  bool appended = false;
  // Areas are built between a begin and an end keyword; comment lines, keyword-less lines and
  // anything before the first begin are skipped.
  for (const std::string& raw : TextLines(bytes, true)) {
    const AreaLine line = AreaLineSplit(raw, 255, kAllAreaKeywordTable);
    if (line.keyword.empty() || line.keyword[0] == ';') continue;
    // A new begin drops any area that was begun but never ended.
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
        // Only the first end keyword appends the area; a repeated one leaves the list as it is.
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
        // An empty PATH value keeps the earlier path instead of clearing it.
        if (!line.value.empty()) a.path = line.value.substr(0, 259);
        break;
      case kAreaKwNumber: a.number = AreaNumber(line.value); break;
      default: break;
    }
  }
  return areas;
}

// A line with C500 followed by a plain P line packs without compression, while an M path given on
// the first line stays for all later lines, since messageDir is not touched here.
void RunOptions::ResetForCommand() {
  deleteBackups = dontPack = noVerify = false;
  compress = 0;
  uncompress = archive = false;
  junk = JunkCriteria{};
  trimOnlyFrom = 0;
}

// A later word overwrites an earlier one of the same letter, and C and U clear each other, so the
// last of them wins.
void OptionWordsRead(const std::vector<std::string>& words, size_t first, RunOptions& o, std::FILE* err) {
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty()) continue;
    const std::string value = w.substr(1);
    switch (plat::AsciiUpper(w[0])) {
      case 'A': o.junk.any = true; break;
      case 'B': o.deleteBackups = true; break;
      case 'C': {
        const uint32_t n = NumberWord(value, 0, kNumberMax).value_or(0);
        // A C value below 256 is raised to 256: C100 compresses messages of 256 bytes or more.
        o.compress = static_cast<uint16_t>(std::max<uint32_t>(n, 256));
        o.uncompress = false;
        break;
      }
      case 'D': o.dontPack = true; break;
      case 'E': o.archive = true; break;
      // F and T keep at most 35 characters and S at most 63; longer criteria are cut, not refused.
      case 'F': o.junk.from = value.substr(0, 35); break;
      case 'H': o.trimOnlyFrom = static_cast<uint16_t>(NumberWord(value, 0, kNumberMax).value_or(0)); break;
      // M keeps at most 79 characters, then normalizes them.
      case 'M': o.messageDir = plat::NormalizePath(value.substr(0, 79)); break;
      // N's value was range-checked by OptionWordProblem, but nothing is stored for it here.
      case 'N': break;
      case 'P': o.junk.partialSubject = true; break;
      case 'S': o.junk.subject = value.substr(0, 63); break;
      case 'T': o.junk.to = value.substr(0, 35); break;
      case 'U':
        o.uncompress = true;
        o.compress = 0;
        break;
      case 'V': o.noVerify = true; break;
      // X toggles, so two X words cancel; since ResetForCommand leaves noIndex alone, the toggle
      // carries into later action lines.
      case 'X': o.noIndex = !o.noIndex; break;
      case 'Z': o.presize = true; break;
      case '!': o.verbose = true; break;
      // An unknown letter is reported but does not stop the command.
      default: std::fprintf(err, "\n\a **Never heard of `%s'\n", w.c_str()); break;
    }
  }
}

// Goes over every loaded area, not just the current command's range, using the current messageDir
// and deleteBackups. A board PackRecover can't finish goes into unfinished, and finish() then
// reports the run as not complete.
void BoardsRecover(RunContext& ctx) {
  for (const MaintArea& a : ctx.areas)
    if (!PackRecover(BoardDir(ctx, a), a.name, a.number, ctx.streams, ctx.options.deleteBackups))
      ctx.unfinished.insert(a.number);
}

namespace {

// Folds one pack report into the run's totals. Packed and the refusal kinds are counted.
// OutOfMemory copies the report's exit code into ctx, which makes Stopped() true and ends the
// board loop.
void PackCounted(RunContext& ctx, int32_t board, const PackReport& r) {
  switch (r.result) {
    case PackResult::Packed: ++ctx.packed; break;
    case PackResult::InsufficientSpace:
    case PackResult::Busy:
    case PackResult::Failed: ++ctx.refused; break;
    case PackResult::OutOfMemory: ctx.exitCode = r.exitCode; break;
    default: break;
  }
  // A pending last-read update marks the board unfinished whatever the result was.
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
  // On the command line a refusal becomes a usage error, so VmsgRun shows the usage pages; in an
  // action file the return value is not looked at, so the line is simply not run.
  const CommandOutcome refused = fromFile ? CommandOutcome::Refused : CommandOutcome::UsageError;
  // K, T and D are the marking commands, and only they honour D (don't pack).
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
  // H matters only to T; the other commands print a notice and ignore it.
  if (o.trimOnlyFrom) {
    if (letter == 'T')
      std::fprintf(out, "\n\033[0;1;36m Won't trim if under %u msgs...", o.trimOnlyFrom);
    else
      std::fprintf(err, "\n\033[0;2;31m **H not valid for -%c...ignored...", letter);
  }
  if (o.verbose && fromFile) std::fprintf(out, "\nAction line: `%s'\n", actionLine.c_str());
  // Refused only when messageDir ended up empty; it starts non-empty in RunOptions.
  if (o.messageDir.empty()) {
    std::fprintf(err, "\n\n **You must pass M and N options!\n\n");
    return refused;
  }
  // With lo 10 and hi 5 the command is refused before any board is touched.
  if (hi < lo) {
    std::fprintf(err, "\n **High/low conflict: High area %u, low area %u\n", lo, hi);
    return refused;
  }
  PackOptions pack = PackOptionsOf(o);
  // mark carries the pass for D, T, K and U; for P and R it is filled in but only pack is used.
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
    default:
      // A mistyped command letter runs nothing, not even the personal-mail pass.
      std::fprintf(err, "\n **Unknown main command %c\n", letter);
      return refused;
  }
  // What a killed run left is finished before new work.
  BoardsRecover(ctx);
  // The board numbers are 16-bit: the loop ends at 65535 at the latest.
  for (uint32_t board = lo; board <= hi && board <= 0xFFFF; ++board) {
    // Board numbers that are not in the area list are passed over silently.
    const MaintArea* area = FindBoard(ctx, board);
    if (area) {
      const std::string dir = BoardDir(ctx, *area);
      const int32_t b = static_cast<int32_t>(board);
      // P and R pack directly; the other commands first run a marking pass and pack only when it
      // changed something.
      if (letter == 'P' || letter == 'R') {
        PackCounted(ctx, b, MessageBasePack(dir, area->name, b, pack, ctx.streams));
      } else {
        // With H, a board whose data file holds fewer records than the H value is skipped. With
        // H500, 320 records print a skip line and the loop moves on, while 800 records go on to
        // the trim.
        if (letter == 'T' && o.trimOnlyFrom) {
          const auto data = plat::ResolveExisting(plat::JoinPath(dir, area->name + ".Data"));
          // When no data file is found, this test is skipped and the board is trimmed as usual.
          if (data) {
            const auto size = plat::PathSize(*data);
            if (!size) {
              // Unknown size: the board is neither trimmed nor taken for small.
              std::fprintf(err, "\n **Can't look at '%s' (%s); board #%u left as it was.\n", data->c_str(),
                           std::strerror(errno), board);
              ctx.unfinished.insert(b);
              // The break check is repeated before continue, because continue jumps over the check
              // at the bottom of the loop.
              if (ctx.Stopped()) break;
              continue;
            }
            const uint64_t records = msgbase::MsgRecordCount(*size);
            if (records < o.trimOnlyFrom) {
              std::fprintf(out, "\r\033[KSkipping #%u this time (%u msgs)\n", board, static_cast<unsigned>(records));
              if (ctx.Stopped()) break;
              continue;
            }
          }
        }
        const MarkReport r = MarkPassRun(dir, area->name, b, mark, pack, ctx.streams);
        // A failed pass is noted, and the loop goes on to the next board.
        if (r.failed) ctx.unfinished.insert(b);
        // Pack results count only when marks changed, packing wasn't turned off and the command
        // isn't U.
        if (r.changed && !mark.dontPack && letter != 'U') PackCounted(ctx, b, r.pack);
      }
    }
    // An out-of-memory exit code always ends the loop; a user break ends it too, except during U,
    // which runs through its whole range.
    if (ctx.exitCode || (letter != 'U' && ctx.Stopped())) break;
  }
  // Done even when the loop stopped early; callers read ctx to learn what happened.
  return CommandOutcome::Done;
}

ActionFileResult ActionFileRun(RunContext& ctx, const std::string& path) {
  std::string bytes;
  if (const int rc = WholeFileRead(path, bytes); rc != 0) {
    // A missing file, or a directory in its place, gives Missing, which VmsgRun turns into a usage
    // error; any other read error gives ReadError, and nothing runs.
    if (rc == ENOENT || rc == ENOTDIR || rc == EISDIR) return ActionFileResult::Missing;
    std::fprintf(ctx.streams.err, "\n **Unable to read action file %s (%s); nothing was run.\n", path.c_str(),
                 std::strerror(rc));
    return ActionFileResult::ReadError;
  }
  // Every line is read and checked before the first runs: a line with a
  // mistyped number or an option without its value stops the whole file.
  struct Line {
    // text is the cut, trimmed line, kept for the verbose echo; words are read into options only
    // when the line runs.
    std::string text;
    std::vector<std::string> words;
    Command command;
  };
  std::vector<Line> lines;
  bool refused = false;
  for (const std::string& raw : TextLines(bytes, false)) {
    // A line holds at most 255 characters; the rest of a longer one is dropped.
    std::string line = raw.substr(0, kActionLineMax);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    std::vector<std::string> words = SplitBlanks(line);
    if (words.empty()) continue;
    Command c;
    // Only the first character of the first word is the command, so "Pack" reads as P; action
    // lines have no leading '-'.
    c.letter = plat::AsciiUpper(words[0][0]);
    bool known = false, withCount = false;
    // The word count decides whether a line is known. K and P need letter, lo, hi and a fourth
    // word, and D and T need five words, so "P 1 10" alone is reported as unknown and skipped.
    if ((c.letter == 'K' || c.letter == 'P') && words.size() >= 4) {
      known = true;
    } else if ((c.letter == 'D' || c.letter == 'T') && words.size() >= 5) {
      known = withCount = true;
      c.optionsAt = 4;
    } else if (c.letter == 'R' && words.size() >= 4) {
      known = true;
      if (plat::AsciiUpper(words[3]) == "PRIVATE") {
        c.privateMode = true;
        c.optionsAt = 4;
      }
    }
    if (!known) {
      std::fprintf(ctx.streams.err, "\n **Unknown action line %s\n", line.c_str());
      continue;
    }
    // A bad number or option marks the file refused, but checking goes on so that every bad line
    // is reported.
    if (!CommandNumbersRead(words, withCount, c, ctx.streams.err) ||
        !OptionWordsCheck(words, c.optionsAt, ctx.streams.err)) {
      std::fprintf(ctx.streams.err, " **in action line `%s'\n", line.c_str());
      refused = true;
      continue;
    }
    lines.push_back(Line{line, std::move(words), c});
  }
  if (refused) {
    std::fprintf(ctx.streams.err, "\n **Action file %s refused; nothing was run.\n", path.c_str());
    return ActionFileResult::Refused;
  }
  // ctx lives across lines: counters, unfinished boards and an exitCode from one line carry into
  // the next, and a set exitCode stops the rest through Stopped().
  for (const Line& l : lines) {
    if (ctx.Stopped()) break;
    // Options are reset and read again just before each line runs, so a line's options apply only
    // to it, apart from those ResetForCommand keeps.
    ctx.options.ResetForCommand();
    OptionWordsRead(l.words, l.command.optionsAt, ctx.options, ctx.streams.err);
    CommandRun(ctx, l.command.letter, l.command.lo, l.command.hi, l.command.number, l.command.privateMode, l.text);
    if (ctx.Stopped()) break;
    std::fprintf(ctx.streams.out, "\n");
  }
  return ActionFileResult::Ran;
}

namespace {

// Loads the maintenance area list into the run; false (said) when it is
// missing or cannot be read whole: no board is worked on from a list that
// may lack some.
bool AreasLoaded(RunContext& ctx) {
  int error = 0;
  ctx.areas = MaintAreasLoad(kMessageAreasFile, &error);
  if (error == 0) return true;
  std::fprintf(ctx.streams.err,
               "\n **Unable to read the message area list '%s' (%s); nothing was done, the personal mail folder "
               "stays as it was.\n",
               kMessageAreasFile, std::strerror(error));
  return false;
}

// VMSG's own mutex: created owned, or taken when it exists but nobody owns
// it (a tosser looking whether VMSG runs holds it open without owning it,
// or a VMSG that died left it). Held by another: another VMSG runs.
bool VmsgMutexTake(plat::NamedMutex& m) {
  // Create succeeds only when no mutex of that name exists yet, and then this run owns it.
  plat::ApiRet rc = m.Create(plat::kVmsgRunMutex, true);
  if (rc == plat::kNoError) return true;
  // Any create error other than a duplicate name lets the run go on without the mutex, after a
  // message.
  if (rc != plat::kDuplicateName) {
    std::printf("\nCouldn't create VMsg semaphore\n");
    return true;
  }
  // Up to 50 tries 20 ms apart, about one second of sleeping, to tell a brief holder from another
  // running VMSG.
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = m.Open(plat::kVmsgRunMutex);
    // The mutex vanished between Create and Open, so the next step is to try creating it again.
    if (rc == plat::kSemNotFound) {
      rc = m.Create(plat::kVmsgRunMutex, true);
      if (rc == plat::kNoError) return true;
      continue;
    }
    // Any other open error also lets the run go on.
    if (rc != plat::kNoError) return true;
    rc = m.Request(0);
    // Request(0) does not wait; an owner that died counts as taken.
    if (rc == plat::kNoError || rc == plat::kSemOwnerDied) return true;
    m.Close();
    // The tosser may own it for the moment of its look; another VMSG owns
    // it for its whole run.
    plat::SleepMs(20);
  }
  // Still owned after every try: another VMSG is taken to be running.
  return false;
}

}  // namespace

int VmsgRun(const std::vector<std::string>& argsIn, const volatile int* breakFlag) {
  // Unbuffered stdout and stderr keep the output of both streams in the order it was written,
  // since the run mixes them.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::fprintf(stderr, "\n\n\033[0;1;37mVMSG 1.25 (Welka Plax/2 message base utility)\n\r");
  std::fprintf(stderr, "\r\nCompiled: %s  %s", __DATE__, __TIME__);
  const int handles = plat::RaiseFileHandleLimit(8192);
  std::printf("\r\nFileHandles = %lu\r\n", static_cast<unsigned long>(handles));
  // With no arguments, the usage pages are shown with no error line, and the exit code is 2.
  if (argsIn.empty()) return UsageError(argsIn);

  plat::NamedMutex vmsgMutex, tosserMutex;
  // Exit code 99 marks another running instance.
  if (!VmsgMutexTake(vmsgMutex)) {
    std::printf("\nAn instance of VMsg is already running...Aborting...\n");
    return 99;
  }
  // The run waits only when the tosser's mutex exists. Request blocks for up to an hour, and an
  // owner that died counts as finished.
  if (tosserMutex.Open(plat::kTosserRunMutex) == plat::kNoError) {
    std::printf("\nWaiting for TollMr run to complete.\n");
    const plat::ApiRet rc = tosserMutex.Request(kTosserWaitMs);
    // Any other result, a timeout included, ends the run with exit 2 before any board is touched.
    if (rc != plat::kNoError && rc != plat::kSemOwnerDied) {
      std::printf("\nBeen an hour; something must be wrong.  Aborting (%d).\n", static_cast<int>(rc));
      return 2;
    }
  }

  std::vector<std::string> args = argsIn;
  // A leading / is accepted as -, so "/P" becomes "-P".
  if (!args[0].empty() && args[0][0] == '/') args[0][0] = '-';
  RunContext ctx;
  ctx.breakFlag = breakFlag;
  // Upper-cased copy used for matching commands; args keeps its case, so the file name after -A is
  // used as written.
  const std::string first = plat::AsciiUpper(args[0]);
  // Every run ends with the personal-mail pass (a pack out of memory ends
  // it at once). A run whose packs were all refused says so in its code.
  const uint64_t syncFailuresBefore = FolderSyncFailures();
  // Order of checks: an exit code set by a pack returns at once, without the personal-mail pass.
  // Otherwise a nonzero PersonalMailRun code wins, and then all-refused, refused-or-unfinished and
  // failed flushes each give kExitNothingPacked.
  auto finish = [&]() {
    if (ctx.exitCode) {
      std::printf("\033[0m\n");
      return ctx.exitCode;
    }
    const int rc = PersonalMailRun(ctx.options.messageDir);
    std::printf("\033[0m\n");
    // Three boards refused, none packed and none unfinished print "No board was packed: 3 left as
    // they were." and exit 4.
    if (rc == 0 && ctx.refused > 0 && ctx.packed == 0 && ctx.unfinished.empty()) {
      std::fprintf(stderr, "\n **No board was packed: %u left as they were.\n", ctx.refused);
      return kExitNothingPacked;
    }
    if (rc == 0 && (ctx.refused > 0 || !ctx.unfinished.empty())) {
      std::fprintf(stderr, "\n **%u board(s) left as they were, %zu not finished; the next run takes them up.\n",
                   ctx.refused, ctx.unfinished.size());
      return kExitNothingPacked;
    }
    if (rc == 0 && FolderSyncFailures() != syncFailuresBefore) {
      std::fprintf(stderr, "\n **%llu folder flush(es) failed: what this run changed may not be on disk.\n",
                   static_cast<unsigned long long>(FolderSyncFailures() - syncFailuresBefore));
      return kExitNothingPacked;
    }
    return rc;
  };
  // -A takes the file name glued to it, as in "-Aactions.txt"; "-A" alone is treated as a missing
  // file.
  if (first.rfind("-A", 0) == 0) {
    const std::string file = args[0].substr(2);
    // The area list is loaded before the action file is read, so a broken list stops the run with
    // exit 4 before any line is checked.
    if (!AreasLoaded(ctx)) return kExitNothingPacked;
    const ActionFileResult ran = file.empty() ? ActionFileResult::Missing : ActionFileRun(ctx, file);
    if (ran == ActionFileResult::Missing) {
      std::fprintf(stderr, "\n **Unable to open action file %s\n", file.c_str());
      return UsageError(args);
    }
    if (ran == ActionFileResult::Refused) return UsageError(args);
    if (ran == ActionFileResult::ReadError) return kExitNothingPacked;
    if (ctx.exitCode) return finish();
    if (ctx.Stopped())
      std::fprintf(stderr, "\n **Stopping in response to user break.\033[0m\n");
    else
      std::fprintf(stderr, "\nVMSG Action file complete.\033[0m\n");
    return finish();
  }
  // -Z only finishes what killed packs left, then runs finish().
  if (first == "-Z") {
    if (!AreasLoaded(ctx)) return kExitNothingPacked;
    BoardsRecover(ctx);
    return finish();
  }
  if (first == "-W") {
    // No option words are read for -W, so the export gets the default message directory, and
    // finish() is not run.
    const int rc = NewsExportRun(ctx.options.messageDir);
    std::printf("\033[0m\n");
    return rc;
  }
  // A single command needs at least the letter, lo and hi, and the first word must be exactly two
  // characters, such as -P.
  if (args.size() < 3 || first.size() != 2 || first[0] != '-') return UsageError(args);
  Command c;
  // first is upper-cased, so -p works like -P.
  c.letter = first[1];
  const bool withCount = c.letter == 'D' || c.letter == 'T';
  if (withCount) {
    if (args.size() < 4) return UsageError(args);
    c.optionsAt = 4;
  } else if (c.letter == 'R' && args.size() >= 4 && plat::AsciiUpper(args[3]) == "PRIVATE") {
    c.privateMode = true;
    c.optionsAt = 4;
  }
  // Numbers and options are checked before the area list is loaded, so a typo refuses the command
  // before any file is read.
  if (!CommandNumbersRead(args, withCount, c, stderr) || !OptionWordsCheck(args, c.optionsAt, stderr))
    return UsageError(args);
  if (!AreasLoaded(ctx)) return kExitNothingPacked;
  OptionWordsRead(args, c.optionsAt, ctx.options, stderr);
  if (CommandRun(ctx, c.letter, c.lo, c.hi, c.number, c.privateMode, "") == CommandOutcome::UsageError)
    return UsageError(args);
  if (ctx.exitCode) return finish();
  if (ctx.Stopped()) {
    std::fprintf(stderr, "\n **Stopping in response to user break.\033[0m\n");
    return finish();
  }
  std::printf("\n");
  // Saved bytes are printed only on this single-command path.
  if (ctx.savedBytes) std::printf("Saved %lu bytes\n", static_cast<unsigned long>(ctx.savedBytes));
  return finish();
}

}  // namespace msgmaint
