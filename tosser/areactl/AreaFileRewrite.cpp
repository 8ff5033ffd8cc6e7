// The rewrite of the echo area file at the end of a run in which area
// control changed links or created areas.

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>

#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "tosser/areactl/AreaControl.h"
#include "tosser/areactl/AreaControlReplies.h"
#include "tosser/areactl/AreaFiles.h"
#include "tosser/ftn/MessageDate.h"
#include "tosser/config/ControlFile.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"

namespace tosser::areactl {
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;

namespace {

// Longest line a rewritten ECHO line grows to before it continues with "+".
constexpr size_t kRewrittenLineLimit = 1000;
constexpr size_t kNewLineLimit = 1020;
// The reader takes at most this many characters as one line.
constexpr size_t kReaderPiece = 1023;
constexpr const char* kEditedMark = ";Area Control Edited";

struct Widths {
  size_t keyword = 10, tag = 25, number = 6;
};

// One line of the file: its bytes with their line end, and what the
// control file reader makes of it.
struct FileLine {
  std::string raw;       // as in the file, line end included
  std::string prepared;  // cut at ';', stripped (the reader's view)
};

std::vector<FileLine> SplitLines(const std::string& content) {
  std::vector<FileLine> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    FileLine line;
    line.raw = content.substr(start, end - start);
    std::string body = line.raw.substr(0, kReaderPiece);
    const size_t semi = body.find(';');
    if (semi != std::string::npos) body.resize(semi);
    StripLeading(body);
    StripCrLf(body);
    StripTrailing(body);
    line.prepared = std::move(body);
    lines.push_back(std::move(line));
    start = end;
  }
  return lines;
}

using plat::Words;

std::string_view AfterWords(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t w = 0; w < n; ++w) {
    while (i < text.size() && plat::IsBlank(text[i])) ++i;
    while (i < text.size() && !plat::IsBlank(text[i])) ++i;
  }
  while (i < text.size() && plat::IsBlank(text[i])) ++i;
  return text.substr(i);
}

// An ECHO line with its continuation lines, as the reader takes them.
struct EchoGroup {
  size_t first = 0, end = 0;  // lines [first, end)
  std::string tag;            // upper-cased
  std::string number;         // the NUMBER word as written
  bool accepted = false;      // the reader made an area of it
};

// Walks the lines the reader reads (the application's section, up to
// ENDAPP) and calls `echo` for each ECHO line with its continuation lines;
// every other line goes to `other`. `readingEnd` gets the line where the
// reader stopped (ENDAPP), or the number of lines.
template <typename EchoFn, typename OtherFn>
void WalkLines(const std::vector<FileLine>& lines, const std::string& app, const NodeEntry* own,
               const AddressCompleter* completer, EchoFn echo,
               OtherFn other, size_t* readingEnd) {
  bool skipping = !app.empty();
  *readingEnd = lines.size();
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& p = lines[i].prepared;
    const std::vector<std::string> head = Words(p, 1);
    const std::string keyword = head.empty() ? std::string() : head[0];
    const int code = keyword.empty() ? 0 : config::ControlKeywordLookup(keyword);
    if (p.empty() || *readingEnd != lines.size()) {
      other(i++);
      continue;
    }
    if (p[0] == '\x1a') {  // the reader stops at ^Z
      *readingEnd = i;
      other(i++);
      continue;
    }
    if (skipping) {
      if (plat::SameTextNoCase(keyword, "APPLICATION") && plat::SameTextNoCase(AfterWords(p, 1), app)) skipping = false;
      other(i++);
      continue;
    }
    if (plat::SameTextNoCase(keyword, "ENDAPP") && code != 0) {
      *readingEnd = i;
      other(i++);
      continue;
    }
    if (!plat::SameTextNoCase(keyword, "ECHO") || code == 0) {
      other(i++);
      continue;
    }
    EchoGroup g;
    g.first = i;
    bool continued = p.back() == '+';
    std::string line = p;
    if (continued) {
      line.pop_back();
      StripTrailing(line);
    }
    size_t j = i + 1;
    while (continued && j < lines.size()) {
      const std::string& next = lines[j++].prepared;
      if (next.empty()) break;  // an empty line ends the links and is taken with them
      continued = next.back() == '+';
    }
    g.end = j;
    const std::vector<std::string> words = Words(line, 3);
    if (words.size() >= 3) {
      g.tag = plat::AsciiUpper(words[1]);
      g.number = words[2];
      const std::string links(AfterWords(line, 3));
      const char* cursor = links.c_str();
      NodeEntry parsed;
      g.accepted = links.empty() || FtnAddressParseWhole(&cursor, &parsed, own, completer) == 0;
    }
    echo(g);
    i = j;
  }
}

// The "(pw)" words of an ECHO line's links, by "zone:net/node.point".
std::vector<std::pair<std::string, std::string>> LinkPasswords(const std::vector<FileLine>& lines,
                                                               const EchoGroup& g, const NodeEntry* own) {
  std::vector<std::pair<std::string, std::string>> out;
  NodeEntry previous;
  bool havePrevious = false;
  for (size_t i = g.first; i < g.end; ++i) {
    std::string text = lines[i].prepared;
    if (!text.empty() && text.back() == '+') text.pop_back();
    const std::string links(i == g.first ? AfterWords(text, 3) : std::string_view(text));
    const char* cursor = links.c_str();
    for (;;) {
      while (plat::IsBlank(*cursor)) ++cursor;
      if (!*cursor) break;
      NodeEntry parsed;
      if (FtnAddressParse(&cursor, &parsed, havePrevious ? &previous : own) != 0) break;
      if (!parsed.pktPassword.empty()) out.emplace_back(Ftn4DText(parsed), parsed.pktPassword);
      parsed.pktPassword.clear();
      parsed.next = nullptr;
      previous = parsed;
      havePrevious = true;
    }
  }
  return out;
}

// The field widths of an ECHO line as written.
Widths WidthsOf(const std::string& raw) {
  std::string body = raw;
  StripCrLf(body);
  const size_t semi = body.find(';');
  if (semi != std::string::npos) body.resize(semi);
  size_t starts[4] = {}, ends[4] = {};
  size_t i = 0, n = 0;
  while (n < 4) {
    while (i < body.size() && plat::IsBlank(body[i])) ++i;
    if (i >= body.size()) break;
    starts[n] = i;
    while (i < body.size() && !plat::IsBlank(body[i])) ++i;
    ends[n++] = i;
  }
  Widths w;
  if (n < 3) return w;
  w.keyword = starts[1] - starts[0];
  w.tag = starts[2] - starts[1];
  w.number = n == 4 ? starts[3] - starts[2] : ends[2] - starts[2] + 1;
  return w;
}

std::string Field(const std::string& text, size_t width) {
  std::string out = text;
  // Every field is followed by at least one blank, whatever the width.
  out.resize(std::max(width, text.size() + 1), ' ');
  return out;
}

// An ECHO line of the area, continued over as many lines as its links need.
std::string EchoLineText(const EchoArea& area, const std::string& number, const Widths& w, bool full, size_t limit,
                         const std::vector<std::pair<std::string, std::string>>& passwords) {
  const std::string head = Field("ECHO", w.keyword) + Field(area.tag, w.tag) + Field(number, w.number);
  std::vector<std::string> pieces = EchoLinksLines(area.links, full, head.size(), limit, passwords);
  std::string out;
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string line = (k == 0 ? head : std::string()) + pieces[k];
    StripTrailing(line);
    out += line + (k + 1 < pieces.size() ? " +\r\n" : "\r\n");
  }
  return out;
}

// The text of one link after the link before it (none: in full).
std::string LinkText(const NodeEntry& link, const NodeEntry* before, bool full) {
  const std::string domain = DomainIsValid(link.domain) ? link.domain : std::string();
  char buf[64];
  if (!before || full) {
    std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", link.zone, link.net, link.node, link.point);
    return domain.empty() ? std::string(buf) : std::string(buf) + "@" + domain;
  }
  // The reader completes a missing zone, net and domain from the links and
  // known nodes that come before: a link in another zone or net is written
  // with its zone and domain, and a point is never left to be guessed.
  const bool zoneNet = link.zone != before->zone || link.net != before->net;
  const bool domainDiffers = !domain.empty() && !plat::SameTextNoCase(domain, before->domain);
  std::string out;
  if (zoneNet) {
    std::snprintf(buf, sizeof buf, "%u:%u/%u", link.zone, link.net, link.node);
    out = buf;
  } else if (link.node != before->node || (link.point == before->point && !domainDiffers)) {
    out = std::to_string(link.node);
  }
  if (link.point != 0 || before->point != 0) out += "." + std::to_string(link.point);
  if (!domain.empty() && (domainDiffers || zoneNet)) out += "@" + domain;
  return out;
}

// The application section the area file was read with: the one of the
// command line when the area file is the control file, else none.
std::string AreaFileApplication(const RunContext& ctx) {
  if (ctx.run.args.size() < 2) return {};
  const auto area = plat::ResolveExisting(ctx.cfg.areaFile);
  const auto control = plat::ResolveExisting(ctx.cfg.controlFile);
  if (!area || !control || *area != *control) return {};
  std::string file, app;
  config::SplitControlArgument(ctx.run.args[1], &file, &app);
  return app;
}

}  // namespace

std::vector<std::string> EchoLinksLines(const std::vector<NodeEntry*>& links, bool full, size_t lead, size_t limit,
                                        const std::vector<std::pair<std::string, std::string>>& passwords) {
  std::vector<std::string> lines(1);
  size_t length = lead;
  const NodeEntry* before = nullptr;
  for (const NodeEntry* link : links) {
    std::string text = LinkText(*link, before, full);
    for (const auto& [address, password] : passwords)
      if (address == Ftn4DText(*link)) {
        text += "(" + password + ")";
        break;
      }
    text += ' ';
    // Room is left for the " +" that ends a continued line.
    if (length > 0 && length + text.size() + 2 > limit) {
      lines.emplace_back();
      length = 0;
    }
    lines.back() += text;
    length += text.size();
    before = link;
  }
  return lines;
}

int AreaFileRewrite(const RunContext& ctx, int fullAddresses) {
  const TosserConfig& cfg = ctx.cfg;
  const NodeEntry* own = ctx.nodes.own.Head();
  const bool full = fullAddresses != 0;
  const auto content = FileRead(cfg.areaFile);
  if (!content) {
    LogWrite("Can't open Area Control File \"%s\" <%d>", cfg.areaFile.c_str(), errno);
    return -1;
  }

  // The areas of each tag in list order; each ECHO line the reader took
  // made the next one.
  std::map<std::string, std::deque<EchoArea*>> byTag;
  const std::vector<EchoArea*>& created = AreasCreated(ctx);
  for (const auto& area : cfg.echoAreas)
    if (std::find(created.begin(), created.end(), area.get()) == created.end())
      byTag[plat::AsciiUpper(area->tag)].push_back(area.get());
  auto areaOf = [&](const EchoGroup& g) -> EchoArea* {
    if (!g.accepted) return nullptr;
    auto it = byTag.find(g.tag);
    if (it == byTag.end() || it->second.empty()) return nullptr;
    EchoArea* area = it->second.front();
    it->second.pop_front();
    return area;
  };
  size_t readingEnd = 0;

  // The control file's own ECHO lines came first when the area file is
  // another file.
  const std::string app = AreaFileApplication(ctx);
  const auto areaPath = plat::ResolveExisting(cfg.areaFile), controlPath = plat::ResolveExisting(cfg.controlFile);
  if (controlPath && areaPath && *controlPath != *areaPath) {
    if (const auto control = FileRead(*controlPath)) {
      std::string controlApp;
      if (ctx.run.args.size() > 1) {
        std::string file;
        config::SplitControlArgument(ctx.run.args[1], &file, &controlApp);
      }
      const std::vector<FileLine> controlLines = SplitLines(*control);
      WalkLines(controlLines, controlApp, own, &ctx.nodes, [&](const EchoGroup& g) { areaOf(g); }, [](size_t) {}, &readingEnd);
    }
  }

  const std::vector<FileLine> lines = SplitLines(*content);
  std::string out;
  size_t insertAt = std::string::npos;
  bool rewritten = false;
  // Their marks go only once the new file is in place: a rewrite that
  // fails leaves them for the next one.
  std::vector<const EchoArea*> written;
  Widths widths;
  auto copy = [&](size_t i) {
    const std::string& raw = lines[i].raw;
    std::string_view body(raw);
    while (!body.empty() && plat::IsBlank(body.front())) body.remove_prefix(1);
    if (body.substr(0, std::string_view(kEditedMark).size()) == kEditedMark) return;  // written anew below
    out += raw;
  };
  WalkLines(
      lines, app, own, &ctx.nodes,
      [&](const EchoGroup& g) {
        EchoArea* area = areaOf(g);
        if (!area || !AreaChanged(ctx, area)) {
          for (size_t i = g.first; i < g.end; ++i) out += lines[i].raw;
          return;
        }
        widths = WidthsOf(lines[g.first].raw);
        const std::string number = g.number.empty() ? std::to_string(area->areaNumber) : g.number;
        if (!out.empty() && out.back() != '\n') out += "\r\n";
        out += EchoLineText(*area, number, widths, full, kRewrittenLineLimit, LinkPasswords(lines, g, own));
        // A line that ended the links without any (empty or a comment) stays.
        if (g.end > g.first + 1 && lines[g.end - 1].prepared.empty()) out += lines[g.end - 1].raw;
        written.push_back(area);
        rewritten = true;
      },
      [&](size_t i) {
        if (i == readingEnd && insertAt == std::string::npos) insertAt = out.size();
        copy(i);
      },
      &readingEnd);

  // New areas go where the reader still reads them: before the ENDAPP that
  // ends its section, else at the end.
  std::string tail;
  for (EchoArea* area : created) tail += EchoLineText(*area, "0", widths, full, kNewLineLimit, {});
  if (rewritten || !created.empty()) {
    const std::time_t now = ctx.run.clock ? ctx.run.clock() : std::time(nullptr);
    tail += std::string(kEditedMark) + " On " + ftn::DayDate(now) + "\r\n";
  }
  if (insertAt == std::string::npos) {
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    out += tail;
  } else {
    out.insert(insertAt, tail);
  }

  int error = 0;
  std::string resolved;
  switch (ReplaceKeepingOld(cfg.areaFile, out, &error, &resolved)) {
    case kReplaceDone:
      for (const EchoArea* area : written) AreaChangedClear(ctx, area);
      // The new areas' lines are in the file now: a later rewrite finds
      // them there as it finds every other area's.
      ctx.areaControl.created.clear();
      ConfigWriter::Of(ctx).areaFileChanged = false;
      return 0;
    case kReplaceWrite:
      LogWrite("Can't write Area.Control.New File <%d> - New Area Changes not in effect", error);
      return -1;
    case kReplaceSync:
      // The file is the new one, but may not stay so after a crash. The
      // changes are in it: doing them again (this run or, with the requests
      // kept, the next) would give a created area's links twice, so they
      // count as written and the failed flush is said.
      for (const EchoArea* area : written) AreaChangedClear(ctx, area);
      ctx.areaControl.created.clear();
      ConfigWriter::Of(ctx).areaFileChanged = false;
      LogWrite("Couldn't sync the folder of '%s' <%d> - New Area Changes may not be on disk", resolved.c_str(), error);
      return 0;
    case kReplaceOld:
      LogText("(1) Error rename '%s' to '%s' - New Area Changes not in effect\n", resolved.c_str(),
              (resolved + ".Old").c_str());
      return -2;
    default:
      LogText("(2) Error rename '%s' to '%s' - New Area Changes not in effect\n", (resolved + ".New").c_str(),
              resolved.c_str());
      return -2;
  }
}

}  // namespace tosser::areactl
