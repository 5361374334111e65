#pragma once

// The users family of the start-up: the user service with its personal
// drives and directory assignments, the hand-over of deactivated and removed
// personal drives, the drives each user reaches over SMB, and the users'
// shadow SMB accounts and per-user shares, which follow the users through
// the service's hook lists. The hooks it registered in the pools' lists, the
// service's own and the storage's migration events go before its managers;
// its cron jobs, which the cron keeps, hold the service weakly.
//
//   s.users = WireUsers(app, {.directory = s.directory, .zdc = *s.zdc, ..., .handoff = handoff});
//   WireUsersTransferTeardown(s.users, s.teardowns);
//   s.users->Service().SyncUsers();

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "vask/observer/hooks/hooks.h"

namespace vask::observer::subject {
class Observable;
}  // namespace vask::observer::subject
namespace sundrel::userservice {
struct Collaborators;
struct TransferDeps;
class StoragePools;
class SharedDriveSamba;
class PersonalDriveTransfer;
}  // namespace sundrel::userservice
namespace sundrel::niddrivelist {
class Manager;
}  // namespace sundrel::niddrivelist
namespace sundrel::shadowuser {
class Manager;
}  // namespace sundrel::shadowuser
namespace sundrel::usershare {
class Manager;
}  // namespace sundrel::usershare
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::userservice {
class AlarmDefaultSettings;
class DriveNotifications;
}  // namespace sundrel::userservice
namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::model {
struct Uuid;
}  // namespace sundrel::model
namespace vask::meta {
class Any;
}  // namespace vask::meta

namespace sundrel::cmd {

template <class T>
class Late;
class AlarmsFamily;
class CronJobs;
class EncryptionFamily;
class EventsFamily;
class GroupsFamily;
class SharedDrivesFamily;
class StorageFamily;
class Steps;
class SystemServicesFamily;
class Teardowns;
struct Handoff;

class UsersFamily {
 public:
  // The managers of the families built before this one. The references
  // must outlive the family; the storage may be null.
  struct Peers {
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    sundrel::client::Daemon& zdc;
    sundrel::storage::multipool::Manager& pools;
    // The pools as the user service places personal drives on them.
    std::shared_ptr<sundrel::userservice::StoragePools> storage_pools;
    // Its legacy-pool migrations rewrite the users' shadow shares.
    sundrel::storage::Service* storage = nullptr;
    // The shared drives as a user reaches them over SMB.
    std::shared_ptr<sundrel::userservice::SharedDriveSamba> shared_drives;
    std::string file_system_type;
    // The pools' service paths, the roots of the users' drives and shares;
    // never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    CronJobs& cron;
    Steps& after_setup;
  };

  // Builds the user service with `collaborators` and its scheduled jobs of
  // section "userservice", the transfer with `transfer`, the drive list, the
  // shadow accounts (sealing key of section "secretPassword", made when
  // missing) and the per-user shares, registers their hooks, and adds the
  // users' steps to `after_setup`.
  UsersFamily(orvane::application::Application& app, const Peers& peers,
              sundrel::userservice::Collaborators collaborators, sundrel::userservice::TransferDeps transfer);
  ~UsersFamily();
  UsersFamily(const UsersFamily&) = delete;
  UsersFamily& operator=(const UsersFamily&) = delete;

  sundrel::userservice::UserService& Service() const { return *users_; }
  // Shared with the routes and the families that keep the service.
  const std::shared_ptr<sundrel::userservice::UserService>& SharedService() const { return users_; }
  // The transfer until its teardown drops it (then null).
  const std::shared_ptr<sundrel::userservice::PersonalDriveTransfer>& Transfer() const { return transfer_; }
  const std::shared_ptr<sundrel::niddrivelist::Manager>& DriveList() const { return drive_list_; }
  const std::shared_ptr<sundrel::shadowuser::Manager>& ShadowUsers() const { return shadow_users_; }
  const std::shared_ptr<sundrel::usershare::Manager>& UserShares() const { return user_shares_; }

  // The service's background tasks end; none starts after.
  void StopBackground();
  // The wiring's share of the transfer goes.
  void DropTransfer();

 private:
  // The routes and the families built after it keep it; its sync job holds it weakly.
  std::shared_ptr<sundrel::userservice::UserService> users_;
  // The storage routes keep it; the teardown drops the family's share.
  std::shared_ptr<sundrel::userservice::PersonalDriveTransfer> transfer_;
  // The API frame and the identity routes keep it.
  std::shared_ptr<sundrel::niddrivelist::Manager> drive_list_;
  // Its hooks in the service's lists, its steps and the identity routes keep it.
  std::shared_ptr<sundrel::shadowuser::Manager> shadow_users_;
  // Its hooks in the service's lists and its after-set-up sync keep it.
  std::shared_ptr<sundrel::usershare::Manager> user_shares_;
  // The after-set-up renaming of storage profiles, retried with a back-off;
  // its stop ends the retries at once.
  std::jthread profile_names_retry_;
  // The storage's legacy-pool migrations, held while the family subscribes.
  std::shared_ptr<vask::observer::subject::Observable> migrated_;
  // The family's hooks in the pools' lists and the service's own, and its
  // subscription to the storage's migrations; last, so taken back first.
  vask::observer::hooks::Handle hooks_;
  std::unique_ptr<vask::observer::subject::Registrations> migrations_;
};

// Users (wiring_users.cpp): the users and their personal drives once the
// shared drives exist. What the step reads of the start-up; a family
// pointer may be null when the family is not there. The alarms' patcher of
// a new or promoted manager's default alarms and their drive notifications
// (null before WireAlarms), and the snapshot summaries and backup tasks of
// the personal drives (none until the snapshot manager and the task manager
// are wired), come as those families hand them out. The step sets the name
// checks and the share-link setter in `handoff`.
struct UsersInputs {
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  sundrel::client::Daemon& zdc;
  const StorageFamily& storage;
  const GroupsFamily& groups;
  const EncryptionFamily& encryption;
  const EventsFamily* events = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  const AlarmsFamily* alarms = nullptr;
  std::function<std::map<sundrel::model::Uuid, vask::meta::Any>()> snapshot_summaries;
  std::function<std::map<sundrel::model::Uuid, std::vector<vask::meta::Any>>()> remote_backup_tasks;
  const Late<sundrel::filebrowser::Client>& late_files;
  const sundrel::consolecontext::ConsoleContext& console;
  CronJobs& cron;
  Steps& after_setup;
  Handoff& handoff;
};
std::unique_ptr<UsersFamily> WireUsers(orvane::application::Application& app, const UsersInputs& in);
// The drop of the wiring's share of the personal drive transfer, right
// after the users: it reads `users` when it runs, and does nothing once the
// family is gone.
void WireUsersTransferTeardown(const std::unique_ptr<UsersFamily>& users, Teardowns& teardowns);
// The end of the users' background tasks, among the first teardowns: the
// tasks call the daemon client, which a later teardown closes. It reads
// `users` when it runs (the family is built later), and does nothing
// without it.
void WireUsersTeardown(const std::unique_ptr<UsersFamily>& users, Teardowns& teardowns);
// The personal drives' consistency with the pool's trash, the third of the
// pools' provisioning hooks; the daemon client and the console context
// outlive it.
std::function<void(const std::string& pool_id, bool first_init)> PersonalDriveConsistencyHook(
    orvane::application::Application& app, sundrel::client::Daemon& zdc,
    const sundrel::consolecontext::ConsoleContext& console);
// The users' steps after a restore of the console backup, appended once the
// console backup exists: the shadow accounts' clean-up (where the users
// family is built) and the renaming of storage profiles from `directory`.
void AppendUserPostRestore(orvane::application::Application& app, const UsersFamily* users,
                           const SystemServicesFamily& system_services,
                           const std::shared_ptr<sundrel::nlpgo::Client>& directory);

}  // namespace sundrel::cmd
