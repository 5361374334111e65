/*
 * Switches shared drives between active and deactivated, runs batches of such operations, and adds
 * or removes the SMB and NFS exposure of a drive. Status changes lock the row, check it, update it
 * and adjust the SMB share inside one transaction, then hand a change event to PublishLater
 * whether or not the switch succeeded. The batch entry point builds on that switch and collects
 * failures per drive. The connection helpers look a drive up by name and leave its status
 * untouched, while the NFS isolation pass works through ids and also clears quotas.
 */
#include <utility>

#include "client/daemon.h"
#include "internal/access/lookups.h"
#include "internal/model/drivepath/path.h"
#include "internal/model/combined_error.h"
#include "internal/shareddrive/manager_impl.h"
#include "vask/database/db.h"

namespace sundrel::shareddrive {

namespace db = vask::database;
using vask::errors::Wrapf;

namespace {

// Reads the drive's row by name into the record, locking it for the transaction.
void LockByName(db::Executor& tx, model::SharedDrive& drive) {
  std::optional<db::Row> row = tx.QueryRow("SELECT * FROM shared_drives WHERE name = $1 FOR UPDATE", {drive.name});
  // A name without a row throws here, so code after this call can rely on a loaded id and status.
  if (!row) throw db::RecordNotFound();
  model::SharedDrivesTable().Load(drive, *row);
}

// The drive passed in carries the current state and original_status the earlier one, so a
// subscriber can tell what changed from the event alone.
shareddriveevent::Event StatusEvent(const model::SharedDrive& drive, const std::string& original_status) {
  shareddriveevent::UpdateExtras extras;
  extras.update_status = shareddriveevent::UpdateStatus{.original_status = original_status};
  return shareddriveevent::Event{.action = shareddriveevent::Action::kUpdate, .shared_drive = drive, .extras = extras};
}

}  // namespace

// On entry only drive.name matters, since the locked row overwrites the record; on success the
// record holds the updated row. The row lock lasts until the transaction ends, so the status
// checked here cannot change before the UPDATE.
void SharedDriveManager::SwitchStatus(model::SharedDrive& drive, bool activate) {
  std::string original;
  try {
    Raw()->Transaction([&](db::Executor& tx) {
      LockByName(tx, drive);
      original = drive.status;
      // Activating needs a deactivated drive and deactivating an active one, so repeating a switch
      // throws instead of passing as a no-op.
      if (activate && !drive.IsDeactivated()) throw ErrNotDeactivated();
      if (!activate && !drive.IsActive()) throw ErrNotActive();
      // Only deactivation stamps deactivated_at; activation leaves the stored value alone.
      // RETURNING * brings back the timestamps set by now(), so the reload below gives the SMB
      // step and the event the values in the database.
      std::optional<db::Row> row = tx.QueryRow(
          activate ? "UPDATE shared_drives SET status = $1, updated_at = now() WHERE id = $2 RETURNING *"
                   : "UPDATE shared_drives SET status = $1, deactivated_at = now(), updated_at = now() "
                     "WHERE id = $2 RETURNING *",
          {std::string(activate ? model::kSharedDriveStatusActive : model::kSharedDriveStatusDeactivated),
           drive.basic.id.String()});
      if (row) model::SharedDrivesTable().Load(drive, *row);
      // The SMB step runs inside the transaction (the document must see the
      // new status); its failure leaves the status as it was.
      if (drive.IsNFSIsolated()) return;
      if (activate) {
        samba_.Ensure(&tx, drive);
      } else if (drive.type.value != model::kDriveTypeUSB) {
        deps_.zdc->SambaShareDelete(drive.basic.id.String());
      }
    });
  } catch (...) {
    PublishLater(StatusEvent(drive, original));
    throw;
  }
  PublishLater(StatusEvent(drive, original));
}

// Each name is handled on its own, so one failure does not stop the rest: with names a, b, c and b
// failing, succeeded holds a and c, failed holds b, and error is set. An empty list returns before
// the operation is checked, and an unknown operation is refused before any drive is touched.
OperateResult SharedDriveManager::OperateSharedDrives(std::string_view op, const std::vector<std::string>& names) {
  OperateResult result;
  if (names.empty()) return result;
  if (op != model::kDriveBatchOpDelete && op != model::kDriveBatchOpActivate && op != model::kDriveBatchOpDeactivate) {
    result.error = ErrInvalidBatchOperation();
    return result;
  }
  model::ErrorList errors;
  for (const std::string& name : names) {
    model::SharedDrive drive;
    drive.name = name;
    try {
      if (op == model::kDriveBatchOpDelete) {
        drive = DeleteDrive(drive, false);
      } else {
        // The operation was validated above and delete is handled already, so false here can only
        // mean deactivate.
        SwitchStatus(drive, op == model::kDriveBatchOpActivate);
      }
    } catch (const std::exception& e) {
      result.failed.push_back(name);
      errors.Add(e);
      continue;
    }
    result.succeeded.push_back(std::move(drive));
  }
  if (!errors.Empty()) result.error = model::CombinedError(errors.Errors());
  return result;
}

// Holding the row lock while the share is ensured keeps a concurrent status switch from slipping
// in between the check and the call. A drive that is not active is skipped without an error.
void SharedDriveManager::EnableSambaConnection(const std::string& name) {
  try {
    Raw()->Transaction([&](db::Executor& tx) {
      model::SharedDrive drive;
      drive.name = name;
      LockByName(tx, drive);
      if (drive.IsActive()) samba_.Ensure(&tx, drive);
    });
  } catch (const std::exception& e) {
    throw Wrapf(e, "updated shared drive samba config err");
  }
}

void SharedDriveManager::DisableSambaConnection(const std::string& name) {
  model::SharedDrive drive;
  try {
    db::Row row = Raw()->MustQueryRow("SELECT * FROM shared_drives WHERE name = $1 ORDER BY id LIMIT 1", {name});
    model::SharedDrivesTable().Load(drive, row);
  } catch (const std::exception& e) {
    throw Wrapf(e, "got shared drive err");
  }
  // Lookup and deletion have separate try blocks so the wrapped message tells which step failed.
  try {
    deps_.zdc->SambaShareDelete(drive.basic.id.String());
  } catch (const std::exception& e) {
    throw Wrapf(e, "zdc samba share delete err");
  }
}

void SharedDriveManager::DisableNFSConnection(const std::string& name) {
  std::optional<db::Row> row;
  try {
    // The inner join yields a row only when the drive has at least one rule, and LIMIT 1 collapses
    // several rules to a single id. An unknown drive name also gives no row, so it returns
    // quietly.
    row = Raw()->QueryRow(
        "SELECT shared_drives.id FROM shared_drives "
        "INNER JOIN nfs_shared_drive_rules ON nfs_shared_drive_rules.shared_drive_id = shared_drives.id "
        "WHERE shared_drives.name = $1 LIMIT 1",
        {name});
  } catch (const std::exception& e) {
    throw Wrapf(e, "got shared drive err");
  }
  if (!row) return;  // no NFS rules, nothing exported
  try {
    deps_.zdc->NFSExportConfigDelete(client::NFSExportDriveType::kShared, row->Get<Uuid>(0).String());
  } catch (const std::exception& e) {
    throw Wrapf(e, "zdc nfs export config delete err");
  }
}

// Failures collected in errors are thrown together after the loop, so a drive that fails does not
// keep later ones from being processed.
void SharedDriveManager::ApplyNFSIsolation(const std::vector<Uuid>& drive_ids) {
  model::ErrorList errors;
  for (const Uuid& id : drive_ids) {
    const std::string id_text = id.String();
    logger_.Infof("drive {} entered NFS isolated mode, removing SMB share", id_text);
    try {
      // The share is removed before the row is looked up, so the deletion is attempted even for a
      // drive whose row is gone.
      deps_.zdc->SambaShareDelete(id_text);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to delete SMB share for NFS isolated drive {}: {}", id_text, e.what());
      errors.Add(Wrapf(e, "drive {}", id_text));
    }

    model::SharedDrive drive;
    try {
      std::optional<db::Row> row = Raw()->QueryRow("SELECT * FROM shared_drives WHERE id = $1", {id_text});
      // A drive that is gone has nothing to clear and no change to announce.
      if (!row) continue;
      model::SharedDrivesTable().Load(drive, *row);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to load drive {} for OnChanged event: {}", id_text, e.what());
      continue;
    }

    // A quota of -1 means none is set, as the "none" sent below shows; such drives skip the block
    // and keep their updated_at.
    if (drive.settings.quota != -1) {
      try {
        // Building the path first means that a failure here leaves the stored quota unchanged.
        zdpath::DrivePathPtr path = zdpath::NewSharedDrivePathByName(*deps_.service_paths, drive.name);
        Raw()->Exec("UPDATE shared_drives SET quota = -1, updated_at = now() WHERE id = $1", {id_text});
        drive.settings.quota = -1;
        deps_.zdc->DriveQuotaSet(path->String(), "none");
      } catch (const std::exception& e) {
        logger_.Warnf("failed to clear quota for NFS isolated drive {}: {}", id_text, e.what());
        errors.Add(Wrapf(e, "drive {} quota clear", id_text));
      }
    }
    // The status did not change, so the current one is also passed as the original. The event goes
    // out even when a step above was logged as failed.
    PublishLater(StatusEvent(drive, drive.status));
  }
  errors.ThrowIfAny();
}

PostTerminalSuccessFn SharedDriveManager::PostEncryptionTerminalSuccess() {
  // The callback captures this, so the manager must outlive it. Paths that are not shared drives
  // are ignored, and the drive is read by id when the callback runs, so the SMB update works from
  // the row as it is then.
  return [this](std::string_view, const model::drivepath::PathHelper& path, const Uuid& drive_id) {
    if (!path.IsSharedDrive()) return;
    model::SharedDrive drive;
    try {
      drive = access::GetSharedDriveByID(*Raw(), drive_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get shared drive {}", drive_id.String());
    }
    samba_.Update(nullptr, drive);
  };
}

}  // namespace sundrel::shareddrive
