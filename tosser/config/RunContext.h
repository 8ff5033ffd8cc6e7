// What the stages of one run work with: the configuration, read-only once
// it is loaded, the node lists with their run-time marks, what the whole
// run shares, and each stage's own state for the run (declared beside the
// stage; the run's RunStore owns them all).
#pragma once
#include <memory>
#include <vector>

#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/RunState.h"

namespace tosser::config {
struct TossLogList;
}  // namespace tosser::config
namespace tosser::outbound {
struct BusyFlagsRun;
struct RoutingTotals;
}  // namespace tosser::outbound
namespace tosser::exporting {
struct NetmailExportState;
}  // namespace tosser::exporting
namespace tosser::areactl {
struct AreaControlRun;
struct ConfigWriter;
}  // namespace tosser::areactl
namespace tosser::toss {
struct TossRun;
}  // namespace tosser::toss

namespace tosser::run {

// Each stage's own state for one run.
struct StageRuns {
  config::TossLogList& tossLog;                  // the toss log's areas
  outbound::BusyFlagsRun& busyFlags;             // the BBS's scanner mutex, the retry pause
  outbound::RoutingTotals& routing;              // what routing counted
  exporting::NetmailExportState& netmailExport;  // the crash routes' masks
  areactl::AreaControlRun& areaControl;          // what area control did
  toss::TossRun& toss;                           // the toss's stored-message numbers, traffic, feed
};

// A stage reaches its own state as a member of the context
// (`ctx.areaControl`, `ctx.toss`, ...).
struct RunContext : StageRuns {
  RunContext(config::TosserConfig& config, config::NodeLists& nodeLists, TosserRun& runState, const StageRuns& stages)
      : StageRuns(stages), cfg(config), nodes(nodeLists), run(runState), writableCfg_(config) {}

  const config::TosserConfig& cfg;
  config::NodeLists& nodes;
  TosserRun& run;

  // Puts the netmail export's temporary crash routes in front of the
  // configured routes, for the rest of the run's routing: the one change
  // to the configuration any stage may make besides area control's.
  void CrashRoutesAdd(std::vector<std::unique_ptr<config::RouteEntry>> routes) const;

 private:
  // Area control, the one stage that changes the configuration while the
  // run goes on (echo areas and their links, the area file's rewrite mark).
  friend struct areactl::ConfigWriter;
  friend config::EchoArea* EchoAreaAppend(const RunContext& ctx, std::unique_ptr<config::EchoArea> area);
  friend void EchoAreaRemove(const RunContext& ctx, config::EchoArea* area);

  config::TosserConfig& writableCfg_;
};

// Area control's changes to the echo area list. Appending returns the area;
// removing also drops what the run counted for the area, and the pointer is
// invalid afterwards.
config::EchoArea* EchoAreaAppend(const RunContext& ctx, std::unique_ptr<config::EchoArea> area);
void EchoAreaRemove(const RunContext& ctx, config::EchoArea* area);

}  // namespace tosser::run
