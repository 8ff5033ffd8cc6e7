/*
 * Reads and writes the SEEN-BY, PATH and SPTH control lines of forwarded echomail. SEEN-BY and
 * PATH share one pair parser and one pair writer, differing only in their line lead and limits;
 * SEEN-BY results are also sorted and deduplicated. SpthLines writes SPTH items, keeping the last
 * address so that each item names only what changed, and SpthParse reads them back by carrying
 * unnamed pieces over from the previous address. SeenByLinksAdd and SeenByTinyMake build the
 * SEEN-BY sets for an area's links, and SpthHasOwnAddress checks an incoming SPTH list for this
 * system's own addresses.
 */
#include "tosser/ftn/ForwardLines.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <span>

#include "platform/FtnText.h"

namespace tosser::ftn {

namespace {

// SEEN-BY and PATH test the length before each item goes in, so a line may pass its limit by one
// item; SPTH tests whether the next item would pass it.
constexpr size_t kSeenByLineLimit = 65;
constexpr size_t kPathLineLimit = 67;
constexpr size_t kSpthLineLimit = 78;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using plat::IsBlank;

using plat::UpToNul;


// Reads a decimal number of at most 16 bits at `p`; false (with p moved
// past the digits) when there are none or the value is too large.
bool ReadNumber(std::string_view text, size_t& p, uint16_t& value) {
  // Once the value passes 65535 it is pinned at 0x10000, so further digits cannot overflow; they
  // are still consumed. For "70000", tooLarge is set at the fifth digit and the call returns false
  // with p past all five digits.
  const size_t start = p;
  uint32_t v = 0;
  bool tooLarge = false;
  while (p < text.size() && IsDigit(text[p])) {
    v = v * 10 + static_cast<uint32_t>(text[p] - '0');
    if (v > 0xFFFF) tooLarge = true, v = 0x10000;
    ++p;
  }
  value = static_cast<uint16_t>(v);
  return p > start && !tooLarge;
}

// The pairs of SEEN-BY or PATH lines, each line beginning with `lead`.
std::optional<NetNodeList> PairsParse(std::string_view text, std::string_view lead, size_t limit) {
  // Each pass of the outer loop reads one line, and the block ends at the first line that does not
  // start with lead. The net carries across lines, so a line that opens with a bare node takes the
  // last net seen.
  text = UpToNul(text);
  NetNodeList list;
  size_t p = 0;
  bool haveNet = false;
  uint16_t net = 0;
  for (;;) {
    while (p < text.size() && text[p] == '\r') ++p;
    if (text.compare(p, lead.size(), lead) != 0) break;
    p += lead.size();
    // The colon is optional, so "SEEN-BY 5047/13" reads the same as "SEEN-BY: 5047/13".
    if (p < text.size() && text[p] == ':') ++p;
    for (;;) {
      while (p < text.size() && IsBlank(text[p])) ++p;
      if (p >= text.size() || text[p] == '\r') break;
      // One word: "net/node" or "node".
      const size_t wordEnd = std::min(text.find_first_of(" \t\r", p), text.size());
      const std::string_view word = text.substr(p, wordEnd - p);
      p = wordEnd;
      size_t q = 0;
      uint16_t first = 0;
      // A word that does not begin with a number is skipped and leaves the current net unchanged;
      // the same holds for "5047/x".
      if (!ReadNumber(word, q, first)) continue;
      NetNodePair pair;
      if (q < word.size() && word[q] == '/') {
        ++q;
        uint16_t node = 0;
        if (!ReadNumber(word, q, node)) continue;
        net = first;
        haveNet = true;
        pair = {first, node};
      } else {
        // The first bare word also becomes the net, because there is none yet.
        if (!haveNet) {
          net = first;
          haveNet = true;
        }
        pair = {net, first};
      }
      // A pair of net 0 would end the list where the list is read back.
      if (pair.net == 0) continue;
      // The limit is tested before the push, so a list may hold exactly `limit` pairs; one more
      // makes the whole parse give nothing rather than a cut list.
      if (list.size() >= limit) return std::nullopt;
      list.push_back(pair);
    }
  }
  return list;
}

void AppendNumber(std::string& out, unsigned value) {
  // Twelve characters hold the ten digits of a 32-bit unsigned value.
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Five characters hold any uint16_t. The call returns the end of the digits, so an item can be
// built in place.
char* PutNumber(char* at, uint16_t value) { return std::to_chars(at, at + 5, value).ptr; }

// SEEN-BY and PATH lines: `lead` then the items of `list` and of `extra`;
// a line is ended once it is longer than `limit` before the next item goes
// in.
size_t PairsWrite(std::span<const NetNodePair> list, std::span<const NetNodePair> extra, std::string_view lead,
                  size_t limit, std::string& out) {
  // lineStart is npos while no line is open. The first item of a line always writes net/node;
  // later items write only the node unless the net changes.
  const size_t before = out.size();
  constexpr size_t kNoLine = std::string::npos;
  size_t lineStart = kNoLine;
  uint16_t lastNet = 0;
  auto put = [&](const NetNodePair& pair) {
    // The length counts the lead and is tested before the item. With limit 65, a line of 66
    // characters gets its CR here, and the pair then opens a new line with the lead and its full
    // net/node.
    if (lineStart != kNoLine && out.size() - lineStart > limit) {
      out += '\r';
      lineStart = kNoLine;
    }
    // The longest item is a blank, a 5-digit net, '/' and a 5-digit node: 12 characters.
    char item[16];  // " net/node" at most
    char* p = item;
    if (lineStart == kNoLine) {
      lineStart = out.size();
      out.append(lead);
      p = PutNumber(p, pair.net);
      *p++ = '/';
    } else if (pair.net != lastNet) {
      *p++ = ' ';
      p = PutNumber(p, pair.net);
      *p++ = '/';
    } else {
      *p++ = ' ';
    }
    p = PutNumber(p, pair.node);
    out.append(item, static_cast<size_t>(p - item));
    lastNet = pair.net;
  };
  for (const NetNodePair& pair : list) put(pair);
  // The pairs of `extra` continue on the same lines as those of `list`, so PathWrite can append
  // its own pair without copying the path.
  for (const NetNodePair& pair : extra) put(pair);
  // When both spans are empty, nothing is written, not even a CR.
  if (lineStart != kNoLine) out += '\r';
  return out.size() - before;
}

// The SPTH writer: keeps the address written last and the current line, so
// that each item names only what changed.
class SpthLines {
 public:
  // before_ marks where output started, so Finish can count every character appended, including
  // lines flushed earlier.
  explicit SpthLines(std::string& out) : out_(out), before_(out.size()) {}

  bool HaveLast() const { return haveLast_; }
  const SpthAddress& Last() const { return last_; }

  void Add(const SpthAddress& a) {
    std::string& item = item_;
    item.clear();
    // The first address is written in full, with the point only when it is not 0: "
    // fidonet#2:5047/13".
    if (!haveLast_) {
      item = ' ';
      item += a.domain;
      item += '#';
      AppendNumber(item, a.zone);
      item += ':';
      AppendNumber(item, a.net);
      item += '/';
      AppendNumber(item, a.node);
      if (a.point != 0) {
        item += '.';
        AppendNumber(item, a.point);
      }
    } else {
      // Pieces that differ from the previous address. A piece that comes
      // first in its item gets the item's blank before its sign; a node that
      // comes first is the bare number. The point is named whenever it
      // changes (".0" too), since the reader carries the previous point into
      // an address that names none.
      const bool domainDiffers = !plat::SameTextNoCase(a.domain, last_.domain);
      const bool zoneDiffers = a.zone != last_.zone, netDiffers = a.net != last_.net;
      const bool pointDiffers = a.point != last_.point;
      bool nodeNamed = a.node != last_.node;
      // An address equal to the previous one still gets its node, so the item is never empty and
      // the reader still takes it.
      if (!domainDiffers && !zoneDiffers && !netDiffers && !nodeNamed && !pointDiffers) nodeNamed = true;
      item = ' ';
      bool first = true;
      // After fidonet#2:5047/13, the address 2:5047/14 gives " 14" and 2:5020/1 gives " :5020/1".
      if (domainDiffers && !a.domain.empty()) {
        item += a.domain;
        first = false;
      }
      if (zoneDiffers) {
        item += '#';
        AppendNumber(item, a.zone);
        first = false;
      }
      if (netDiffers) {
        item += ':';
        AppendNumber(item, a.net);
        first = false;
      }
      if (nodeNamed) {
        if (!first) item += '/';
        AppendNumber(item, a.node);
        first = false;
      }
      if (pointDiffers) {
        item += '.';
        AppendNumber(item, a.point);
      }
    }
    // The current line is flushed before an item that would take it past 78. A line is never empty
    // here, so one overlong item still goes out on its own line.
    if (!line_.empty() && line_.size() + item.size() > kSpthLineLimit) {
      out_ += line_;
      out_ += '\r';
      line_.clear();
    }
    // The item's leading blank separates it from the lead.
    if (line_.empty()) line_ = "\001SPTH:";
    line_ += item;
    last_ = a;
    haveLast_ = true;
  }

  size_t Finish() {
    if (!line_.empty()) {
      out_ += line_;
      out_ += '\r';
      line_.clear();
    }
    return out_.size() - before_;
  }

 private:
  std::string& out_;
  size_t before_;
  std::string line_;
  std::string item_;  // the item being put together
  SpthAddress last_;
  bool haveLast_ = false;
};

SpthAddress SpthOf(const FtnAddress& a) {
  // The domain is cut to kMaxDomainLength so that it compares equal to domains SpthParse read,
  // which are cut to the same width.
  SpthAddress s{a.zone, a.net, a.node, a.point, a.domain.substr(0, kMaxDomainLength)};
  return s;
}

}  // namespace

std::optional<NetNodeList> SeenByParse(std::string_view text) {
  std::optional<NetNodeList> list = PairsParse(text, "SEEN-BY", kMaxSeenByPairs);
  // Only SEEN-BY is sorted, since PATH keeps the order of the route.
  if (list) SeenBySort(*list);
  return list;
}

std::optional<NetNodeList> PathParse(std::string_view text) { return PairsParse(text, "\001PATH", kMaxPathPairs); }

std::optional<SpthList> SpthParse(std::string_view text) {
  text = UpToNul(text);
  SpthList list;
  // The address being read: parts named so far in this item, the rest from
  // the previous address.
  SpthAddress cur;
  // Each flag stays set across items and lines, so after the first full address an item needs to
  // name only what changed.
  bool knowDomain = false, knowZone = false, knowNet = false, knowNode = false;
  // pending marks that the current item named some piece; an item made only of stray characters
  // adds nothing.
  bool pending = false;
  size_t p = 0;
  auto complete = [&]() -> bool {
    if (!pending) return true;
    pending = false;
    // An item read before domain, zone, net and node have all been named is dropped; a partial
    // address is never kept.
    if (!(knowDomain && knowZone && knowNet && knowNode)) return true;
    if (list.size() >= kMaxSpthAddresses) return false;
    list.push_back(cur);
    return true;
  };
  for (;;) {
    while (p < text.size() && text[p] == '\r') ++p;
    if (text.compare(p, 5, "\001SPTH") != 0) break;
    p += 5;
    if (p < text.size() && text[p] == ':') ++p;
    while (p < text.size() && text[p] != '\r') {
      const char c = text[p];
      bool piece = true;
      uint16_t v = 0;
      // A bare number is a node, optionally followed by .point. After fidonet#2:5047/13.1, the
      // item "14" gives fidonet#2:5047/14.1, because the point carries over.
      if (IsDigit(c)) {
        ReadNumber(text, p, v);
        cur.node = v;
        knowNode = true;
        if (p < text.size() && text[p] == '.') {
          ++p;
          ReadNumber(text, p, v);
          cur.point = v;
        }
      } else if (c == '#' || c == ':' || c == '/' || c == '.') {
        ++p;
        ReadNumber(text, p, v);
        if (c == '#') cur.zone = v, knowZone = true;
        else if (c == ':') cur.net = v, knowNet = true;
        else if (c == '/') cur.node = v, knowNode = true;
        else cur.point = v;
      } else if (IsLetter(c)) {
        std::string domain;
        while (p < text.size() && (IsLetter(text[p]) || IsDigit(text[p]) || text[p] == '-')) {
          // Domain characters past the limit are read but dropped, which matches the cut in
          // SpthOf.
          if (domain.size() < kMaxDomainLength) domain += text[p];
          ++p;
        }
        cur.domain = domain;
        knowDomain = true;
      } else {
        // Any other character is skipped one at a time.
        ++p;
        piece = false;
      }
      if (piece) pending = true;
      // The address is taken only where an item ends, so "#1:2/3" gives one address, not three.
      if (p >= text.size() || IsBlank(text[p]) || text[p] == '\r') {
        if (!complete()) return std::nullopt;
      }
    }
    if (!complete()) return std::nullopt;
  }
  return list;
}

void SeenBySort(NetNodeList& list) {
  // std::unique needs equal pairs to sit together, which the sort by net, then node, ensures:
  // 5047/14 5020/1 5047/14 becomes 5020/1 5047/14.
  std::sort(list.begin(), list.end(), [](const NetNodePair& a, const NetNodePair& b) {
    return a.net != b.net ? a.net < b.net : a.node < b.node;
  });
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

namespace {

// Appends the links of the area that go into a SEEN-BY set; false when the
// set would grow beyond kMaxLinkSeenByPairs.
bool LinksAppend(NetNodeList& list, const std::vector<NodeEntry*>& links, const FtnAddress* source, bool tiny) {
  // The reserve is bounded by the limit, with one extra slot for the own pair that SeenByTinyMake
  // appends.
  list.reserve(list.size() + std::min(links.size(), kMaxLinkSeenByPairs) + 1);
  for (const NodeEntry* link : links) {
    if (link->point != 0) continue;
    if (!tiny) {
      if (!source || link->zone != source->zone) continue;
      // link->point is already 0 here, so a source that is a point never matches a link and never
      // excludes one.
      if (link->net == source->net && link->node == source->node && link->point == source->point) continue;
    }
    // The call fails on the pair that would pass the limit, leaving the list partly filled.
    if (list.size() >= kMaxLinkSeenByPairs) return false;
    list.push_back({link->net, link->node});
  }
  return true;
}

}  // namespace

size_t SeenByLinksAdd(NetNodeList& list, size_t position, const std::vector<NodeEntry*>& links, const FtnAddress* source,
                      bool tiny) {
  // min keeps resize from growing the list when position lies past its end.
  list.resize(std::min(position, list.size()));
  return LinksAppend(list, links, source, tiny) ? list.size() : 0;
}

std::optional<NetNodeList> SeenByTinyMake(const std::vector<NodeEntry*>& links, const FtnAddress* source,
                                          NodeEntry* ownList) {
  NetNodeList list;
  // A full set leaves no room for the own pair, so that case also gives nothing.
  if (!LinksAppend(list, links, source, true) || list.size() >= kMaxLinkSeenByPairs) return std::nullopt;
  // The own address is chosen towards the source, else towards the first link; with neither,
  // AkaChoose receives null.
  const FtnAddress* toward = source ? source : (links.empty() ? nullptr : links.front());
  const NodeEntry* own = AkaChoose(toward, ownList);
  if (!own) return std::nullopt;
  list.push_back({own->net, own->node});
  // Sorting places the own pair among the links and drops it if a link has the same net/node.
  SeenBySort(list);
  return list;
}

size_t SeenByWrite(const NetNodeList& list, std::string& out) {
  // The leading CR is counted in the returned length.
  out += '\r';
  return 1 + PairsWrite(list, {}, "SEEN-BY: ", kSeenByLineLimit, out);
}

size_t PathWrite(const NetNodeList* path, const FtnAddress& own, std::string& out) {
  // The own pair is passed as a one-item span; with a null path, only the own address is written.
  const NetNodePair ownPair{own.net, own.node};
  return PairsWrite(path ? std::span<const NetNodePair>(*path) : std::span<const NetNodePair>(),
                    std::span<const NetNodePair>(&ownPair, 1), "\001PATH: ", kPathLineLimit, out);
}

size_t SpthWrite(const NetNodeList* path, const SpthList* spth, const FtnAddress& own, std::string& out,
                 SpthOptions cfg) {
  SpthLines lines(out);
  const bool haveSpth = spth && !spth->empty();
  if (haveSpth)
    for (const SpthAddress& a : *spth) lines.Add(a);
  if ((cfg.addPathToSpth || !haveSpth) && path && !path->empty()) {
    const SpthAddress ownSpth = SpthOf(own);
    for (const NetNodePair& pair : *path) {
      // With STRIPPATHFROMSPTH, a PATH pair is skipped when its net/node appears anywhere in the
      // SPTH list, in any zone or domain.
      if (cfg.stripPathFromSpth && haveSpth &&
          std::any_of(spth->begin(), spth->end(),
                      [&](const SpthAddress& a) { return a.net == pair.net && a.node == pair.node; }))
        continue;
      SpthAddress a;
      // PATH pairs carry no zone or domain, so they take those of the address written last, or
      // those of the own address when nothing has been written yet.
      a.domain = lines.HaveLast() ? lines.Last().domain : ownSpth.domain;
      a.zone = lines.HaveLast() ? lines.Last().zone : ownSpth.zone;
      a.net = pair.net;
      a.node = pair.node;
      a.point = 0;
      lines.Add(a);
    }
  }
  // The own address always ends the list, so even empty input writes one SPTH line naming this
  // system.
  lines.Add(SpthOf(own));
  return lines.Finish();
}

bool SpthHasOwnAddress(const SpthList& spth, const NodeEntry* ownList) {
  for (const SpthAddress& a : spth)
    for (const NodeEntry* own = ownList; own; own = own->next)
      if (own->zone == a.zone && own->net == a.net && own->node == a.node && own->point == a.point &&
          plat::SameTextNoCase(own->domain.substr(0, kMaxDomainLength), a.domain))
        return true;
  return false;
}

}  // namespace tosser::ftn
