// The v1 snapshot and snapshot-setting routes' collaborators: the snapshot
// manager as the factory of drive and setting controllers, the user,
// directory and shared-drive lookups, the client notices and journal entries
// of finished takes and restores, the SMB share closer and the drive locks
// of restores, the event center, the deletion progress over the subvolume
// cleaner's queue, and the teardown's wait for the snapshot tasks that still
// run in the background.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/shared/services.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/api/snapshotapi/resources.h"
#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/model/drivepath/path.h"
#include "internal/drives/drive.h"
#include "internal/encryption/storage/manager.h"
#include "internal/encryption/system/layout.h"
#include "internal/eventcenter/center.h"
#include "internal/fileactivity/service.h"
#include "internal/notification/manager.h"
#include "internal/samba/closer.h"
#include "internal/snapshot/deletion/manager.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/subvol/cleaner.h"
#include "orvane/internal/application/application.h"
#include "internal/nlpgo/client.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// How long the teardown waits for the snapshot tasks still running in the
// background (takes, and restores on ZFS).
constexpr std::chrono::seconds kSnapshotTasksWait{60};

}  // namespace

// Families are passed in as possibly null and tested here once, at wiring. What a missing one
// means differs by field: the client notices and journal entries quietly do nothing, the drive
// locks become empty functions, and the lookups hand their pointer to Need when a request calls
// them. The closures keep addresses inside in.console and the report keeps &in.events, so the
// objects behind both must outlive the returned Deps.
sundrel::api::snapshotapi::Deps SnapshotAPIDeps(orvane::application::Application& app, const SnapshotAPIInputs& in) {
  const auto& services = in.services;
  auto notifications = in.alarms ? in.alarms->Notifications() : nullptr;
  std::shared_ptr<sundrel::snapshot::manager::Manager> snapshots;
  std::shared_ptr<sundrel::subvol::Cleaner> subvol_cleaner;
  std::shared_ptr<sundrel::snapshot::deletion::Manager> deletions;
  // Without the snapshot family the three pointers stay null: no teardown step is added, and
  // controllers, personal_settings and shared_settings are all null, since the one manager fills
  // all three fields.
  if (in.snapshot) {
    snapshots = in.snapshot->Snapshots();
    subvol_cleaner = in.snapshot->SubvolCleaner();
    deletions = in.snapshot->Deletions();
  }
  // The handlers' completion callbacks run on the threads of the snapshot
  // tasks and reach the handler, the client notifications and the journal:
  // the teardown lets those tasks end before any of them goes (nothing to
  // wait for once the manager is gone).
  if (snapshots) {
    // The step holds the manager weakly, so the teardown list does not itself keep the manager
    // alive. The returned Deps does share ownership of it, through its controller and settings
    // fields.
    in.teardowns.Add("waiting for background snapshot tasks...",
                     [weak = std::weak_ptr(snapshots), log = app.Logger("api")] {
                       // The locked pointer is held in a local for the whole wait, so the manager
                       // and its scheduler cannot be destroyed while this thread is blocked in
                       // Wait.
                       auto m = weak.lock();
                       // The wait is bounded so that one long task cannot hold up the shutdown for
                       // good. With tasks that need 20 seconds, Wait returns true and nothing is
                       // logged; with one that needs 90, it gives up at 60, the warning is written
                       // and the teardown goes on while that task is still running.
                       if (m && !m->Scheduler()->Wait(kSnapshotTasksWait)) {
                         log.Warnf("snapshot tasks still running after {}s", kSnapshotTasksWait.count());
                       }
                     });
  }
  // Designated initializers must follow the order in which Deps declares its fields, so a new
  // entry goes at its declared place, not at the end. Captures differ in ownership: the snapshot
  // manager, subvolume cleaner and deletion manager are shared, while the drive registry, journal
  // and encryption manager are held weakly and locked on each call.
  return sundrel::api::snapshotapi::Deps{
      .log = app.Logger("api"),
      .controllers = snapshots,
      .pool_states = {},  // the table's own
      .check_manager = [service = app.DatabaseService()](const model::Uuid& id) {
        // The capture runs app.DatabaseService() once, while Deps is being built, and every later
        // check uses that result. The database service therefore has to be set up before this
        // function is called.
        return sundrel::access::CheckManager(Need(service, "database service"), id);
      },
      .user_by_id = [services](const std::string& id) { return Need(services, "handler services").GetUserByID(id); },
      .directory_user = [directory = in.directory](const model::Uuid& id) {
        return Need(directory, "directory").GetUser(id.String());
      },
      .shared_drive_id = [db = app.RawDB()](const std::string& name) {
        return sundrel::access::GetSharedDriveID(Need(db, "database"), name);
      },
      .shared_drive_by_name = [db = app.RawDB()](const std::string& name) {
        try {
          return sundrel::access::GetSharedDriveByName(Need(db, "database"), name);
        } catch (const std::exception& e) {
          // An unknown name is an ordinary answer here: the caller gets a default-constructed
          // SharedDrive and has to recognise it by its empty fields. Any other failure, such as a
          // broken query, still propagates, so it cannot be mistaken for a missing drive. The
          // lookup by ID above has no such translation and lets not-found through as an exception.
          if (vask::errors::KindOf(e) == Kind::kNotFound) return model::SharedDrive{};
          // A bare throw passes on the original exception with its full type; throwing e would cut
          // it down to std::exception and lose the error kind.
          throw;
        }
      },
      .user_drive_id = [drives = std::weak_ptr(in.http_api ? in.http_api->SharedDrives() : nullptr)](
                           const std::string& user_id) {
        // The temporary from lock() lives until the end of the full expression, so the registry
        // stays alive for the duration of GetUserDriveID. A missing HTTP family and a registry
        // already destroyed look the same here: both lock to null.
        return Need(drives.lock(), "drive registry").GetUserDriveID(user_id);
      },
      .my_drive_path = {},
      .shared_drive_path = {},
      .report = SystemEventReport(&in.events),
      .notify_personal_take =
          [notifications](const model::Uuid& user, const model::PersonalDriveSnapshot& snapshot,
                          const std::string& code) {
            // Without the alarms family the notice is dropped and the callback still returns
            // normally, so a take does not depend on notifications being wired.
            if (notifications) {
              notifications->NotifyClients(
                  notifications->NewPDSnapshotCreateNotification(user, snapshot, code)->Events());
            }
          },
      .notify_shared_take =
          [notifications](const model::Uuid& user, const model::SharedDriveSnapshot& snapshot,
                          const std::string& code) {
            if (notifications) {
              notifications->NotifyClients(
                  notifications->NewSDSnapshotCreateNotification(user, snapshot, code)->Events());
            }
          },
      .journal_take = [activities = std::weak_ptr(in.events.Journal())](const std::string& user,
                                                                       const std::string& drive_id,
                                                                       const std::string& snapshot_id, model::Time at,
                                                                       bool shared) {
        // A journal that is already gone means the entry is skipped without an error, unlike the
        // lookups that go through Need.
        if (auto journal = activities.lock()) journal->ReportTakeSnapshot(user, drive_id, snapshot_id, at, shared);
      },
      .subvol_items = [cleaner = subvol_cleaner] { return Need(cleaner, "subvolume cleaner").Items(); },
      .deletion_status = [deletions](const model::Uuid& user, const std::vector<std::string>& names) {
        return Need(deletions, "snapshot deletion manager").GetSnapshotDeletion(user, names);
      },
      .personal_settings = snapshots,
      .shared_settings = snapshots,
      .user_details = [services](const model::Uuid& id) {
        return Need(services, "handler services").GetUserDetails(id);
      },
      .file_system_type = [console = &in.console] { return console->file_system_type; },
      .close_share = [](const std::string& share) { sundrel::samba::CloseShare(share); },
      .close_user_share = [](const std::string& share, const std::vector<std::string>& users) {
        sundrel::samba::CloseUserShare(share, users);
      },
      .lock_drive = in.encryption.SharedPoolEncryption() ? std::function<void(const sundrel::model::drivepath::PathHelper&)>(
                                            [m = std::weak_ptr(in.encryption.SharedPoolEncryption()), paths = &in.console.service_paths](
                                                const sundrel::model::drivepath::PathHelper& live) {
                                              // Only an encrypted drive has a lock; the configuration
                                              // daemon refuses to lock any other.
                                              if (!sundrel::encryption::system::EncryptionPath(*paths, live.DriveFullPath())
                                                       .ExistEncryptedDir()) {
                                                // The check looks at the disk on every call, so a
                                                // drive's current state counts, not its state at
                                                // wiring. It also comes before the manager is
                                                // locked: for a plain drive the callback returns
                                                // normally even if the manager has gone.
                                                return;
                                              }
                                              // When no encryption manager exists at wiring, the
                                              // whole field is an empty std::function, and calling
                                              // that throws std::bad_function_call. Callers must
                                              // test lock_drive and unlock_drive before use.
                                              Need(m.lock(), "storage pool encryption manager").LockDrive(live);
                                            })
                                      : nullptr,
      .unlock_drive = in.encryption.SharedPoolEncryption() ? std::function<void(const sundrel::model::drivepath::PathHelper&)>(
                                              [m = std::weak_ptr(in.encryption.SharedPoolEncryption())](const sundrel::model::drivepath::PathHelper& live) {
                                                // No directory check precedes this call, in contrast
                                                // to lock_drive: plain drives reach
                                                // CheckAndUnlockDrive too.
                                                Need(m.lock(), "storage pool encryption manager").CheckAndUnlockDrive(live);
                                              })
                                        : nullptr,
      .notify_personal_restore =
          [notifications](const model::Uuid& user, const model::Uuid& drive, const model::Snapshot& snapshot,
                          std::exception_ptr err) {
            // The outcome arrives as an exception_ptr, where null means that no exception was
            // captured, so this one callback serves finished and failed restores alike.
            if (notifications) {
              notifications->NotifyClients(
                  notifications->NewPDSnapshotRestoreNotification(user, drive, snapshot, err)->Events());
            }
          },
      .notify_shared_restore =
          [notifications](const model::Uuid& drive, const model::Snapshot& snapshot, std::exception_ptr err) {
            // The shared variant is given no user, only the drive, although the notice for a
            // shared take does carry one.
            if (notifications) {
              notifications->NotifyClients(notifications->NewSDSnapshotRestoreNotification(drive, snapshot, err)->Events());
            }
          },
      .drive_root_changed = [services, paths = &in.console.service_paths](
                                const sundrel::model::drivepath::PathHelper& live) {
        const auto root = sundrel::model::drivepath::ToZDDriveFilePath(*paths, live);
        // The drive's root is passed for both arguments. Missing services skip the update here,
        // whereas user_by_id and user_details pass the same pointer to Need.
        if (services) services->SendResUpdateNotification(root, root);
      },
      .journal_restore = [activities = std::weak_ptr(in.events.Journal())](const std::string& user,
                                                                          const std::string& drive_id,
                                                                          const std::string& snapshot_id, bool shared) {
        // No time is handed over for a restore, while journal_take passes the snapshot's own.
        if (auto journal = activities.lock()) journal->ReportRestoreSnapshot(user, drive_id, snapshot_id, shared);
      },
      .root_dir = in.console.zdc.root_dir,
      .service_paths = &in.console.service_paths,
  };
}

// Only encryption may be null; the files and events families are references and must exist by now.
// No closure built here keeps a pointer into console, unlike those of SnapshotAPIDeps.
sundrel::api::snapshotapi::ResourceDeps SnapshotResourceDeps(orvane::application::Application& app,
                                                             std::shared_ptr<sundrel::api::shared::Services> services,
                                                             const EncryptionFamily* encryption,
                                                             const FilesFamily& files, const EventsFamily& events,
                                                             const sundrel::consolecontext::ConsoleContext& console) {
  // The services pointer fills two fields, the outer one and the one inside copy, so it is copied
  // both times. Initializers run in order: moving it into the first would leave the copy
  // operations with null.
  return sundrel::api::snapshotapi::ResourceDeps{
      .log = app.Logger("api"),
      .pool_states = {},  // the table's own
      .services = services,
      .check_manager = [service = app.DatabaseService()](const model::Uuid& id) {
        return sundrel::access::CheckManager(Need(service, "database service"), id);
      },
      .unlocker = encryption ? encryption->UnlockerForDriveFiles() : nullptr,
      .copy = {.log = app.Logger("api"),
               .files = files.Files(),
               .services = services,
               .activities = std::make_shared<sundrel::api::fileactivities::BatchOpsJournal>(events.Journal()),
               .spawn = {}},
      .lookup_username = {},
      .root_dir = console.zdc.root_dir,
  };
}

}  // namespace sundrel::cmd
