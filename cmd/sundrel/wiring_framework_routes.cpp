// The framework's routes the console core calls (status, manifest, devices,
// cloud, storage state, backup export and import, support dump), beside
// "/ws" on the internal server. Registered before the v1 and v2 tables.
#include <optional>
#include <string>
#include <vector>

#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/cloudapi/cloudapi.h"

namespace sundrel::cmd {

namespace {

std::string ProvisionStateName(int state) {
  switch (state) {
    case sundrel::storage::multipool::kProvisionNone:
      return "none";
    case sundrel::storage::multipool::kProvisionInProgress:
      return "provisioning";
    case sundrel::storage::multipool::kProvisioned:
      return "provisioned";
    case sundrel::storage::multipool::kProvisionFailed:
      return "failed";
    default:
      return "unknown";
  }
}

}  // namespace

void WireFrameworkRoutes(orvane::application::Application& app, Late<orvane::cloudapi::Manager>& late_cloud_api,
                         const StorageFamily* storage) {
  orvane::application::Application::FrameworkRouteHooks hooks;
  // The cloud API manager comes with the HTTP API family, after this step:
  // it is looked up at each request.
  hooks.cloud_status = [cloud = &late_cloud_api](const vask::ctx::Context& ctx) {
    return cloud->With(
        [&ctx](orvane::cloudapi::Manager& api) { return std::optional(api.GetCloudStatus(ctx)); },
        std::optional<orvane::cloudapi::CloudStatus>());
  };
  // What the health check reads: storage is ready once a pool is
  // provisioned.
  if (auto pools = storage ? storage->Pools() : nullptr) {
    hooks.storage_state = [pools] {
      orvane::application::StorageState out;
      for (const auto& [id, state] : pools->GetAllProvisionStates()) {
        out.ready = out.ready || state == sundrel::storage::multipool::kProvisioned;
        out.pools.push_back({id, static_cast<int>(state), ProvisionStateName(static_cast<int>(state))});
      }
      return out;
    };
  }
  app.AddFrameworkRoutes(std::move(hooks));
}

}  // namespace sundrel::cmd
