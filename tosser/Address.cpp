/*
 * Parses FidoNet addresses of the forms zone:net/node, net/node or a bare node, each with an
 * optional .point and @domain, and fills the fields the text leaves out from the default entry.
 */
#include "tosser/Address.h"

#include <cctype>
#include <cstdlib>

namespace {

// Reads an unsigned 16-bit decimal number; false when there is none.
bool ReadNumber(const char*& p, uint16_t& out) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    // The check runs after each digit, so "65536" fails on its last digit and the number is
    // rejected rather than wrapped.
    if (v > 0xFFFF) return false;
    ++p;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int FtnAddressParse(const char** cursor, NodeEntry* target, const NodeEntry* defaultList) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  NodeEntry a;
  if (defaultList) a = *defaultList;
  // The point is reset even with a default, so a default's point never carries over.
  a.point = 0;
  uint16_t first = 0;
  if (!ReadNumber(p, first)) return -1;
  bool haveZone = false, haveNet = false;
  if (*p == ':') {
    a.zone = first;
    haveZone = true;
    ++p;
    if (!ReadNumber(p, a.net)) return -1;
    haveNet = true;
    if (*p != '/') return -1;
    ++p;
    if (!ReadNumber(p, a.node)) return -1;
  } else if (*p == '/') {
    a.net = first;
    haveNet = true;
    ++p;
    if (!ReadNumber(p, a.node)) return -1;
  } else {
    a.node = first;
  }
  if (*p == '.') {
    ++p;
    if (!ReadNumber(p, a.point)) return -1;
  }
  bool haveDomain = false;
  if (*p == '@') {
    ++p;
    std::string domain;
    while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-')) domain += *p++;
    if (domain.empty()) return -1;
    a.domain = domain;
    haveDomain = true;
  }
  // With a default, "13" on 2:5047/1@fidonet yields 2:5047/13@fidonet; without one, zone, net and
  // domain must all be written.
  if (!defaultList && !(haveZone && haveNet && haveDomain)) return -1;
  // The address must end at the string's end or a blank; the cursor is left on that blank.
  if (*p && *p != ' ' && *p != '\t') return -1;
  *target = a;
  *cursor = p;
  return 0;
}
