/*
 * Keeps one shared runtime for each open task in active_tasks_ and handles the directories and
 * configuration copies around it. OpenTask loads the task and its application from the store,
 * checks the pool and the task directory, then builds, initializes and registers the runtime;
 * GetTask and CancelBackup work only on what is registered. InitTask makes directories and ends in
 * StoreTaskConfig, which hands copies refused by a locked volume to a background worker. The
 * registry lock mu_, the two copy locks and error_mu_ guard separate state, and the copy locks are
 * never held together.
 */
#include "internal/protect/m365backup/service/task_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/protect/m365backup/model/enums.h"
#include "internal/protect/m365backup/service/events.h"
#include "internal/protect/m365backup/volumedb/errors.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::protect::m365backup::service {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;
using vask::errors::Kind;

constexpr auto kTaskErrorTTL = std::chrono::hours(3);

// The error carries kErrStoragePoolNotReady as its code as well as in its text. RetryConfigCopies
// tests that code to tell a pool that may come back from a failure that ends the retries.
Error NotReady(const std::string& what) {
  return Error(Kind::kForbidden, fmt::format("{}: {}", kErrStoragePoolNotReady, what),
               std::string(kErrStoragePoolNotReady));
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
// Symbolic links are followed, so a link to a directory counts as one.
bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// One directory with the mode; an existing one is an error.
void MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    throw Error(Kind::kInternal, fmt::format("mkdir {}: {}", path, std::error_code(errno, std::generic_category()).message()));
  }
}

}  // namespace

// Ids differing only in form, such as upper and lower case, must reach the same registry key and
// directory, so the public entry points convert first. The error gives only the length of the
// refused text: "abc" is reported as 3.
std::string CanonicalTaskID(const std::string& text) {
  std::optional<std::string> out = vask::strings::CanonicalUuid(text);
  if (!out) {
    throw Error(Kind::kInvalid, "invalid task id", Error(Kind::kInvalid, fmt::format("invalid UUID length or form: {}", text.size())));
  }
  return *out;
}

// The store, console backup and volume manager are raw pointers that the manager does not own, so
// they must outlive it and its copy worker. That worker is not started here but by the first
// refused copy. The limit on remembered task failures is the largest size_t, which in practice
// leaves only age to end an entry.
TaskManager::TaskManager(Deps deps)
    : store_(deps.store),
      resolve_pool_path_(std::move(deps.resolve_pool_path)),
      pool_ready_(std::move(deps.pool_ready)),
      storage_enc_mgr_(std::move(deps.storage_enc_mgr)),
      logger_(std::move(deps.logger)),
      console_backup_(deps.console_backup),
      volumes_(deps.volumes),
      graph_client_(std::move(deps.graph_client)),
      backup_timings_(std::move(deps.backup_timings)),
      engine_options_(std::move(deps.engine_options)),
      config_copy_retry_(deps.config_copy_retry),
      task_error_sent_(std::numeric_limits<std::size_t>::max(), kTaskErrorTTL,
                       deps.now ? std::move(deps.now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Runtimes are closed first, while the members their failure callback uses still exist. The copy
// worker is then joined before the store pointer, mutexes and maps it works with go away.
TaskManager::~TaskManager() {
  Close();
  StopConfigCopies();
}

// Taken under mu_ because OpenTask copies the callback while holding the same lock. A runtime that
// is already open keeps the callback it was given; the two setters below work the same way.
void TaskManager::SetOnEncryptionMigrationComplete(EncryptionMigrationCompleteCallback cb) {
  std::unique_lock lock(mu_);
  on_complete_ = std::move(cb);
}
void TaskManager::SetOnEncryptionMigrationProgress(EncryptionMigrationProgressCallback cb) {
  std::unique_lock lock(mu_);
  on_progress_ = std::move(cb);
}
void TaskManager::SetOnEncryptionMigrationFailed(EncryptionMigrationFailedCallback cb) {
  std::unique_lock lock(mu_);
  on_failed_ = std::move(cb);
}

void TaskManager::SetConcurrency(int item_workers, int task_backups) {
  std::unique_lock lock(mu_);
  item_worker_concurrency_ = item_workers;
  task_backup_concurrency_ = task_backups;
}

// Joins the parts without checking them or touching the disk. With a resolver answering "/p", task
// "t" gives "/p/.m365_backups/tasks/t".
std::string TaskManager::GetTaskPath(const std::string& pool_id, const std::string& task_id) {
  return resolve_pool_path_(pool_id) + "/.m365_backups/tasks/" + task_id;
}

// The readiness callback is asked before the path is resolved, and the folder must exist even when
// the callback says yes. An empty path is refused as well, since appending to it would give a path
// directly below the root.
std::string TaskManager::ReadyPoolPath(const std::string& pool_id) {
  if (pool_ready_ && !pool_ready_(pool_id)) throw NotReady(fmt::format("pool {} is not provisioned", pool_id));
  std::string path = resolve_pool_path_(pool_id);
  if (path.empty() || !IsDirectory(path)) throw NotReady(fmt::format("pool {} has no service folder", pool_id));
  return path;
}

// Creates the parent before its child, each only when stat cannot find it. Failures are logged and
// not thrown; InitTask notices them when it creates the task directory, because mkdir fails while
// a parent is missing.
void TaskManager::EnsureServicePath(const std::string& pool_id) {
  const std::string base = BackupsDir(resolve_pool_path_(pool_id));
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0 && ::mkdir(base.c_str(), 0700) != 0) {
    logger_.Errorf("failed to create m365 backups dir {}: {}", base, std::error_code(errno, std::generic_category()).message());
  }
  const std::string tasks = base + "/tasks";
  if (::stat(tasks.c_str(), &st) != 0 && ::mkdir(tasks.c_str(), 0700) != 0) {
    logger_.Errorf("failed to create m365 tasks dir {}: {}", tasks, std::error_code(errno, std::generic_category()).message());
  }
}

void TaskManager::InitTask(const model::M365BackupTask& task) {
  // A pool that is not mounted must not get a backup area on the root file
  // system below its mount point.
  const std::string pool_path = ReadyPoolPath(task.storage_pool_id);
  EnsureServicePath(task.storage_pool_id);
  const std::string path = GetTaskPath(task.storage_pool_id, CanonicalTaskID(task.id));
  // A registered callback replaces the plain mkdir for the task directory only. The users folder
  // below is always made directly, so the callback must leave an existing directory in which this
  // process can create entries.
  if (create_path_) {
    try {
      create_path_(path);
    } catch (const std::exception& e) {
      throw Error("task path creation failed", e);
    }
  } else {
    try {
      MakeDir(path, 0755);
    } catch (const std::exception& e) {
      throw Error("create task directory failed", e);
    }
  }
  try {
    MakeDir(path + "/users", 0755);
  } catch (const std::exception& e) {
    throw Error("create users directory failed", e);
  }
  // The copy comes last, so a task whose directories could not be made gets none. A failing copy
  // does not undo the directories or fail the call.
  StoreTaskConfig(task, pool_path);
}

// Expects copy_write_mu_ to be held and console_backup_ to be set. StoreTaskConfig checks the
// pointer, and the worker has entries to retry only after that check has passed once. Every
// std::exception becomes a result, with a locked volume kept apart because only that case is worth
// waiting for.
TaskManager::CopyResult TaskManager::WriteConfigCopy(const model::M365BackupTask& task,
                                                      const std::string& pool_path, bool retry) {
  try {
    console_backup_->StoreTaskConfig(task, pool_path);
    return CopyResult::kWritten;
  } catch (const std::exception& e) {
    const bool locked = vask::errors::HasCode(e, volumedb::kErrVolumeLocked);
    if (locked && retry) return CopyResult::kLocked;
    logger_.Warnf("failed to store task config in volume for task {}: {}{}", task.id, e.what(),
                  locked ? "; it is written once the volume is unlocked" : "");
    return locked ? CopyResult::kLocked : CopyResult::kFailed;
  }
}

void TaskManager::StoreTaskConfig(const model::M365BackupTask& task, const std::string& pool_path) {
  if (!console_backup_) return;
  CopyResult result;
  {
    // Held for the write alone and released before copies_mu_ is taken, so a slow volume write
    // does not block PendingConfigCopies.
    std::lock_guard write(copy_write_mu_);
    result = WriteConfigCopy(task, pool_path);
  }
  std::lock_guard lock(copies_mu_);
  if (result == CopyResult::kWritten) {
    // This copy is the newest; an earlier refused one needs no retry.
    pending_copies_.erase(task.id);
    return;
  }
  // A copy failing otherwise leaves a refused one waiting.
  if (result == CopyResult::kFailed) return;
  // There is one entry per task, and a new refusal overwrites it with a higher number. Refused
  // twice in a row, a task goes from seq 1 to seq 2 and is still written once.
  pending_copies_[task.id] = PendingCopy{task.storage_pool_id, ++copy_seq_};
  // Starting the thread under copies_mu_ keeps two refusals arriving together from starting two
  // workers.
  if (!copies_worker_.joinable()) {
    copies_worker_ = std::jthread([this](std::stop_token stop) { RetryConfigCopies(stop); });
  }
  copies_cv_.notify_all();
}

std::size_t TaskManager::PendingConfigCopies() {
  std::lock_guard lock(copies_mu_);
  return pending_copies_.size();
}

// Sleeps while nothing is pending, otherwise waits one interval and tries each entry once per
// round. copies_mu_ is held while waiting and while the map is read or changed, but not during the
// writes.
void TaskManager::RetryConfigCopies(std::stop_token stop) {
  std::unique_lock lock(copies_mu_);
  while (!stop.stop_requested()) {
    if (pending_copies_.empty()) {
      copies_cv_.wait(lock, stop, [&] { return !pending_copies_.empty(); });
      continue;
    }
    // The predicate is always false, so a notification for another refused copy does not cut the
    // interval short. Only the timeout or a stop request ends this wait.
    copies_cv_.wait_for(lock, stop, config_copy_retry_, [] { return false; });
    if (stop.stop_requested()) break;
    // Working on a snapshot lets StoreTaskConfig add or remove entries while the volume and the
    // store are being used.
    const std::map<std::string, PendingCopy> due = pending_copies_;
    lock.unlock();
    for (const auto& [task_id, pending] : due) {
      if (stop.stop_requested()) break;
      // Dropped: written, deleted, or failing otherwise; kept: still
      // locked, or its pool is not ready now.
      bool drop = false;
      try {
        // Under the write lock: a copy written after this read is newer
        // and comes after this one.
        std::lock_guard write(copy_write_mu_);
        const std::string pool_path = ReadyPoolPath(pending.pool_id);
        // The record is read afresh because the pending entry holds only the pool id and a number.
        // A task deleted meanwhile makes this throw the not-found code, which drops the entry
        // below.
        const model::M365BackupTask task = store_->GetTask(task_id);
        drop = WriteConfigCopy(task, pool_path, /*retry=*/true) != CopyResult::kLocked;
        if (drop) logger_.Infof("stored task config in volume for task {} after the volume lock ended", task_id);
      } catch (const std::exception& e) {
        if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
          drop = true;
        } else if (!vask::errors::HasCode(e, kErrStoragePoolNotReady)) {
          logger_.Warnf("failed to store task config in volume for task {}: {}", task_id, e.what());
          drop = true;
        }
      }
      std::lock_guard relock(copies_mu_);
      // A copy refused again while this one ran stays for the next round.
      auto it = pending_copies_.find(task_id);
      // The number must still match. If seq 1 is being written when a further refusal stores seq
      // 2, the entry stays although this attempt is finished, and the next round handles it.
      if (drop && it != pending_copies_.end() && it->second.seq == pending.seq) pending_copies_.erase(it);
    }
    lock.lock();
  }
}

// The thread is moved out under the lock but joined without it, since the worker has to retake
// copies_mu_ to leave its wait. Joining with the lock held would deadlock. With no worker started,
// nothing happens.
void TaskManager::StopConfigCopies() {
  std::jthread worker;
  {
    std::lock_guard lock(copies_mu_);
    worker = std::move(copies_worker_);
  }
  if (worker.joinable()) {
    worker.request_stop();
    worker.join();
  }
}

void TaskManager::DeleteTaskData(const model::M365BackupTask& task) {
  const std::string path = GetTaskPath(task.storage_pool_id, CanonicalTaskID(task.id));
  struct stat st {};
  // lstat looks at the entry itself, so even a dangling link counts as present. A path that does
  // not exist is success, which lets a deletion be repeated.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw Error("stat task path failed",
                Error(Kind::kInternal, std::error_code(errno, std::generic_category()).message()));
  }
  // A registered callback takes over the whole removal, and remove_all is then not run.
  if (delete_path_) {
    try {
      delete_path_(path);
    } catch (const std::exception& e) {
      throw Error("delete task path failed", e);
    }
    return;
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw Error("delete task data failed", Error(Kind::kInternal, ec.message()));
}

// Holds mu_ exclusively from the lookup to the registration, so a second caller for the same id
// waits and then finds the finished runtime. Any failure on the way throws and leaves nothing
// registered under the id.
std::shared_ptr<Task> TaskManager::OpenTask(const std::string& task_id) {
  const std::string id = CanonicalTaskID(task_id);
  std::unique_lock lock(mu_);
  // Encryption: never a runtime beside an audit's instance.
  audit_cv_.wait(lock, [&] { return auditing_.count(id) == 0; });
  if (auto it = active_tasks_.find(id); it != active_tasks_.end()) {
    // A runtime left locked when its pool went away is opened afresh once
    // the pool is unlocked again, so that it gets the pool's key.
    const bool relock = it->second->EncryptorLocked() && storage_enc_mgr_ &&
                        storage_enc_mgr_->IsStoragePoolUnlocked(it->second->StoragePoolID());
    if (!relock) {
      logger_.Debugf("task {} already open, reusing instance", id);
      return it->second;
    }
    logger_.Infof("reopening task {}: its storage pool is unlocked again", id);
    try {
      it->second->Close();
    } catch (const std::exception& e) {
      logger_.Warnf("failed to close task {}: {}", id, e.what());
    }
    // The old entry goes even if its Close failed, and control falls through to a normal open.
    // Callers still holding the old pointer keep the closed object alive but do not get the new
    // runtime.
    active_tasks_.erase(it);
  }
  model::M365BackupTask task;
  try {
    task = store_->GetTask(id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
      throw Error(Kind::kNotFound, std::string(kErrTaskNotFound), e, std::string(kErrTaskNotFound));
    }
    throw Error("get task config", e);
  }
  model::M365Application app;
  try {
    app = store_->GetTenantApplication(task.tenant_id);
  } catch (const std::exception& e) {
    throw Error("get application failed", e);
  }
  // The application was looked up by the task's tenant, so a different tenant in the answer means
  // the records disagree. Stopping here keeps a runtime from being built on them.
  if (app.tenant_id != task.tenant_id) {
    throw Error(Kind::kInternal,
                fmt::format("tenant ID mismatch: task has tenant_id={} but application has tenant_id={} (data corruption)",
                            task.tenant_id, app.tenant_id));
  }
  // Opening must never create the task directory: the repository would
  // make its missing folders on whatever file system lies below.
  ReadyPoolPath(task.storage_pool_id);
  const std::string base_path = GetTaskPath(task.storage_pool_id, id);
  if (!IsDirectory(base_path)) throw NotReady(fmt::format("task directory {} is missing", base_path));

  logger_.Infof("opening task {}: tenant={}, app={}, pool={}", id, task.tenant_id, app.application_id,
                task.storage_pool_id);
  TaskDeps deps;
  deps.config = TaskConfig{task_id, task.storage_pool_id, task.encryption_enabled, storage_enc_mgr_,
                           on_complete_, on_progress_, on_failed_};
  deps.config.on_encryption_migration_interrupted = on_interrupted_;
  deps.base_path = base_path;
  deps.store = store_;
  deps.logger = logger_.WithField("task_id", id);
  deps.get_task = [store = store_, task_id] { return store->GetTask(task_id); };
  // The callback captures the manager itself, so a runtime must not report failures after the
  // manager is gone. ReportBackupError must stay free of mu_, because runtimes are closed with
  // that lock held.
  deps.on_backup_failed = [this](const std::string& tid, const std::string& tname, const std::string& uid,
                                 const std::string& uname, const std::string& code) {
    ReportBackupError(tid, tname, uid, uname, code);
  };
  deps.item_worker_concurrency = item_worker_concurrency_;
  deps.task_backup_concurrency = task_backup_concurrency_;
  if (graph_client_) {
    // The tenant is bound by value here, so the runtime can ask for a client without knowing it.
    // Without a client function the member stays unset.
    deps.get_graph_client = [fn = graph_client_, tenant = task.tenant_id] { return fn(tenant); };
  }
  deps.backup_timings = backup_timings_;
  deps.engine_options = engine_options_;
  // Cloud copy.
  deps.cloud = cloud_hooks_;
  auto runtime = std::make_shared<Task>(std::move(deps));
  try {
    runtime->Initialize();
  } catch (const std::exception& e) {
    // A half-initialized runtime is closed before it is dropped. An error from that Close is
    // swallowed so that the caller sees why the initialization failed.
    try {
      runtime->Close();
    } catch (const std::exception&) {
    }
    throw Error("initialize task", e);
  }
  // Registered only after Initialize succeeded, so GetTask never returns a runtime that failed to
  // start.
  active_tasks_[id] = runtime;
  return runtime;
}

// Never opens anything: a task that exists but is not open gives a not-found error. The shared
// lock lets lookups run side by side, and the returned pointer keeps the runtime alive after the
// lock is released.
std::shared_ptr<Task> TaskManager::GetTask(const std::string& task_id) {
  const std::string id = CanonicalTaskID(task_id);
  std::shared_lock lock(mu_);
  auto it = active_tasks_.find(id);
  if (it == active_tasks_.end()) throw Error(Kind::kNotFound, fmt::format("task {} not open", id));
  return it->second;
}

// The entry is removed even when Close throws, so the next OpenTask builds a new runtime instead
// of reusing a failed one.
void TaskManager::CloseTask(const std::string& task_id) {
  const std::string id = CanonicalTaskID(task_id);
  std::unique_lock lock(mu_);
  auto it = active_tasks_.find(id);
  if (it == active_tasks_.end()) throw Error(Kind::kNotFound, fmt::format("task {} not found", id));
  logger_.Infof("closing task {}", id);
  try {
    it->second->Close();
  } catch (const std::exception& e) {
    logger_.Warnf("failed to close task {}: {}", id, e.what());
  }
  active_tasks_.erase(it);
}

void TaskManager::CancelBackup(const std::string& task_id, const model::BackupID& id) {
  // The registry lock is already released when the cancel runs, and the temporary pointer holds
  // the runtime until it returns.
  GetTask(task_id)->CancelBackup(id);
}

void TaskManager::Close() {
  std::unique_lock lock(mu_);
  logger_.Infof("closing all active tasks ({} tasks)", active_tasks_.size());
  // Each failure is caught on its own, so one runtime that cannot close does not keep the others
  // open. The copy worker is not affected and goes on retrying.
  for (auto& [id, task] : active_tasks_) {
    logger_.Debugf("closing task {}", id);
    try {
      task->Close();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to close task {}: {}", id, e.what());
    }
  }
  active_tasks_.clear();
  logger_.Info("all tasks closed");
}

std::size_t TaskManager::OpenCount() {
  std::shared_lock lock(mu_);
  return active_tasks_.size();
}

// The callback is required even when both folders exist, because it is checked first. The base
// folder is handled before the tasks folder inside it, and a failure at either step is thrown to
// the caller.
void TaskManager::OnStoragePoolReady(const std::string& pool_path) {
  if (!create_path_) throw Error(Kind::kUnavailable, "createPath callback not registered");
  // Every ready event comes here, not only the first: folders that exist
  // are kept, since the daemon refuses to create an existing drive.
  const std::string base = BackupsDir(pool_path);
  if (!IsDirectory(base)) {
    try {
      create_path_(base);
    } catch (const std::exception& e) {
      throw Error("failed to create .m365_backups path", e);
    }
  }
  const std::string tasks = base + "/tasks";
  if (!IsDirectory(tasks)) {
    try {
      create_path_(tasks);
    } catch (const std::exception& e) {
      throw Error("failed to create tasks path", e);
    }
  }
  logger_.Debugf("created m365_backups directory structure at {}", base);
}

// Compares the tasks in the pool's volume.db with those in the store and restores the ones only
// the store knows. If either list cannot be read it gives up, since an incomplete list of known
// ids would make healthy tasks look lost. Nothing is thrown for a single task that fails; it is
// logged and the loop goes on.
void TaskManager::ReinitOrphanTaskDirs(const std::string& pool_path) {
  std::shared_ptr<volumedb::VolumeServiceDB> vdb;
  try {
    vdb = volumes_->Open(VolumeDBPath(pool_path));
  } catch (const std::exception& e) {
    logger_.Warnf("reinit orphan task dirs: failed to open volume db at {}: {}", pool_path, e.what());
    return;
  }
  std::set<std::string> known;
  try {
    for (const volumedb::VolumeTask& t : vdb->ListAllTasks()) known.insert(t.id);
  } catch (const std::exception& e) {
    logger_.Warnf("reinit orphan task dirs: failed to list tasks from volume db: {}", e.what());
    return;
  }
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = store_->ListTasks();
  } catch (const std::exception& e) {
    logger_.Warnf("reinit orphan task dirs: failed to list tasks from postgres: {}", e.what());
    return;
  }
  for (const model::M365BackupTask& task : tasks) {
    std::string task_pool_path;
    try {
      task_pool_path = resolve_pool_path_(task.storage_pool_id);
    } catch (const std::exception&) {
      continue;  // a pool id that names no pool folder is not this pool
    }
    // The paths are compared as text, so the argument must be spelled as the resolver spells it:
    // "/p/" does not match "/p".
    if (task_pool_path != pool_path || known.count(task.id) > 0) continue;
    const std::string dir = GetTaskPath(task.storage_pool_id, task.id);
    if (IsDirectory(dir)) {
      // The directory survived; only its configuration copy is missing.
      logger_.Infof("reinit orphan task {} ({}): absent from volume db, restoring its configuration copy", task.id,
                    task.name);
      StoreTaskConfig(task, pool_path);
      continue;
    }
    logger_.Infof("reinit orphan task {} ({}): absent from volume db, re-initializing task directory", task.id,
                  task.name);
    try {
      InitTask(task);
    } catch (const std::exception& e) {
      logger_.Warnf("reinit orphan task {}: failed to re-initialize task directory: {}", task.id, e.what());
    }
  }
}

// Collects the runtimes under the lock and changes them after releasing it, so the registry is not
// blocked meanwhile. The shared pointers keep a runtime valid if it is closed in between. The
// runtimes stay registered, and OpenTask replaces a locked one once the pool is unlocked.
void TaskManager::InvalidateEncryptorsForPool(const std::string& pool_id) {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::shared_lock lock(mu_);
    for (auto& [id, task] : active_tasks_) {
      if (task->StoragePoolID() == pool_id) tasks.push_back(task);
    }
  }
  for (auto& task : tasks) {
    task->DisableEncryption();
    logger_.Infof("invalidated encryptor for task {} on pool {} (pool not-ready)", task->TaskID(), pool_id);
  }
}

void TaskManager::ReportBackupError(const std::string& task_id, const std::string& task_name,
                                    const std::string& user_id, const std::string& user_name,
                                    const std::string& code) {
  // A missing license concerns the account, so it gets its own user event and neither the general
  // failure event nor a task event.
  if (code == model::codes::kUnlicensed) {
    ReportM365UserAccountUnlicensed(event_center_.get(), user_id, user_name, task_id, task_name);
    return;
  }
  ReportM365UserBackupTaskFailed(event_center_.get(), user_id, user_name, task_id, task_name);
  // The user is not part of the key: five users of one task failing with the same code give five
  // user events and one task event. The line break keeps the id and the code apart, so "a" with
  // "bc" and "ab" with "c" make different keys.
  const std::string key = task_id + '\n' + code;
  {
    std::lock_guard lock(error_mu_);
    if (task_error_sent_.Get(key)) return;
    // Recorded before the event is sent, so a second worker failing with the same code at that
    // moment finds the entry and returns. The sending itself happens outside the lock.
    task_error_sent_.Add(key, true);
  }
  ReportTaskFailedEvent(event_center_.get(), task_id, task_name, code);
}

}  // namespace sundrel::protect::m365backup::service
