/*
 * Copies messages that have not yet been scanned, from Squish areas flagged for news, into a
 * posting folder, one binary article file per message. NewsExportRun loads the areas and opens the
 * user index. NewsExportSquish then walks each qualifying area, reads each message's text and
 * passes it to NewsArticleWrite. NewsArticleWrite encodes it with NewsArticleEncode into a
 * temporary file beside the folder and renames it in under a number taken from the clock. A shared
 * NewsExportState carries the last number used and the count written, so numbers rise within a
 * run; a message gets its scanned bit only after its article is in place.
 */
#include "msgmaint/NewsExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "filebase/AreaList.h"
#include "msgmaint/BoardFiles.h"
#include "msgmaint/Squish.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/LittleEndian.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "userbase/FatalExit.h"
#include "userbase/UserIndex.h"
#include "userbase/UserLookup.h"
#include "msgmaint/PersonalMailIndex.h"

namespace msgmaint {
namespace {

// Largest length a 16-bit prefix can state; every field is cut to it before it is written.
constexpr size_t kFieldMax = 65535;

// A field is its little-endian 16-bit byte count followed by the bytes, so "abc" becomes 03 00 'a'
// 'b' 'c'.
void PutText(std::string& out, std::string_view text) {
  text = text.substr(0, kFieldMax);
  plat::AppendLe16(out, static_cast<uint16_t>(text.size()));
  out.append(text);
}

// Microseconds since the epoch by the wall clock; they serve as the article number, so numbers
// from separate runs tend to rise.
uint64_t MicrosNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// The layout is a zero 16-bit word and the 32-bit time, then six prefixed fields in fixed order:
// the sender with spaces made dots, the trimmed subject, the group, the message id, the
// organization, and the text with every CR made LF.
std::string NewsArticleEncode(uint32_t now, std::string_view from, std::string_view subject,
                              std::string_view newsGroup, std::string_view messageId, std::string_view text) {
  std::string out;
  out.reserve(32 + from.size() + subject.size() + newsGroup.size() + messageId.size() + text.size());
  plat::AppendLe16(out, 0);
  plat::AppendLe32(out, now);
  std::string dotted(from.substr(0, kFieldMax));
  std::replace(dotted.begin(), dotted.end(), ' ', '.');
  PutText(out, dotted);
  PutText(out, TrimBlanks(subject));
  PutText(out, newsGroup);
  PutText(out, messageId);
  PutText(out, kNewsOrganization);
  std::string lf(text.substr(0, kFieldMax));
  std::replace(lf.begin(), lf.end(), '\r', '\n');
  PutText(out, lf);
  return out;
}

int NewsArticleWrite(NewsExportState& state, std::string_view from, std::string_view subject,
                     std::string_view newsGroup, std::string_view text) {
  const std::string dir = plat::ResolveForCreate(plat::NormalizePath(state.outDir));
  auto fail = [&](const std::string& temp) {
    if (!temp.empty()) ::unlink(temp.c_str());
    std::fprintf(state.out, "Error return from postnntp1\n");
    return 1;
  };
  if (!plat::DirectoryExists(dir) && plat::MakeDirectories(dir) != 0) return fail("");
  // The poster takes every file of its folder: the article is written
  // beside it and moved in whole.
  std::string temp = plat::JoinPath(plat::DirName(dir), ".NNTPOut.XXXXXX");
  plat::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fail("");
  ::fchmod(fd.get(), 0644);
  // The number never falls to or below this run's last one, even when the clock steps back or two
  // messages share a microsecond: with lastNumber 500 and a clock of 480 it is 501.
  uint64_t number = std::max(MicrosNow(), state.lastNumber + 1);
  const std::string body = NewsArticleEncode(static_cast<uint32_t>(std::time(nullptr)), from, subject, newsGroup,
                                             "<WelkaPlax-3.xx-1" + std::to_string(number) + "@" + kNewsIdDomain + ">",
                                             text);
  // The id is inside the bytes: a name taken already (another run in the
  // same microsecond) means a new number and new bytes.
  std::string bytes = body;
  // Each attempt rewrites the whole file from offset 0 and flushes it before the rename, so the
  // name in the folder only ever holds complete bytes.
  for (int attempt = 0;; ++attempt) {
    if (::ftruncate(fd.get(), 0) != 0 || !plat::WriteAllAt(fd.get(), bytes.data(), bytes.size(), 0) ||
        ::fsync(fd.get()) != 0)
      return fail(temp);
    const int rc = plat::RenameNoReplace(temp, plat::JoinPath(dir, "1" + std::to_string(number)));
    if (rc == 0) break;
    // Only a taken name leads to another try, up to 1001 renames in all; any other error, or the
    // last try, removes the temporary file.
    if (rc != EEXIST || attempt >= 1000) return fail(temp);
    ++number;
    bytes = NewsArticleEncode(static_cast<uint32_t>(std::time(nullptr)), from, subject, newsGroup,
                              "<WelkaPlax-3.xx-1" + std::to_string(number) + "@" + kNewsIdDomain + ">", text);
  }
  state.lastNumber = number;
  ++state.written;
  return 0;
}

int NewsExportSquish(const std::vector<MsgAreaRecord>& areas, const std::string& messageDir, NewsExportState& state) {
  int result = 0;
  for (const MsgAreaRecord& area : areas) {
    // Only areas that carry both the news flag and the Squish flag are exported.
    if ((area.flags & (kMsgAreaNews | kMsgAreaSquish)) != (kMsgAreaNews | kMsgAreaSquish)) continue;
    std::fprintf(state.out, "%s\r", area.name.c_str());
    if (area.newsGroup.empty()) {
      // Nowhere to post: its messages wait, unmarked, for a USENET line.
      std::fprintf(state.out, "\r\n%s has no USENET news group; not exported.\r\n", area.name.c_str());
      continue;
    }
    auto files = SquishAreaOpen(messageDir, area.name, true);
    if (!files) continue;
    std::fprintf(state.out, "\r%s\033[K", files->sqiName.c_str());
    const int sqd = files->sqd.get();
    // The reader takes a 32-bit index, so entries beyond UINT32_MAX are not reached.
    for (uint64_t i = 0; i < files->entries && i < UINT32_MAX; ++i) {
      const auto m = SquishMessageRead(files->sqi.get(), sqd, static_cast<uint32_t>(i), files->sqdSize);
      // Frames that cannot be read, records with attribute 0 and ones already scanned are skipped.
      if (!m || m->attribute == 0 || (m->attribute & kSquishAttrScanned)) continue;
      std::string text(m->textLength, '\0');
      if (plat::ReadFullAt(sqd, text.data(), text.size(), static_cast<off_t>(m->textOffset)) !=
          static_cast<ssize_t>(text.size()))
        continue;
      if (NewsArticleWrite(state, m->from, m->subject, area.newsGroup, text) != 0) {
        result = -1;
        continue;
      }
      // Marked only once its article is stored: one that could not be
      // written goes out on the next run.
      const uint32_t attr = m->attribute | kSquishAttrScanned;
      uint8_t le[4];
      plat::PutLe32(le, attr);
      // The attribute word is patched in place, kSquishFrameHeaderSize bytes into the frame. If
      // that write fails, the article stays stored but unmarked, so it is exported again next run,
      // and the result becomes -1.
      if (!plat::WriteAllAt(sqd, le, sizeof le, static_cast<off_t>(m->frameOffset) + kSquishFrameHeaderSize))
        result = -1;
    }
  }
  // The next run's numbers start above this run's.
  for (int waits = 0; waits < 2000 && MicrosNow() <= state.lastNumber; ++waits) plat::SleepMs(1);
  return result;
}

// Returns 0 when every article was written and marked and 4 otherwise; if the user index cannot
// open, it returns whatever FatalMessage gives.
int NewsExportRun(const std::string& messageDir) {
  plat::SetProcessPriority(plat::PriorityClass::ForegroundServer, 15);
  std::printf("\nLoading Message Areas ...");
  const std::vector<MsgAreaRecord> areas = IndexAreasLoad(kMessageAreasFile, messageDir);
  std::printf("\nMessage areas loaded ... Starting NNTP Posting\n");
  if (const int rc = userbase::UserIndexOpen()) return userbase::FatalMessage(kUserBaseErrors, rc);
  NewsExportState state;
  // With no areas loaded, nothing is exported and the completion line is not printed.
  const int rc = areas.empty() ? 0 : NewsExportSquish(areas, messageDir, state);
  if (!areas.empty()) std::printf("\r\nPostNNTP Complete...\r\n");
  userbase::UserIndexClose();
  return rc == 0 ? 0 : 4;
}

}  // namespace msgmaint
