// The snapshot family of the start-up: the metadata folder name of every
// pool and the resource cleaner of removed snapshots; the progress of the
// deferred deletions, which follows the subvolume cleaner's queue and the
// resource cleaner's announced batches; and the snapshot manager: drive
// snapshots on their schedules with retention and hard retention, the
// routine, the recovery of ready pools, the time zone, the deferred
// deletions' completions, the console restore and the shared drives' status
// changes, with its overviews in the drive listings. (The subvolume cleaner:
// wiring_snapshot_subvol_cleaner.cpp.)
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/consolebackup/data_service.h"
#include "internal/consolebackup/errors.h"
#include "internal/consolebackup/result_checker.h"
#include "internal/consolebackup/service.h"
#include "internal/cron/manager.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/fileactivity/service.h"
#include "internal/notification/manager.h"
#include "internal/recycle/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/deletion/manager.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/snapshot/path/path.h"
#include "internal/storage/multipool/manager.h"
#include "internal/subvol/cleaner.h"
#include "internal/system/handler.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"
#include "internal/nlpgo/helper/maps.h"
#include "internal/storage/background_tasks.h"
#include "vask/errors/error.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {
namespace {

using sundrel::model::Uuid;
namespace snap = sundrel::snapshot;

// The encryption mode list keeps a take and a restore of one drive apart
// from each other and from the drive's encryption work.
class ModeOpCenter final : public snap::task::OpCenter {
 public:
  explicit ModeOpCenter(std::shared_ptr<sundrel::encryption::migration::mode::Manager> modes)
      : modes_(std::move(modes)) {}
  // The function returned by the mode list is handed to the caller unchanged, here and for a
  // restore; this adapter keeps no record of what is registered.
  std::function<void()> RegisterTakeDriveSnapshot(const std::string& drive_path, const Uuid& snapshot_id) override {
    return Modes().RegisterTakeDriveSnapshot(drive_path, snapshot_id);
  }
  std::function<void()> RegisterRestoreFromSnapshot(const std::string& drive_path, const Uuid& snapshot_id) override {
    return Modes().RegisterRestoreFromSnapshot(drive_path, snapshot_id);
  }

 private:
  // The list may be null from the start, as the constructor accepts that. Both registrations pass
  // through here, so without a list a take or a restore gets an Unavailable error instead of going
  // on unregistered.
  sundrel::encryption::migration::mode::Manager& Modes() {
    if (!modes_) throw vask::errors::Unavailable("encryption mode list is not available");
    return *modes_;
  }
  std::shared_ptr<sundrel::encryption::migration::mode::Manager> modes_;
};

// The restore notices through the client notification manager (none
// without one).
class RestoreNotices final : public snap::core::RestoreNotifier {
 public:
  // A null manager is allowed: each method tests it and drops its notice, so a restore never fails
  // for want of notifications.
  explicit RestoreNotices(std::shared_ptr<sundrel::notification::Manager> notifications)
      : n_(std::move(notifications)) {}
  void RestoreTrigger(bool disabled) override {
    if (n_) n_->NotifyClients(n_->NewSnapshotRestoreTriggerNotification(disabled)->Events());
  }
  // Personal drives are named by user and storage profile together, shared drives by their one id;
  // hence the separate pairs of methods for progress and for deletions.
  void PersonalProgress(const Uuid& user_id, const Uuid& storage_profile_id, int total, int remaining,
                        double percent) override {
    if (n_) {
      n_->NotifyClients(
          n_->NewPDSnapshotDeleteRestoreProgressNotification(user_id, storage_profile_id, total, remaining, percent)
              ->Events());
    }
  }
  void SharedProgress(const Uuid& shared_drive_id, int total, int remaining, double percent) override {
    if (n_) {
      n_->NotifyClients(
          n_->NewSDSnapshotDeleteRestoreProgressNotification(shared_drive_id, total, remaining, percent)->Events());
    }
  }
  void PersonalDeletion(const Uuid& user_id, const Uuid& storage_profile_id, int succeeded, int failed) override {
    if (n_) {
      n_->NotifyClients(n_->NewPDSnapshotsDeletionNotification(user_id, storage_profile_id, succeeded, failed)->Events());
    }
  }
  void SharedDeletion(const Uuid& shared_drive_id, int succeeded, int failed) override {
    if (n_) n_->NotifyClients(n_->NewSDSnapshotsDeletionNotification(shared_drive_id, succeeded, failed)->Events());
  }

 private:
  std::shared_ptr<sundrel::notification::Manager> n_;
};

// Unlike the notices above, a recycle manager that has gone is an error here and not a silent
// skip, so the caller learns that the migration did not take place. The reference is weak, and the
// locked copy keeps the manager alive for the whole migration.
class RecycleBins final : public snap::task::RecycleMigrator {
 public:
  explicit RecycleBins(std::weak_ptr<sundrel::recycle::Manager> recycle) : recycle_(std::move(recycle)) {}
  void MigrateByPath(const std::string& drive_path, std::string_view trigger) override {
    auto recycle = recycle_.lock();
    if (!recycle) throw vask::errors::Unavailable("recycle manager is not available");
    recycle->MigrateByPath(drive_path, trigger);
  }

 private:
  std::weak_ptr<sundrel::recycle::Manager> recycle_;
};

// The shared drives' summaries, asked of the manager once it exists.
class SharedDriveSnapshots final : public sundrel::shareddrive::SnapshotOverview {
 public:
  // Keeps a reference to the slot and not to a manager, so it can be built before the manager
  // exists. The slot must outlive this object.
  explicit SharedDriveSnapshots(const Late<snap::manager::Manager>& snapshots) : snapshots_(snapshots) {}
  std::vector<sundrel::model::SharedDriveSnapshotSummary> GetSharedDriveSnapshotOverview() override {
    // While the slot is empty the answer is an empty list, so a drive listing still works before
    // the manager starts and after it goes.
    return snapshots_.With(
        [](snap::manager::Manager& m) { return m.GetSharedDriveSnapshotOverview(vask::ctx::Background()); },
        std::vector<sundrel::model::SharedDriveSnapshotSummary>{});
  }

 private:
  const Late<snap::manager::Manager>& snapshots_;
};

// What the scheduled runs report: the snapshot-create notification to every
// client, the system user's activity entry and the directory's user record.
snap::schedule::Reports ScheduledRunReports(const SnapshotFamily::ManagerPeers& peers) {
  // Missing peers are treated in two ways. The notify callbacks are always set and do nothing
  // without a notification manager, whereas journal and directory_user are left unset, so the
  // schedule side can see that they are absent.
  snap::schedule::Reports r;
  r.notify_personal = [n = peers.notifications](const sundrel::model::PersonalDriveSnapshot& snapshot,
                                                const std::string& err_code) {
    // The callback receives no id to pass as the first argument, so a default Uuid goes there; the
    // shared drive notice does the same.
    if (n) n->NotifyClients(n->NewPDSnapshotCreateNotification(Uuid(), snapshot, err_code)->Events());
  };
  r.notify_shared = [n = peers.notifications](const sundrel::model::SharedDriveSnapshot& snapshot,
                                              const std::string& err_code) {
    if (n) n->NotifyClients(n->NewSDSnapshotCreateNotification(Uuid(), snapshot, err_code)->Events());
  };
  if (peers.file_activities) {
    r.journal = [activities = peers.file_activities](const std::string& drive_id, const std::string& snapshot_id,
                                                     sundrel::model::Time taken, bool is_shared_drive) {
      activities->ReportSystemUserTakeSnapshot(drive_id, snapshot_id, taken, is_shared_drive);
    };
  }
  if (peers.directory) {
    r.directory_user = [directory = peers.directory](const std::string& user_id) {
      return directory->GetUser(user_id);
    };
  }
  return r;
}

// The refresh of the console backup's snapshot records after each change:
// the same services the console backup exports.
std::pair<std::shared_ptr<sundrel::consolebackup::Service>, std::shared_ptr<sundrel::consolebackup::Service>>
SnapshotDataServices(orvane::application::Application& app, const sundrel::zdpath::ServicePaths& paths) {
  const std::string dir = Section(app, "backup").Text("dir");
  auto files = sundrel::consolebackup::NewLocalFileOperator();
  // The personal service comes first and the shared one second. Both have the same pointer type,
  // so swapping them would still compile; StartManager unpacks them in this order. They share one
  // file operator and one folder.
  return {sundrel::consolebackup::NewPersonalDriveSnapshotService(app.Logger("consoleBackup"), dir,
                                                                  sundrel::consolebackup::ServicePathsOf(paths), files),
          sundrel::consolebackup::NewSharedDriveSnapshotService(app.Logger("consoleBackup"), dir,
                                                                sundrel::consolebackup::ServicePathsOf(paths), files)};
}


// The deletion manager's reads over the database, the user service, the
// shared drives and the directory.
class DeletionLookups final : public sundrel::snapshot::deletion::Lookups {
 public:
  // Each source may be null, as the wiring passes null for a family that is absent. It is checked
  // by the read that uses it and not here, so one missing source does not stop the reads that rely
  // on the others.
  DeletionLookups(std::shared_ptr<vask::database::Service> service, std::shared_ptr<vask::database::DB> db,
                  std::shared_ptr<sundrel::userservice::UserService> users,
                  std::shared_ptr<sundrel::shareddrive::Manager> drives, std::shared_ptr<sundrel::nlpgo::Client> directory)
      : service_(std::move(service)),
        db_(std::move(db)),
        users_(std::move(users)),
        drives_(std::move(drives)),
        directory_(std::move(directory)) {}

  bool CheckManager(const model::Uuid& id) override {
    return sundrel::access::CheckManager(Need(service_, "database service"), id);
  }
  std::vector<model::PersonalDrive> GetPersonalDrives() override {
    return Need(users_, "user service").GetPersonalDrives();
  }
  std::map<model::Uuid, model::NosUser> GetUserMap() override {
    // Asks with the no-cache option, so the user map is fetched for this call and not taken from
    // the client's cached copy.
    return sundrel::nlpgo::helper::GetUserMap(Need(directory_, "directory"), {sundrel::nlpgo::helper::WithNoCache()});
  }
  model::User GetUserByID(const model::Uuid& id) override {
    return sundrel::access::GetUserByID(Need(db_, "database"), id);
  }
  model::NosUser GetUser(const model::Uuid& id) override { return Need(directory_, "directory").GetUser(id.String()); }
  std::vector<model::SharedDrive> GetSharedDrives(const model::Uuid& user_id) override {
    // The user filter is passed on to the shared drive manager, so the list comes back already
    // narrowed to that user.
    return Need(drives_, "shared-drive manager").GetSharedDrives({sundrel::shareddrive::WithUserID(user_id)});
  }
  model::SharedDrive GetSharedDriveByID(const model::Uuid& id) override {
    return sundrel::access::GetSharedDriveByID(Need(db_, "database"), id);
  }

 private:
  std::shared_ptr<vask::database::Service> service_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<sundrel::userservice::UserService> users_;
  std::shared_ptr<sundrel::shareddrive::Manager> drives_;
  std::shared_ptr<sundrel::nlpgo::Client> directory_;
};

class DeletionNotices final : public sundrel::snapshot::deletion::Notifier {
 public:
  // The manager must not be null, as the method below uses it unchecked. WireSnapshotDeletions
  // keeps to this by building the object only when there is a notification manager, and passes a
  // null notifier otherwise.
  explicit DeletionNotices(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}
  void NotifySnapshotDeletion(const model::SnapshotDeletionNotif& notif) override {
    m_->NotifyClients(m_->NewSnapshotDeletionNotification(notif)->Events());
  }

 private:
  std::shared_ptr<sundrel::notification::Manager> m_;
};

}  // namespace

SnapshotFamily::SnapshotFamily(orvane::application::Application& app, const Peers& peers)
    : zdc_(peers.zdc), pools_(peers.pools) {
  // The metadata folder name is stored before any pool is handled; a name
  // that is no plain folder name turns the metadata off, with one error line.
  const auto logger = app.Logger("snapshotConfigManager");
  sundrel::snapshot::path::SetMetadataDir(Section(app, "snapshot").Text("metadataDir", std::string(sundrel::snapshot::path::kDefaultMetadataDir)), logger);
  // Made in the constructor, so it is already there when WireDeletions attaches the announcements
  // and when StartManager hands it to the snapshot manager.
  resource_cleaner_ = sundrel::snapshot::cleaner::NewResourceCleaner(app.RawDB(), zdc_, *peers.service_paths,
                                                                     app.Logger("snapshotManager"));
  // Registered from the constructor and so ahead of the snapshot manager's own pool-ready hook,
  // which StartManager adds later. The lambda only unpacks the pool's data into the separate
  // arguments that the callable takes.
  hooks_.Adopt(pools_.AddOnStoragePoolReadyCallback(
      [ready = sundrel::snapshot::path::ConfigManager(logger, *peers.service_paths).OnStoragePoolReady()](
          const vask::ctx::Context& ctx, const sundrel::storage::multipool::StoragePoolReadyData& d) {
        ready(ctx, d.id, d.mount_point, d.status);
      }));
}

// Background is still an incomplete type at this point. That is enough, because a shared_ptr takes
// its deleter when the object is created, which StartManager does after the full definition.
SnapshotFamily::~SnapshotFamily() = default;

void SnapshotFamily::WireDeletions(std::shared_ptr<sundrel::snapshot::deletion::Lookups> lookups,
                                   std::shared_ptr<sundrel::snapshot::deletion::Notifier> notifier,
                                   const vask::logger::Logger& logger) {
  // The new manager is reached by the cleaners only through the two hooks set below: the subvolume
  // cleaner's queue changes and the batches that the resource cleaner announces before it deletes.
  deletions_ = std::make_shared<sundrel::snapshot::deletion::Manager>(std::move(lookups), std::move(notifier), logger);
  // The subvolume cleaner is optional and is looked at only now. It has to be in place before this
  // call, or the deletion progress never hears of its queue.
  if (subvol_cleaner_) subvol_cleaner_->SetOnChangeHook(deletions_->ChangeHook());
  resource_cleaner_->SetPreAnnounceFn(deletions_->PreAnnounceFn());
}

std::unique_ptr<SnapshotFamily> WireSnapshotPaths(orvane::application::Application& app,
                                                  sundrel::client::Daemon& zdc, const StorageFamily& storage,
                                                  const sundrel::consolecontext::ConsoleContext& console) {
  // The pools are dereferenced, so the storage family must already have its pool manager.
  return std::make_unique<SnapshotFamily>(
      app, SnapshotFamily::Peers{.zdc = zdc, .pools = *storage.Pools(), .service_paths = &console.service_paths});
}

void WireSnapshotDeletions(orvane::application::Application& app, SnapshotFamily& snapshot,
                           const AlarmsFamily* alarms, const UsersFamily* users,
                           const SharedDrivesFamily* shared_drives,
                           const std::shared_ptr<sundrel::nlpgo::Client>& directory) {
  // Without the alarms family there is no notification manager, and the deletion manager is then
  // given a null notifier.
  auto notifications = alarms ? alarms->Notifications() : nullptr;
  snapshot.WireDeletions(
      std::make_shared<DeletionLookups>(app.DatabaseService(), app.RawDB(),
                                        users ? users->SharedService() : nullptr,
                                        shared_drives ? shared_drives->SharedManager() : nullptr, directory),
      notifications ? std::make_shared<DeletionNotices>(notifications) : nullptr, app.Logger("snapshotManager"));
}

// The snapshot tasks' background work, each on a thread of its own. When
// this goes (just before the snapshot manager) it waits for that work, and
// then the late callers of the manager get their fallbacks.
struct SnapshotFamily::Background {
  explicit Background(Late<snap::manager::Manager>& snapshots) : late(snapshots) {}
  // The wait has to come first: a task still running may call the manager through the late slot,
  // and clearing it earlier would give that task the fallback in the middle of its work.
  ~Background() {
    tasks.Wait();
    late.Clear();
  }
  // A copy would wait for the tasks and clear the slot a second time, so there is exactly one
  // owner of that duty.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  Late<snap::manager::Manager>& late;
  sundrel::storage::BackgroundTasks tasks;
};

std::shared_ptr<sundrel::shareddrive::SnapshotOverview> SharedDriveSnapshotOverviewOf(
    const Late<sundrel::snapshot::manager::Manager>& late_snapshots) {
  return std::make_shared<SharedDriveSnapshots>(late_snapshots);
}

std::function<std::map<sundrel::model::Uuid, vask::meta::Any>()> PersonalDriveSnapshotSummaries(
    const Late<sundrel::snapshot::manager::Manager>& late_snapshots) {
  // Captures the slot's address, so the function can be handed out before the manager exists. The
  // slot must outlive the function.
  return [late = &late_snapshots] {
    return late->With(
        [](snap::manager::Manager& m) {
          std::map<Uuid, vask::meta::Any> out;
          for (const auto& d : m.GetPersonalDriveSnapshotOverview(vask::ctx::Background())) {
            // Keyed by storage profile, so if two entries share a profile the later one replaces
            // the earlier. Only the brief form of the summary is passed on.
            out[d.storage_profile_id] = vask::meta::Any(d.summary.ToBrief());
          }
          return out;
        },
        std::map<Uuid, vask::meta::Any>{});
  };
}

std::function<sundrel::model::Uuid()> SnapshotRestoringDrive(
    const Late<sundrel::snapshot::manager::Manager>& late_snapshots) {
  return [late = &late_snapshots] {
    // A default Uuid is the answer when there is no manager.
    return late->With([](snap::manager::Manager& m) { return m.WhoIsBeingRestored(); }, Uuid());
  };
}

void SnapshotFamily::StartManager(orvane::application::Application& app, const ManagerPeers& peers) {
  const auto log = app.Logger("snapshotManager");
  // Unpacked in the order in which SnapshotDataServices returns them, personal before shared.
  auto [personal_data, shared_data] = SnapshotDataServices(app, *peers.service_paths);

  snap::manager::Deps d;
  d.db = app.RawDB();
  d.zdc = &zdc_;
  d.personal_data_svc = std::move(personal_data);
  d.shared_data_svc = std::move(shared_data);
  // The same object on which WireDeletions sets the announcement function, so the batches this
  // manager has it delete are announced to the deletion progress too.
  d.cleaner = resource_cleaner_;
  // Built even when the mode list is null; the error then comes with the first take or restore and
  // not at start-up.
  d.op_center = std::make_shared<ModeOpCenter>(peers.encryption_modes);
  d.notifier = std::make_shared<RestoreNotices>(peers.notifications);
  // Set only if there is a recycle manager now. One that goes later makes the migration throw
  // instead.
  if (peers.recycle) d.recycle = std::make_shared<RecycleBins>(peers.recycle);
  d.events = peers.event_center;
  // The drive schedules run on a cron manager of their own.
  std::vector<sundrel::cron::Option> cron_options;
  // Without a clock the cron manager keeps its own time handling.
  if (peers.clock) cron_options.push_back(sundrel::cron::WithTimeWrapper(peers.clock));
  d.cron = std::shared_ptr<sundrel::cron::Manager>(sundrel::cron::New(log, cron_options));
  // Created before the manager, since the spawn function below needs it. From here on the late
  // slot is cleared when this object goes.
  background_ = std::make_shared<Background>(peers.late);
  // The manager owns this function, so a strong capture would keep Background alive as long as the
  // manager, and its wait for the tasks would come too late. With the weak one, the family alone
  // decides when that wait happens.
  d.spawn = [work = std::weak_ptr<Background>(background_), log](std::function<void()> fn) {
    if (auto w = work.lock()) {
      w->tasks.Go(log, std::move(fn));
    } else {
      // The background list has gone with the teardown: none is left to join it.
      std::thread(std::move(fn)).detach();
    }
  };
  d.file_system_type = peers.file_system_type;
  d.service_paths = peers.service_paths;
  d.logger = log;
  // Setup state and time zone are both read from the core's current snapshot on each call, so a
  // change after start-up is seen without wiring anything again.
  d.is_setup = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().is_setup; };
  d.timezone = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().timezone; };
  d.last_restore_succeeded = [db = app.RawDB()] {
    const auto check = sundrel::consolebackup::ResultChecker(db).IsLastRestoreSuccess();
    if (check.error) {
      // A console that has never been restored has no record, and that counts as success because
      // no restore has failed. Any other error is thrown, so a failed lookup is not mistaken for a
      // good or a bad restore.
      if (vask::errors::HasCode(*check.error, sundrel::consolebackup::kErrNoRestoreRecord)) return true;
      throw *check.error;
    }
    return check.success;
  };
  // The list is built on each call from the service paths, so it follows the pools known at that
  // moment. The paths are held by plain pointer and must outlive the manager.
  d.pool_ids = [paths = peers.service_paths] {
    std::vector<std::string> ids;
    for (const auto& p : paths->AllServicePaths()) ids.push_back(p->StoragePoolID());
    return ids;
  };
  d.provision_state = [pools = &pools_](const std::string& id) {
    // The manager's dependencies take the state as a plain integer, so the enum is converted here.
    return static_cast<int>(pools->GetProvisionState(id));
  };
  // Holds the cleaner by shared ownership, so the items can still be read if the family lets go of
  // it. Without a cleaner the function is left unset.
  if (subvol_cleaner_) d.subvol_items = [cleaner = subvol_cleaner_] { return cleaner->Items(); };
  if (peers.directory) {
    d.user_full_names = [directory = peers.directory] {
      return sundrel::nlpgo::helper::GetIDUserFullNameMap(*directory);
    };
  }
  d.reports = ScheduledRunReports(peers);
  snapshots_ = snap::manager::NewManager(std::move(d), snap::manager::SettingsFromSection(Section(app, "snapshot")));
  // Filled before the schedules are set, so the overviews and the restoring drive can be asked for
  // even if the reset below fails.
  peers.late.Set(snapshots_.get());

  // Every schedule at once; the hooks reach the manager weakly, as it goes
  // before the managers that call them.
  std::weak_ptr<snap::manager::Manager> weak = snapshots_;
  // A failure is logged and the wiring goes on, so the hooks and the routine are still attached. A
  // console restore calls Reset again and gives the schedules another chance.
  try {
    snapshots_->Reset();
  } catch (const std::exception& e) {
    log.Errorf("failed to reset snapshot schedules: {}", e.what());
  }
  hooks_.Adopt(pools_.AddOnStoragePoolReadyCallback(
      [ready = snapshots_->OnStoragePoolReady()](const vask::ctx::Context& ctx,
                                                 const sundrel::storage::multipool::StoragePoolReadyData& r) {
        ready(ctx, r.id, r.mount_point, r.status);
      }));
  hooks_.Adopt(peers.system_handler.AddOnTimezoneChangedCallback([weak] {
    if (auto m = weak.lock()) m->OnTimezoneChanged();
  }));
  if (subvol_cleaner_) {
    // A different hook from the change hook that WireDeletions sets on the same cleaner: that one
    // follows the queue for progress, while this one tells the manager by name that a deletion has
    // finished.
    subvol_cleaner_->SetOnCompleteHook([weak](const std::string& name) {
      if (auto m = weak.lock()) m->OnSnapshotDeletionComplete(name);
    });
  }
  // After the group refresh and the re-provisioning of the pools.
  if (peers.console_backup) {
    peers.console_backup->AppendPostRestore({[weak] {
      if (auto m = weak.lock()) m->Reset();
    }});
  }
  if (peers.shared_drives) {
    // The registrations are kept as a member because the subscriptions must last beyond this
    // function; the drive changes reach the manager through them.
    drive_changes_ = std::make_unique<vask::observer::subject::Registrations>(peers.shared_drives->OnChanged());
    snap::manager::OnSharedDriveChanged(snapshots_, *drive_changes_);
  }
  // The routine runs on the cron manager passed in, not on the one made above for the drive
  // schedules, so it does not depend on those having been set. The weak pointer turns a run after
  // the manager has gone into a no-op.
  peers.cron.Add(Section(app, "snapshot").Text("schedule"),
                 [weak] {
                   if (auto m = weak.lock()) m->Routine();
                 },
                 "add snapshot cronjob err: {}");
}

// Alarms, system services and shared drives may be absent and then become null. The console backup
// and the shared drive manager are passed as raw pointers that StartManager uses only during the
// call, whereas the service paths are kept by the manager, so the console context must outlive it.
void WireSnapshots(orvane::application::Application& app, const SnapshotsInputs& in) {
  in.snapshot.StartManager(
      app, {.encryption_modes = in.encryption.SharedModes(),
            .notifications = in.alarms ? in.alarms->Notifications() : nullptr,
            .recycle = in.recycle.SharedManager(),
            .event_center = in.events.SharedCenter(),
            .file_activities = in.events.Journal(),
            .directory = in.directory,
            .clock = in.clock,
            .file_system_type = in.console.file_system_type,
            .system_handler = in.system_handler,
            .console_backup = in.system_services ? in.system_services->ConsoleBackup().get() : nullptr,
            .shared_drives = in.shared_drives ? in.shared_drives->SharedManager().get() : nullptr,
            .service_paths = &in.console.service_paths,
            .cron = in.cron,
            .late = in.late});
}

}  // namespace sundrel::cmd
