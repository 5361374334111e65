#pragma once

// The identity family of the start-up: the console status handler and the
// identity product's publisher, with its cron job, the console core's
// status and network changes, its hooks in the pools', the users', the
// service manager's and the console status handler's lists, its
// subscription in the shared drives' change list, its start routine once
// set up and its teardown. Its registrations are taken back when it goes,
// the hooks first; the phase lists and the cron keep their entries, which
// hold the publisher weakly.
//
//   s.nid = WireNID(app, {.zdc = *s.zdc, .storage = s.storage.get(), ..., .phases = s.StartupPhases()});
//   s.nid->Publisher().UpdateUserCredentials(reason, ids);

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/phases.h"
#include "cmd/sundrel/late.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::network {
class Manager;
}  // namespace sundrel::network
namespace sundrel::shadowuser {
class Manager;
}  // namespace sundrel::shadowuser
namespace sundrel::consolestatus {
class Handler;
}  // namespace sundrel::consolestatus
namespace sundrel::nid {
class Manager;
}  // namespace sundrel::nid
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class CronJobs;
class SharedDrivesFamily;
class StorageFamily;
class SystemServicesFamily;
class UsersFamily;

class NIDFamily {
 public:
  // The managers of the families built before this one. The references and
  // pointers must outlive the family; the shadow accounts, the shared
  // drives and the hardware may be null.
  struct Peers {
    sundrel::client::Daemon& zdc;
    // Kept by the publisher's hardware source.
    std::shared_ptr<const sundrel::features::HardwareManager> hardware;
    sundrel::network::Manager* network = nullptr;
    sundrel::shadowuser::Manager* shadow_users = nullptr;
    // Shared with the routine's check of provisioned pools.
    std::shared_ptr<sundrel::storage::multipool::Manager> pools;
    sundrel::userservice::UserService& users;
    sundrel::service::Manager& services;
    sundrel::shareddrive::Manager* shared_drives = nullptr;
    // Read when the start routine runs.
    const Late<orvane::cloudapi::Manager>& cloud_api;
    CronJobs& cron;
    // The pools' service folders; never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };
  // Builds the handler and the publisher of section "nid" and registers
  // them everywhere they are called from.
  NIDFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases);
  ~NIDFamily();
  NIDFamily(const NIDFamily&) = delete;
  NIDFamily& operator=(const NIDFamily&) = delete;

  sundrel::nid::Manager& Publisher() const { return *nid_; }
  // Shared with the routes that read the console record.
  const std::shared_ptr<sundrel::nid::Manager>& SharedPublisher() const { return nid_; }
  // The handler's lifetime, for the checks that it goes with the family.
  std::weak_ptr<const sundrel::consolestatus::Handler> ConsoleStatusLifetime() const { return console_status_; }

 private:
  struct Core;

  // Takes back every registration, then ends the start routine.
  void TakeBack();

  // The console core's status subscription reaches it weakly.
  std::shared_ptr<sundrel::consolestatus::Handler> console_status_;
  std::shared_ptr<sundrel::nid::Manager> nid_;
  // The console core's subscriptions and the start routine's stop; shared
  // with the teardown, which reaches it weakly.
  std::shared_ptr<Core> core_;
  // The publisher's subscriber in the shared drives' change list, which
  // outlives the family.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
  // The hooks in the pools', the users', the service manager's and the
  // handler's lists; last, so taken back first.
  vask::observer::hooks::Handle hooks_;
};

// The identity product's publisher (wiring_nid.cpp), once the users, their
// shadow accounts, the shared drives and the system services exist: its
// cron job, console-status and network subscriptions, pool, user-service
// and service hooks, the shared-drive changes and the after-set-up start
// routine. The later families and the routes take the publisher from s.nid.
// What the step reads of the start-up; the shared drives, the network and
// the hardware may be null (the family needs the storage's pools).
struct NIDInputs {
  sundrel::client::Daemon& zdc;
  const std::shared_ptr<const sundrel::features::HardwareManager>& hardware;
  sundrel::network::Manager* network = nullptr;
  const UsersFamily& users;
  const StorageFamily* storage = nullptr;
  const SystemServicesFamily& system_services;
  const SharedDrivesFamily* shared_drives = nullptr;
  const Late<orvane::cloudapi::Manager>& late_cloud_api;
  CronJobs& cron;
  const sundrel::consolecontext::ConsoleContext& console;
  Phases phases;
};
std::unique_ptr<NIDFamily> WireNID(orvane::application::Application& app, const NIDInputs& in);

}  // namespace sundrel::cmd
