/*
 * Reads shared drives from the database and adds the details the caller's options ask for.
 * GetSharedDrives first selects the rows the user may see, then loads snapshots, backup tasks and
 * encryption records once each into maps, and finally fills in drive by drive from those maps.
 * GetSharedDrive does the same kind of filling for a single name, with direct lookups. Failures
 * are treated unevenly on purpose of the detail: members and groups are skipped silently, whereas
 * a failed map load fails the whole list.
 */
#include <map>
#include <utility>

#include "client/daemon.h"
#include "internal/access/lookups.h"
#include "internal/model/drivepath/path.h"
#include "internal/group/helper.h"
#include "internal/model/combined_error.h"
#include "internal/shareddrive/manager_impl.h"
#include "vask/database/database.h"
#include "vask/database/db.h"

namespace sundrel::shareddrive {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Wrapf;

namespace {

// Options are applied in order, so a later one overrides an earlier one that sets the same field.
// Empty options are skipped.
GetConfig Apply(const std::vector<GetOption>& opts) {
  GetConfig cfg;
  for (const GetOption& o : opts) {
    if (o) o(cfg);
  }
  return cfg;
}

// Adds the value and returns its position, so with two values already in args the next call
// returns $3. The text must go into the query that is run with this same args vector.
std::string Placeholder(std::vector<db::Value>& args, db::Value v) {
  args.push_back(std::move(v));
  return "$" + std::to_string(args.size());
}

// Runs `load`; a failure is wrapped twice, as the step and as the map built from it.
template <typename Fn>
void LoadMap(const char* step, const char* map, Fn&& load) {
  try {
    try {
      load();
    } catch (const std::exception& e) {
      throw Wrapf(e, "{}", step);
    }
  } catch (const std::exception& e) {
    throw Wrapf(e, "{}", map);
  }
}

// Loads members or groups; the record keeps what it had when that fails.
template <typename Fn>
void FillQuietly(Fn&& fill) {
  try {
    fill();
  } catch (const std::exception&) {
  }
}

// The names of the shared drives a remote backup task backs up as a whole.
std::vector<std::string> SharedDrivesOfBackupTask(const zdpath::ServicePaths& paths, const std::string& root_dir,
                                                  const model::RemoteBackupTask& task, model::ErrorList& errors) {
  std::vector<std::string> names;
  if (task.remote.type == "rsync") return names;
  for (const std::string& dir : task.source_dirs) {
    if (model::drivepath::IsPersonalDriveURLPath(dir)) continue;
    // A path that cannot be resolved is collected in errors and the loop goes on, so the caller
    // can log all bad paths of a task together.
    try {
      model::drivepath::PathHelper helper = model::drivepath::NewPathHelper(paths, root_dir, task.created_by.username, dir);
      if (helper.IsSharedDrive() && helper.ResourcePath().empty()) names.push_back(helper.SharedDriveName());
    } catch (const std::exception& e) {
      errors.Add(e);
    }
  }
  return names;
}

}  // namespace

// Without a user id, with a nil one or for a manager, the query covers all drives that pass the
// filters. Other users get the drives they hold a role on, directly or through a group.
std::vector<model::SharedDrive> SharedDriveManager::GetDBSharedDrives(const GetConfig& cfg) {
  std::vector<db::Value> args;
  std::string from = "SELECT shared_drives.* FROM shared_drives ";
  std::string visible;  // the condition of a user's own drives
  if (cfg.user_id && !cfg.user_id->IsNil()) {
    const Uuid& user_id = *cfg.user_id;
    bool manager = false;
    try {
      manager = access::CheckManager(*deps_.db, user_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "check manager failed");
    }
    if (!manager) {
      std::vector<Uuid> group_ids;
      try {
        const auto ids = deps_.groups ? deps_.groups->GetGroupIDsByUserID(user_id.String()) : std::vector<std::string>{};
        for (const std::string& text : ids) {
          if (auto id = Uuid::Parse(text)) group_ids.push_back(*id);
        }
      } catch (const std::exception& e) {
        // Losing the group lookup narrows the result to drives with a direct role. A failed
        // manager check above throws instead.
        logger_.Warnf("get group ids by user id failed: {}", e.what());
        group_ids.clear();
      }
      // The calls to Placeholder fix the numbering. For a user with groups, user is $1, the group
      // array $2, the two drive types $3 and $4, and the type filter below becomes $5; without a
      // user that filter is $1.
      const std::string user = Placeholder(args, user_id.String());
      if (group_ids.empty()) {
        from += "INNER JOIN shared_drives_users_roles AS sur ON sur.user_id = " + user +
                " AND sur.shared_drive_id = shared_drives.id ";
      } else {
        const std::string groups = Placeholder(args, access::UuidArray(group_ids));
        const std::string shared = Placeholder(args, std::string(model::kDriveTypeShared));
        const std::string usb = Placeholder(args, std::string(model::kDriveTypeUSB));
        // DISTINCT is needed because a drive reachable through two of the user's groups joins
        // twice. This text replaces the initial from instead of extending it.
        from = "SELECT DISTINCT shared_drives.* FROM shared_drives "
               "LEFT JOIN shared_drives_users_roles AS sur ON sur.user_id = " + user +
               " AND sur.shared_drive_id = shared_drives.id "
               "LEFT JOIN groups_drives_roles AS gdr ON gdr.group_id = ANY(" + groups +
               "::uuid[]) AND gdr.drive_id = shared_drives.id AND gdr.drive_type IN (" + shared + ", " + usb + ") ";
        // The left joins keep drives that matched nothing, so this condition drops those with
        // neither a direct nor a group role. It starts with AND because it is appended after the
        // WHERE clause.
        visible = " AND (sur.user_id IS NOT NULL OR gdr.group_id IS NOT NULL)";
      }
    }
  }
  std::string where = "WHERE shared_drives.type = " + Placeholder(args, std::string(model::kDriveTypeShared));
  if (!cfg.include_nfs_isolated) where += " AND shared_drives.nfs_isolated = " + Placeholder(args, false);
  if (cfg.status) where += " AND shared_drives.status = " + Placeholder(args, *cfg.status);

  std::vector<model::SharedDrive> drives;
  for (const db::Row& row : Raw()->Query(from + where + visible, args)) {
    model::SharedDrive d;
    model::SharedDrivesTable().Load(d, row);
    drives.push_back(std::move(d));
  }
  return drives;
}

// The daemon call takes the opposite of flush. No quota information counts as a usage of 0.
std::int64_t SharedDriveManager::DriveUsage(const model::SharedDrive& drive, bool flush) {
  std::optional<client::QuotaInfo> q = deps_.zdc->DriveQuotaGet(SharedDrivePath(*deps_.service_paths, drive)->String(), !flush);
  return q ? q->usage : 0;
}

std::vector<model::SharedDrive> SharedDriveManager::GetSharedDrives(const std::vector<GetOption>& opts) {
  const GetConfig cfg = Apply(opts);
  std::vector<model::SharedDrive> drives;
  try {
    drives = GetDBSharedDrives(cfg);
  } catch (const std::exception& e) {
    throw Wrapf(e, "got shared drive db records err");
  }

  std::map<Uuid, model::SharedDriveSnapshotSummary> snapshots;
  if (cfg.snapshot && deps_.snapshots) {
    LoadMap("got shared drive snapshot overview err", "got shared drive snapshot map err", [&] {
      // The key is read before the assignment moves the entry's contents. If a drive appeared
      // twice, the later entry would win.
      for (auto& s : deps_.snapshots->GetSharedDriveSnapshotOverview()) snapshots[s.shared_drive_id] = std::move(s);
    });
  }

  std::map<std::string, std::vector<vask::meta::Any>> backups;
  if (cfg.remote_backup && deps_.remote_backups) {
    std::vector<model::RemoteBackupTask> tasks;
    LoadMap("got remote backup tasks err", "got shared drive remote backup tasks map err",
            [&] { tasks = deps_.remote_backups->GetTasks(); });
    for (const auto& task : tasks) {
      model::ErrorList errors;
      std::vector<std::string> names = SharedDrivesOfBackupTask(*deps_.service_paths, deps_.root_dir, task, errors);
      // One bad path drops the whole task, including names already found in it, but the other
      // tasks are still processed.
      if (!errors.Empty()) {
        logger_.Errorf("got shared drive list from remote backup task ({}) err: {}", task.basic.id.String(),
                       model::CombinedError(errors.Errors()).what());
        continue;
      }
      // Keyed by name, unlike the other two maps, because the name is what a task's source path
      // yields.
      for (const std::string& name : names) backups[name].emplace_back(task.ToBrief());
    }
  }

  std::map<Uuid, model::SharedDriveEncryption> encryptions;
  if (cfg.encryption && deps_.encryption) {
    LoadMap("got shared drive encryptions err", "get shared drive encryptions map err", [&] {
      for (auto& e : deps_.encryption->GetSharedDriveEncryptions()) encryptions[e.shared_drive_id] = std::move(e);
    });
  }

  for (model::SharedDrive& d : drives) {
    if (cfg.members) {
      FillQuietly([&] { d.FillMembers(*Raw()); });
    }
    if (cfg.usage) {
      // A usage failure costs only this drive's figure: it is logged and reported as 0, so the
      // rest of the list is still returned.
      try {
        d.usage = DriveUsage(d, cfg.usage_flush);
      } catch (const std::exception& e) {
        logger_.Warnf("got shared drive {} usage err: {}", d.name, e.what());
        d.usage = 0;
      }
    }
    if (cfg.snapshot) {
      auto it = snapshots.find(d.basic.id);
      // A drive without a snapshot entry gets the details of an empty summary, which is also the
      // result when no snapshot service is configured.
      d.snapshot = it == snapshots.end() ? model::SnapshotSummary{}.ToDetail() : it->second.summary.ToDetail();
    }
    if (cfg.remote_backup) {
      auto it = backups.find(d.name);
      d.remote_backup_tasks = it == backups.end() ? std::vector<vask::meta::Any>{} : it->second;
    }
    if (cfg.encryption) {
      auto it = encryptions.find(d.basic.id);
      // No record means unencrypted. With a record, migrating is true only if a migration status
      // source is configured and reports the drive.
      if (it == encryptions.end()) {
        d.encryption_status = model::EncryptionStatus::kUnencrypted;
        d.encryption_migrating = false;
      } else {
        d.encryption_status = it->second.encryption.status;
        d.encryption_migrating = deps_.migration_status && deps_.migration_status->IsSharedDriveMigrating(d.basic.id);
      }
    }
    if (cfg.groups) {
      FillQuietly([&] { d.FillGroups(*Raw()); });
    }
  }
  return drives;
}

// An unknown name returns a default-constructed drive and does not throw, so callers have to check
// the result. Several drives can share a name, and ordering by id makes the choice repeatable. The
// snapshot and remote backup options have no effect here.
model::SharedDrive SharedDriveManager::GetSharedDrive(const std::string& name, const std::vector<GetOption>& opts) {
  const GetConfig cfg = Apply(opts);
  model::SharedDrive d;
  if (std::optional<db::Row> row = Raw()->QueryRow(
          "SELECT * FROM shared_drives WHERE name = $1 ORDER BY id LIMIT 1", {name})) {
    model::SharedDrivesTable().Load(d, *row);
  } else {
    return d;
  }
  if (cfg.members) {
    FillQuietly([&] { d.FillMembers(*Raw()); });
  }
  if (cfg.encryption) {
    d.encryption_status = model::EncryptionStatus::kUnencrypted;
    d.encryption_migrating = false;
    if (deps_.encryption) {
      try {
        model::SharedDriveEncryption rec = deps_.encryption->GetSharedDriveEncryption(d.basic.id);
        d.encryption_status = rec.encryption.status;
        d.encryption_migrating = deps_.migration_status && deps_.migration_status->IsSharedDriveMigrating(d.basic.id);
      } catch (const Error& e) {
        // A drive without an encryption record is normal and keeps the unencrypted values set
        // above. Other errors are passed on, so a failed lookup is not mistaken for an unencrypted
        // drive.
        if (!e.Has(db::kErrRecordNotFound)) throw;
      }
    }
  }
  if (cfg.usage) {
    try {
      d.usage = DriveUsage(d, cfg.usage_flush);
    } catch (const std::exception& e) {
      d.usage = 0;
      // Here a usage failure reaches the caller, whereas GetSharedDrives logs it and carries on.
      throw Wrapf(e, "zdc quota get err");
    }
  }
  if (cfg.groups) {
    FillQuietly([&] { d.FillGroups(*Raw()); });
  }
  return d;
}

}  // namespace sundrel::shareddrive
