#pragma once

// The v1 service settings routes: the console's global service settings
// (custom domain and network ports), each system service's switch (on and
// off through the service manager, with the signed-in user as the acting
// user), the NFS advanced settings (client connections and the drives they
// mount) with the host-name test, the SMB advanced settings, and the manual
// data-retention clean-up.
//
//   auto api = servicesettings::New(std::move(deps));
//   v1routes::Options{.service_settings = api};  // the v1 table binds the methods
//
// Every route needs a signed-in user (403 otherwise, as the login read
// answers); every route that changes something, and the NFS and SMB advanced
// settings and the host-name test, need a manager (403). A collaborator that
// is absent makes the routes that need it answer 503 "... not available".
// Answers are the v1 envelope; a bad body answers 400 with the reason and
// changes nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/servicesettings/errors.h"
#include "internal/model/basic.h"
#include "internal/model/pooljob/pool_job.h"
#include "internal/model/system/device_info.h"
#include "internal/model/user.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::service {
class Manager;
}  // namespace sundrel::service
namespace sundrel::service::nfs {
class AdvancedSettingsService;
}  // namespace sundrel::service::nfs

namespace sundrel::api::servicesettings {

// The switch of the SMB recycle bin of all personal drives, as the SMB
// advanced settings show and change it.
class SMBRecycle {
 public:
  virtual ~SMBRecycle() = default;
  virtual bool PersonalDriveEnabled() = 0;
  virtual void SetPersonalDrive(const model::NosUser& acting, bool enabled) = 0;
  // The migration status of the personal drives together ("" when fine or
  // off).
  virtual std::string PersonalDriveAggregateStatus() = 0;
};

struct Deps {
  vask::logger::Logger log;
  // Whether the user is in the built-in managers group; throws on failure.
  std::function<bool(const model::Uuid&)> check_manager;
  // The directory's record of the signed-in user, the acting user of
  // switches and saves; throws on failure.
  std::function<model::NosUser(const model::Uuid&)> directory_user;

  // The global settings: the console's custom domain and its network ports.
  std::function<std::string()> custom_domain;
  std::function<std::vector<model::NetworkInterface>()> network_interfaces;

  // The registry of system services ("smb", "time-machine", "nfs",
  // "ad-integration", "rsync").
  std::shared_ptr<service::Manager> services;

  // The NFS advanced settings, and what follows for the drives a save made
  // NFS-isolated (their SMB shares go); the latter may be empty.
  std::shared_ptr<service::nfs::AdvancedSettingsService> nfs;
  std::function<void(const std::vector<model::Uuid>& drive_ids)> apply_nfs_isolation;

  std::shared_ptr<SMBRecycle> smb_recycle;

  // One data-retention clean-up run (none when no pool is provisioned);
  // throws the clean-up's refusal when the last run is too recent and
  // `force` is false.
  std::function<std::optional<model::Cleanup>(bool force)> clean;
};

class ServiceSettingsAPI {
 public:
  explicit ServiceSettingsAPI(Deps deps);

  // GET "/v1/services/settings": {customDomain, networkInterfaces}.
  void GetGlobalServiceSettings(vask::http::router::Context& c) const;
  // GET "/v1/services/{serviceName}/settings": {id, name, enable}; an
  // unknown service 404.
  void GetServiceSettings(vask::http::router::Context& c) const;
  // PUT "/v1/services/{serviceName}/settings" {"enable": bool}: switches the
  // service on or off and answers its settings. A service whose dependency
  // is off answers 409.
  void UpdateServiceSettings(vask::http::router::Context& c) const;
  // GET and PUT "/v1/services/nfs/advanced-settings": {connections}; the PUT
  // replaces the whole list and also answers newlyIsolatedDriveIds.
  void GetNFSAdvancedSettings(vask::http::router::Context& c) const;
  void UpdateNFSAdvancedSettings(vask::http::router::Context& c) const;
  // POST "/v1/services/nfs/test-hostnames" {"hostnames": [...]}:
  // {hostnames: [{hostname, errorCode}]}.
  void TestNFSHostnames(vask::http::router::Context& c) const;
  // GET and PATCH "/v1/services/smb/advanced-settings":
  // {personalDriveRecycleBin, personalDriveRecycleBinStatus}; the PATCH
  // changes the keys it gives.
  void GetSMBAdvancedSettings(vask::http::router::Context& c) const;
  void UpdateSMBAdvancedSettings(vask::http::router::Context& c) const;
  // POST "/v1/cleanup" with an optional force flag (query "force" or body
  // {"force": bool}): {startedAt, finishedAt} of the run, null data when no
  // pool was there to clean; 429 when the last run is too recent.
  void StartCleanup(vask::http::router::Context& c) const;

 private:
  struct Caller;
  std::optional<Caller> SignedIn(vask::http::router::Context& c) const;
  std::optional<Caller> Manager(vask::http::router::Context& c) const;
  model::NosUser ActingUser(const Caller& caller) const;

  Deps deps_;
};

// New(Deps{}) gives handlers with no collaborator, which answer 503 past
// the caller checks.
std::shared_ptr<ServiceSettingsAPI> New(Deps deps);

}  // namespace sundrel::api::servicesettings
