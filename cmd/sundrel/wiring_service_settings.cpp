// The service settings routes' collaborators: the service manager with the
// directory's record of the signed-in user as the acting user, the NFS
// service's advanced settings with the shared drives' isolation, the SMB
// recycle bin of personal drives, the console's domain and network ports,
// and the data-retention clean-up.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/nfs_family.h"
#include "cmd/sundrel/pool_jobs_family.h"
#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/frame/api.h"
#include "internal/api/servicesettings/servicesettings.h"
#include "internal/cleanup/manager.h"
#include "internal/features/features.h"
#include "internal/network/manager.h"
#include "internal/network/ports.h"
#include "internal/recycle/manager.h"
#include "internal/service/manager.h"
#include "internal/service/nfs/service.h"
#include "internal/shareddrive/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "internal/nlpgo/client.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

namespace ss = sundrel::api::servicesettings;

// How long the global settings wait for the cloud's answer of the domain.
constexpr std::chrono::seconds kCloudStatusTimeout{5};

// Locks the recycle manager anew on each call, so the settings routes never extend its life. The
// locked pointer lasts until the call's full expression ends, so the manager cannot go halfway
// through a call.
class RecycleSwitch final : public ss::SMBRecycle {
 public:
  explicit RecycleSwitch(std::weak_ptr<sundrel::recycle::Manager> m) : m_(std::move(m)) {}
  bool PersonalDriveEnabled() override { return Manager()->PersonalDriveEnabled(); }
  void SetPersonalDrive(const sundrel::model::NosUser& acting, bool enabled) override {
    Manager()->SetPersonalDrive(acting, enabled);
  }
  std::string PersonalDriveAggregateStatus() override { return Manager()->PersonalDriveAggregateStatus(); }

 private:
  std::shared_ptr<sundrel::recycle::Manager> Manager() const {
    auto m = m_.lock();
    if (!m) throw vask::errors::Unavailable("recycle manager is not available");
    return m;
  }
  std::weak_ptr<sundrel::recycle::Manager> m_;
};

}  // namespace

std::shared_ptr<const ss::ServiceSettingsAPI> ServiceSettingsV1API(orvane::application::Application& app,
                                                                   const ServiceSettingsInputs& in) {
  ss::Deps d;
  d.log = app.Logger("api");
  // The service pointer is fetched once at wiring and tested on each call, so a null one becomes
  // an Unavailable error and not a null dereference.
  d.check_manager = [service = app.DatabaseService()](const sundrel::model::Uuid& id) {
    if (!service) throw vask::errors::Unavailable("database service is not available");
    return sundrel::access::CheckManager(*service, id);
  };
  if (in.directory) {
    d.directory_user = [directory = in.directory](const sundrel::model::Uuid& id) { return directory->GetUser(id.String()); };
  }
  if (auto cloud_api = in.http_api ? in.http_api->SharedCloudAPI() : nullptr) {
    // The closure shares ownership of the cloud client. The context is made afresh per call, so
    // each lookup gets its full 5 seconds; as it derives from Background, nothing the caller
    // cancels shortens it.
    d.custom_domain = [cloud = std::move(cloud_api)] {
      return cloud->GetCloudStatus(vask::ctx::Background().WithTimeout(kCloudStatusTimeout)).direct_connect_domain;
    };
  }
  d.network_interfaces = [network = in.network, hardware = in.hardware] {
    // Having no hardware source and having a source without an answer both end as nullopt, so one
    // check below covers the two. The pointer is tested again on each call.
    auto hw = hardware ? hardware->GetHardware() : std::nullopt;
    if (!hw) throw vask::errors::Unavailable("missing hardware info");
    return sundrel::network::GetNetworkInterfaces(static_cast<int>(hw->sys_id), network);
  };
  d.services = in.system_services ? in.system_services->SharedServices() : nullptr;
  if (in.nfs) d.nfs = in.nfs->SharedService();
  if (auto shared_drives = in.shared_drives ? in.shared_drives->SharedManager() : nullptr) {
    // Captured weakly so that the settings do not keep the shared drives alive. The temporary from
    // lock() lives to the end of the statement and so spans ApplyNFSIsolation.
    d.apply_nfs_isolation = [drives = std::weak_ptr(shared_drives)](const std::vector<sundrel::model::Uuid>& ids) {
      Need(drives.lock(), "shared-drive manager").ApplyNFSIsolation(ids);
    };
  }
  // Absence shows in two ways: with no manager at wiring smb_recycle is left unset, while a
  // manager that goes later makes the switch throw Unavailable on its next use.
  if (auto recycle = in.recycle.SharedManager()) d.smb_recycle = std::make_shared<RecycleSwitch>(recycle);
  // Shared: the settings routes keep the cleanup when its family goes.
  if (in.pool_jobs) d.clean = [cleanup = in.pool_jobs->SharedCleanup()](bool force) { return cleanup->Clean(force); };
  return ss::New(std::move(d));
}

}  // namespace sundrel::cmd
