// The drive backup to the family cloud storage at start-up: made only when
// the cloud storage clients exist (ncs.apiBaseUrl): the writer over the
// object storage and the account API, browsing, restorations and the wipe
// with their client notifications, the "ncs" hooks handed to the remote
// backup task manager, and the service the API and the post-restore ask.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/client.h"
#include "internal/notification/ncsbackup.h"
#include "internal/remotebackup/ncsbackup/backend.h"
#include "internal/remotebackup/ncsbackup/browse.h"
#include "internal/remotebackup/ncsbackup/delete.h"
#include "internal/remotebackup/ncsbackup/post_restore.h"
#include "internal/remotebackup/ncsbackup/restore.h"
#include "internal/consolebackup/service.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/oauth2_manager.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/s3_manager.h"
#include "internal/remotebackup/smb_manager.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/remotebackup/ncsbackup/writer.h"
#include "internal/remotebackup/source_paths.h"
#include "internal/remotebackup/task_manager.h"
#include "orvane/internal/application/application.h"
#include "internal/ncs/api_client.h"
#include "internal/zdpath/service_path.h"
#include "internal/nlpgo/client.h"
#include "internal/ncs/storage.h"

namespace sundrel::cmd {

namespace {

namespace nb = sundrel::remotebackup::ncsbackup;
namespace rb = sundrel::remotebackup;
namespace fs = std::filesystem;

// A task's source folders (file API paths) as the drives they lie in: the
// folder resolved on disk, its drive found by that path, the drive's data
// root and the folder below it, the lock test and the NFS isolation.
class ConsoleSourceDrives final : public nb::SourceDrives {
 public:
  ConsoleSourceDrives(vask::logger::Logger log, std::shared_ptr<rb::SourceResolver> paths,
                      const sundrel::zdpath::ServicePaths& service_paths,
                      std::shared_ptr<sundrel::drives::Drives> drives,
                      std::shared_ptr<sundrel::filebrowser::DriveLockChecker> locks)
      : log_(std::move(log)),
        paths_(std::move(paths)),
        service_paths_(service_paths),
        drives_(std::move(drives)),
        locks_(std::move(locks)) {}

  // The result has one slot per entry of source_dirs, in the same order. A slot stays empty when
  // its folder cannot be resolved, has no drive, or lies outside the drive's data root, so callers
  // can match slots to folders by index.
  std::vector<std::optional<nb::SourceDrive>> Resolve(const sundrel::model::RemoteBackupTask& task) override {
    std::vector<std::optional<nb::SourceDrive>> out(task.source_dirs.size());
    const rb::ResolvedSources resolved = paths_->Resolve(task.source_dirs, task.created_by);
    // Bounded by both lists: if the resolver returns fewer entries than the task has folders, the
    // remaining slots stay empty.
    for (std::size_t i = 0; i < out.size() && i < resolved.sources.size(); ++i) {
      if (!resolved.sources[i]) continue;
      const std::string& full = resolved.sources[i]->full_path;
      // The try block sits inside the loop, so a drive lookup that throws costs this one folder
      // and the rest are still resolved.
      try {
        const auto [type, id] = drives_->GetDriveIDByFilePath(service_paths_, full);
        const sundrel::drives::Drive drive = drives_->GetDrive(id);
        const auto uuid = sundrel::model::Uuid::Parse(drive.id);
        if (!uuid) continue;
        const fs::path root = fs::path(drives_->GetDriveDataFileFullPath(service_paths_, drive.id, "")).lexically_normal();
        // A comparison of path text that does not touch the disk. With root /volume1/d, the folder
        // /volume1/d/docs/x gives docs/x, while /volume1/e gives ../e and is refused below. Both
        // sides are normalized first, so that dot segments cannot distort the result.
        const fs::path rel = fs::path(full).lexically_normal().lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") {
          log_.Warnf("source folder {} lies outside its drive's data root", full);
          continue;
        }
        nb::SourceDrive d;
        d.id = *uuid;
        // The resolver's name for the drive wins when there is one; otherwise the name in the
        // drive record is used.
        d.name = i < resolved.drive_names.size() && !resolved.drive_names[i].empty() ? resolved.drive_names[i]
                                                                                      : drive.name;
        d.type = drive.type;
        d.root = root.string();
        // A folder that is the data root itself compares as a single dot, which is stored as an
        // empty sub path.
        d.sub = rel == "." ? std::string() : rel.string();
        d.nfs_isolated = drive.nfs_isolated;
        // The lock test is made on the source folder's own path. Without a lock checker the drive
        // counts as unlocked.
        d.locked = locks_ && locks_->CheckIfResourceDriveLocked(full);
        // Stored last, once every lookup has succeeded, so a slot is either complete or empty.
        out[i] = std::move(d);
      } catch (const std::exception& e) {
        log_.Warnf("source folder {} of task {}: {}", task.source_dirs[i], task.basic.id.String(), e.what());
      }
    }
    return out;
  }

 private:
  vask::logger::Logger log_;
  std::shared_ptr<rb::SourceResolver> paths_;
  // A reference, so the service paths must outlive this object and whatever backend holds it.
  const sundrel::zdpath::ServicePaths& service_paths_;
  std::shared_ptr<sundrel::drives::Drives> drives_;
  std::shared_ptr<sundrel::filebrowser::DriveLockChecker> locks_;
};


// The remote backup's managers as the post-restore pass sees them; any of
// them may be absent. Wired last, when every one of them is built or never
// will be.
struct PostRestoreManagers {
  // Plain pointers without ownership: the remote backup family has to outlive the steps that use
  // them.
  rb::TaskManager* tasks = nullptr;
  rb::AccountManager* accounts = nullptr;
  rb::SMBManager* smb = nullptr;
  rb::LocalRemoteConfigs* local = nullptr;
  // The cloud storage family may go before the console backup's steps.
  std::weak_ptr<nb::Service> ncs;
};

// One object fills several roles of the restore helper by passing calls on to the managers. A
// missing manager is handled in two ways: some calls do nothing or return an empty or false
// answer, others throw Unavailable so that the helper sees a failure.
class PostRestoreSide final : public nb::PostRestoreTasks,
                              public nb::AccountStatusReader,
                              public nb::SMBRemoteRecreator,
                              public nb::LocalRemoteRecreator,
                              public nb::NCSCloudProber {
 public:
  explicit PostRestoreSide(PostRestoreManagers m) : m_(m) {}
  void SuppressNextConsoleRename() override {
    if (m_.tasks) m_.tasks->SuppressNextConsoleRename();
  }
  sundrel::model::RemoteBackupTasks GetTasks(const nb::PostCtx& ctx) override {
    // With no task manager the list is empty, so the helper gets no task from here to work on.
    if (!m_.tasks) return {};
    return m_.tasks->GetTasks(ctx);
  }
  // Needs the task manager. Its ids come from GetTasks, which returns none when there is no
  // manager; the same holds for MarkNCSInheritancePending.
  void PatchSchedule(const nb::PostCtx& ctx, const sundrel::model::Uuid& id,
                     const sundrel::model::RemoteBackupSchedule& schedule) override {
    sundrel::model::RemoteBackupTaskUpdate update;
    // Just the schedule is set in the update; its other fields keep their defaults.
    update.schedule = schedule;
    m_.tasks->PatchTask(ctx, id, update, false);
  }
  void MarkNCSInheritancePending(const nb::PostCtx& ctx, const sundrel::model::Uuid& id) override {
    m_.tasks->MarkNCSInheritancePending(ctx, id);
  }
  void CheckAccountsStatus(const nb::PostCtx& ctx) override {
    if (m_.accounts) m_.accounts->CheckAccountsStatus(ctx);
  }
  bool CredentialDecryptable(const nb::PostCtx& ctx, const sundrel::model::Uuid& id) override {
    // Without an account manager no credential counts as decryptable.
    return m_.accounts && m_.accounts->CredentialDecryptable(ctx, id);
  }
  std::vector<sundrel::model::RemoteBackupAccount> ListAccounts(const nb::PostCtx& ctx) override {
    // Throws instead of returning an empty list, so a missing account manager is not mistaken for
    // a console without linked accounts.
    if (!m_.accounts) throw vask::errors::Unavailable("remote backup accounts not wired");
    return m_.accounts->ListAccounts(ctx);
  }
  void RecreatePasswordlessConfig(const nb::PostCtx& ctx, const sundrel::model::RemoteBackupTask& task) override {
    if (m_.smb) m_.smb->RecreatePasswordlessConfig(ctx, task);
  }
  void RecreateKelvoConfig(const nb::PostCtx& ctx, const sundrel::model::RemoteBackupTask& task) override {
    // Unlike RecreatePasswordlessConfig, which skips quietly, this one reports a missing SMB
    // manager as an error.
    if (!m_.smb) throw vask::errors::Unavailable("smb destinations not wired");
    m_.smb->RecreateKelvoConfig(ctx, task);
  }
  bool RemoteHasPassword(const nb::PostCtx& ctx, const sundrel::model::RemoteBackupTask& task) override {
    return m_.smb && m_.smb->RemoteHasPassword(ctx, task);
  }
  void RecreateConfig(const nb::PostCtx& ctx, const sundrel::model::RemoteBackupTask& task) override {
    if (m_.local) m_.local->RecreateConfig(ctx, task);
  }
  bool HasCloudSpaceData(const nb::PostCtx& ctx) override {
    // The lock holds the service for the length of the query. If the family has gone since the
    // wiring, the caller gets the same error as for storage that was not configured.
    const auto ncs = m_.ncs.lock();
    if (!ncs) throw nb::ErrNotConfigured();
    return ncs->HasCloudSpaceData(ctx);
  }

 private:
  const PostRestoreManagers m_;
};

// The S3-type or OAuth2 destination manager of the task's remote type.
template <typename Managers>
class AccountRecreator final : public nb::AccountRemoteRecreator {
 public:
  // Keeps a reference to the family's map, not a copy, so the map must outlive this object. The
  // lookup is made per call and sees the map as it is then.
  explicit AccountRecreator(const Managers& managers) : managers_(managers) {}
  void RecreateConfig(const nb::PostCtx& ctx, const sundrel::model::RemoteBackupTask& task,
                      const sundrel::model::RemoteBackupAccount& account) override {
    const auto it = managers_.find(task.remote.type);
    // A type without an entry and an entry holding a null manager are treated alike.
    if (it == managers_.end() || !it->second) throw vask::errors::Unavailable("no destination manager of the type");
    it->second->RecreateConfig(ctx, task, &account);
  }

 private:
  const Managers& managers_;
};

// `fn`, keeping the backend it calls for as long as it is held.
template <typename Fn>
Fn Keeping(const std::shared_ptr<nb::NCSBackend>& backend, Fn fn) {
  // An empty function is returned as it is. Wrapped, it would look set to anyone testing the hook,
  // and calling it would throw.
  if (!fn) return fn;
  // The closure carries a share of the backend beside the function, so the backend cannot be
  // destroyed while a copy of the hook exists, even in the middle of a call.
  return [backend, fn = std::move(fn)](auto&&... args) { return fn(std::forward<decltype(args)>(args)...); };
}

// The backend's "ncs" hooks as the task manager holds them: each keeps the
// backend until the family takes them back.
rb::ExecuteHook HooksKeeping(const std::shared_ptr<nb::NCSBackend>& backend) {
  rb::ExecuteHook hook = backend->Hook();
  // The three callables are replaced by their keeping versions; whatever else the hook holds stays
  // as the backend gave it.
  hook.pre_sync = Keeping(backend, std::move(hook.pre_sync));
  hook.full_sync = Keeping(backend, std::move(hook.full_sync));
  hook.check_health = Keeping(backend, std::move(hook.check_health));
  return hook;
}

}  // namespace

void WireRemoteBackupPostRestore(orvane::application::Application& app, const SystemServicesFamily* system_services,
                                 const RemoteBackupFamily* remote_backup, const NCSFamily* ncs_family) {
  if (!system_services || !system_services->ConsoleBackup() || !remote_backup) return;
  const auto ncs = ncs_family ? ncs_family->SharedBackup() : nullptr;
  // The cloud service goes from a shared to a weak pointer here, so the post-restore step does not
  // keep it alive.
  auto side = std::make_shared<PostRestoreSide>(PostRestoreManagers{.tasks = &remote_backup->Tasks(),
                                                                     .accounts = remote_backup->SharedAccounts().get(),
                                                                     .smb = &remote_backup->SMB(),
                                                                     .local = &remote_backup->LocalRemotes(),
                                                                     .ncs = ncs});
  nb::RestoreHelperDeps d;
  d.log = app.Logger("remoteBackupRestoreHelper");
  // The same object goes into four slots here and into a fifth below when the cloud service
  // exists.
  d.tasks = side;
  d.accounts = side;
  d.smb = side;
  d.local = side;
  d.s3 = std::make_shared<AccountRecreator<RemoteBackupFamily::S3Destinations>>(remote_backup->S3ByType());
  d.oauth2 =
      std::make_shared<AccountRecreator<RemoteBackupFamily::OAuth2Destinations>>(remote_backup->OAuth2ByType());
  d.cryptor = remote_backup->Cryptor();
  // Left unset when there was no cloud service at wiring. A service that disappears later is
  // reported by HasCloudSpaceData instead.
  if (ncs) d.ncs = side;
  auto helper = std::make_shared<nb::RestoreHelper>(d);
  // The closure owns the helper, and nothing else in this function keeps it after the return.
  system_services->ConsoleBackup()->AppendPostRestore({[helper] { helper->Run(); }});
}

void WireNCSBackup(orvane::application::Application& app, NCSFamily* ncs, const RemoteBackupFamily* remote_backup,
                   const AlarmsFamily* alarms, const EncryptionFamily* encryption,
                   const std::shared_ptr<sundrel::nlpgo::Client>& directory,
                   const sundrel::consolecontext::ConsoleContext& console, Teardowns& teardowns) {
  if (!ncs) return;
  // A family that is absent becomes a null pointer, and WireBackup copes with each: no task
  // manager means no backend, no drives means a set of its own, no notifications means no
  // notifiers, and no lock checker means drives count as unlocked.
  ncs->WireBackup(app, {.tasks = remote_backup ? &remote_backup->Tasks() : nullptr,
                        .drives = remote_backup ? remote_backup->DestinationDrives() : nullptr,
                        .notifications = alarms ? alarms->Notifications().get() : nullptr,
                        .drive_locks = encryption ? encryption->DriveLocks() : nullptr,
                        .directory = directory.get(),
                        .root_dir = console.zdc.root_dir,
                        .service_paths = &console.service_paths,
                        .teardowns = teardowns});
}

// Builds the parts in the order of their needs: writer, browsing, restorations, wipes, archives,
// the service that joins them, and last the backend hook. Where an earlier part must ask a later
// one, it gets a shared cell holding a weak pointer that is filled once the later part exists. The
// pointer is weak because the later parts hold the writer: a strong one would close a ring of
// owners that never frees itself.
void NCSFamily::WireBackup(orvane::application::Application& app, const BackupPeers& peers) {
  const auto section = Section(app, "ncs");
  // Retention waits for the task's restorations; the restore manager is
  // made after the writer.
  auto restores_late = std::make_shared<std::weak_ptr<nb::RestoreManager>>();
  auto archives_late = std::make_shared<std::weak_ptr<nb::ArchiveManager>>();
  nb::WriterDeps w;
  w.log = app.Logger("ncsBackupWriter");
  w.storage = storage_;
  w.api = nb::AccountAPIOf(api_);
  w.cache_dir = section.Text("cacheDir", "/volume1/.srv/.sundrel/ncs-backup/cache");
  // Both cells are read at call time. Until they are filled, or after the managers are gone, lock
  // gives null and the task counts as not busy.
  w.task_busy = [restores_late, archives_late](const sundrel::model::Uuid& task) {
    const auto r = restores_late->lock();
    const auto a = archives_late->lock();
    return (r && r->IsRestoring(task)) || (a && a->IsArchiving(task));
  };
  auto writer = std::make_shared<nb::Writer>(w);
  // The remote backup's drives are shared when it has them; otherwise a separate object is made
  // over the main database.
  auto drives = peers.drives ? peers.drives : std::make_shared<sundrel::drives::Drives>(app.RawDB());
  sundrel::notification::Manager* const notifications = peers.notifications;

  nb::ServiceDeps sd{app.Logger("ncsBackupService"), writer};
  // The drive test treats any exception from the lookup as a drive that is not there. The serve
  // folder lies below the cache folder, with the default at
  // /volume1/.srv/.sundrel/ncs-backup/cache/serve; an empty cacheDir leaves it empty rather than
  // yielding /serve at the file system root.
  sd.browse = std::make_shared<nb::BrowseService>(nb::BrowseDeps{
      app.Logger("ncsBackupBrowse"), writer,
      [drives](const sundrel::model::Uuid& id) {
        try {
          (void)drives->GetDrive(id.String());
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30), w.cache_dir.empty() ? std::string() : w.cache_dir + "/serve"});
  auto store = std::make_shared<nb::RestoreStore>(app.RawDB());
  try {
    // Has to run before the restore manager is made: at this point no restoration of this process
    // can have started, so whatever is unfinished in the store was left by an earlier run. A
    // database error is logged and the wiring goes on.
    if (const auto n = store->FailUnfinished(); n > 0) {
      app.Logger("ncsBackupRestore").Warnf("{} cloud restorations left unfinished were failed", n);
    }
  } catch (const std::exception& e) {
    app.Logger("ncsBackupRestore").Errorf("failed to end unfinished cloud restorations: {}", e.what());
  }
  nb::RestoreDeps rd;
  rd.log = app.Logger("ncsBackupRestore");
  rd.writer = writer;
  rd.store = store;
  rd.notifier = notifications ? sundrel::notification::NewNCSBackupRestoreNotifier(notifications) : nullptr;
  rd.log_dir = section.Text("restoreLogDir", "/volume1/.srv/.sundrel/ncs-backup/restore-logs");
  // Turns a drive id into the place to restore to, looked up per call so that the lock state is
  // current. A failed lookup gives an empty result, not an exception. The service paths are held
  // by pointer and must outlive the closure.
  rd.target = [drives, locks = peers.drive_locks, paths = peers.service_paths](
                  const sundrel::model::Uuid& id) -> std::optional<nb::RestoreTarget> {
    try {
      const auto drive = drives->GetDrive(id.String());
      nb::RestoreTarget t;
      t.root = drives->GetDriveDataFileFullPath(*paths, drive.id, "");
      t.locked = locks && locks->CheckIfResourceDriveLocked(t.root);
      return t;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // Restorations and wipes exclude each other, so each side asks about the other. The wipe
  // service, made second, can hold the restore manager directly; the restore manager has to go
  // through this cell.
  auto deletes_late = std::make_shared<std::weak_ptr<nb::DeleteService>>();
  rd.deleting = [deletes_late](const sundrel::model::Uuid& task) {
    const auto d = deletes_late->lock();
    return d && d->IsTaskInDeleteFlow(vask::ctx::Background(), task);
  };
  sd.restores = std::make_shared<nb::RestoreManager>(rd);
  *restores_late = sd.restores;
  nb::DeleteDeps dd;
  dd.log = app.Logger("ncsBackupDelete");
  dd.writer = writer;
  dd.db = app.RawDB();
  dd.notifier = notifications ? sundrel::notification::NewNCSBackupDeleteNotifier(notifications) : nullptr;
  // A strong pointer is fine in this direction, since the restore manager reaches back through a
  // weak one.
  dd.restoring = [restores = sd.restores](const sundrel::model::Uuid& task) { return restores->IsRestoring(task); };
  // The task manager is wired before this service.
  dd.backing_up = [tasks = peers.tasks](const sundrel::model::Uuid& task) {
    // Without a task manager no backup can be running, so the answer is false.
    return tasks && tasks->Executor().IsRunning(task);
  };
  // Once a task's cloud data is wiped, what browsing keeps for that task no longer matches the
  // storage and must be dropped.
  dd.wiped = [browse = sd.browse](const sundrel::model::Uuid& task) { browse->Invalidate(task); };
  sd.deletes = std::make_shared<nb::DeleteService>(dd);
  *deletes_late = sd.deletes;
  nb::ArchiveDeps ad;
  ad.log = app.Logger("ncsBackupArchive");
  ad.writer = writer;
  ad.browse = sd.browse;
  // The path is worked out at each call, not at wiring, so it follows the pool that is chosen at
  // that moment.
  ad.staging_root = [paths = peers.service_paths] { return paths->GetMinPoolServicePath()->String(); };
  ad.notifier = notifications ? sundrel::notification::NewNCSBackupArchiveNotifier(notifications) : nullptr;
  sd.archives = std::make_shared<nb::ArchiveManager>(ad);
  *archives_late = sd.archives;
  // The service takes its parts as they stand in sd, so browsing, restorations, wipes and archives
  // all have to be set before this line.
  backup_ = std::make_shared<nb::Service>(sd);
  // Raised once the service is complete. The flag lives in shared storage of its own, so the
  // teardown step and the functions from BackupServing can use it after the family is gone.
  serving_->store(true);
  // Nothing to stop once the family is gone (its restorations and wipes end
  // as they go).
  peers.teardowns.Add("stopping cloud storage backup restorations and wipes...",
                      [weak = std::weak_ptr(backup_), serving = serving_] {
                        // Shutdown runs before the flag drops, so BackupServing still answers true
                        // while the service is stopping. The weak pointer lets the step be skipped
                        // when the family went first.
                        if (auto svc = weak.lock()) svc->Shutdown();
                        serving->store(false);
                      });

  // Without a task manager the service still browses, restores and wipes; just the backend that
  // runs backups is left out, and tasks_ stays unset.
  if (!peers.tasks) return;
  auto paths = std::make_shared<rb::DirectorySources>(app.Logger("ncsBackend"), *app.RawDB(), *peers.service_paths,
                                                      peers.directory, peers.root_dir);
  nb::NCSBackendDeps b;
  b.log = app.Logger("ncsBackend");
  b.writer = writer;
  // Uses the same drives object and lock checker as browsing and restorations, so all of them
  // judge a drive alike.
  b.sources = std::make_shared<ConsoleSourceDrives>(b.log, paths, *peers.service_paths, drives, peers.drive_locks);
  const auto rb_section = Section(app, "remoteBackup").Raw();
  // Each level is checked before it is read. If a level is missing, log_dir keeps its default; if
  // just the key is missing, it becomes empty.
  if (rb_section.is_object() && rb_section.contains("syncTaskWorker") && rb_section["syncTaskWorker"].is_object()) {
    b.log_dir = rb_section["syncTaskWorker"].value("exportLogDir", "");
  }
  // A backup cycle changes what the cloud holds for the task, so the browsing state kept for it is
  // dropped, as after a wipe.
  b.after_cycle = [browse = sd.browse](const sundrel::model::Uuid& task) { browse->Invalidate(task); };
  backend_ = std::make_shared<nb::NCSBackend>(b);
  // Kept so that the destructor can take the hook back; set together with the hook, so a family
  // that installed none leaves the task manager alone.
  tasks_ = peers.tasks;
  // Comes last because the task manager can call the backend from here on, and the backend needs
  // everything built above.
  tasks_->SetNCSHook(HooksKeeping(backend_));
  app.Logger("ncsBackend").Info("cloud storage backup of drives ready");
}

// The task manager outlives the family: its "ncs" tasks go back to "ncs
// backend not registered" before the backend goes.
NCSFamily::~NCSFamily() {
  // Lowered first, so holders of a BackupServing function read false before the parts are taken
  // down.
  serving_->store(false);
  // An empty hook replaces the closures that share the backend. Left in place, they would keep the
  // backend, and through it the writer, alive beyond the family.
  if (tasks_) tasks_->SetNCSHook({});
}

std::function<bool()> NCSFamily::BackupServing() const {
  // Captures the shared flag and not this object, so the function stays valid, and reads false,
  // after the family is destroyed.
  return [serving = serving_] { return serving->load(); };
}

std::function<bool()> NCSServicePresent(const NCSFamily* ncs) {
  // Without a family the answer is a constant false. The family pointer is used during this call
  // alone and is not captured, so the returned function does not depend on its lifetime.
  if (!ncs) return [] { return false; };
  return ncs->BackupServing();
}

}  // namespace sundrel::cmd
