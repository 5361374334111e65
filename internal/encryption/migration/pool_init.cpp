#include "internal/encryption/migration/pool_init.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "client/daemon.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::migration {

namespace errs = vask::errors;
using model::Uuid;

namespace {

void MakeDirs(const std::string& dir) {
  std::string cur;
  for (const auto& part : zdpath::Elements(dir)) {
    cur += "/" + part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) throw osext::PathError("mkdir", cur, errno);
  }
}

std::string UuidArray(const std::vector<Uuid>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i].String();
  return out + "}";
}

// The names in a folder in listing order; throws the open's error.
std::vector<std::string> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw osext::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

}  // namespace

PoolInit::PoolInit(const zdpath::ServicePaths& paths, std::shared_ptr<vask::database::DB> db,
                   std::shared_ptr<drive::StatusStore> status, std::shared_ptr<mode::Manager> modes,
                   vask::logger::Logger logger, client::Daemon* zdc)
    : paths_(paths),
      db_(std::move(db)),
      status_(std::move(status)),
      modes_(std::move(modes)),
      logger_(std::move(logger)),
      zdc_(zdc) {}

PoolInit::~PoolInit() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void PoolInit::DeleteBackupSnapshot(const std::string& path) {
  try {
    if (!zdc_) throw errs::Error(errs::Kind::kInternal, "no configuration daemon");
    zdc_->DriveSnapshotDelete(path, {client::WithDeferredDeletion()});
    logger_.Infof("backup snapshot removed: {}", path);
  } catch (const std::exception& e) {
    logger_.Errorf("delete migration backup snapshot {}: {}", path, e.what());
  }
}

void PoolInit::RemoveOldMigrationBackups(const std::string& pool_id) {
  std::string dir;
  std::vector<std::string> names;
  try {
    dir = zdpath::Join({paths_.GetServicePathByStoragePoolID(pool_id)->String(), kOldMigrationBackupDir});
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return;  // nothing left from that version
    names = ListNames(dir);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to read migration backup snapshot dir: {}", e.what());
    return;
  }
  for (const auto& name : names) {
    std::string p = dir + "/" + name;
    if (name.front() == '.') {
      // remove_all removes a link itself, never what it points at.
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      if (ec) logger_.Errorf("delete migration backup item {}: {}", p, ec.message());
    } else if (name == "homes") {
      std::vector<std::string> homes;
      try {
        homes = ListNames(p);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to read migration backup snapshot dir (personal drive): {}", e.what());
        continue;
      }
      for (const auto& home : homes) DeleteBackupSnapshot(p + "/" + home);
    } else {
      DeleteBackupSnapshot(p);
    }
  }
}

void PoolInit::InitModeList(const std::string& pool_id) {
  drive::DriveEncryptions rows = status_->GetDriveEncryptions({drive::WithStoragePoolID(pool_id)});
  std::vector<Uuid> personal, shared;
  for (const auto& r : rows.personal) {
    if (r.encryption.status == model::EncryptionStatus::kEncrypted) personal.push_back(r.storage_profile_id);
  }
  for (const auto& r : rows.shared) {
    if (r.encryption.status == model::EncryptionStatus::kEncrypted) shared.push_back(r.shared_drive_id);
  }
  std::map<Uuid, Uuid> user_to_profile;
  std::vector<Uuid> users;
  try {
    for (const auto& row : db_->Query("SELECT id::text, applied_policy_id::text FROM users WHERE applied_policy_id = ANY($1::uuid[])",
                                      {UuidArray(personal)})) {
      Uuid user = Uuid::MustParse(row.Get<std::string>(0));
      users.push_back(user);
      user_to_profile[user] = Uuid::MustParse(row.Get<std::string>(1));
    }
  } catch (const std::exception& e) {
    throw errs::Error("storageProfileIDs to userIDs", e);
  }
  std::vector<mode::PersonalSnapshot> personal_snaps;
  std::vector<mode::SharedSnapshot> shared_snaps;
  try {
    try {
      for (const auto& row : db_->Query("SELECT user_id::text, id::text FROM personal_drive_snapshots "
                                        "WHERE user_id = ANY($1::uuid[]) ORDER BY created_at, id",
                                        {UuidArray(users)})) {
        personal_snaps.push_back({Uuid::MustParse(row.Get<std::string>(0)), Uuid::MustParse(row.Get<std::string>(1))});
      }
    } catch (const std::exception& e) {
      throw errs::Error("get personal drive snapshots", e);
    }
    try {
      for (const auto& row : db_->Query("SELECT shared_drive_id::text, id::text FROM shared_drive_snapshots "
                                        "WHERE shared_drive_id = ANY($1::uuid[]) ORDER BY created_at, id",
                                        {UuidArray(shared)})) {
        shared_snaps.push_back({Uuid::MustParse(row.Get<std::string>(0)), Uuid::MustParse(row.Get<std::string>(1))});
      }
    } catch (const std::exception& e) {
      throw errs::Error("get shared drive snapshots", e);
    }
  } catch (const std::exception& e) {
    throw errs::Error("get snapshots", e);
  }
  modes_->Init(pool_id, personal, shared, personal_snaps, user_to_profile, shared_snaps);
}

void PoolInit::OnStoragePoolReady(const std::string& pool_id) {
  StartCenter(pool_id);
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back([this, pool_id] { RemoveOldMigrationBackups(pool_id); });
}

void PoolInit::StartCenter(const std::string& pool_id) {
  std::exception_ptr failure;
  try {
    std::string tmp = zdpath::Join({paths_.GetServicePathByStoragePoolID(pool_id)->String(), kMigrationSnapshotTmpDir});
    try {
      MakeDirs(tmp + "/validation");
    } catch (const std::exception& e) {
      throw errs::Error("create snapshot validation dir", e);
    }
    try {
      MakeDirs(tmp + "/recovery");
    } catch (const std::exception& e) {
      throw errs::Error("create snapshot recovery dir", e);
    }
  } catch (const std::exception& e) {
    logger_.Errorf("init migration dir of storage pool {}: {}", pool_id, e.what());
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      InitModeList(pool_id);
    } catch (const std::exception& e) {
      logger_.Errorf("init encrypt mode manager for storage pool {}: {}", pool_id, e.what());
      failure = std::current_exception();
    }
  }
  if (!failure) {
    modes_->Start(pool_id);
    logger_.Infof("start encrypt mode mgr for storage pool {} successfully", pool_id);
    return;
  }
  bool list_not_set = false;
  try {
    std::rethrow_exception(failure);
  } catch (const errs::Error& e) {
    list_not_set = e.Has(mode::kErrListNotSet);
  } catch (...) {
  }
  if (list_not_set && osext::IsNoSpaceLeftOnDevice(failure)) {
    modes_->Start(pool_id, {mode::ProhibitedOperationOption({std::string(mode::kOpEncryptionMigration)})});
    logger_.Infof("start encrypt mode mgr for storage pool {} with encryption migration prohibited", pool_id);
    return;
  }
  logger_.Warnf("skip starting encrypt mode mgr for storage pool {}", pool_id);
}

}  // namespace sundrel::encryption::migration
