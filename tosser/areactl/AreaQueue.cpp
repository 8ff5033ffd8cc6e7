/*
 * Reads the area request queue whole, splits it into lines of words, and answers lookups by uplink
 * and case-blind tag. QueueRead is the one reader: each public operation reads the file afresh, so
 * no state is kept between calls. AreaQueueTake rewrites the queue through ReplaceKeepingOld with
 * every unmatched line kept, while AreaQueueAdd appends a single line through an append-only
 * descriptor. Lines that do not parse never match but survive a rewrite.
 */
#include "tosser/areactl/AreaQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "tosser/areactl/AreaFiles.h"
#include "tosser/ftn/MessageDate.h"
#include "tosser/base/Log.h"

namespace tosser::areactl {
using namespace tosser::ftn;
using namespace tosser::run;

namespace {

// One line of the queue split into its words.
struct QueueLine {
  // Kept so that a rewrite puts the line back as it was, only its CR dropped.
  std::string raw;  // without its line end
  FtnAddress requester, uplink;
  std::string tag;
  bool parsed = false;
};

// The lines of the queue. *error is the errno of a queue that is there and
// could not be read whole (no lines then: none is acted on).
std::vector<QueueLine> QueueRead(bool* exists, int* error) {
  std::vector<QueueLine> lines;
  const auto content = FileRead(kAreaQueueFile, error);
  // A missing queue is no error: the caller sees it through *exists alone.
  if (*error == ENOENT) *error = 0;
  *exists = content.has_value();
  if (*error != 0) LogWrite("AREA CONTROL: Error reading %s <%d>", kAreaQueueFile, *error);
  if (!content) return lines;
  size_t start = 0;
  // The loop ends when start reaches the size, so a final line end adds no empty line;
  // "a\r\n\r\nb" gives three lines, the middle one empty and unparsed.
  while (start < content->size()) {
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    QueueLine line;
    line.raw = content->substr(start, end - start);
    if (!line.raw.empty() && line.raw.back() == '\r') line.raw.pop_back();
    start = end + 1;
    std::vector<std::string> words;
    size_t i = 0;
    // Only the first three words are split off; the seconds and date words are never read.
    while (i < line.raw.size() && words.size() < 3) {
      while (i < line.raw.size() && plat::IsBlank(line.raw[i])) ++i;
      size_t j = i;
      while (j < line.raw.size() && !plat::IsBlank(line.raw[j])) ++j;
      if (j > i) words.push_back(line.raw.substr(i, j - i));
      i = j;
    }
    // A line with more than three words still parses; fewer, or a bad address, leaves it
    // unmatched.
    line.parsed = words.size() == 3 && QueueAddressParse(words[0], &line.requester) &&
                  QueueAddressParse(words[1], &line.uplink);
    if (line.parsed) line.tag = words[2];
    lines.push_back(std::move(line));
  }
  return lines;
}

// The requester is not compared here; AreaQueueAdd compares it itself.
bool Waiting(const QueueLine& line, const FtnAddress& uplink, std::string_view tag) {
  return line.parsed && SameAddress(line.uplink, uplink) && plat::SameTextNoCase(line.tag, tag);
}

}  // namespace

std::string QueueAddressText(const FtnAddress& a) {
  char buf[64];
  // Zone 2, net 5047, node 14, point 0 and domain "fidonet" give "2.5047.14.0.fidonet"; an empty
  // domain gives "2.5047.14.0.".
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u.", a.zone, a.net, a.node, a.point);
  return buf + a.domain;
}

bool QueueAddressParse(std::string_view word, FtnAddress* out) {
  // Four numbers each ended by '.', then the domain (possibly empty).
  FtnAddress a;
  uint16_t* parts[] = {&a.zone, &a.net, &a.node, &a.point};
  size_t i = 0;
  for (uint16_t* part : parts) {
    uint32_t v = 0;
    const size_t begin = i;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9' && i - begin < 5) v = v * 10 + (word[i++] - '0');
    if (i == begin || v > 65535 || i >= word.size() || word[i] != '.') return false;
    *part = static_cast<uint16_t>(v);
    ++i;
  }
  a.domain = std::string(word.substr(i));
  if (!DomainIsValid(a.domain)) return false;
  *out = std::move(a);
  return true;
}

bool AreaQueueFind(const FtnAddress& uplink, std::string_view tag) {
  bool exists = false;
  int error = 0;
  // An unreadable queue yields no lines, so it reads as nothing waiting.
  for (const QueueLine& line : QueueRead(&exists, &error))
    if (Waiting(line, uplink, tag)) return true;
  return false;
}

std::vector<NodeEntry> AreaQueueWaiting(const FtnAddress& uplink, std::string_view tag, bool* read) {
  bool exists = false;
  int error = 0;
  std::vector<NodeEntry> waiting;
  const std::vector<QueueLine> lines = QueueRead(&exists, &error);
  // A missing queue counts as read, with no requesters.
  if (read) *read = error == 0;
  for (const QueueLine& line : lines) {
    if (!Waiting(line, uplink, tag)) continue;
    NodeEntry requester;
    // Only the address part is set; the rest of the entry keeps its defaults.
    static_cast<FtnAddress&>(requester) = line.requester;
    waiting.push_back(std::move(requester));
  }
  return waiting;
}

std::vector<NodeEntry> AreaQueueTake(const FtnAddress& uplink, std::string_view tag, bool* written) {
  if (written) *written = true;
  bool exists = false;
  int error = 0;
  const std::vector<QueueLine> lines = QueueRead(&exists, &error);
  if (error != 0) {
    // The requests stay queued; they leave with the uplink's request done again.
    if (written) *written = false;
    return {};
  }
  std::vector<NodeEntry> taken;
  std::string kept;
  for (const QueueLine& line : lines) {
    if (Waiting(line, uplink, tag)) {
      NodeEntry requester;
      static_cast<FtnAddress&>(requester) = line.requester;
      taken.push_back(std::move(requester));
    } else {
      // Every kept line gets CR LF, whatever end it had.
      kept += line.raw + "\r\n";
    }
  }
  // Nothing matched: the file is left untouched.
  if (taken.empty()) return taken;
  // An empty queue stays: its presence is what turns queuing on.
  if (ReplaceKeepingOld(kAreaQueueFile, kept, &error) != kReplaceDone) {
    LogWrite("AREA CONTROL: Error rewriting %s <%d>", kAreaQueueFile, error);
    if (written) *written = false;
  }
  // The requesters are returned even when the rewrite failed and they stay queued.
  return taken;
}

bool AreaQueueAdd(const FtnAddress& requester, const FtnAddress& uplink, std::string_view tag, std::time_t now,
                  bool* written) {
  if (written) *written = true;
  bool exists = false;
  int error = 0;
  const std::vector<QueueLine> lines = QueueRead(&exists, &error);
  if (error != 0) {
    if (written) *written = false;
    return false;
  }
  // No queue file: nothing is queued, and *written stays true.
  if (!exists) return false;
  for (const QueueLine& line : lines)
    if (Waiting(line, uplink, tag) && SameAddress(line.requester, requester)) return true;
  const auto path = plat::ResolveExisting(kAreaQueueFile);
  // No O_CREAT, so this never creates the queue.
  plat::UniqueFd fd(path ? ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW) : -1);
  if (!fd) {
    LogWrite("AREA CONTROL: Error opening %s <%d>", kAreaQueueFile, errno);
    if (written) *written = false;
    return false;
  }
  std::string text;
  // A queue whose last line lost its end gets one first.
  if (!lines.empty()) {
    // Read again because the parsed lines no longer show whether the last one ended.
    const auto content = FileRead(*path, &error);
    if (!content) {
      LogWrite("AREA CONTROL: Error reading %s <%d>", kAreaQueueFile, error);
      if (written) *written = false;
      return false;
    }
    if (!content->empty() && content->back() != '\n') text += "\r\n";
  }
  // For example "2.5047.14.0.fidonet 2.5047.1.0.fidonet TAG 12345 " followed by the day-date text.
  text += QueueAddressText(requester) + " " + QueueAddressText(uplink) + " " + std::string(tag) + " " +
          std::to_string(static_cast<unsigned long>(now)) + " " + ftn::DayDate(now) + "\r\n";
  // The end offset, to cut a partly written line back off.
  const off_t before = ::lseek(fd.get(), 0, SEEK_END);
  if (!plat::WriteAll(fd.get(), text.data(), text.size())) {
    LogWrite("AREA CONTROL: Error writing %s <%d>", kAreaQueueFile, errno);
    // A piece of a line would be a request nobody made.
    if (before >= 0 && ::ftruncate(fd.get(), before) != 0)
      LogWrite("AREA CONTROL: A piece of a request stays in %s <%d>", kAreaQueueFile, errno);
    if (written) *written = false;
  }
  // False whether or not the append succeeded: true means only that the request was already there.
  return false;
}

}  // namespace tosser::areactl
