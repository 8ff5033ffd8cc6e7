/*
 * Turns an error code into its table text, or "Error N" when no entry fits, then returns the code
 * or exits with it.
 */
#include "userbase/FatalExit.h"

#include <cstdlib>

namespace userbase {

int FatalMessage(ErrorTable table, int n, std::FILE* out) {
  if (n >= 0 && static_cast<size_t>(n) < table.size() && table[static_cast<size_t>(n)] != nullptr)
    std::fprintf(out, "%s\n", table[static_cast<size_t>(n)]);
  else
    std::fprintf(out, "Error %d\n", n);
  // Flushed so the message is out before the caller goes on or exits.
  std::fflush(out);
  return n;
}

void FatalExit(ErrorTable table, int n) {
  FatalMessage(table, n, stdout);
  std::exit(n);
}

}  // namespace userbase
