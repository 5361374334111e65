// The system event log routes over the system events of the database and the
// legacy log center, for the v1 table and the "/v2/systems" group.
#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/wiring_families.h"

#include "internal/api/frame/api.h"
#include "internal/api/systemlogs/systemlogs.h"

namespace sundrel::cmd {

std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogRoutes(
    const HTTPAPIFamily* http_api, const HousekeepingFamily& housekeeping) {
  const auto* api = http_api ? http_api->API() : nullptr;
  return sundrel::api::systemlogs::New({.base = api ? api->Base() : nullptr,
                                        .db_service = api ? api->Deps().db_service : nullptr,
                                        .raw_db = api ? api->Deps().raw_db : nullptr,
                                        .legacy = housekeeping.LogQueries()});
}

}  // namespace sundrel::cmd
