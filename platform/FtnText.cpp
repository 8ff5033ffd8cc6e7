#include "platform/FtnText.h"

#include <algorithm>
#include <cstdio>

namespace plat {

void SlotCopy(char* slot, size_t width, std::string_view text, bool terminated) {
  if (width == 0) return;
  std::memset(slot, 0, width);
  text = UpToNul(text);
  std::memcpy(slot, text.data(), std::min(text.size(), terminated ? width - 1 : width));
}

std::string FtnAddress4D(unsigned zone, unsigned net, unsigned node, unsigned point) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", zone, net, node, point);
  return buf;
}

std::string FtnAddressDomainFirst(std::string_view domain, unsigned zone, unsigned net, unsigned node,
                                  unsigned point) {
  std::string text(domain);
  text += '#';
  text += FtnAddress4D(zone, net, node, point);
  return text;
}

std::string FtnAddressDomainLast(unsigned zone, unsigned net, unsigned node, unsigned point,
                                 std::string_view domain) {
  std::string text = FtnAddress4D(zone, net, node, point);
  text += '@';
  text += domain;
  return text;
}

bool FtnAddressSame(uint16_t zoneA, uint16_t netA, uint16_t nodeA, uint16_t pointA, std::string_view domainA,
                    uint16_t zoneB, uint16_t netB, uint16_t nodeB, uint16_t pointB, std::string_view domainB) {
  if (zoneA != zoneB || netA != netB || nodeA != nodeB || pointA != pointB) return false;
  if (domainA.empty() || domainB.empty()) return true;
  return std::equal(domainA.begin(), domainA.end(), domainB.begin(), domainB.end(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

}  // namespace plat
