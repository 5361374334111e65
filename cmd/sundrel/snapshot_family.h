#pragma once

// The snapshot family of the start-up: the snapshots' metadata folder and
// resource cleaner, the subvolume deletion cleaner, the progress of the
// deferred deletions, then the snapshot manager with its background work.
// Each step is built once the families it calls exist, in that order, and
// the members go in reverse; the family's hooks in the other families'
// lists are taken back before any of them goes.
//
//   s.snapshot = WireSnapshotPaths(app, *s.zdc, *s.storage, s.console);
//   s.snapshot->StartSubvolCleaner(app, {.notifications = n, .cron = *s.cron, ...});
//   s.snapshot->WireDeletions(lookups, notices, app.Logger("snapshotManager"));
//   s.snapshot->StartManager(app, {.system_handler = *s.system_handler, ...});
//   if (auto m = s.snapshot->Snapshots()) m->Routine();

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/late.h"
#include "vask/observer/hooks/hooks.h"

namespace vask::logger {
class Logger;
}  // namespace vask::logger
namespace sundrel::encryption::migration::mode {
class Manager;
}  // namespace sundrel::encryption::migration::mode
namespace sundrel::recycle {
class Manager;
}  // namespace sundrel::recycle
namespace sundrel::fileactivity {
class Service;
}  // namespace sundrel::fileactivity
namespace sundrel::cron {
class TimeWrapper;
}  // namespace sundrel::cron
namespace sundrel::subvol {
class Cleaner;
}  // namespace sundrel::subvol
namespace sundrel::snapshot::cleaner {
class ResourceCleaner;
}  // namespace sundrel::snapshot::cleaner
namespace sundrel::snapshot::deletion {
class Manager;
class Lookups;
class Notifier;
}  // namespace sundrel::snapshot::deletion
namespace sundrel::snapshot::manager {
class Manager;
}  // namespace sundrel::snapshot::manager
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class AlarmsFamily;
class CronJobs;
class EncryptionFamily;
class EventsFamily;
class RecycleFamily;
class SharedDrivesFamily;
class StorageFamily;
class SystemServicesFamily;
class Teardowns;
class UsersFamily;

class SnapshotFamily {
 public:
  // The first step's peers. They must outlive the family.
  struct Peers {
    sundrel::client::Daemon& zdc;
    sundrel::storage::multipool::Manager& pools;
    // The pools' service folders; never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };
  // The subvolume cleaner's.
  struct SubvolCleanerPeers {
    // The drive administrators hear when its deletions slow file operations
    // down; may be null.
    std::shared_ptr<sundrel::notification::Manager> notifications;
    // Its busy window and dead letters; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    std::string file_system_type;
    // The pools' service folders; outlive the family.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    CronJobs& cron;
  };
  // The snapshot manager's. The shared ones may be null; the others must
  // outlive the family.
  struct ManagerPeers {
    std::shared_ptr<sundrel::encryption::migration::mode::Manager> encryption_modes;
    std::shared_ptr<sundrel::notification::Manager> notifications;
    std::shared_ptr<sundrel::recycle::Manager> recycle;
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
    std::shared_ptr<sundrel::fileactivity::Service> file_activities;
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    // The drive schedules' clock; null: the system clock.
    std::shared_ptr<sundrel::cron::TimeWrapper> clock;
    std::string file_system_type;
    sundrel::system::Handler& system_handler;
    // May be null: no post-restore reset, no drive status changes.
    sundrel::consolebackup::ConsoleBackup* console_backup = nullptr;
    sundrel::shareddrive::Manager* shared_drives = nullptr;
    // The pools' service paths, where the snapshot records are exported.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    CronJobs& cron;
    // The callers built before the manager: set once it is built, cleared
    // when its background work has ended.
    Late<sundrel::snapshot::manager::Manager>& late;
  };

  // Stores the metadata folder name of section "snapshot", builds the
  // resource cleaner and registers the pools' metadata folder hook.
  SnapshotFamily(orvane::application::Application& app, const Peers& peers);
  ~SnapshotFamily();
  SnapshotFamily(const SnapshotFamily&) = delete;
  SnapshotFamily& operator=(const SnapshotFamily&) = delete;

  // The subvolume cleaner of section "subvolCleaner", with its pool hooks
  // and its cron job, started.
  void StartSubvolCleaner(orvane::application::Application& app, const SubvolCleanerPeers& peers);
  // Its workers, waiting tasks and busy evaluation end; nothing before it is
  // built.
  void StopSubvolCleaner() const;
  // The progress of the deferred deletions over both cleaners' hooks.
  void WireDeletions(std::shared_ptr<sundrel::snapshot::deletion::Lookups> lookups,
                     std::shared_ptr<sundrel::snapshot::deletion::Notifier> notifier,
                     const vask::logger::Logger& logger);
  // The snapshot manager of section "snapshot" with its schedules reset, its
  // hooks and its routine's cron job.
  void StartManager(orvane::application::Application& app, const ManagerPeers& peers);

  sundrel::snapshot::cleaner::ResourceCleaner& ResourceCleaner() const { return *resource_cleaner_; }
  std::weak_ptr<const sundrel::snapshot::cleaner::ResourceCleaner> ResourceCleanerLifetime() const {
    return resource_cleaner_;
  }
  // Each null before its step. Shared with the routes and the families
  // that hand them to work of their own.
  const std::shared_ptr<sundrel::subvol::Cleaner>& SubvolCleaner() const { return subvol_cleaner_; }
  const std::shared_ptr<sundrel::snapshot::deletion::Manager>& Deletions() const { return deletions_; }
  const std::shared_ptr<sundrel::snapshot::manager::Manager>& Snapshots() const { return snapshots_; }

 private:
  struct Background;

  sundrel::client::Daemon& zdc_;
  sundrel::storage::multipool::Manager& pools_;
  // The snapshot manager keeps it.
  std::shared_ptr<sundrel::snapshot::cleaner::ResourceCleaner> resource_cleaner_;
  // The snapshot manager, the snapshot routes and the system information keep it.
  std::shared_ptr<sundrel::subvol::Cleaner> subvol_cleaner_;
  // Its hooks in both cleaners (its own shared_from_this) and the snapshot routes keep it.
  std::shared_ptr<sundrel::snapshot::deletion::Manager> deletions_;
  // The routes, the encryption family and the system statistics keep it.
  std::shared_ptr<sundrel::snapshot::manager::Manager> snapshots_;
  // The snapshot tasks' background work, each on a thread of its own:
  // waited for when it goes, just before the manager. The manager's spawn
  // holds it weakly.
  std::shared_ptr<Background> background_;
  // The manager's subscriber in the shared drives' change list, which
  // outlives the family and would keep it.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
  // The family's hooks in the pools' and the system handler's lists; last,
  // so taken back first.
  vask::observer::hooks::Handle hooks_;
};

// Snapshots (wiring_snapshot.cpp): the family, with the metadata folder name
// of every pool, the resource cleaner, and the pool-ready hook that makes
// each pool's metadata folder, right after the streaming cache's.
std::unique_ptr<SnapshotFamily> WireSnapshotPaths(orvane::application::Application& app,
                                                  sundrel::client::Daemon& zdc, const StorageFamily& storage,
                                                  const sundrel::consolecontext::ConsoleContext& console);
// The subvolume deletion cleaner (wiring_snapshot_subvol_cleaner.cpp): its
// teardown first of all, before the family exists (it stops the cleaner of
// whatever `snapshot` holds then), so that it stops before the daemon client
// closes; the cleaner with its pool hooks and cron job right after the
// encryption's pool-ready hook (no busy notices without the alarms family).
void WireSubvolCleanerTeardown(const std::unique_ptr<SnapshotFamily>& snapshot, Teardowns& teardowns);
void WireSubvolCleaner(orvane::application::Application& app, SnapshotFamily& snapshot, const AlarmsFamily* alarms,
                       const std::function<std::chrono::system_clock::time_point()>& clock,
                       const sundrel::consolecontext::ConsoleContext& console, CronJobs& cron);
// The snapshot deletion progress (wiring_snapshot.cpp): the family's
// deletion manager on the subvolume cleaner's changes and the resource
// cleaner's announcements, once the users and the shared drives exist.
void WireSnapshotDeletions(orvane::application::Application& app, SnapshotFamily& snapshot,
                           const AlarmsFamily* alarms, const UsersFamily* users,
                           const SharedDrivesFamily* shared_drives,
                           const std::shared_ptr<sundrel::nlpgo::Client>& directory);
// What the snapshot manager's step reads of the start-up; a family pointer
// may be null when the family is not there.
struct SnapshotsInputs {
  SnapshotFamily& snapshot;
  const EncryptionFamily& encryption;
  const AlarmsFamily* alarms = nullptr;
  const RecycleFamily& recycle;
  const EventsFamily& events;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  // The drive schedules' clock; null: the system clock.
  const std::shared_ptr<sundrel::cron::TimeWrapper>& clock;
  const sundrel::consolecontext::ConsoleContext& console;
  sundrel::system::Handler& system_handler;
  const SystemServicesFamily* system_services = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  CronJobs& cron;
  Late<sundrel::snapshot::manager::Manager>& late;
};
// The family's snapshot manager, once the encryption modes, the cleaners,
// the console backup, the shared drives and the recycle bins exist: its
// schedules at once, its pool-ready, time-zone, deletion, post-restore and
// shared-drive hooks, and its routine's cron job.
void WireSnapshots(orvane::application::Application& app, const SnapshotsInputs& in);

}  // namespace sundrel::cmd
