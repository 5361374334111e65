// The system event log routes over the system events of the database and the
// legacy log center, for the v1 table and the "/v2/systems" group.
#include "cmd/sundrel/wiring_families.h"

#include "internal/api/frame/api.h"
#include "internal/api/systemlogs/systemlogs.h"

namespace sundrel::cmd {

namespace {

std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogsAPIOf(Sundrel& s) {
  return sundrel::api::systemlogs::New({.base = s.api ? s.api->Base() : nullptr, .legacy = SystemLogQueriesOf(s)});
}

}  // namespace

V1HandlerMap SystemLogV1Handlers(orvane::application::Application&, Sundrel& s) {
  V1HandlerMap out;
  for (auto& [name, handler] : sundrel::api::systemlogs::V1Handlers(SystemLogsAPIOf(s))) out.emplace(name, handler);
  return out;
}

V2HandlerMap SystemLogV2Handlers(orvane::application::Application&, Sundrel& s) {
  V2HandlerMap out;
  for (auto& [name, handler] : sundrel::api::systemlogs::V2Handlers(SystemLogsAPIOf(s))) out.emplace(name, handler);
  return out;
}

}  // namespace sundrel::cmd
