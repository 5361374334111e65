/*
 * Keeps shared-drive rows, folders, quotas and Samba shares in step with storage pools as these
 * are provisioned, become ready or are removed. The free functions at the end are the entry
 * points: the pool hooks reach the concrete manager through Impl and run the method of the same
 * name there. Most work lists the drives, filters them by pool id and handles them one at a time,
 * logging a drive's failure and going on to the next. The default drive starts as a row without a
 * pool and is bound by EnsureSharedDrives to the pool being provisioned. Folder recovery runs
 * after that, so that it sees the new binding.
 */
#include "internal/shareddrive/pool_hooks.h"

#include <filesystem>

#include "client/daemon.h"
#include "internal/model/driveprop/drive_prop.h"
#include "internal/model/store.h"
#include "internal/shareddrive/manager_impl.h"
#include "internal/storage/multipool/errors.h"
#include "internal/zdchelper/quota.h"
#include "internal/zdpath/service_path.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/db.h"

namespace sundrel::shareddrive {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Wrapf;

namespace {

// The hook methods are not part of the Manager interface, so the concrete type is needed. Another
// implementation gives an Internal error before any hook work begins.
SharedDriveManager& Impl(Manager& manager) {
  auto* m = dynamic_cast<SharedDriveManager*>(&manager);
  if (m == nullptr) throw vask::errors::Internal("the pool hooks need the shared-drive manager made by NewManager");
  return *m;
}

// Both names count, because a drive whose rename failed keeps the older one.
bool IsDefaultName(std::string_view name) {
  return name == kDefaultSharedDriveName || name == kLegacyDefaultSharedDriveName;
}

// The legacy id counts as unbound here without asking whether that pool exists;
// AssignDefaultSharedDriveToStoragePool makes that check.
bool IsUnbound(const model::SharedDrive& d) {
  return d.settings.storage_pool_id.empty() || d.settings.storage_pool_id == kLegacyStoragePoolID;
}

// The default shared-drive properties on ZFS; none elsewhere.
client::OptionList DefaultCreateOptions(const storage::FileSystemType& file_system_type) {
  client::OptionList opts;
  if (file_system_type != storage::kFileSystemTypeZFS) return opts;
  const model::DriveProp prop = model::DefaultSharedDriveProp();
  auto pb = model::ToPB(&prop);
  // Without a converted message the drive is created with no explicit properties.
  if (!pb) return opts;
  client::Prop out;
  // The casts carry the enum numbers over unchanged, so the client enums must be numbered like the
  // protobuf ones.
  out.sync = static_cast<client::PropSync>(pb->sync());
  out.recordsize = static_cast<client::PropRecordsize>(pb->recordsize());
  out.compression = static_cast<client::PropCompression>(pb->compression());
  out.dedup = static_cast<client::PropDedup>(pb->dedup());
  opts.push_back(client::WithProperties(out));
  return opts;
}

// The daemon's text of a failure, with its explanation when it gave one.
std::string DaemonText(const std::exception& e) {
  std::string text = e.what();
  // The detail matters beyond logging: EnsureSharedDrives searches this text to recognise a folder
  // that already exists.
  if (const auto* status = dynamic_cast<const client::StatusError*>(&e)) text += ": " + status->detail();
  return text;
}

}  // namespace

// Leaves one of three results: no default row yet, so one is inserted; a row with the legacy pool
// id, whose id is cleared; or another row, which is left untouched. Running it again therefore
// changes nothing. Failures are thrown with context for the caller to log.
void SharedDriveManager::CreateDefaultSharedDrive() {
  model::SharedDrive drive;
  try {
    // No pool is given, so the new row stays unbound until a pool is provisioned.
    drive = ToSharedDrive(CreateOptions{.name = std::string(kDefaultSharedDriveName), .quota = -1});
  } catch (const std::exception& e) {
    throw Wrapf(e, "generated shared drive model err");
  }
  std::optional<db::Row> row;
  try {
    // Looking for both names keeps an installation with the older name from getting a second
    // default drive. COALESCE makes a NULL pool id read as empty text, so Get below needs no null
    // case. If both names exist, only the row with the lowest id is considered.
    row = Raw()->QueryRow("SELECT id, COALESCE(storage_pool_id, '') AS pool FROM shared_drives "
                          "WHERE name IN ($1, $2) ORDER BY id LIMIT 1",
                          {std::string(kDefaultSharedDriveName), std::string(kLegacyDefaultSharedDriveName)});
  } catch (const std::exception& e) {
    throw Wrapf(e, "check default shared drive");
  }
  if (!row) {
    InsertDBSharedDrive(drive);
    return;
  }
  // An empty id is already unbound, and any other id is a real binding that must survive.
  if (row->Get<std::string>("pool") != kLegacyStoragePoolID) return;
  try {
    Raw()->Exec("UPDATE shared_drives SET storage_pool_id = '', updated_at = now() WHERE id = $1",
                {row->Get<std::string>("id")});
  } catch (const std::exception& e) {
    throw Wrapf(e, "remove legacy storage pool id");
  }
}

// Binds the default drive to the pool in the database first, then makes its folder, quota and
// share, then queues the event. It never throws for a failed step it handles, but logs it. The
// drive is taken by value because its name and pool id are updated here to match the committed
// row.
void SharedDriveManager::AssignDefaultSharedDriveToStoragePool(model::SharedDrive drive, const std::string& pool_id) {
  if (drive.settings.storage_pool_id == kLegacyStoragePoolID) {
    try {
      deps_.pool_state(std::string(kLegacyStoragePoolID));
      return;  // that pool still exists: the drive stays where it is
    } catch (const std::exception& e) {
      // Only the not-found code proves that the legacy pool is gone. After any other error its
      // state is unknown, so the drive is not moved.
      if (!vask::errors::HasCode(e, storage::multipool::kErrPoolIDNotFound)) {
        logger_.Errorf("failed to get legacy pool: {}", e.what());
        return;
      }
    }
  }

  const std::string new_name(kDefaultSharedDriveName);
  bool renamed = false;
  try {
    Raw()->Transaction([&](db::Executor& tx) {
      // Zero updated rows mean that the drive was deleted since it was listed. Throwing rolls the
      // transaction back, and the handler below ends the step before a folder is made for it.
      if (tx.Exec("UPDATE shared_drives SET storage_pool_id = $1, updated_at = now() WHERE id = $2",
                  {pool_id, drive.basic.id.String()}) != 1) {
        throw db::RecordNotFound();
      }
      if (drive.name != kLegacyDefaultSharedDriveName) return;
      // A failed statement aborts the whole transaction in PostgreSQL: the
      // rename runs under a savepoint so that its failure keeps the binding.
      tx.Exec("SAVEPOINT default_drive_rename");
      try {
        tx.Exec("UPDATE shared_drives SET name = $1 WHERE id = $2", {new_name, drive.basic.id.String()});
        tx.Exec("RELEASE SAVEPOINT default_drive_rename");
        renamed = true;
      } catch (const std::exception& e) {
        // Returns the transaction to a usable state, so that it can still commit the pool binding
        // under the old name.
        tx.Exec("ROLLBACK TO SAVEPOINT default_drive_rename");
        logger_.Warnf("failed to rename default shared drive from {} to {}: {}", drive.name, new_name, e.what());
      }
    });
  } catch (const std::exception& e) {
    logger_.Errorf("failed to assign storage pool {} to the default shared drive: db update: {}", pool_id, e.what());
    return;
  }
  // Applied only after the commit. If the rename failed, the copy keeps "Shared_Drive_Example",
  // and the path and share below are made from that name, as the row has it.
  if (renamed) drive.name = new_name;
  drive.settings.storage_pool_id = pool_id;

  const std::string path = SharedDrivePath(*deps_.service_paths, drive)->String();
  const std::string& owner = deps_.drive_user;
  try {
    // A failure here ends the step without quota, share or event, yet the row stays bound. The
    // next EnsureSharedDrives for this pool then handles the drive in its ordinary branch, since
    // it is no longer unbound.
    deps_.zdc->DriveCreate(path, owner, owner, DefaultCreateOptions(deps_.file_system_type));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to assign storage pool {} to the default shared drive: {}", pool_id, DaemonText(e));
    return;
  }
  // From here on failures are only logged: the folder exists, so the remaining steps and the event
  // still go ahead.
  try {
    deps_.zdc->DriveQuotaSet(path, zdchelper::QuotaFormat(drive.settings.quota));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to assign storage pool {} to the default shared drive: set quota err: {}", pool_id,
                   e.what());
  }
  try {
    UpdateSharedDriveSambaConfig(Raw().get(), drive);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to assign storage pool {} to the default shared drive: update samba config err: {}",
                   pool_id, e.what());
  }
  // Queued, so subscribers run on the publishing task and cannot hold up provisioning.
  PublishLater(shareddriveevent::Event{.action = shareddriveevent::Action::kCreate, .shared_drive = drive});
}

// Can be repeated on every provisioning: a folder that exists is accepted, and its quota and share
// are set again from the row.
void SharedDriveManager::EnsureSharedDrives(const std::string& pool_id) {
  std::vector<model::SharedDrive> drives;
  try {
    drives = GetSharedDrives({WithNFSIsolated(true)});
  } catch (const std::exception& e) {
    logger_.Errorf("ensure shared drives: get shared drives err: {}", e.what());
    return;
  }
  const std::string& owner = deps_.drive_user;
  for (const auto& drive : drives) {
    // Must come before the pool filter, which would skip an unbound drive. Whichever pool is
    // provisioned first thus gets the default drive, and the assignment makes folder, quota and
    // share itself.
    if (IsDefaultName(drive.name) && IsUnbound(drive)) {
      AssignDefaultSharedDriveToStoragePool(drive, pool_id);
      continue;
    }
    if (drive.settings.storage_pool_id != pool_id) continue;
    const std::string path = SharedDrivePath(*deps_.service_paths, drive)->String();
    try {
      deps_.zdc->DriveCreate(path, owner, owner, DefaultCreateOptions(deps_.file_system_type));
    } catch (const std::exception& e) {
      const std::string text = DaemonText(e);
      // An existing folder is told apart by the daemon's wording alone, so a change of that text
      // would turn each repeated provisioning into a failure.
      if (text.find("already exists") == std::string::npos) {
        logger_.Warnf("ensure shared drives: create drive ({}) err: {}", drive.name, text);
        // Leaves the loop, so the drives after this one get no folder, quota or share in this run.
        throw Wrapf(e, "ensure shared drives: create drive ({}) err", drive.name);
      }
      logger_.Debugf("ensure shared drives: drive ({}) already exists, skipping creation", drive.name);
    }
    try {
      deps_.zdc->DriveQuotaSet(path, zdchelper::QuotaFormat(drive.settings.quota));
    } catch (const std::exception& e) {
      logger_.Errorf("ensure shared drives: set shared drive ({}) quota err: {}", drive.name, e.what());
    }
    try {
      UpdateSharedDriveSambaConfig(nullptr, drive);
    } catch (const std::exception& e) {
      logger_.Errorf("ensure shared drives: update shared drive ({}) samba config err: {}", drive.name, e.what());
    }
  }
  logger_.Info("ensured shared drives successfully");
}

// Turns entries of the pool's service folder that have no row into drives. Both the row names and
// the scan must be complete before anything is created, so a failure of either ends the step.
void SharedDriveManager::EnsureSharedDriveConsistency(const std::string& pool_id,
                                                      const std::vector<std::string>& program_folders) {
  std::vector<std::string> names;
  try {
    for (const auto& row : Raw()->Query("SELECT name FROM shared_drives WHERE storage_pool_id = $1", {pool_id})) {
      names.push_back(row.Get<std::string>("name"));
    }
  } catch (const std::exception& e) {
    logger_.Errorf("got shared drives from db err: {}", e.what());
    // Going on with missing names would make folders of known drives look unrecorded and have them
    // created again.
    return;
  }
  std::vector<std::string> entries;
  std::set<std::string> kept;
  try {
    const std::string service = deps_.service_paths->GetServicePathByStoragePoolID(pool_id)->String();
    for (const auto& entry : std::filesystem::directory_iterator(service)) {
      entries.push_back(entry.path().filename().string());
    }
    // Computed against this pool's service folder, since an absolute program folder counts only in
    // the pool it lies in.
    kept = ProgramFolderNames(service, program_folders);
  } catch (const std::exception& e) {
    logger_.Errorf("scanned shared drives on disks err: {}", e.what());
    return;
  }
  for (const auto& name : GetRecoveryMap(names, entries, kept)) {
    try {
      // The folder is there already; only its name and pool are known, so the other options keep
      // their defaults.
      Create(CreateOptions{.name = name, .storage_pool_id = pool_id});
      logger_.Infof("recovered shared drive [{}] successfully", name);
    } catch (const std::exception& e) {
      logger_.Errorf("recovered shared drive [{}] err: {}", name, e.what());
    }
  }
}

// Writes the shares of the pool's drives again. It runs after recovery and lists the drives
// afresh, so recovered drives can be included.
void SharedDriveManager::EnsureSharedDriveSambaConfig(const std::string& pool_id) {
  std::vector<model::SharedDrive> drives;
  try {
    drives = GetSharedDrives();
  } catch (const std::exception& e) {
    logger_.Errorf("ensure shared drive samba config: get active shared drives err: {}", e.what());
    return;
  }
  for (const auto& drive : drives) {
    if (drive.settings.storage_pool_id != pool_id) continue;
    try {
      UpdateSharedDriveSambaConfig(Raw().get(), drive);
    } catch (const std::exception& e) {
      logger_.Warnf("ensure shared drive samba config: update samba config for drive ({}) err: {}", drive.name,
                    e.what());
    }
  }
  logger_.Info("ensured shared drives' samba config successfully");
}

// The migrator is borrowed for the call only. A drive whose migration fails is logged, and the
// loop goes on with the others.
void SharedDriveManager::OnStoragePoolReady(const std::string& pool_id, RecycleBinMigrator* recycle) {
  if (recycle == nullptr) {
    logger_.Infof("shared drive on-pool-ready: no recycle bin manager, recycle bins of pool {} left as they are",
                  pool_id);
    return;
  }
  std::vector<model::SharedDrive> drives;
  try {
    drives = GetSharedDrives();
  } catch (const std::exception& e) {
    logger_.Warnf("shared drive on-pool-ready: get shared drives err: {}", e.what());
    return;
  }
  for (const auto& drive : drives) {
    if (drive.settings.storage_pool_id != pool_id) continue;
    try {
      recycle->MigrateRecycleBin(drive.basic.id.String(), model::kDriveTypeShared, "OnPoolReady");
    } catch (const std::exception& e) {
      logger_.Warnf("shared drive on-pool-ready: migrate samba recycle perms ({}) err: {}", drive.name, e.what());
    }
  }
  logger_.Info("shared drive on-pool-ready completed");
}

// Works in two phases: each drive of the pool is deleted, then the links of all of them go in one
// call. Nothing is thrown for a failed deletion, so one drive cannot keep the others.
void SharedDriveManager::DeleteSharedDrivesOnStoragePoolRemoved(const std::string& pool_id,
                                                                const DeleteLinksFn& delete_links) {
  std::vector<model::SharedDrive> drives;
  try {
    drives = GetSharedDrives({WithNFSIsolated(true)});
  } catch (const std::exception& e) {
    logger_.Errorf("on storage pool removed: failed to get shared drives: {}", e.what());
    return;
  }
  std::vector<std::string> ids;
  for (const auto& drive : drives) {
    if (drive.settings.storage_pool_id != pool_id) continue;
    try {
      DeleteOnStorageRemoved(drive);
    } catch (const std::exception& e) {
      logger_.Errorf("on storage pool removed: failed to delete shared drive: {}", e.what());
    }
    // Outside the try block on purpose of order: the id is collected whether or not the deletion
    // succeeded.
    ids.push_back(drive.basic.id.String());
  }
  // An empty id list never reaches the callback, and an empty callback skips the link step.
  if (ids.empty() || !delete_links) return;
  try {
    delete_links(ids);
  } catch (const std::exception& e) {
    logger_.Errorf("on storage pool removed: failed to delete file sharing: {}", e.what());
  }
}

void CreateDefaultSharedDrive(const vask::logger::Logger& log, const std::function<bool()>& is_setup,
                              Manager& manager) {
  // An empty is_setup counts as not set up, so the default drive is then created.
  if (is_setup && is_setup()) return;
  try {
    manager.CreateDefaultSharedDrive();
    log.Info("created default shared drive successfully");
  } catch (const std::exception& e) {
    log.Errorf("create default shared drive err: {}", e.what());
  }
}

void EnsureSharedDrives(Manager& manager, const std::string& pool_id) { Impl(manager).EnsureSharedDrives(pool_id); }

void EnsureSharedDriveConsistency(Manager& manager, const std::string& pool_id,
                                  const std::vector<std::string>& program_folders) {
  Impl(manager).EnsureSharedDriveConsistency(pool_id, program_folders);
}

void EnsureSharedDriveSambaConfig(Manager& manager, const std::string& pool_id) {
  Impl(manager).EnsureSharedDriveSambaConfig(pool_id);
}

void OnStoragePoolReady(Manager& manager, const std::string& pool_id, RecycleBinMigrator* recycle) {
  Impl(manager).OnStoragePoolReady(pool_id, recycle);
}

void DeleteSharedDrivesOnStoragePoolRemoved(Manager& manager, const std::string& pool_id,
                                            const DeleteLinksFn& delete_links) {
  Impl(manager).DeleteSharedDrivesOnStoragePoolRemoved(pool_id, delete_links);
}

// Works on the path text alone and never touches the disk. With the service path /v/p/srv,
// "cache/tmp" gives "cache", "/v/p/srv/app/data" becomes "app/data" and gives "app", and "/v/q"
// becomes "../../q" and gives nothing.
std::set<std::string> ProgramFolderNames(const std::string& service_path, const std::vector<std::string>& folders) {
  const std::filesystem::path service = std::filesystem::path(service_path).lexically_normal();
  std::set<std::string> out;
  for (const auto& folder : folders) {
    std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
    if (path.is_absolute()) path = path.lexically_relative(service);
    // begin() of an empty path must not be dereferenced. An empty setting, or an absolute path
    // that cannot be made relative, ends here.
    if (path.empty()) continue;
    const std::string first = path.begin()->string();
    // "." is the service folder itself and ".." lies outside it; neither names an entry to keep.
    if (first.empty() || first == "." || first == "..") continue;
    out.insert(first);
  }
  return out;
}

// With the entries ".tmp", "homes", "app", "Docs" and "Media", the program folder "app" and the
// database name "Docs", only "Media" is left. Names are compared exactly, including case.
std::set<std::string> GetRecoveryMap(const std::vector<std::string>& db_names, const std::vector<std::string>& entries,
                                     const std::set<std::string>& program_folders) {
  std::set<std::string> out;
  for (const auto& name : entries) {
    // The empty test comes first because front() is undefined on an empty string.
    if (name.empty() || name.front() == '.' || name == zdpath::kHomesDir || program_folders.count(name)) continue;
    out.insert(name);
  }
  // A database name without a matching entry erases nothing, so drives whose folder is missing do
  // no harm here.
  for (const auto& name : db_names) out.erase(name);
  return out;
}

}  // namespace sundrel::shareddrive
