// One run's configuration, node lists, shared run state and each stage's
// own state, owned together: each of the two programs' mains owns one (for
// the whole process) and hands it to the worker; each test fixture makes a
// fresh one. The stages reach it through the context it makes.
#pragma once
#include "tosser/areactl/AreaControlRun.h"
#include "tosser/base/RunState.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/config/RunContext.h"
#include "tosser/export/NetmailExport.h"
#include "tosser/outbound/BusyFlags.h"
#include "tosser/outbound/Routing.h"
#include "tosser/run/WorkerRun.h"
#include "tosser/toss/TossRun.h"

namespace tosser::run {

struct RunStore {
  config::TosserConfig cfg;  // written by the loader and the command letters only
  config::NodeLists nodes;
  TosserRun run;

  config::TossLogList tossLog;
  outbound::BusyFlagsRun busyFlags;
  outbound::RoutingTotals routing;
  exporting::NetmailExportState netmailExport;
  areactl::AreaControlRun areaControl;
  toss::TossRun toss;
  WorkerRun worker;

  RunContext Context() {
    return RunContext{cfg, nodes, run, StageRuns{tossLog, busyFlags, routing, netmailExport, areaControl, toss}};
  }
};

}  // namespace tosser::run
