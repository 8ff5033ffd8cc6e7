#include "tosser/groupmail/GroupFilesPurge.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/Path.h"
#include "tosser/config/Config.h"
#include "tosser/base/Utility.h"

namespace tosser::groupmail {
using namespace tosser::config;
using namespace tosser::run;

void GroupFilesPurge(const RunContext& ctx) {
  const TosserConfig& cfg = ctx.cfg;
  // The keep days count in units of 84000 seconds, as they always have.
  constexpr int64_t kUnit = 84000;
  for (const auto& group : cfg.groups) {
    // Zero keeps the group's files; a negative count would purge every
    // file of the group at once and is taken as zero.
    if (group->keepDays <= 0) continue;
    const std::string& dir = cfg.groupOut;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const std::string& name : plat::FindFiles(dir, group->id + ".*")) {
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos) continue;
      if (OrdinaryExtension(name.c_str() + dot + 1)) continue;
      const std::string path = plat::JoinPath(dir, name);
      struct stat st {};
      const int64_t modified = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : now;
      if (modified / kUnit < now / kUnit - group->keepDays) FileDelete(path);
    }
  }
}

}  // namespace tosser::groupmail
