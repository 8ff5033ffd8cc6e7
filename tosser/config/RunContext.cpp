#include "tosser/config/RunContext.h"

namespace tosser::run {

config::EchoArea* EchoAreaAppend(const RunContext& ctx, std::unique_ptr<config::EchoArea> area) {
  return ctx.MutableCfg().EchoAreaAppend(std::move(area));
}

void EchoAreaRemove(const RunContext& ctx, config::EchoArea* area) {
  ctx.run.echoCounts.erase(area);
  ctx.MutableCfg().EchoAreaRemove(area);
}

}  // namespace tosser::run
