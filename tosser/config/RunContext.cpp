/*
 * Makes the few configuration changes a run may make, through the context's writable reference to
 * the configuration.
 */
#include "tosser/config/RunContext.h"

#include <iterator>

namespace tosser::run {

void RunContext::CrashRoutesAdd(std::vector<std::unique_ptr<config::RouteEntry>> routes) const {
  auto& list = writableCfg_.routes;
  // Inserted at the front so the crash routes are tried before every configured route, in their
  // own order.
  list.insert(list.begin(), std::make_move_iterator(routes.begin()), std::make_move_iterator(routes.end()));
}

config::EchoArea* EchoAreaAppend(const RunContext& ctx, std::unique_ptr<config::EchoArea> area) {
  return ctx.writableCfg_.EchoAreaAppend(std::move(area));
}

void EchoAreaRemove(const RunContext& ctx, config::EchoArea* area) {
  // The counts are dropped first, while the pointer is still valid.
  ctx.run.echoCounts.erase(area);
  ctx.writableCfg_.EchoAreaRemove(area);
}

}  // namespace tosser::run
