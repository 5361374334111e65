/*
 * Applies edits to an existing drive across three places that must agree: the daemon, the Samba
 * share document and the database. Quota and name changes go to the outside systems first and to
 * the row last, with the earlier steps reversed by hand if a later one throws. Member changes
 * instead write the share document inside the database transaction. The drive object passed in is
 * updated after these writes succeed, so on such a failure the caller still holds the old values.
 * ChangesAdmins and CheckEditSelf only read, and judge a requested member list before it is
 * applied.
 */
#include "internal/shareddrive/edit.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "client/daemon.h"
#include "internal/access/lookups.h"
#include "internal/shareddrive/manager_impl.h"
#include "internal/strchecker/strchecker.h"
#include "internal/zdchelper/quota.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/database/postgres/postgres.h"

namespace sundrel::shareddrive {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Wrapf;

namespace {

std::string DrivePathText(const zdpath::ServicePaths& paths, const model::SharedDrive& drive) {
  try {
    return SharedDrivePath(paths, drive)->String();
  } catch (const std::exception& e) {
    throw Wrapf(e, "get drive path failed");
  }
}

}  // namespace

Error ErrInvalidString() {
  return Error(vask::errors::Kind::kInvalid, std::string(kErrInvalidString), std::string(kErrInvalidString));
}
Error ErrNameExists() {
  return Error(vask::errors::Kind::kConflict, std::string(kErrNameExists), std::string(kErrNameExists));
}

// The other methods dereference these dependencies without checking them, so a missing one is
// rejected here.
DriveEditor::DriveEditor(vask::logger::Logger logger, EditDeps deps) : logger_(std::move(logger)), deps_(std::move(deps)) {
  if (!deps_.db || !deps_.zdc || !deps_.manager || !deps_.checkers || !deps_.service_paths) {
    throw vask::errors::Internal(
        "drive editor needs the database, the daemon, the drive manager, the name checkers and the service paths");
  }
}

std::shared_ptr<db::DB> DriveEditor::Raw() const { return db::postgres::RawDB(*deps_.db); }

// Sets the daemon first, then the row. Going from 5 to 20 with a failing row update sends 20 to
// the daemon, then 5 again, and leaves drive.settings.quota at 5.
void DriveEditor::UpdateQuota(model::SharedDrive& drive, std::int64_t quota_gb) {
  if (drive.settings.quota == quota_gb) return;
  const std::string path = DrivePathText(*deps_.service_paths, drive);
  deps_.zdc->DriveQuotaSet(path, zdchelper::QuotaFormat(quota_gb));
  try {
    Raw()->Exec("UPDATE shared_drives SET quota = $1, updated_at = now() WHERE id = $2",
                {quota_gb, drive.basic.id.String()});
  } catch (const std::exception&) {
    // A failed restore is caught and logged here, so the throw below still rethrows the row
    // update's error.
    try {
      deps_.zdc->DriveQuotaSet(path, zdchelper::QuotaFormat(drive.settings.quota));
    } catch (const std::exception& e) {
      logger_.Warnf("rollback: failed to restore quota of drive ({}): {}", drive.name, e.what());
    }
    throw;
  }
  drive.settings.quota = quota_gb;
}

void DriveEditor::UpdateName(model::SharedDrive& drive, const std::string& name) {
  if (drive.name == name) return;
  if (!deps_.checkers->Get(strchecker::kSharedDriveName)->Check(name)) throw ErrInvalidString();

  // A copy carries the new name to the share document while drive keeps the old one, which
  // restore_share needs to write the old document back.
  model::SharedDrive renamed = drive;
  renamed.name = name;
  deps_.manager->UpdateSharedDriveSambaConfig(nullptr, renamed);
  auto restore_share = [&] {
    try {
      deps_.manager->UpdateSharedDriveSambaConfig(nullptr, drive);
    } catch (const std::exception& e) {
      logger_.Warnf("rollback: failed to restore samba config for drive ({}): {}", drive.name, e.what());
    }
  };

  std::string old_path, new_path;
  try {
    old_path = DrivePathText(*deps_.service_paths, drive);
    // The folder stays in the same parent directory and only its last component changes: a path
    // ending in pool/team becomes pool/crew for the name crew.
    new_path = (std::filesystem::path(old_path).parent_path() / name).string();
    deps_.zdc->DriveRename(old_path, new_path);
  } catch (const std::exception&) {
    restore_share();
    throw;
  }

  try {
    Raw()->Exec("UPDATE shared_drives SET name = $1, updated_at = now() WHERE id = $2", {name, drive.basic.id.String()});
  } catch (const std::exception& e) {
    // Share and folder were both changed by now, so both are put back. Each restore logs its own
    // failure, so one failing does not prevent the other or hide the row's error.
    restore_share();
    try {
      deps_.zdc->DriveRename(new_path, old_path);
    } catch (const std::exception& back) {
      logger_.Warnf("rollback: failed to rename drive back from {} to {}: {}", new_path, old_path, back.what());
    }
    // The database decides whether a name is taken, through its unique constraint. There is no
    // earlier lookup, which another request could overtake.
    if (const auto* err = dynamic_cast<const Error*>(&e); err && err->Has(db::kSqlUniqueViolation)) {
      throw ErrNameExists();
    }
    throw;
  }
  drive.name = name;
}

MembersChange DriveEditor::UpdateMembers(model::SharedDrive& drive, const std::vector<model::Member>& requested) {
  // The manager checks and role lookups are done before the transaction opens, so an error in them
  // leaves the rows and the share document untouched.
  std::vector<model::SharedDrivesUsersRoles> rows;
  for (const model::Member& m : requested) {
    bool manager = false;
    try {
      manager = access::CheckManager(*deps_.db, m.user.basic.id);
    } catch (const std::exception& e) {
      logger_.Errorf("check manager {} in db err: {}", m.user.basic.id.String(), e.what());
      throw;
    }
    if (manager) continue;
    rows.push_back({drive.basic.id, m.user.basic.id, RoleID(m.role), {}});
  }

  MembersChange change;
  Raw()->Transaction([&](db::Executor& tx) {
    for (const db::Row& row : tx.Query(
             "SELECT sur.user_id, roles.name FROM shared_drives_users_roles sur JOIN roles ON roles.id = sur.role_id "
             "WHERE sur.shared_drive_id = $1 FOR UPDATE OF sur",
             {drive.basic.id.String()})) {
      model::Member m;
      m.user.basic.id = row.Get<Uuid>(0);
      m.role = row.Get<std::string>(1);
      change.old_members.push_back(std::move(m));
    }
    tx.Exec("DELETE FROM shared_drives_users_roles WHERE shared_drive_id = $1", {drive.basic.id.String()});
    for (model::SharedDrivesUsersRoles& r : rows) model::CreateSharedDrivesUsersRoles(tx, r);
    // The copy is filled through tx because the new rows are not committed yet and would not be
    // visible on another connection. An error while writing the share document leaves the
    // transaction by exception, so the row changes are dropped with it.
    model::SharedDrive next = drive;
    next.members.reset();
    next.FillMembers(tx);
    deps_.manager->UpdateSharedDriveSambaConfig(&tx, next);
  });

  // The caller's drive is refreshed only after the transaction has finished.
  drive.members.reset();
  drive.FillMembers(*Raw());
  change.new_members = *drive.members;
  return change;
}

// Compares counts first, then looks for a requested admin the drive does not have yet. Going from
// ann and bob to ann and ed keeps the count at 2, but ed is not found, so the result is true.
// Changes among other roles do not count.
bool DriveEditor::ChangesAdmins(const model::Uuid& drive_id, const std::vector<model::Member>& requested) {
  std::vector<Uuid> current;
  for (const db::Row& row : Raw()->Query(
           "SELECT sur.user_id FROM shared_drives_users_roles sur JOIN roles ON roles.id = sur.role_id "
           "WHERE sur.shared_drive_id = $1 AND roles.id = $2",
           {drive_id.String(), model::RoleAdminID.String()})) {
    current.push_back(row.Get<Uuid>(0));
  }
  std::vector<Uuid> wanted;
  for (const model::Member& m : requested) {
    if (m.role == "admin") wanted.push_back(m.user.basic.id);
  }
  if (wanted.size() != current.size()) return true;
  return std::any_of(wanted.begin(), wanted.end(), [&](const Uuid& id) {
    return std::find(current.begin(), current.end(), id) == current.end();
  });
}

// The checks run from exemption to comparison: an empty list, a manager and a caller without a
// role row are all let through. After that, being absent from the list or listed with a different
// role id gives true, as when an editor asks to become viewer.
bool DriveEditor::CheckEditSelf(const std::vector<model::Member>& requested, const model::Uuid& drive_id,
                                const model::Uuid& caller_id) {
  if (requested.empty()) return false;
  if (access::CheckManager(*deps_.db, caller_id)) return false;
  std::optional<db::Row> row = Raw()->QueryRow(
      "SELECT role_id FROM shared_drives_users_roles WHERE shared_drive_id = $1 AND user_id = $2",
      {drive_id.String(), caller_id.String()});
  if (!row) return false;
  auto self = std::find_if(requested.begin(), requested.end(),
                           [&](const model::Member& m) { return m.user.basic.id == caller_id; });
  if (self == requested.end()) return true;
  return RoleID(self->role) != row->Get<Uuid>(0);
}

void DriveEditor::UpdateDriveProp(const model::SharedDrive& drive, const client::Prop& prop) {
  const std::string path = DrivePathText(*deps_.service_paths, drive);
  try {
    deps_.zdc->DrivePropSet(path, prop);
  } catch (const std::exception& e) {
    throw Wrapf(e, "zdc drive prop set");
  }
  // The record is made only after the daemon has accepted the property, and only for a value of
  // kOn.
  if (prop.dedup != client::PropDedup::kOn) return;
  try {
    deps_.manager->SetDeduplicationEverEnabled(drive.basic.id.String());
  } catch (const std::exception& e) {
    logger_.Warnf("failed to record dedup ever enabled for shared drive {}: {}", drive.basic.id.String(), e.what());
  }
}

// An error while loading members reaches the caller here, unlike in GetSharedDrive, which swallows
// it.
std::optional<model::SharedDrive> DriveEditor::LoadDrive(const model::Uuid& drive_id) {
  std::optional<db::Row> row = Raw()->QueryRow("SELECT * FROM shared_drives WHERE id = $1", {drive_id.String()});
  if (!row) return std::nullopt;
  model::SharedDrive d;
  model::SharedDrivesTable().Load(d, *row);
  d.FillMembers(*Raw());
  return d;
}

}  // namespace sundrel::shareddrive
