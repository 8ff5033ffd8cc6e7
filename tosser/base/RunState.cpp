/*
 * Gives the BBS directory: the run's recorded start directory when set, else the current
 * directory, else ".".
 */
#include "tosser/base/RunState.h"

#include <unistd.h>

namespace tosser::run {

std::string BbsDirectory(const TosserRun& run) {
  const std::string& start = run.startDirectory;
  if (!start.empty()) return start;
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

}  // namespace tosser::run
