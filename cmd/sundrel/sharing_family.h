#pragma once

// The share-link family of the start-up: the links, their access tokens,
// the password attempt guard and the expiry of links on broken pools, built
// in that order and destroyed in reverse, with the hooks the family
// registered in the links' own lists, the pools' and the system handler's
// taken back before any of them goes. The cron jobs, the users and the
// shared drives keep their entries after the family goes: those hold the
// family's managers weakly and then do nothing.
//
//   s.sharing = WireFileSharing(app, {.directory = s.directory, ..., .phases = s.StartupPhases()});
//   s.late_share_links.Call([&](auto& links) { links.DeleteFileSharingByDriveIDs(ids); });

#include <memory>
#include <string>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/phases.h"
#include "cmd/sundrel/late.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser
namespace sundrel::zdstream {
class Stream;
}  // namespace sundrel::zdstream
namespace sundrel::group {
class HelperSlot;
}  // namespace sundrel::group
namespace sundrel::syseventservice {
class Service;
}  // namespace sundrel::syseventservice
namespace sundrel::system {
class Manager;
}  // namespace sundrel::system
namespace sundrel::filesharing {
class Manager;
class AccessManager;
class AttemptGuard;
class BrokenStoragePoolExpireWatcher;
}  // namespace sundrel::filesharing
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class CronJobs;
class EncryptionFamily;
class EventsFamily;
class FilesFamily;
class SharedDrivesFamily;
class StorageFamily;
class SystemServicesFamily;
class UsersFamily;
struct Handoff;

class SharingFamily {
 public:
  // The managers of the families built before this one that the links call
  // or register with; they must outlive the family.
  struct Peers {
    // The links' recipients and owners; may be null.
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    std::shared_ptr<const sundrel::filebrowser::Client> files;
    // Null: no drive is ever locked.
    std::shared_ptr<sundrel::filebrowser::DriveLockChecker> locks;
    // The durable stream of token revocations; null takes the in-memory queue.
    sundrel::zdstream::Stream* stream = nullptr;
    sundrel::group::HelperSlot& groups;
    // Null: nothing is reported.
    std::shared_ptr<sundrel::syseventservice::Service> events;
    // The configured drive root, for the links' URL paths.
    std::string root_dir;
    // The pools' service paths, which find the pool of a link's drive.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    // The pools' status events and provision states drive the expiry.
    std::shared_ptr<sundrel::storage::Service> storage;
    sundrel::storage::multipool::Manager& pools;
    // Remote access turned off takes every link.
    sundrel::system::Handler& system_handler;
    const sundrel::system::Manager& system;
    // Deleted, deactivated and NFS-isolated drives lose their links.
    sundrel::shareddrive::Manager& shared_drives;
    // A personal drive disabled or left without quota loses its links; may
    // be null.
    sundrel::userservice::UserService* users = nullptr;
    CronJobs& cron;
    // The slot through which the managers built before the family (the
    // shared drives' pool removal) reach the links: set once they exist,
    // cleared before they go.
    Late<sundrel::filesharing::Manager>& late_links;
  };
  // Builds the links from section "fileSharing" and the rest of the family
  // from its subsections, with their hooks, cron jobs, the expiry watcher's
  // teardown and the links' post-setup migrations. Throws when the links
  // cannot be built; a token manager that cannot is logged and left out.
  SharingFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases);
  ~SharingFamily();
  SharingFamily(const SharingFamily&) = delete;
  SharingFamily& operator=(const SharingFamily&) = delete;

  sundrel::filesharing::Manager& Links() const { return *links_; }
  // Shared with the link routes, the users and the trash's link cleaner.
  const std::shared_ptr<sundrel::filesharing::Manager>& SharedLinks() const { return links_; }
  // Shared with the link routes; null when the token manager could not start.
  const std::shared_ptr<sundrel::filesharing::AccessManager>& SharedAccessTokens() const { return access_tokens_; }
  const std::shared_ptr<sundrel::filesharing::AttemptGuard>& SharedAttemptGuard() const { return attempts_; }
  // The expiry watcher's lifetime, for the checks that it goes with the family.
  std::weak_ptr<const sundrel::filesharing::BrokenStoragePoolExpireWatcher> ExpireWatcherLifetime() const {
    return expire_watcher_;
  }

 private:
  // The link routes, the users and the trash's link cleaner keep it; its
  // drive subscriber and cron job hold it weakly.
  std::shared_ptr<sundrel::filesharing::Manager> links_;
  // The link routes keep it.
  std::shared_ptr<sundrel::filesharing::AccessManager> access_tokens_;
  // The link routes keep it; its cron job holds it weakly.
  std::shared_ptr<sundrel::filesharing::AttemptGuard> attempts_;
  // Shared only so that its teardown can hold it weakly; nothing else holds it.
  std::shared_ptr<sundrel::filesharing::BrokenStoragePoolExpireWatcher> expire_watcher_;
  // The guard's hooks in the links' delete lists, the watcher's in the
  // pools' and the links' in the system handler's and the users'; after
  // what they call, so taken back first.
  vask::observer::hooks::Handle link_hooks_;
  vask::observer::hooks::Handle pool_hooks_;
  vask::observer::hooks::Handle system_hooks_;
  vask::observer::hooks::Handle user_hooks_;
  // The links' subscriber in the shared drives' change subject.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
  // Cleared first when the family goes.
  Late<sundrel::filesharing::Manager>* late_links_ = nullptr;
};

// What the share-link step reads of the start-up; a family pointer may be
// null when the family is not there.
struct FileSharingInputs {
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const FilesFamily& files;
  const EncryptionFamily* encryption = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  sundrel::group::HelperSlot& group_lookups;
  const EventsFamily& events;
  const sundrel::consolecontext::ConsoleContext& console;
  const StorageFamily& storage;
  sundrel::system::Handler& system_handler;
  const sundrel::system::Manager& system_manager;
  const SharedDrivesFamily& shared_drives;
  const UsersFamily* users = nullptr;
  CronJobs& cron;
  Late<sundrel::filesharing::Manager>& late_share_links;
  // The expiry watcher's teardown and the links' post-setup migrations.
  Phases phases;
  // Its set_user_share_links gets the links.
  const Handoff& handoff;
};
// The share-link family (wiring_sharing.cpp), after the users and the file
// browser; the users get the links through the handoff.
std::unique_ptr<SharingFamily> WireFileSharing(orvane::application::Application& app,
                                               const FileSharingInputs& in);

}  // namespace sundrel::cmd
