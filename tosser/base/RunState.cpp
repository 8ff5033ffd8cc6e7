#include "tosser/base/RunState.h"

#include <unistd.h>

namespace tosser::run {

TosserRun& TosserRunState() {
  static TosserRun run;
  return run;
}

std::string BbsDirectory() {
  const std::string& start = TosserRunState().startDirectory;
  if (!start.empty()) return start;
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

}  // namespace tosser::run
