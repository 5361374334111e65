#include "internal/protect/m365backup/service/backup_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/protect/m365backup/model/enums.h"
#include "internal/protect/m365backup/onedrive/database.h"
#include "internal/protect/m365backup/onedrive/errors.h"
#include "internal/protect/m365backup/service/task.h"
#include "internal/protect/m365backup/service/task_manager.h"
#include "internal/protect/msgraph/drive.h"
#include "vask/database/errors.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace fs = std::filesystem;

std::string Key(const model::BackupID& id) {
  return fmt::format("{}/{}/{}", static_cast<int>(id.entity_type), id.entity_id, static_cast<int>(id.service));
}

std::string Name(const model::BackupID& id) {
  return fmt::format("{},{},{}", model::String(id.entity_type), id.entity_id, model::String(id.service));
}

bool IsCancellation(const std::exception& e) {
  return vask::errors::KindOf(e) == Kind::kCanceled || vask::errors::HasCode(e, vask::errors::codes::kContextCanceled);
}

int Capped(int v) { return v > 0 && v <= 5 ? v : 5; }

}  // namespace

// ---- run context ----

RunContext::RunContext(const std::stop_token& parent, model::BackupState state)
    : parent_cb_(parent, std::function<void()>([this] { stop_.request_stop(); })),
      ctx_(vask::ctx::Background().WithStopToken(stop_.get_token())),
      state_(std::move(state)) {}

RunContext::~RunContext() { Close(); }

void RunContext::IncrementItems(std::int64_t n) {
  std::lock_guard lock(mu_);
  state_.item_count += n;
  dirty_ = true;
}

void RunContext::IncrementErrors(std::int64_t n) {
  std::lock_guard lock(mu_);
  state_.error_count += n;
  dirty_ = true;
}

void RunContext::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  stop_.request_stop();
}

bool RunContext::CancelledByUser() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void RunContext::Close() {
  stop_.request_stop();
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

void RunContext::MarkDone() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void RunContext::WaitDone() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

model::BackupState RunContext::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void RunContext::SetErrorFilePath(std::string path) {
  std::lock_guard lock(mu_);
  state_.error_file_path = std::move(path);
}

void RunContext::StartProgressWriter(std::chrono::milliseconds interval,
                                     std::function<void(const model::BackupState&)> save) {
  writer_ = std::jthread([this, interval, save = std::move(save)](std::stop_token stop) {
    std::mutex wait_mu;
    std::condition_variable_any wait_cv;
    for (;;) {
      {
        std::unique_lock wait(wait_mu);
        wait_cv.wait_for(wait, stop, interval, [] { return false; });
      }
      // The final counters go in with the finalisation.
      if (stop.stop_requested()) return;
      model::BackupState copy;
      {
        std::lock_guard lock(mu_);
        if (!dirty_) continue;
        dirty_ = false;
        copy = state_;
      }
      save(copy);
    }
  });
}

// ---- manager ----

std::unique_ptr<TaskBackupManager> TaskBackupManager::Start(Task& task, BackupManagerDeps deps) {
  std::unique_ptr<TaskBackupManager> m(new TaskBackupManager(task, std::move(deps)));
  m->loop_ = std::jthread([mp = m.get()](std::stop_token) { mp->Loop(mp->stop_.get_token()); });
  m->deletion_ = std::jthread([mp = m.get()](std::stop_token) { mp->DeletionWorker(mp->stop_.get_token()); });
  return m;
}

TaskBackupManager::TaskBackupManager(Task& task, BackupManagerDeps deps)
    : task_(task),
      store_(deps.store),
      logger_(std::move(deps.logger)),
      concurrency_(Capped(deps.concurrency)),
      get_task_(std::move(deps.get_task)),
      get_graph_client_(std::move(deps.get_graph_client)),
      on_backup_failed_(std::move(deps.on_backup_failed)),
      on_backup_finalized_(std::move(deps.on_backup_finalized)),
      engine_options_(std::move(deps.engine_options)),
      timings_(std::move(deps.timings)) {}

TaskBackupManager::~TaskBackupManager() { Close(); }

void TaskBackupManager::Wake() {
  {
    std::lock_guard lock(signal_mu_);
    backup_trigger_ = true;
  }
  signal_cv_.notify_all();
}

void TaskBackupManager::Close() {
  if (closed_) return;
  closed_ = true;
  stop_.request_stop();
  signal_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  if (deletion_.joinable()) deletion_.join();
}

std::size_t TaskBackupManager::ActiveBackups() {
  std::lock_guard lock(mu_);
  return active_.size();
}

void TaskBackupManager::Loop(std::stop_token stop) {
  logger_.Info("backup manager started");
  auto reap = [this] {
    // Called with signal_mu_ held: the finished workers have left their
    // critical section and only return.
    for (const std::thread::id& id : finished_) {
      auto it = std::find_if(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != workers_.end()) {
        it->join();
        workers_.erase(it);
      }
    }
    finished_.clear();
  };
  for (;;) {
    {
      std::unique_lock lock(signal_mu_);
      signal_cv_.wait(lock, stop, [this] { return running_ < concurrency_; });
      reap();
      if (stop.stop_requested()) {
        logger_.Info("backup executor stopped: context canceled");
        break;
      }
    }
    std::shared_ptr<RunContext> run = Claim();
    if (!run) {
      std::unique_lock lock(signal_mu_);
      signal_cv_.wait_for(lock, stop, timings_.idle_wait, [this] { return backup_trigger_; });
      backup_trigger_ = false;
      if (stop.stop_requested()) {
        logger_.Info("backup executor stopped: context canceled");
        break;
      }
      continue;
    }
    const model::BackupState s = run->State();
    logger_.Infof("run backup: entity={}, service={}", s.entity_id, model::String(s.service));
    std::lock_guard lock(signal_mu_);
    ++running_;
    workers_.emplace_back([this, run] { RunWorker(run); });
  }
  std::unique_lock lock(signal_mu_);
  signal_cv_.wait(lock, [this] { return running_ == 0; });
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  finished_.clear();
}

std::shared_ptr<RunContext> TaskBackupManager::Claim() {
  std::lock_guard lock(mu_);
  model::BackupState state;
  try {
    state = task_.FetchAndClaimBackup();
  } catch (const std::exception& e) {
    if (!vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
      logger_.Errorf("failed to fetch and claim backup: {}", e.what());
    }
    return nullptr;
  }
  auto run = std::make_shared<RunContext>(stop_.get_token(), state);
  run->StartProgressWriter(timings_.progress_interval, [this](const model::BackupState& s) {
    try {
      task_.DB().SaveProgress(s);
    } catch (const std::exception& e) {
      logger_.Errorf("update backup progress failed: {}", e.what());
    }
  });
  active_[Key(state.GetBackupID())] = run;
  return run;
}

void TaskBackupManager::RunWorker(std::shared_ptr<RunContext> run) {
  const model::BackupState s = run->State();
  try {
    Backup(*run);
  } catch (const std::exception& e) {
    logger_.Errorf("backup system error: entity={}, service={}, error={}", s.entity_id, model::String(s.service),
                   e.what());
  }
  run->Close();
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(Key(s.GetBackupID()));
    if (it != active_.end() && it->second == run) active_.erase(it);
  }
  // A canceller waits for the finalisation too, so that a data deletion
  // that follows its cancel is never overwritten by a late finalisation.
  run->MarkDone();
  {
    std::lock_guard lock(signal_mu_);
    --running_;
    finished_.push_back(std::this_thread::get_id());
  }
  signal_cv_.notify_all();
}

void TaskBackupManager::Backup(RunContext& run) {
  const model::BackupState claimed = run.State();
  const model::BackupID id = claimed.GetBackupID();

  if (task_.StoragePoolLocked()) {
    logger_.Warnf("backup({}) skipped: storage pool is locked, encryption enabled", Name(id));
    run.Close();
    model::BackupState s = claimed;
    s.status = model::Status::kFailed;
    s.last_error = std::string(model::codes::kStorageLocked);
    s.error_file_path.clear();
    try {
      Finalize(s, "", nullptr);
    } catch (const std::exception& e) {
      throw Error("finalize backup (storage locked)", e);
    }
    NotifyFailure(s, s.last_error, "failed to get task config for storage locked notification: {}");
    return;
  }

  AppGraphClient graph;
  try {
    graph = get_graph_client_();
  } catch (const std::exception& e) {
    // The state must not stay in progress for a run that never started.
    run.Close();
    model::BackupState s = run.State();
    s.status = model::Status::kFailed;
    s.last_error = model::GetBackupErrorCode(e);
    s.error_file_path.clear();
    logger_.Warnf("backup({}) failed: items={}, errors={}: get graph client: {}", Name(id), s.item_count,
                  s.error_count, e.what());
    std::string app_id;
    if (model::IsAuthError(s.last_error)) {
      try {
        app_id = store_->GetTenantApplication(get_task_().tenant_id).application_id;
      } catch (const std::exception& lookup) {
        logger_.Errorf("failed to get application for auth error: {}", lookup.what());
      }
    }
    try {
      Finalize(s, app_id, &e);
    } catch (const std::exception& fin) {
      logger_.Errorf("finalize backup after graph client failure: {}", fin.what());
    }
    NotifyFailure(s, s.last_error, "failed to get task config for error notification: {}");
    throw Error("get graph client", e);
  }

  std::int64_t total = claimed.total_size;
  std::exception_ptr failure;
  try {
    RunDrive(run, graph, total);
  } catch (...) {
    failure = std::current_exception();
  }
  run.Close();

  model::BackupState s = run.State();
  s.total_size = total;
  s.status = model::Status::kSucceeded;
  s.last_error.clear();
  std::string failure_text;
  bool version_behind = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      failure_text = e.what();
      if (run.CancelledByUser()) {
        s.status = model::Status::kCancelled;
        failure_text = fmt::format("{}: {}", kErrBackupCancelled, e.what());
      } else if (IsCancellation(e) && stop_.stop_requested()) {
        // The manager is closing: the state stays in progress and is
        // resumed when the task is opened again.
        s.status = model::Status::kInProgress;
      } else {
        s.status = model::Status::kFailed;
        s.last_error = model::GetBackupErrorCode(e);
        version_behind = vask::errors::HasCode(e, onedrive::kErrVersionBehind);
      }
    }
    logger_.Warnf("backup({}) failed: items={}, errors={}: {}", Name(id), s.item_count, s.error_count, failure_text);
  } else {
    logger_.Infof("backup({}) succeeded: items={}, errors={}", Name(id), s.item_count, s.error_count);
  }
  if (s.status != model::Status::kSucceeded || s.error_count == 0) s.error_file_path.clear();
  // Before the state can be claimed again, its next version must lie above
  // what the user's database holds.
  if (version_behind) RaiseVersionToEngine(s);

  if (s.status == model::Status::kFailed && model::IsAuthError(s.last_error)) {
    try {
      store_->SetAuthError(graph.application_id, s.last_error);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to set auth error for application {}: {}", graph.application_id, e.what());
    }
  }
  try {
    Finalize(s, graph.application_id, nullptr);
  } catch (const std::exception& e) {
    throw Error("finalize backup failed", e);
  }
  if (on_backup_finalized_) {
    try {
      on_backup_finalized_(task_.TaskID(), id);
    } catch (const std::exception& e) {
      logger_.Warnf("trigger cloud backup failed: {}", e.what());
    }
  }
  if (s.status == model::Status::kFailed) {
    NotifyFailure(s, s.last_error, "failed to get task config for error notification: {}");
  }
}

void TaskBackupManager::RunDrive(RunContext& run, const AppGraphClient& graph, std::int64_t& total_size) {
  const model::BackupState state = run.State();
  const model::BackupID id = state.GetBackupID();
  if (state.service == model::M365Service::kMailbox) throw Error(Kind::kUnsupported, "mailbox backup not implemented");
  if (state.service != model::M365Service::kDrive) {
    throw Error(Kind::kUnsupported, fmt::format("unknown service: {}", model::String(state.service)));
  }
  const std::string db_path = task_.GetBackupDatabasePath(id);
  const std::string log_path = task_.GetBackupErrorLogPath(id);
  const std::string bucket_name = task_.GetRepoBackupBucketName(id);
  if (!graph.client) throw Error(Kind::kInternal, "no graph client");
  msgraph::DriveClient drive = msgraph::UserDrive(*graph.client, id.entity_id);
  if (!task_.Repo()) throw Error(Kind::kUnavailable, "task not initialized");
  std::optional<repository::v2::Bucket> bucket;
  try {
    bucket.emplace(task_.Repo()->GetOrCreateBucket(bucket_name));
  } catch (const std::exception& e) {
    throw Error("get bucket failed", e);
  }
  std::unique_ptr<onedrive::BackupManager> engine;
  try {
    engine = onedrive::OpenBackupManager(db_path, log_path, std::move(drive), *bucket, task_.ItemWorkerConcurrency(),
                                         logger_, engine_options_);
  } catch (const std::exception& e) {
    throw Error("open backup manager", e);
  }
  std::exception_ptr failure;
  try {
    engine->Run(run, state.latest_version);
  } catch (...) {
    failure = std::current_exception();
  }
  run.SetErrorFilePath(engine->GetErrorLogPath());
  try {
    // Retention deletes beside a running backup and recounts the target's
    // size: when the stored size is no longer the one the run started from,
    // adding this version to the old one would count dropped versions again,
    // so the whole size is counted afresh.
    bool recounted = true;
    try {
      recounted = store_->GetBackupState(vask::ctx::Background(), task_.TaskID(), id.entity_type, id.entity_id,
                                         id.service)
                      .total_size != state.total_size;
    } catch (const std::exception& e) {
      logger_.Warnf("failed to read the stored size of backup({}): {}", Name(id), e.what());
    }
    if (state.total_size == 0 || state.latest_version % 50 == 0 || recounted) {
      total_size = engine->GetVersionSize(0);
    } else {
      total_size = state.total_size + engine->GetVersionSize(state.latest_version);
    }
  } catch (const std::exception& e) {
    total_size = state.total_size;
    logger_.Errorf("failed to get version size for backup({}): {}", Name(id), e.what());
  }
  try {
    engine->Close();
  } catch (const std::exception& e) {
    logger_.Warnf("backup manager close failed for backup({}): {}", Name(id), e.what());
    run.SetErrorFilePath("");
  }
  if (failure) std::rethrow_exception(failure);
}

void TaskBackupManager::Finalize(model::BackupState& state, const std::string& /*application_id*/,
                                 const std::exception* /*cause*/) {
  // The storage-locked refusal writes PostgreSQL only: the mirror lies on
  // the locked pool.
  const bool locked = state.last_error == model::codes::kStorageLocked;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      if (locked) {
        task_.DB().FinalizeBackup(state);
      } else {
        task_.FinalizeBackup(state);
      }
      break;
    } catch (const std::exception& e) {
      if (attempt >= timings_.finalize_retries.size()) throw;
      logger_.Warnf("finalize backup({}) failed, retrying: {}", Name(state.GetBackupID()), e.what());
      std::this_thread::sleep_for(timings_.finalize_retries[attempt]);
    }
  }
  if (state.status == model::Status::kFailed || state.status == model::Status::kCancelled) {
    DropUnfinishedVersion(state);
  }
}

void TaskBackupManager::DropUnfinishedVersion(const model::BackupState& state) {
  try {
    task_.DeleteSnapshotsByVersions(state.GetBackupID(), {state.latest_version});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to delete snapshot of unfinished version {} of backup({}): {}", state.latest_version,
                   Name(state.GetBackupID()), e.what());
  }
}

void TaskBackupManager::RaiseVersionToEngine(const model::BackupState& state) {
  const model::BackupID id = state.GetBackupID();
  try {
    std::uint64_t stored = 0;
    {
      auto db = onedrive::Database::Open(task_.GetBackupDatabasePath(id));
      stored = db->GetBackupState().version;
      db->Close();
    }
    task_.RaiseLatestVersion(id, stored);
    logger_.Warnf("backup({}) version {} was behind the user database's version {}; raised", Name(id),
                  state.latest_version, stored);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to raise version of backup({}): {}", Name(id), e.what());
  }
}

void TaskBackupManager::NotifyFailure(const model::BackupState& state, const std::string& code, const char* what) {
  if (!on_backup_failed_) return;
  model::M365BackupTask task;
  try {
    task = get_task_();
  } catch (const std::exception& e) {
    logger_.Errorf(fmt::runtime(what), e.what());
    return;
  }
  std::string user_name;
  try {
    user_name = task_.DB().GetUser(state.entity_id).display_name;
  } catch (const std::exception&) {
  }
  std::string task_id = task.id;
  try {
    task_id = CanonicalTaskID(task.id);
  } catch (const std::exception&) {
  }
  try {
    on_backup_failed_(task_id, task.name, state.entity_id, user_name, code);
  } catch (const std::exception& e) {
    logger_.Warnf("backup failure notification failed: {}", e.what());
  }
}

void TaskBackupManager::CancelBackup(const model::BackupID& id) {
  std::shared_ptr<RunContext> run;
  {
    std::lock_guard lock(mu_);
    try {
      task_.DB().CancelBackup(id);
    } catch (const std::exception& e) {
      throw Error("cancel backup in database", e);
    }
    try {
      task_.SyncBackupState(id);
    } catch (const std::exception& e) {
      logger_.Warnf("cancel backup: failed to sync backup state to volume: {}", e.what());
    }
    if (auto it = active_.find(Key(id)); it != active_.end()) run = it->second;
  }
  if (run) {
    run->Cancel();
    run->WaitDone();
  }
}

void TaskBackupManager::TriggerUserDataDeletion(const std::string& user_id) {
  model::User user;
  try {
    user = task_.DB().GetUser(user_id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) return;
    throw Error("get user failed", e);
  }
  logger_.Infof("initiating data deletion for user {} ({})", user_id, user.display_name);
  try {
    task_.SetDataDeleting(user_id, true);
  } catch (const std::exception& e) {
    throw Error("set user data deleting", e);
  }
  {
    std::lock_guard lock(signal_mu_);
    deletion_trigger_ = true;
  }
  signal_cv_.notify_all();
}

void TaskBackupManager::DeletionWorker(std::stop_token stop) {
  logger_.Info("data deletion worker started");
  for (;;) {
    {
      std::unique_lock lock(signal_mu_);
      signal_cv_.wait_for(lock, stop, timings_.deletion_interval, [this] { return deletion_trigger_; });
      deletion_trigger_ = false;
      if (stop.stop_requested()) break;
    }
    ProcessPendingDeletions();
  }
  logger_.Info("data deletion worker stopped");
}

void TaskBackupManager::ProcessPendingDeletions() {
  const std::stop_token stop = stop_.get_token();
  std::vector<model::User> users;
  try {
    users = task_.DB().GetDeletingUsers();
  } catch (const std::exception& e) {
    logger_.Errorf("get deleting users failed: {}", e.what());
    return;
  }
  if (users.empty()) return;
  logger_.Infof("found {} users' data to be deleted", users.size());
  for (const model::User& u : users) {
    if (stop.stop_requested()) return;
    logger_.Infof("processing user data deletion: {} ({})", u.user_id, u.display_name);
    try {
      DeleteUserData(u.user_id, stop);
      logger_.Infof("user {}({}) data deletion completed", u.display_name, u.user_id);
    } catch (const std::exception& e) {
      logger_.Errorf("delete user {}({}) data failed: {}", u.display_name, u.user_id, e.what());
    }
  }
}

void TaskBackupManager::DeleteUserData(const std::string& user_id, const std::stop_token& stop) {
  for (model::M365Service service : {model::M365Service::kDrive, model::M365Service::kMailbox}) {
    if (stop.stop_requested()) throw Error(Kind::kCanceled, "context canceled", std::string(vask::errors::codes::kContextCanceled));
    try {
      DeleteBackupData({model::EntityType::kUser, user_id, service});
    } catch (const std::exception& e) {
      throw Error("delete backup data failed", e);
    }
  }
  logger_.Infof("user data deletion completed successfully: {}", user_id);
}

void TaskBackupManager::DeleteBackupData(const model::BackupID& id) {
  try {
    CancelBackup(id);
  } catch (const std::exception& e) {
    throw Error("cancel user backup failed", e);
  }
  const std::string db_path = task_.GetBackupDatabasePath(id);
  // The journal files go too: a stale one must never be replayed into the
  // next database of that name.
  for (const std::string& path : {db_path, db_path + "-wal", db_path + "-shm", db_path + "-journal"}) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw Error("remove backup database failed", Error(Kind::kInternal, fmt::format("{}: {}", path, ec.message())));
    }
  }
  const std::string bucket = task_.GetRepoBackupBucketName(id);
  if (task_.Repo()) {
    try {
      if (task_.Repo()->BucketExists(vask::ctx::Background(), bucket)) {
        task_.Repo()->DeleteBucket(vask::ctx::Background(), bucket);
      }
    } catch (const std::exception& e) {
      throw Error(vask::errors::KindOf(e), fmt::format("delete bucket {} failed", bucket), e);
    }
  }
  try {
    task_.DeleteSnapshots(id);
  } catch (const std::exception& e) {
    throw Error("delete snapshots failed", e);
  }
  try {
    task_.ResetBackupState(id);
  } catch (const std::exception& e) {
    throw Error("reset backup state failed", e);
  }
}

}  // namespace sundrel::protect::m365backup::service
