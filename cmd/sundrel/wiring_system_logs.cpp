// The system event log routes over the system events of the database and the
// legacy log center, for the v1 table and the "/v2/systems" group.
#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/wiring_families.h"

#include "internal/api/frame/api.h"
#include "internal/api/systemlogs/systemlogs.h"

namespace sundrel::cmd {

namespace {

std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogsAPIOf(Sundrel& s) {
  const auto* api = APIDepsOf(s);
  return sundrel::api::systemlogs::New({.base = APIBaseOf(s),
                                        .db_service = api ? api->db_service : nullptr,
                                        .raw_db = api ? api->raw_db : nullptr,
                                        .legacy = s.housekeeping->LogQueries()});
}

}  // namespace

std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogV1API(orvane::application::Application&,
                                                                              Sundrel& s) {
  return SystemLogsAPIOf(s);
}

std::shared_ptr<const sundrel::api::systemlogs::SystemLogsAPI> SystemLogV2API(orvane::application::Application&,
                                                                              Sundrel& s) {
  return SystemLogsAPIOf(s);
}

}  // namespace sundrel::cmd
