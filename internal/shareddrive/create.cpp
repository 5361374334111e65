/*
 * Creates a shared drive across the daemon, the database and the Samba share, and takes the
 * finished steps back if a later one fails. Create builds the model, refuses taken names and
 * manager members, then makes the folder, inserts the rows, sets the quota, ensures the share and
 * publishes the event. Steps that need reverting append an undo action to one collection once they
 * have succeeded, and the outer catch runs that collection before passing the error on. The order
 * matters: checks come before anything is changed, and the event comes last.
 */
#include <utility>

#include "client/daemon.h"
#include "internal/access/lookups.h"
#include "internal/model/store.h"
#include "internal/shareddrive/manager_impl.h"
#include "internal/shareddrive/undo.h"
#include "internal/zdchelper/quota.h"
#include "internal/zdc/quotagroup/quotagroup.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/db.h"

namespace sundrel::shareddrive {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Wrapf;

namespace {

constexpr std::int64_t kBytesPerGB = 1'000'000'000;
constexpr std::string_view kCreationLabel = "shared drive creation";

}  // namespace

// The default is the pool's whole capacity, used plus free, in whole gigabytes. Integer division
// drops the rest: 2.0 + 3.0 + 0.5 GB used and 4.7 GB free make 10.2 GB and give 10.
std::int64_t SharedDriveManager::GetDefaultQuota(const std::string& pool_id) {
  std::string srv_path = deps_.service_paths->GetServicePathByStoragePoolID(pool_id)->String();
  zdc::quotagroup::ClientQuotaGroupGet groups(*deps_.zdc);
  zdc::quotagroup::PoolGroupUsage u = zdc::quotagroup::GetPoolGroupUsage(groups, srv_path);
  if (u.error) throw *u.error;
  return (u.personal_drive_usage + u.shared_drive_usage + u.other_usage + u.free) / kBytesPerGB;
}

model::SharedDrive SharedDriveManager::ToSharedDrive(const CreateOptions& opts) {
  model::SharedDrive d;
  d.encryption_status = model::EncryptionStatus::kUnencrypted;
  d.name = opts.name;
  d.members = opts.members;
  d.settings.storage_pool_id = opts.storage_pool_id;
  d.groups = opts.groups;
  d.samba_recycle_enabled = opts.samba_recycle_enabled;
  // The id is chosen here, before a row exists, so the member and group rows, the share and the
  // undo steps can all refer to it.
  d.basic.id = Uuid::NewRandom();
  // The pool is asked for its usage only when the caller gave no quota; an explicit value,
  // including -1, is passed on as it is.
  d.settings.quota = opts.quota ? *opts.quota : GetDefaultQuota(opts.storage_pool_id);
  return d;
}

void SharedDriveManager::InsertDBSharedDrive(model::SharedDrive& drive) {
  // One transaction for the drive, its members and its groups: if one insert fails, none of the
  // rows remain.
  Raw()->Transaction([&](db::Executor& tx) {
    model::CreateSharedDrive(tx, drive);
    for (const model::Member& m : drive.members.value_or(std::vector<model::Member>{})) {
      model::SharedDrivesUsersRoles row{drive.basic.id, m.user.basic.id, RoleID(m.role), {}};
      model::CreateSharedDrivesUsersRoles(tx, row);
    }
    for (const model::SharedDriveGroup& g : drive.groups.value_or(std::vector<model::SharedDriveGroup>{})) {
      model::GroupsDrivesRoles row{g.id, drive.basic.id, std::string(model::kDriveTypeShared), RoleID(g.role), {}};
      model::CreateGroupsDrivesRoles(tx, row);
    }
  });
}

model::SharedDrive SharedDriveManager::Create(const CreateOptions& opts) {
  // Declared outside the try block so that the outer catch can still reach it.
  rollback::Collection undo;
  model::SharedDrive drive;
  try {
    try {
      drive = ToSharedDrive(opts);
    } catch (const std::exception& e) {
      throw Wrapf(e, "generated shared drive model err");
    }

    // Before the daemon is asked: a drive of that name owns its folder, which
    // a failed creation must never remove.
    try {
      if (Raw()->QueryRow("SELECT id FROM shared_drives WHERE name = $1 LIMIT 1", {drive.name})) throw ErrNameConflict();
    } catch (const std::exception& e) {
      throw Wrapf(e, "created shared drive db record err");
    }

    if (!opts.members.empty()) {
      std::vector<Uuid> ids;
      for (const model::Member& m : opts.members) ids.push_back(m.user.basic.id);
      // One query covers the whole member list; a single manager among them is enough to refuse
      // the creation.
      if (Raw()->QueryRow("SELECT user_id FROM groups_users WHERE group_id = $1 AND user_id = ANY($2::uuid[]) LIMIT 1",
                          {model::ManagerGroupID.String(), access::UuidArray(ids)})) {
        throw ErrManagerAsMember();
      }
    }

    zdpath::DrivePathPtr path = SharedDrivePath(*deps_.service_paths, drive);
    const std::string drive_path = path->String();
    // Without this flag the folder is taken as already there: the pool check is skipped and no
    // folder deletion is registered, but rows, quota and share still follow.
    if (opts.create_zdc_drive) {
      CheckPoolReady(drive.settings.storage_pool_id);
      const std::string& owner = deps_.drive_user;
      client::OptionList create_opts;
      if (opts.prop) create_opts.push_back(client::WithProperties(*opts.prop));
      try {
        deps_.zdc->DriveCreate(drive_path, owner, owner, create_opts);
      } catch (const std::exception& e) {
        // No undo step: the folder that exists is not ours to delete.
        throw Wrapf(e, "zdc drive create err");
      }
      logger_.Debug("created zdc shared drive successfully");
      // The path is captured by value because the step may run after the locals of this block are
      // gone.
      AppendUndo(undo, logger_, kCreationLabel, [this, drive_path] {
        try {
          deps_.zdc->DriveDelete(drive_path, {client::WithDeferredDeletion()});
        } catch (const std::exception& e) {
          throw Wrapf(e, "zdc drive delete err");
        }
        logger_.Debug("rolled back zdc shared drive creation successfully");
      });
    }

    try {
      InsertDBSharedDrive(drive);
    } catch (const Error& e) {
      // The name was free at the check above, but another creation may have taken it since. A
      // member listed twice also ends here, because the second role row breaks a unique key.
      if (e.Has(db::kSqlUniqueViolation)) throw Wrapf(ErrNameConflict(), "created shared drive db record err");
      throw Wrapf(e, "created shared drive db record err");
    } catch (const std::exception& e) {
      throw Wrapf(e, "created shared drive db record err");
    }
    logger_.Debug("created shared drive db record successfully");
    // Member rows are not deleted by this step, while group relations are removed one by one from
    // the copied list.
    AppendUndo(undo, logger_, kCreationLabel,
               [this, id = drive.basic.id, groups = drive.groups.value_or(std::vector<model::SharedDriveGroup>{})] {
                 try {
                   Raw()->Exec("DELETE FROM shared_drives WHERE id = $1", {id.String()});
                 } catch (const std::exception& e) {
                   throw Wrapf(e, "deleted shared drive db record err");
                 }
                 try {
                   for (const model::SharedDriveGroup& g : groups) {
                     Raw()->Exec("DELETE FROM groups_drives_roles WHERE group_id = $1 AND drive_id = $2",
                                 {g.id.String(), id.String()});
                   }
                 } catch (const std::exception& e) {
                   throw Wrapf(e, "deleted shared drive group relations err");
                 }
                 logger_.Debug("rolled back shared drive db creation successfully");
               });

    // Failing to record this is only logged, and the drive is kept. The flag in the model is set
    // after the row, so the event and the returned drive claim it only if it was stored.
    if (opts.create_zdc_drive && opts.prop && opts.prop->dedup == client::PropDedup::kOn) {
      try {
        SetDeduplicationEverEnabled(drive.basic.id.String());
        drive.deduplication_ever_enabled = true;
      } catch (const std::exception& e) {
        logger_.Warnf("failed to set deduplication ever enabled for shared drive {}: {}", drive.name, e.what());
      }
    }

    try {
      // Runs for existing folders too. A quota of 5 is sent as 5000000000 and -1 as none.
      deps_.zdc->DriveQuotaSet(drive_path, zdchelper::QuotaFormat(drive.settings.quota));
    } catch (const std::exception& e) {
      throw Wrapf(e, "zdc quota set err");
    }

    // Ensure does its work while the argument is evaluated and returns the matching undo step.
    // Coming after the quota, it leaves no share to remove when the quota is refused.
    AppendUndo(undo, logger_, kCreationLabel, samba_.Ensure(Raw().get(), drive));

    PublishLater(shareddriveevent::Event{.action = shareddriveevent::Action::kCreate, .shared_drive = drive});
    return drive;
  } catch (...) {
    undo.Rollback();
    // Rethrows the original exception, so callers can still test its error code after the
    // rollback.
    throw;
  }
}

}  // namespace sundrel::shareddrive
