#include "platform/FtnText.h"

#include <algorithm>
#include <cstdio>

namespace plat {

void SlotCopy(char* slot, size_t width, std::string_view text, bool terminated) {
  if (width == 0) return;
  std::memset(slot, 0, width);
  // Text is cut at its first NUL, so nothing behind it reaches the slot.
  text = UpToNul(text);
  // With width 5 and "Ann Lee", 4 bytes "Ann " are copied and the last byte stays 0 when
  // terminated; unterminated, 5 bytes are copied.
  std::memcpy(slot, text.data(), std::min(text.size(), terminated ? width - 1 : width));
}

std::string FtnAddress4D(unsigned zone, unsigned net, unsigned node, unsigned point) {
  char buf[48];
  // 48 bytes hold four numbers of at most 10 digits each, the three separators and the NUL.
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

std::vector<std::string> Words(std::string_view text, size_t most) {
  std::vector<std::string> words;
  size_t i = 0;
  // Words(" a\tbb  c", 2) gives "a" and "bb"; trailing blanks give no empty word, since j equals
  // i.
  while (i < text.size() && words.size() < most) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsBlank(text[j])) ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace plat
