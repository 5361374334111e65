#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/http/router/router.h"
#include "vask/logger/logger.h"
#include "vask/meta/meta.h"

namespace sundrel::api::util {

// Provision state of a pool that is ready for use.
inline constexpr int kPoolProvisioned = 2;

// The shared database handle, or null when there is none.
using RawDBFn = std::function<std::shared_ptr<vask::database::DB>()>;
// The provision state of every storage pool, from the pool manager's copy.
using PoolStatesFn = std::function<std::vector<int>()>;

// The answer of the health check, written as plain JSON.
struct HealthStatus {
  std::string status;                         // "ok" or "degraded"
  std::map<std::string, std::string> checks;  // "database", "storage"

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("HealthStatus", F("Status", "status", &HealthStatus::status),
                              F("Checks", "checks", &HealthStatus::checks));
  }
};

// What the handlers need; absent members read as "not there".
struct Deps {
  RawDBFn raw_db;
  PoolStatesFn pool_states;   // null until the pool manager exists
  std::string blacklist_path;  // section "nameBlacklist" key "path"
  vask::logger::Logger log;
};

// "ok" only with a database that answers a probe (DB::Probe: on an idle
// pooled connection, or the pool's answer of the last second while all its
// connections are in use) and at least one provisioned pool. The probe ends
// with `ctx` (a database that does not answer by then is unavailable).
// Never throws.
HealthStatus CheckHealth(const Deps& deps, const vask::ctx::Context& ctx = vask::ctx::Background());

// The health check, the name blacklist and the drive-access restore, over
// the collaborators they share.
class UtilAPI {
 public:
  explicit UtilAPI(std::shared_ptr<const Deps> deps) : deps_(std::move(deps)) {}

  // GET "/v1/health": 200 with the status when it is "ok", else 503; the
  // database is asked within the request's context.
  void HealthCheck(vask::http::router::Context& c) const;
  // GET "/v1/blacklist": the blocked file names, read on every request, in
  // lower case and file order.
  void GetBlacklist(vask::http::router::Context& c) const;
  // POST "/v1/storage/drives/restore": not implemented on this system (501).
  void RestoreDrivesAccess(vask::http::router::Context& c) const;

 private:
  std::shared_ptr<const Deps> deps_;
};

// Adds the health check to the public v1 table and the other two to the
// internal one.
void Register(vask::http::router::DocRouter& public_v1, vask::http::router::DocRouter& internal_v1,
              std::shared_ptr<const Deps> deps);

}  // namespace sundrel::api::util
