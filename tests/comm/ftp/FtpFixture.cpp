/*
 * Makes `n` pseudo-random bytes from a Mersenne Twister seeded with `seed`, so one seed always
 * gives the same bytes.
 */
#include "FtpFixture.h"

#include <random>

namespace ftptest {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace ftptest
