// Small text helpers of the editor's screens.
#pragma once
#include <string>

namespace kandrel {

// Leading and trailing blanks removed.
inline std::string TrimBlanks(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace kandrel
