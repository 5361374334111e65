#pragma once

// The family cloud storage family of the start-up: the account API client
// and the object storage over the credentials it hands out, then, as a later
// step, the drive backup into that storage (its service and the backend of
// the remote backup's "ncs" tasks). Built in that order and destroyed in
// reverse; the "ncs" hooks the family handed to the remote backup task
// manager are taken back before any of them goes.
//
//   s.ncs = WireNCS(app, s.remote_backup_test_endpoints, s.late_cloud_api);
//   WireNCSBackup(app, s.ncs.get(), s.remote_backup.get(), ..., s.console, s.teardowns);
//   if (s.ncs && s.ncs->SharedBackup()) s.ncs->SharedBackup()->HasCloudSpaceData(ctx);

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/late.h"

namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::drives {
class Drives;
}  // namespace sundrel::drives
namespace sundrel::ncs {
class CloudAPIClient;
class CloudStorage;
}  // namespace sundrel::ncs
namespace sundrel::remotebackup {
class TaskManager;
}  // namespace sundrel::remotebackup
namespace sundrel::remotebackup::ncsbackup {
class Service;
class NCSBackend;
}  // namespace sundrel::remotebackup::ncsbackup
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::cmd {

class AlarmsFamily;
class EncryptionFamily;
class RemoteBackupFamily;
class Teardowns;

class NCSFamily {
 public:
  // The clients' peer. It outlives the family.
  struct Peers {
    // The console's cloud account, built later in the start-up; the clients
    // ask it only when they are used.
    const Late<orvane::cloudapi::Manager>& late_cloud_api;
  };
  // The drive backup's peers; a pointer may be null when its family is not
  // there (no remote backup: no "ncs" task backend). All of it outlives the
  // family.
  struct BackupPeers {
    // The task manager the backend's hooks are handed to, and whose running
    // backups hold a task's wipe back.
    sundrel::remotebackup::TaskManager* tasks = nullptr;
    // The drive registry of the remote backup's destinations; null: one of
    // the family's own over the main database.
    std::shared_ptr<sundrel::drives::Drives> drives;
    sundrel::notification::Manager* notifications = nullptr;
    std::shared_ptr<sundrel::filebrowser::DriveLockChecker> drive_locks;
    sundrel::nlpgo::Client* directory = nullptr;
    // The drive-configuration root the tasks' source folders resolve under.
    std::string root_dir;
    // The pools' service folders (archives are staged in the first pool's);
    // never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    Teardowns& teardowns;
  };

  // The clients of section "ncs"; null when "apiBaseUrl" is empty or the
  // client refuses the settings (logged).
  static std::unique_ptr<NCSFamily> Build(orvane::application::Application& app, const Peers& peers);
  ~NCSFamily();
  NCSFamily(const NCSFamily&) = delete;
  NCSFamily& operator=(const NCSFamily&) = delete;

  // The next step, after the remote backup task manager: the writer,
  // browsing, restorations, wipes and archives with their client
  // notifications, the service and its teardown, then, with a task manager,
  // the backend of "ncs" tasks handed to it.
  void WireBackup(orvane::application::Application& app, const BackupPeers& peers);

  // Shared with the routes and the families that hand them to work of their
  // own.
  const std::shared_ptr<sundrel::ncs::CloudAPIClient>& SharedAPI() const { return api_; }
  const std::shared_ptr<sundrel::ncs::CloudStorage>& SharedStorage() const { return storage_; }
  // Null before WireBackup.
  const std::shared_ptr<sundrel::remotebackup::ncsbackup::Service>& SharedBackup() const { return backup_; }
  // Whether the backup service takes requests: from WireBackup until its
  // teardown has stopped it. Safe to call after the family is gone.
  std::function<bool()> BackupServing() const;
  // Every manager's lifetime by name, for the checks that they go with the
  // family.
  std::vector<std::pair<const char*, std::weak_ptr<const void>>> Lifetimes() const;

 private:
  NCSFamily(std::shared_ptr<sundrel::ncs::CloudAPIClient> api, std::shared_ptr<sundrel::ncs::CloudStorage> storage);

  // The object storage's credentials, the writer, the account routes and the M365 backup routes keep it.
  std::shared_ptr<sundrel::ncs::CloudAPIClient> api_;
  // The writer and the M365 backup keep it.
  std::shared_ptr<sundrel::ncs::CloudStorage> storage_;
  // The routes keep it; the teardown and the post-restore steps hold it weakly.
  std::shared_ptr<sundrel::remotebackup::ncsbackup::Service> backup_;
  // The teardown and BackupServing's answers keep it, past the family.
  std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(false);
  // The "ncs" hooks handed to the task manager keep it.
  std::shared_ptr<sundrel::remotebackup::ncsbackup::NCSBackend> backend_;
  // The task manager holding the backend's hooks (null without them); it
  // outlives the family, which takes them back as it goes.
  sundrel::remotebackup::TaskManager* tasks_ = nullptr;
};

// The family cloud storage family (wiring_ncs.cpp) with its clients, when
// ncs.apiBaseUrl is set, and the remote backup's test-only endpoints, set
// into `remote_backup_test_endpoints`; before WireRemoteBackup.
std::unique_ptr<NCSFamily> WireNCS(orvane::application::Application& app,
                                   std::map<std::string, std::string>& remote_backup_test_endpoints,
                                   const Late<orvane::cloudapi::Manager>& late_cloud_api);
// The family's drive backup (wiring_ncs_backup.cpp), after WireRemoteBackup:
// the writer, the "ncs" hooks of the task manager and the service; nothing
// without the family.
void WireNCSBackup(orvane::application::Application& app, NCSFamily* ncs, const RemoteBackupFamily* remote_backup,
                   const AlarmsFamily* alarms, const EncryptionFamily* encryption,
                   const std::shared_ptr<sundrel::nlpgo::Client>& directory,
                   const sundrel::consolecontext::ConsoleContext& console, Teardowns& teardowns);

}  // namespace sundrel::cmd
