/*
 * Runs one backup task from opening its files to closing them. Initialize brings up the encryptor,
 * the repository, task.db and finally the backup loop, each step relying on the ones before; Close
 * goes through them in the opposite direction. In between, changes to users and backup states go
 * to the database and are then copied to task.db by re-reading the stored rows. repo_mu_ covers
 * just the handing out of the two open objects, so callers work on shared pointers without holding
 * it. encryptor_mu_ covers the encryptor and its locked flag, and where both locks are needed it
 * is taken first.
 */
#include "internal/protect/m365backup/service/task.h"

#include <filesystem>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "internal/protect/m365backup/onedrive/retention_manager.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace repo = repository::v2;

// Stands in for the encryptor of an encrypted task whose pool went away:
// every chunk operation fails as a locked pool does.
class LockedEncryptor : public repo::Encryptor {
 public:
  std::string Encrypt(std::string_view) const override { throw repo::ErrorOf(repo::kErrStoragePoolLocked); }
  std::string Decrypt(std::string_view) const override { throw repo::ErrorOf(repo::kErrStoragePoolLocked); }
};

// The names built from a BackupID contain the entity id and the service but not the entity type,
// so another type with the same id would land on the user's files.
void RequireUser(const model::BackupID& id, const char* what) {
  if (id.entity_type != model::EntityType::kUser) throw Error(Kind::kInvalid, std::string("unsupported entity type for ") + what);
}

}  // namespace

// The result becomes part of file paths and bucket names. The pattern has no slash, so an id
// cannot add a path level: "u-1.a" passes, "a/b" and the empty string throw.
std::string ValidUserID(const std::string& id) {
  static const std::regex kPattern("^[A-Za-z0-9!._-]{1,128}$");
  // "." and ".." consist of permitted characters and would match the pattern, so they are refused
  // by name.
  if (id == "." || id == ".." || !std::regex_match(id, kPattern)) {
    throw Error(Kind::kInvalid, std::string(kErrInvalidUserID), std::string(kErrInvalidUserID));
  }
  return id;
}

// deps.store must not be null, as it is dereferenced here. The task id for db_ is read from
// config_, because deps.config has been moved from by then; this relies on config_ being declared
// before db_.
Task::Task(TaskDeps deps)
    : config_(std::move(deps.config)),
      base_path_(std::move(deps.base_path)),
      db_(deps.store->GetDB(), config_.task_id),
      store_(deps.store),
      logger_(std::move(deps.logger)),
      get_task_(std::move(deps.get_task)),
      on_backup_failed_(std::move(deps.on_backup_failed)),
      item_worker_concurrency_(deps.item_worker_concurrency),
      task_backup_concurrency_(deps.task_backup_concurrency),
      get_graph_client_(std::move(deps.get_graph_client)),
      backup_timings_(std::move(deps.backup_timings)),
      engine_options_(std::move(deps.engine_options)),
      // Cloud copy.
      cloud_(std::move(deps.cloud)) {}

Task::~Task() {
  // An exception leaving a destructor would end the program, and Close can throw when the
  // repository fails to close.
  try {
    Close();
  } catch (const std::exception& e) {
    logger_.Warnf("failed to close task: {}", e.what());
  }
}

// A failure at any step throws and leaves no repository or task.db open behind it. With encryption
// off, encryptor_ stays null and the repository is opened without one.
void Task::Initialize() {
  if (config_.encryption_enabled && config_.storage_enc_mgr) {
    if (!config_.storage_enc_mgr->IsStoragePoolUnlocked(config_.storage_pool_id)) {
      throw repo::ErrorOf(repo::kErrStoragePoolLocked);
    }
    // Built before the lock is taken, so readers of the encryption state do not wait for the key
    // to be fetched.
    std::shared_ptr<const repo::Encryptor> enc = CreateEncryptorFromStoragePool();
    std::unique_lock lock(encryptor_mu_);
    encryptor_ = std::move(enc);
  } else if (config_.encryption_enabled) {
    // Without an encryption manager there is no key to encrypt with; an
    // encrypted task is never opened for plaintext writes.
    throw repo::ErrorOf(repo::kErrStoragePoolLocked);
  }

  try {
    repo::RepositoryOptions options;
    {
      std::shared_lock lock(encryptor_mu_);
      options.encryptor = encryptor_;
    }
    options.log = logger_;
    std::shared_ptr<repo::Repository> opened = repo::OpenRepository(base_path_ + "/repository", std::move(options));
    std::lock_guard lock(repo_mu_);
    repo_ = std::move(opened);
  } catch (const std::exception& e) {
    throw Error("open repository failed", e);
  }

  try {
    std::shared_ptr<volumedb::TaskVolumeDB> opened = volumedb::TaskVolumeDB::Open(base_path_ + "/task.db");
    std::lock_guard lock(repo_mu_);
    volume_db_ = std::move(opened);
  } catch (const std::exception& e) {
    // The repository is already open at this point and has to be closed again before the error
    // leaves.
    DropRepository();
    throw Error("open volume db", e);
  }

  // The callbacks below get their own copies of the ids and of the configured functions, and so do
  // not read config_ when they run.
  const std::string task_id = config_.task_id;
  const std::string pool_id = config_.storage_pool_id;
  auto on_complete = config_.on_encryption_migration_complete;
  // The worker ends before the repository closes, and the repository before
  // this runtime goes away.
  repo_->SetMigrationCompleteCallback([this, task_id, pool_id, on_complete](bool target) {
    // An empty outcome means success. Waiters on the latch get it before the outside callback is
    // called, so they do not depend on what that callback does.
    SendMigrationResult(std::nullopt);
    if (on_complete) on_complete(task_id, pool_id, TargetState(target));
  });
  if (auto on_progress = config_.on_encryption_migration_progress) {
    repo_->SetMigrationProgressCallback(
        [task_id, on_progress](double fraction, const std::string& status, bool target, std::int64_t left) {
          on_progress(task_id, status, TargetState(target), left, fraction);
        });
  }
  auto on_failed = config_.on_encryption_migration_failed;
  repo_->SetMigrationFailedCallback([this, task_id, pool_id, on_failed](bool target, const std::string& message) {
    // The same order as on success, but the outcome carries the message as an internal error.
    SendMigrationResult(Error(Kind::kInternal, message));
    if (on_failed) on_failed(task_id, pool_id, TargetState(target), message);
  });

  try {
    // Backups left over from an earlier run are queued again before the loop starts; a loop
    // already claiming work could otherwise have its own fresh claims taken for interrupted ones.
    db_.ResumeBackups();
  } catch (const std::exception& e) {
    std::shared_ptr<volumedb::TaskVolumeDB> vdb;
    {
      std::lock_guard lock(repo_mu_);
      vdb = std::move(volume_db_);
      volume_db_.reset();
    }
    vdb->Close();
    DropRepository();
    throw Error("resume backups failed", e);
  }

  BackupManagerDeps bm;
  bm.store = store_;
  bm.logger = logger_;
  bm.concurrency = task_backup_concurrency_;
  bm.get_task = get_task_;
  // Calling an empty std::function would throw std::bad_function_call; this replacement gives a
  // project error of kind unavailable instead, and only once a client is asked for.
  bm.get_graph_client = get_graph_client_ ? get_graph_client_ : std::function<AppGraphClient()>([]() -> AppGraphClient {
    throw Error(Kind::kUnavailable, "no graph client available");
  });
  bm.on_backup_failed = on_backup_failed_;
  bm.engine_options = engine_options_;
  bm.timings = backup_timings_;
  // Cloud copy.
  bm.on_backup_finalized = cloud_.unit_backup_finished;
  // Last, because the loop gets this runtime and may use everything opened above. With the loop
  // switched off backup_ stays null: triggers only queue, CancelBackup works on the database
  // directly and DeleteUserData refuses.
  if (backup_timings_.loop) backup_ = TaskBackupManager::Start(*this, std::move(bm));
}

repo::Repository* Task::Repo() {
  std::lock_guard lock(repo_mu_);
  return repo_.get();
}

std::shared_ptr<repo::Repository> Task::SharedRepo() {
  std::lock_guard lock(repo_mu_);
  return repo_;
}

volumedb::TaskVolumeDB* Task::VolumeDB() {
  std::lock_guard lock(repo_mu_);
  return volume_db_.get();
}

std::shared_ptr<volumedb::TaskVolumeDB> Task::OpenVolumeDB() {
  std::lock_guard lock(repo_mu_);
  return volume_db_;
}

std::shared_ptr<repo::Repository> Task::TakeRepository() {
  std::lock_guard lock(repo_mu_);
  std::shared_ptr<repo::Repository> r = std::move(repo_);
  repo_.reset();
  // A call that finds nothing open must leave closed_repo_ alone, or it would release the
  // repository that earlier raw pointers still refer to.
  if (r) closed_repo_ = r;
  return r;
}

void Task::DropRepository() {
  // A close error is swallowed so that the caller can throw the error that made Initialize fail.
  if (std::shared_ptr<repo::Repository> r = TakeRepository()) {
    try {
      r->Close();
    } catch (const std::exception&) {
    }
  }
}

// The migration and the backup loop stop first, since both work on the files closed after them.
// Each part is detached from its member before or right after it closes, so a repeated call, such
// as the destructor's, finds nothing left to close.
void Task::Close() {
  // A running migration stops silently and stays "inProgress" on disk; its
  // waiters hear that it was interrupted.
  if (std::shared_ptr<repo::Repository> r = SharedRepo()) r->StopEncryptionMigration();
  CloseMigrationDone();
  // The runs end here while the repository and task.db are still open for their last writes.
  if (backup_) {
    backup_->Close();
    backup_.reset();
  }
  std::shared_ptr<volumedb::TaskVolumeDB> vdb;
  {
    // Only the pointer is moved under the lock; closing happens outside it, so a caller of
    // VolumeDB or Repo is not held up and simply gets null for the part already taken.
    std::lock_guard lock(repo_mu_);
    vdb = std::move(volume_db_);
    volume_db_.reset();
    if (vdb) closed_volume_db_ = vdb;
  }
  if (vdb) {
    try {
      vdb->Close();
    } catch (const std::exception& e) {
      // Logged rather than thrown, so that the repository is still closed.
      logger_.Warnf("failed to close volume db: {}", e.what());
    }
  }
  // Readers may still hold the repository: its files close now all the
  // same (the pool may be about to be unmounted), and their reads fail.
  if (std::shared_ptr<repo::Repository> r = TakeRepository()) {
    try {
      r->Close();
    } catch (const std::exception& e) {
      logger_.Warnf("failed to close repository: {}", e.what());
      // The new error keeps the kind of its cause. The repository has left repo_ by now, so
      // another Close does not try it again.
      throw Error(vask::errors::KindOf(e), fmt::format("close task: [close repository: {}]", e.what()));
    }
  }
}

// With base path "/b" and user "u1" the result is "/b/users/u1-", then the service's name and
// ".db". The error log shares that stem, and GetUserBackupDatabasePath gives the same path without
// needing a BackupID.
std::string Task::GetBackupDatabasePath(const model::BackupID& id) const {
  RequireUser(id, "backup database path");
  return fmt::format("{}/users/{}-{}.db", base_path_, ValidUserID(id.entity_id), model::String(id.service));
}

std::string Task::GetUserBackupDatabasePath(const std::string& user_id, model::M365Service service) const {
  return fmt::format("{}/users/{}-{}.db", base_path_, ValidUserID(user_id), model::String(service));
}

std::string Task::GetBackupErrorLogPath(const model::BackupID& id) const {
  RequireUser(id, "backup error log path");
  return fmt::format("{}/users/{}-{}-errors.log", base_path_, ValidUserID(id.entity_id), model::String(id.service));
}

// A name inside the repository, not a path on disk, so it does not contain base_path_.
std::string Task::GetRepoBackupBucketName(const model::BackupID& id) const {
  RequireUser(id, "backup bucket name");
  return fmt::format("/users/{}/{}", ValidUserID(id.entity_id), model::String(id.service));
}

std::vector<model::User> Task::GetUsers(std::optional<bool> enabled, const std::vector<std::string>& user_ids) {
  return db_.GetUsers(enabled, user_ids);
}

store::UserStatistics Task::GetUserStatistics() { return db_.GetUserStatistics(); }

// The database call stands outside the try: its failure reaches the caller and the mirror is not
// touched. Once it has succeeded, a mirror error is only logged, since the change is already in
// force. The other setters below follow the same pattern.
void Task::EnableUsers(const std::vector<std::string>& user_ids) {
  db_.EnableUsers(user_ids);
  try {
    SyncUserBackupStates(user_ids);
  } catch (const std::exception& e) {
    logger_.Warnf("enable users: failed to sync backup states to volume: {}", e.what());
  }
}

void Task::DisableUsers(const std::vector<std::string>& user_ids) {
  db_.DisableUsers(user_ids);
  try {
    SyncUserBackupStates(user_ids);
  } catch (const std::exception& e) {
    logger_.Warnf("disable users: failed to sync backup states to volume: {}", e.what());
  }
}

void Task::SetDataDeleting(const std::string& user_id, bool deleting) {
  db_.SetUserDataDeleting(user_id, deleting);
  try {
    SyncUserBackupStates({user_id});
  } catch (const std::exception& e) {
    logger_.Warnf("set data deleting: failed to sync backup states to volume: {}", e.what());
  }
}

void Task::ResetBackupState(const model::BackupID& id) {
  db_.ResetBackupState(id);
  try {
    SyncBackupState(id);
  } catch (const std::exception& e) {
    logger_.Warnf("reset backup state: failed to sync backup state to volume: {}", e.what());
  }
}

void Task::UpdateTotalSize(const model::BackupID& id, std::int64_t size) {
  db_.UpdateTotalSize(id, size);
  try {
    SyncBackupState(id);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to sync backup state to volume after update total size: {}", e.what());
  }
}

void Task::FinalizeBackup(model::BackupState& state) {
  db_.FinalizeBackup(state);
  try {
    // Only the id is taken from the state; the mirror gets the row as the database now holds it.
    SyncBackupState(state.GetBackupID());
  } catch (const std::exception& e) {
    logger_.Warnf("failed to sync backup state to volume after finalize: {}", e.what());
  }
}

void Task::RaiseLatestVersion(const model::BackupID& id, std::uint64_t version) {
  db_.RaiseLatestVersion(id, version);
  try {
    SyncBackupState(id);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to sync backup state to volume after raising its version: {}", e.what());
  }
}

model::BackupState Task::FetchAndClaimBackup() {
  std::shared_ptr<volumedb::TaskVolumeDB> vdb = OpenVolumeDB();
  // Checked before anything is claimed: without an open task.db the mirror copy could not be
  // written.
  if (!vdb) throw Error(Kind::kUnavailable, "task not initialized");
  // Runs as part of the claim. An exception from either write, the snapshot's or the state's,
  // leaves this callback and undoes the claim, so no backup starts that task.db does not know of.
  return db_.FetchAndClaimBackup([&vdb](const model::BackupState& claimed) {
    try {
      vdb->WriteSnapshot(static_cast<int>(claimed.entity_type), claimed.entity_id,
                                static_cast<int>(claimed.service), claimed.latest_version);
    } catch (const std::exception& e) {
      throw Error("write snapshot to volume db", e);
    }
    vdb->WriteBackupState(volumedb::ToVolumeBackupState(claimed));
  });
}

void Task::DeleteSnapshots(const model::BackupID& id) {
  db_.DeleteSnapshots(id);
  std::shared_ptr<volumedb::TaskVolumeDB> vdb = OpenVolumeDB();
  // No open task.db means no mirror to update; the database deletion above stands on its own.
  if (!vdb) return;
  try {
    vdb->DeleteAllSnapshots(static_cast<int>(id.entity_type), id.entity_id, static_cast<int>(id.service));
  } catch (const std::exception& e) {
    logger_.Warnf("failed to delete snapshots from volume db for {}/{}: {}", id.entity_id, model::String(id.service),
                  e.what());
  }
}

void Task::DeleteSnapshotsByVersions(const model::BackupID& id, const std::vector<std::uint64_t>& versions) {
  // An empty list means nothing to delete here, whereas SyncUserBackupStates reads an empty list
  // as all users.
  if (versions.empty()) return;
  db_.DeleteSnapshotsByVersions(id, versions);
  std::shared_ptr<volumedb::TaskVolumeDB> vdb = OpenVolumeDB();
  if (!vdb) return;
  try {
    vdb->DeleteSnapshotsByVersions(static_cast<int>(id.entity_type), id.entity_id,
                                          static_cast<int>(id.service), versions);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to delete snapshot versions from volume db for {}/{}: {}", id.entity_id,
                  model::String(id.service), e.what());
  }
}

// Copies the current row instead of a value passed in, so repeating it is harmless and also
// repairs a mirror write that failed earlier. Errors are thrown; the callers above decide to log
// them.
void Task::SyncBackupState(const model::BackupID& id) {
  std::shared_ptr<volumedb::TaskVolumeDB> vdb = OpenVolumeDB();
  if (!vdb) return;
  model::BackupState s;
  try {
    s = store_->GetBackupState({}, config_.task_id, id.entity_type, id.entity_id, id.service);
  } catch (const std::exception& e) {
    // Only a missing record counts as a deletion and removes the mirror row. On any other error,
    // such as a lost connection, the mirror is kept and the error passed on.
    if (!vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) throw;
    vdb->DeleteBackupState(static_cast<int>(id.entity_type), id.entity_id, static_cast<int>(id.service));
    return;
  }
  vdb->WriteBackupState(volumedb::ToVolumeBackupState(s));
}

void Task::SyncUserBackupStates(const std::vector<std::string>& user_ids) {
  std::shared_ptr<volumedb::TaskVolumeDB> vdb = OpenVolumeDB();
  if (!vdb) return;
  std::vector<volumedb::VolumeBackupState> rows;
  for (const model::BackupState& s : db_.GetAllBackupStates()) {
    if (s.entity_type != model::EntityType::kUser) continue;
    // An empty list selects every user. With {"u1"} and states of u1 and u2, only those of u1 are
    // copied, one row for each of its services.
    if (!user_ids.empty() && std::find(user_ids.begin(), user_ids.end(), s.entity_id) == user_ids.end()) continue;
    rows.push_back(volumedb::ToVolumeBackupState(s));
  }
  // This path only writes rows; removing one from the mirror is left to SyncBackupState.
  if (!rows.empty()) vdb->WriteBackupStates(rows);
}

void Task::TriggerBackup(int priority) {
  // The task-level cloud copy is queued by the cloud backup service, which
  // this runtime has only when cloud storage is configured.
  if (cloud_.available && cloud_.available()) {
    model::M365BackupTask task;
    try {
      // Read anew on each trigger, so switching cloud copy on or off takes effect without
      // reopening the task. An error here or in trigger_task leaves before any user backup is
      // queued.
      task = get_task_();
    } catch (const std::exception& e) {
      throw Error("get task", e);
    }
    if (task.cloud_backup_enabled) cloud_.trigger_task(config_.task_id, priority);
  }
  TriggerUserBackup(priority, {});
}

void Task::TriggerUserBackup(int priority, const std::vector<std::string>& user_ids) {
  try {
    db_.TriggerEntityBackups(model::EntityType::kUser, priority, user_ids);
  } catch (const std::exception& e) {
    throw Error("trigger backups", e);
  }
  // Wakes the loop after the rows are queued, so that it finds them when it looks. Without a loop
  // they stay queued.
  if (backup_) backup_->Wake();
}

void Task::DeleteUserData(const std::string& user_id) {
  if (!backup_) throw Error(Kind::kUnavailable, "task not initialized");
  backup_->TriggerUserDataDeletion(user_id);
}

bool Task::StoragePoolLocked() const {
  // Asks the manager each time, so the answer follows the pool. EncryptorLocked differs: it
  // reports the flag set by DisableEncryption, which unlocking the pool does not clear by itself.
  // Without a manager the answer is false.
  return config_.encryption_enabled && config_.storage_enc_mgr &&
         !config_.storage_enc_mgr->IsStoragePoolUnlocked(config_.storage_pool_id);
}

void Task::CancelBackup(const model::BackupID& id) {
  // With a loop there may be a run to stop, which only the manager can do. Without one, changing
  // the stored state and its mirror copy is enough.
  if (backup_) {
    backup_->CancelBackup(id);
    return;
  }
  db_.CancelBackup(id);
  try {
    SyncBackupState(id);
  } catch (const std::exception& e) {
    logger_.Warnf("cancel backup: failed to sync backup state to volume: {}", e.what());
  }
}

std::unique_ptr<jobs::DataDeletion> Task::GetServiceRetentionManager(const std::string& entity_id,
                                                                     model::M365Service service) {
  // Services without support are turned away before a bucket is created or a database opened.
  if (service == model::M365Service::kMailbox) {
    throw Error(Kind::kUnsupported, "mailbox data deletion not yet implemented");
  }
  if (service != model::M365Service::kDrive) {
    throw Error(Kind::kUnsupported, fmt::format("unsupported service: {}", model::String(service)));
  }
  // The shared pointer keeps the repository object alive through this call even if Close runs
  // meanwhile.
  std::shared_ptr<repo::Repository> r = SharedRepo();
  if (!r) throw Error(Kind::kUnavailable, "task not initialized");
  const model::BackupID id{model::EntityType::kUser, entity_id, service};
  // Outside the try blocks, so an invalid user id surfaces with its own message and kind.
  const std::string db_path = GetBackupDatabasePath(id);
  std::optional<repo::Bucket> bucket;
  try {
    bucket.emplace(r->GetOrCreateBucket(GetRepoBackupBucketName(id)));
  } catch (const std::exception& e) {
    throw Error("get bucket", e);
  }
  try {
    return onedrive::RetentionManager::Open(db_path, *bucket, logger_);
  } catch (const std::exception& e) {
    throw Error("open retention manager", e);
  }
}

void Task::DeleteSnapshotsByVersions(model::EntityType type, const std::string& entity_id, model::M365Service service,
                                     const std::vector<std::uint64_t>& versions) {
  // The overloads for the retention side go through the BackupID versions, so their changes reach
  // task.db as well.
  DeleteSnapshotsByVersions(model::BackupID{type, entity_id, service}, versions);
}

void Task::UpdateTotalSize(model::EntityType type, const std::string& entity_id, model::M365Service service,
                           std::int64_t size) {
  UpdateTotalSize(model::BackupID{type, entity_id, service}, size);
}

bool Task::EncryptionEnabled() const {
  std::shared_lock lock(encryptor_mu_);
  return config_.encryption_enabled;
}

bool Task::HasEncryptor() const {
  std::shared_lock lock(encryptor_mu_);
  return encryptor_ != nullptr;
}

bool Task::EncryptorLocked() const {
  std::shared_lock lock(encryptor_mu_);
  return locked_;
}

void Task::DisableEncryption() {
  // Held to the end, so no reader sees the locked flag and the encryptor out of step. SharedRepo
  // takes repo_mu_ inside it; code that holds repo_mu_ must therefore not take this lock.
  std::unique_lock lock(encryptor_mu_);
  if (!encryptor_) {
    // A task turning plain may still read encrypted packs with the pool's
    // key: that key goes with the pool's lock.
    if (std::shared_ptr<repo::Repository> r = SharedRepo()) r->SetReadKey(nullptr);
    return;
  }
  // A repeated call changes nothing, and the repository already has the locked encryptor.
  if (locked_) return;
  // The task stays encrypted: until it is opened again with the pool's key,
  // its chunks can be neither written nor read.
  encryptor_ = std::make_shared<LockedEncryptor>();
  locked_ = true;
  // The repository holds its own reference to the earlier encryptor, so replacing the member alone
  // would let it go on using the pool's key.
  if (std::shared_ptr<repo::Repository> r = SharedRepo()) r->SetEncryptor(encryptor_);
  logger_.Info("encryption disabled for this task instance");
}

}  // namespace sundrel::protect::m365backup::service
