#pragma once

// The Microsoft 365 backup family of the start-up: the backup service and
// its zip archives, built in that order and destroyed in reverse, with the
// hooks the family registered in the other families' managers (the pools'
// hook lists, the pool encryption manager's handler, the archive hooks)
// taken back before either goes.
//
//   s.m365 = WireM365Backup(app, {.zdc = s.zdc.get(), .console = s.console, .storage = s.storage.get(), ...});
//   if (s.m365) s.m365->Backup().UnmountTop(pool_id);

#include <memory>
#include <string>

#include "cmd/sundrel/family_peers_fwd.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::encryption::storage {
class Manager;
}  // namespace sundrel::encryption::storage
namespace sundrel::protect::m365backup::service {
class Service;
}  // namespace sundrel::protect::m365backup::service
namespace sundrel::protect::m365backup::archive {
class Archives;
}  // namespace sundrel::protect::m365backup::archive
namespace sundrel::api::m365backupapi {
struct Deps;
class M365BackupAPI;
}  // namespace sundrel::api::m365backupapi
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class AlarmsFamily;
class EncryptionFamily;
class EventsFamily;
class HTTPAPIFamily;
class NCSFamily;
class StorageFamily;
class SystemServicesFamily;
class Teardowns;

class M365Family {
 public:
  // The managers of the families built before this one that the backup
  // calls; each may be null when its family is not there. They must outlive
  // the family (they are built before it and go after it).
  struct Peers {
    // The configuration daemon creates and deletes the tasks' drives, owned
    // by `drive_user`.
    sundrel::client::Daemon* zdc = nullptr;
    std::string drive_user;
    sundrel::storage::multipool::Manager* pools = nullptr;
    sundrel::encryption::storage::Manager* pool_encryption = nullptr;
    sundrel::eventcenter::EventCenter* event_center = nullptr;
    // The restorations' client notifications.
    std::shared_ptr<sundrel::notification::Manager> notifications;
    sundrel::consolebackup::ConsoleBackup* console_backup = nullptr;
    // The pools' service folders, where the tasks' pools lie; never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };

  // Builds and starts the service, registers its teardown and its hooks in
  // the peers, then makes the archives. Null when the credential key or the
  // settings are unusable (logged).
  static std::unique_ptr<M365Family> Build(orvane::application::Application& app, const Peers& peers,
                                           Teardowns& teardowns);
  ~M365Family();
  M365Family(const M365Family&) = delete;
  M365Family& operator=(const M365Family&) = delete;

  sundrel::protect::m365backup::service::Service& Backup() const { return *backup_; }
  // The service's lifetime, for the checks that it goes with the family.
  std::weak_ptr<const sundrel::protect::m365backup::service::Service> BackupLifetime() const { return backup_; }
  // The routes' part of the family: the service and the archive jobs.
  void Serve(sundrel::api::m365backupapi::Deps& d) const;

 private:
  M365Family(orvane::application::Application& app, const Peers& peers,
             std::shared_ptr<sundrel::protect::m365backup::service::Service> backup, Teardowns& teardowns);
  // The registrations in the peers, the steps of the start-up in order.
  void Wire(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns);
  void TakeBackHooks();
  // Restorations: status changes become client notifications.
  void WireRestorations(const std::shared_ptr<sundrel::notification::Manager>& notifications);
  // Encryption: the service as the pool encryption manager's handler of
  // Microsoft 365 data, taken back when the family goes.
  void WireEncryption();
  // Archives: their staging folder and the service's hooks into their jobs.
  void WireArchives(orvane::application::Application& app);

  sundrel::encryption::storage::Manager* const pool_encryption_;
  // Shared with the backup routes, which hand it to the work they start
  // (content fetches, cloud restore reports); nothing else holds it.
  std::shared_ptr<sundrel::protect::m365backup::service::Service> backup_;
  std::unique_ptr<sundrel::protect::m365backup::archive::Archives> archives_;
  // The service's hooks in the pools' lists; last, so taken back first.
  vask::observer::hooks::Handle pool_hooks_;
};

// The Microsoft 365 backup family (wiring_m365.cpp), after the storage pool
// encryption manager it asks for pool keys; null when it cannot be built
// (logged). Each pointer may be null.
struct M365BackupInputs {
  // Creates and deletes the tasks' drives, owned by the console's drive user.
  sundrel::client::Daemon* zdc = nullptr;
  const sundrel::consolecontext::ConsoleContext& console;
  const StorageFamily* storage = nullptr;
  // The pool encryption manager, when the family has one.
  const EncryptionFamily* encryption = nullptr;
  const EventsFamily* events = nullptr;
  // The restorations' client notifications.
  const AlarmsFamily* alarms = nullptr;
  // The console backup's post-restore steps.
  const SystemServicesFamily* system_services = nullptr;
  Teardowns& teardowns;
};
std::unique_ptr<M365Family> WireM365Backup(orvane::application::Application& app, const M365BackupInputs& in);
// Cloud copy: the family cloud storage handed to the running service
// (wiring_m365_cloud.cpp); after WireNCS, nothing without the backup or the
// storage.
void WireM365Cloud(orvane::application::Application& app, const M365Family* m365, const NCSFamily* ncs);
// Cloud task restore: resumes the cloud restores a stop cut short
// (wiring_m365_cloud_restore.cpp); nothing without the backup.
void WireM365CloudRestore(const M365Family* m365);
// The family's handlers for the v2 table (wiring_m365.cpp): null without the
// HTTP API family's API base; the 503 answers without the service. Each
// pointer may be null.
struct M365BackupAPIInputs {
  // The API base, the API's configuration daemon client and the console's
  // cloud account.
  const HTTPAPIFamily* http_api = nullptr;
  const M365Family* m365 = nullptr;
  // The task guards' pool states.
  const StorageFamily* storage = nullptr;
  // The client notifications.
  const AlarmsFamily* alarms = nullptr;
  // The event center.
  const EventsFamily* events = nullptr;
  // The cloud storage account client of the cloud information route.
  const NCSFamily* ncs = nullptr;
  // The directory's user records; without it every read is refused.
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const sundrel::consolecontext::ConsoleContext& console;
};
std::shared_ptr<sundrel::api::m365backupapi::M365BackupAPI> NewM365BackupAPI(orvane::application::Application& app,
                                                                             const M365BackupAPIInputs& in);

}  // namespace sundrel::cmd
