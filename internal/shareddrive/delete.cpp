/*
 * Deletes a shared drive in stages: the database row first, then the folder through the daemon,
 * then the Samba share. Both entry points meet in DeleteDrive, which runs the pre-delete hooks
 * inside the row's transaction and the post-delete hooks once the outcome is known. The row and
 * folder deletions each register an undo action, and a later failure runs those before the error
 * is rethrown. The delete event is published last, and only on success.
 */
#include <chrono>
#include <thread>
#include <utility>

#include "client/daemon.h"
#include "internal/model/store.h"
#include "internal/shareddrive/manager_impl.h"
#include "internal/shareddrive/undo.h"
#include "vask/database/db.h"

namespace sundrel::shareddrive {

namespace db = vask::database;
using vask::errors::Wrapf;

namespace {

constexpr std::string_view kDeletionLabel = "shared drive deletion";
// Lets work that the pre-delete hooks cancelled wind down while the row is
// still locked.
constexpr auto kPreDeletePause = std::chrono::milliseconds(100);

}  // namespace

model::SharedDrive SharedDriveManager::Delete(const model::SharedDrive& drive) { return DeleteDrive(drive, false); }

// With storage_removed set, the pool check, the deactivated check and the daemon's folder deletion
// are skipped. Hooks, row, share and event are handled as in Delete.
void SharedDriveManager::DeleteOnStorageRemoved(const model::SharedDrive& drive) { DeleteDrive(drive, true); }

// A hook that throws is logged and the next one still runs, so a hook cannot stop a deletion this
// way. The path is null for a USB drive whose location could not be resolved.
void SharedDriveManager::RunDeleteFns(const DeleteHooks& fns, const zdpath::DrivePathPtr& path) {
  for (const auto& fn : fns.Snapshot()) {
    try {
      fn(path);
    } catch (const std::exception& e) {
      logger_.Errorf("shared drive delete hook err: {}", e.what());
    }
  }
}

model::SharedDrive SharedDriveManager::DeleteDrive(const model::SharedDrive& given, bool storage_removed) {
  model::SharedDrive drive = given;
  // The caller's copy may lack the pool id, so it is looked up by name before the pool is checked.
  if (!storage_removed && drive.settings.storage_pool_id.empty()) {
    drive.settings.storage_pool_id = GetSharedDrive(drive.name).settings.storage_pool_id;
  }
  if (!storage_removed) CheckPoolReady(drive.settings.storage_pool_id);

  rollback::Collection undo;
  bool hooks_started = false;
  zdpath::DrivePathPtr path;
  // Post-delete hooks run whenever the pre-delete ones were started, even if the deletion then
  // fails. A drive that is missing or not deactivated triggers neither. The undo actions run after
  // the hooks.
  auto finish = [&](bool failed) {
    if (hooks_started) RunDeleteFns(post_delete_fns_, path);
    if (failed) undo.Rollback();
  };

  try {
    const bool is_usb = [&] {
      try {
        Raw()->Transaction([&](db::Executor& tx) {
          // The lock keeps other transactions from changing the row between the status check and
          // the DELETE. Load then fills drive from the row, so the checks judge what is stored,
          // not what the caller passed.
          std::optional<db::Row> row = tx.QueryRow("SELECT * FROM shared_drives WHERE name = $1 FOR UPDATE", {drive.name});
          if (!row) throw db::RecordNotFound();
          model::SharedDrivesTable().Load(drive, *row);
          if (!storage_removed && !drive.IsDeactivated()) throw ErrNotDeactivated();

          try {
            path = SharedDrivePath(*deps_.service_paths, drive);
          } catch (const std::exception&) {
            // A USB row has no folder on a pool; its hooks get no location.
            if (drive.type.value != model::kDriveTypeUSB) throw;
          }
          // Set before the hooks run, so an error in a later query still leads to the post-delete
          // hooks.
          hooks_started = true;
          RunDeleteFns(pre_delete_fns_, path);
          std::this_thread::sleep_for(kPreDeletePause);

          // Members are read before the DELETE because the undo action rebuilds their rows from
          // drive.members. FOR UPDATE OF locks the relation rows but not the roles rows, which
          // other drives use too.
          std::vector<model::Member> members;
          for (const db::Row& m : tx.Query(
                   "SELECT shared_drives_users_roles.user_id AS id, roles.name AS role FROM shared_drives_users_roles "
                   "JOIN roles ON roles.id = shared_drives_users_roles.role_id "
                   "AND shared_drives_users_roles.shared_drive_id = $1 FOR UPDATE OF shared_drives_users_roles",
                   {drive.basic.id.String()})) {
            model::Member member;
            member.user.basic.id = m.Get<Uuid>("id");
            member.role = m.Get<std::string>("role");
            members.push_back(std::move(member));
          }
          drive.members = std::move(members);
          tx.Exec("DELETE FROM shared_drives WHERE id = $1", {drive.basic.id.String()});
        });
      } catch (const std::exception& e) {
        throw Wrapf(e, "deleted shared drive db record err");
      }
      return drive.type.value == model::kDriveTypeUSB;
    }();
    logger_.Debug("deleted shared drive db record successfully");
    // Captures drive by value, members included, since the row no longer exists when this runs.
    // The drive row is created first because the member and group rows carry its id; an error in
    // any part fails the one transaction around them.
    AppendUndo(undo, logger_, kDeletionLabel, [this, drive] {
      model::SharedDrive row = drive;
      try {
        Raw()->Transaction([&](db::Executor& tx) {
          try {
            tx.Create(model::SharedDrivesTable(), row);
          } catch (const std::exception& e) {
            throw Wrapf(e, "created shared drive db record err");
          }
          try {
            for (const model::Member& m : drive.members.value_or(std::vector<model::Member>{})) {
              model::SharedDrivesUsersRoles r{drive.basic.id, m.user.basic.id, RoleID(m.role), {}};
              model::CreateSharedDrivesUsersRoles(tx, r);
            }
          } catch (const std::exception& e) {
            throw Wrapf(e, "created shared drive member relations err");
          }
          try {
            // The group rows outlive the drive row until the group service
            // handles the delete event, so they may still be there.
            for (const model::SharedDriveGroup& g : drive.groups.value_or(std::vector<model::SharedDriveGroup>{})) {
              tx.Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1, $2, $3, $4) "
                      "ON CONFLICT (group_id, drive_id) DO NOTHING",
                      {g.id.String(), drive.basic.id.String(), std::string(model::kDriveTypeShared),
                       RoleID(g.role).String()});
            }
          } catch (const std::exception& e) {
            throw Wrapf(e, "created shared drive group relations err");
          }
        });
      } catch (const std::exception& e) {
        throw Wrapf(e, "rolled back shared drive db deletion err");
      }
      logger_.Debug("rolled back shared drive db deletion successfully");
    });

    if (!is_usb) {
      if (!storage_removed) {
        const std::string drive_path = path->String();
        try {
          deps_.zdc->DriveDelete(drive_path, {client::WithDeferredDeletion()});
        } catch (const std::exception& e) {
          throw Wrapf(e, "zdc drive delete err");
        }
        logger_.Debug("deleted zdc shared drive successfully");
        AppendUndo(undo, logger_, kDeletionLabel, [this, drive_path] {
          const std::string& owner = deps_.drive_user;
          try {
            deps_.zdc->DriveCreate(drive_path, owner, owner);
          } catch (const std::exception& e) {
            throw Wrapf(e, "zdc drive create err");
          }
          logger_.Debug("rolled back zdc shared drive deletion successfully");
        });
      }
      try {
        // Also runs when the storage was removed. A failure is only logged, so it does not trigger
        // the undo actions.
        deps_.zdc->SambaShareDelete(drive.basic.id.String());
      } catch (const std::exception& e) {
        logger_.Warnf("zdc samba share delete err: {}", e.what());
      }
    }
  } catch (...) {
    finish(true);
    throw;
  }
  finish(false);
  PublishLater(shareddriveevent::Event{.action = shareddriveevent::Action::kDelete, .shared_drive = drive});
  return drive;
}

}  // namespace sundrel::shareddrive
