#include "tosser/ftn/Address.h"

#include <cstring>
#include <string_view>

#include "platform/FtnText.h"
#include "platform/TextCase.h"
#include "tosser/base/Log.h"

namespace tosser::ftn {
using namespace tosser::run;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
using plat::IsBlank;
bool EndsWord(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r'; }

bool IsDelimiter(char c) {
  switch (c) {
    case '#': case ':': case '/': case '.': case '@': case '(':
    case '\r': case '\t': case ' ': case '\0':
      return true;
    default:
      return false;
  }
}

// A piece of the address text; `found` tells an absent piece from an empty
// one, `times` counts how often the text named it.
struct Piece {
  const char* start = nullptr;
  size_t len = 0;
  bool found = false;
  unsigned times = 0;
  void Set(const char* s, size_t n) {
    start = s;
    len = n;
    found = n > 0;
    ++times;
  }
  void Forget() { *this = Piece{}; }
};

// The decimal value of a piece: its leading digits (a piece that does not
// begin with one is 0). False when the value does not fit in 16 bits.
bool PieceValue(const Piece& p, uint16_t* out) {
  uint32_t v = 0;
  for (size_t i = 0; i < p.len && IsDigit(p.start[i]); ++i) {
    v = v * 10 + static_cast<uint32_t>(p.start[i] - '0');
    if (v > 0xFFFF) return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}


// Whether every character of a piece is a digit.
bool PieceIsNumber(const Piece& p) {
  for (size_t i = 0; i < p.len; ++i)
    if (!IsDigit(p.start[i])) return false;
  return true;
}

// The part of a domain before its first '.'.
std::string_view DomainStem(std::string_view d) { return d.substr(0, d.find('.')); }

}  // namespace

bool DomainIsValid(const std::string& domain) {
  if (domain.size() > kMaxDomainLength) return false;
  for (char c : domain)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-')) return false;
  return true;
}

namespace {

int AddressParse(const char** cursor, NodeEntry* target, const NodeEntry* defaultList, const AddressCompleter* fast,
                 bool wholeNumbers) {
  if (!target) return -1;
  target->domain.clear();
  target->pktPassword.clear();
  if (!cursor || !*cursor || !**cursor) return -1;
  const char* p = *cursor;
  while (IsBlank(*p)) ++p;
  if (*p == '*') {
    ++p;
    while (IsBlank(*p)) ++p;
  }
  if (std::strncmp(p, "mid__", 5) == 0) return -1;

  const char* const text = p;
  Piece zone, net, node, point, domain;
  bool domainAfterAt = false;
  bool strayWord = false;  // a word before '.' that no '#' made a domain of
  const char* end = nullptr;  // where the cursor goes when parsing stops
  bool pastParen = false;     // the cursor is behind a password's ')'
  std::string password;
  char prev = 0;
  const char* tok = text;
  for (;;) {
    const char* q = tok;
    while (!IsDelimiter(*q)) ++q;
    const char d = *q;
    const size_t len = static_cast<size_t>(q - tok);
    bool stop = false;
    switch (d) {
      case ':':
        zone.Set(tok, len);
        break;
      case '/':
        net.Set(tok, len);
        break;
      case '@':
        if (prev == '.') point.Set(tok, len);
        else node.Set(tok, len);
        domain.Set(q + 1, 0);
        domainAfterAt = true;
        break;
      case '.':
        if (prev == '@') {
          stop = true;  // the domain's own dots belong to it
        } else if (len > 0 && IsDigit(*tok)) {
          node.Set(tok, len);
        } else if (len > 0) {
          strayWord = true;  // part of a dotted domain written before '#', if one follows
        }
        break;
      case '#':
        if (prev == '.') {
          // The text so far was a dotted domain ("fidonet.org#1:2/3").
          zone.Forget();
          net.Forget();
          node.Forget();
          point.Forget();
          domain.Set(text, static_cast<size_t>(q - text));
          strayWord = false;
        } else {
          domain.Set(tok, len);
        }
        domainAfterAt = false;
        break;
      case '(': {
        if (prev == '.') point.Set(tok, len);
        else if (prev != '@') node.Set(tok, len);
        const char* close = std::strchr(q + 1, ')');
        if (close) {
          password.assign(q + 1, static_cast<size_t>(close - q - 1));
          end = close + 1;
          pastParen = true;
        } else {
          end = q + 1;
          while (!EndsWord(*end)) ++end;
        }
        stop = true;
        break;
      }
      default:  // CR, tab, blank or the end of the text
        if (len > 0) {
          if (prev == '.') point.Set(tok, len);
          else if (prev == '@') domain.Set(tok, len);
          else node.Set(tok, len);
        }
        stop = true;
        break;
    }
    if (stop) {
      if (!end) end = q;
      break;
    }
    prev = d;
    tok = q + 1;
  }

  // The domain runs from its start (blanks skipped) to a blank, '#', CR or '('.
  std::string dom;
  if (domain.start) {
    const char* s = domain.start;
    while (IsBlank(*s)) ++s;
    const char* e = s;
    while (*e && *e != ' ' && *e != '\t' && *e != '#' && *e != '\r' && *e != '(') ++e;
    dom.assign(s, static_cast<size_t>(e - s));
    if (domainAfterAt && !pastParen && e > end) end = e;
    const size_t dot = dom.rfind('.');
    if (dot != std::string::npos &&
        (plat::StartsWithNoCase(std::string_view(dom).substr(dot), ".OR") ||
         plat::StartsWithNoCase(std::string_view(dom).substr(dot), ".FT"))) {
      dom.resize(dot);
      while (!dom.empty() && IsBlank(dom.back())) dom.pop_back();
    }
  }

  if (wholeNumbers) {
    // "1x6", "13x", "50a47", "x.1" or "13.1.2": a number that does not end
    // where its piece ends, or a piece written twice, is a mistyped
    // address, never the number before the slip.
    if (strayWord) return -1;
    for (const Piece* piece : {&zone, &net, &node, &point})
      if (piece->times > 1 || (piece->found && !PieceIsNumber(*piece))) return -1;
  }

  uint16_t nodeValue = 0;
  const bool nodeCounts = node.found && (*node.start == '0' || (PieceValue(node, &nodeValue) && nodeValue != 0));
  if (!zone.found && !net.found && !point.found && dom.empty() && !nodeCounts) return -1;
  if (!DomainIsValid(dom)) {
    LogWrite("Address with unusable domain \"%.40s\" refused (letters, digits, '_' and '-', at most %zu)",
             dom.c_str(), kMaxDomainLength);
    return -1;
  }

  uint16_t z = 0, n = 0, pt = 0, nd = 0;
  if ((zone.found && !PieceValue(zone, &z)) || (net.found && !PieceValue(net, &n)) ||
      (point.found && !PieceValue(point, &pt)) || (node.found && !PieceValue(node, &nd)))
    return -1;
  if (!node.found) nd = defaultList ? defaultList->node : 0;

  target->zone = z;
  target->net = n;
  target->node = nd;
  target->point = pt;
  target->domain = dom;
  auto valid = [target] { return target->zone != 0 && target->net != 0 && !target->domain.empty(); };
  if (!valid()) {
    if (!defaultList) {
      target->domain.clear();
      return -1;
    }
    FtnAddressComplete(target, defaultList, fast);
    if (!valid()) {
      target->domain.clear();
      return -1;
    }
  }
  target->pktPassword = password;
  // Move on to the end of the word the address was written in.
  if (!pastParen)
    while (!EndsWord(*end)) ++end;
  *cursor = end;
  return 0;
}

}  // namespace

int FtnAddressParse(const char** cursor, NodeEntry* target, const NodeEntry* defaultList, const AddressCompleter* fast) {
  return AddressParse(cursor, target, defaultList, fast, false);
}

int FtnAddressParseWhole(const char** cursor, NodeEntry* target, const NodeEntry* defaultList,
                         const AddressCompleter* fast) {
  return AddressParse(cursor, target, defaultList, fast, true);
}

void FtnAddressComplete(NodeEntry* target, const NodeEntry* defaultList, const AddressCompleter* fast) {
  if (!target || !defaultList) return;
  if (fast && fast->Complete(target, defaultList)) return;
  const NodeEntry* d = defaultList;
  if (target->net == 0) target->net = d->net;
  if (target->zone == 0) {
    target->zone = d->zone;
    for (const NodeEntry* e = d; e; e = e->next)
      if (e->net == target->net) {
        target->zone = e->zone;
        break;
      }
  }
  if (!target->domain.empty()) return;
  target->domain = d->domain;
  for (const NodeEntry* e = d; e; e = e->next) {
    if (e->zone != target->zone) continue;
    target->domain = e->domain;
    if (e->net == target->net) break;
  }
}

std::string FtnAddressText(const FtnAddress& a) {
  return plat::FtnAddressDomainLast(a.zone, a.net, a.node, a.point, a.domain);
}

std::string FtnAddressDomainText(const FtnAddress& a) {
  return plat::FtnAddressDomainFirst(a.domain, a.zone, a.net, a.node, a.point);
}

std::string FtnAddressFileName(const FtnAddress& a) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u.", a.zone, a.net, a.node, a.point);
  std::string out = buf;
  out += plat::AsciiLower(a.domain);
  return out;
}

std::string OutboundNameCut(const std::string& name) {
  size_t dots = 0, i = 0;
  for (; i < name.size(); ++i)
    if (name[i] == '.' && ++dots == 5) break;
  if (dots < 5) return name;
  for (size_t k = i + 1; k + 1 < name.size(); ++k)
    if (name[k] == '.' && name[k + 1] == '.') return name.substr(0, k);
  return name;
}

NodeEntry* AkaChoose(const FtnAddress* destination, NodeEntry* ownList) {
  if (!destination || !ownList) return ownList;
  NodeEntry* fallback = nullptr;
  const std::string_view destStem = DomainStem(destination->domain);
  for (NodeEntry* own = ownList; own; own = own->next) {
    if (own->domain.empty() || destination->domain.empty()) continue;
    const std::string_view ownStem = DomainStem(own->domain);
    const size_t n = std::min(ownStem.size(), destStem.size());
    if (!plat::SameTextNoCase(ownStem.substr(0, n), destStem.substr(0, n))) continue;
    if (!fallback) fallback = own;
    if (own->zone == destination->zone && own->net == destination->net) return own;
    if (own->zone == destination->zone && fallback->zone != destination->zone) fallback = own;
  }
  return fallback ? fallback : ownList;
}

}  // namespace tosser::ftn
