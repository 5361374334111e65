/*
 * Claims idle restorations, runs them and records how they end. A wake-up or fallback tick lets
 * ClaimLoop start an attempt, which claims a row and computes its scope in Prepare, lists it in
 * actives_, calls the executor and passes the outcome to UpdateStatus. Stops travel down a chain
 * of CancelScopes, from the manager to the group to the single restoration. Claiming and
 * cancelling share the prepare_ lock, so a cancel can't meet a row that is claimed but not yet
 * listed. RestorationContextImpl separately counts progress and open file tasks, and its own
 * thread writes the counts out.
 */
#include "internal/protect/m365backup/restore/restore_manager.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::restore {

namespace errors = vask::errors;
using Clock = std::chrono::system_clock;

CancelScope::CancelScope(const vask::ctx::Context& parent) : ctx_(parent.WithStopToken(source_.get_token())) {
  const std::stop_token& up = parent.StopToken();
  if (up.stop_possible()) {
    // Passes a parent's stop on to source_; if the parent has already stopped, the callback runs
    // right here. It captures this, so a scope must stay at one address. link_ is the last member
    // and so is destroyed before the source_ it uses.
    link_.emplace(up, std::function<void()>([this] { source_.request_stop(); }));
  }
}

// ---- restoration context -------------------------------------------------

RestorationContextImpl::RestorationContextImpl(const vask::ctx::Context& parent, std::string id,
                                               ProgressWriter writer, vask::logger::Logger logger,
                                               ProgressCallback on_progress)
    : scope_(parent),
      id_(std::move(id)),
      writer_(std::move(writer)),
      logger_(std::move(logger)),
      on_progress_(std::move(on_progress)) {}

RestorationContextImpl::~RestorationContextImpl() { Close(); }

std::unique_ptr<RestorationContextImpl> StartRestorationContext(const vask::ctx::Context& parent,
                                                                std::string restoration_id, ProgressWriter writer,
                                                                vask::logger::Logger logger,
                                                                ProgressCallback on_progress,
                                                                std::chrono::milliseconds interval) {
  std::unique_ptr<RestorationContextImpl> rc(new RestorationContextImpl(
      parent, std::move(restoration_id), std::move(writer), std::move(logger), std::move(on_progress)));
  // The raw pointer stays valid when the unique_ptr is returned, because the object itself does
  // not move, and the destructor joins the thread before the members go.
  RestorationContextImpl* raw = rc.get();
  rc->writer_thread_ = std::thread([raw, interval] { raw->WriterLoop(interval); });
  return rc;
}

// Wakes once per interval and writes a snapshot if a counter changed. Fifty increments between two
// ticks collapse into a single call of writer_.
void RestorationContextImpl::WriterLoop(std::chrono::milliseconds interval) {
  const std::stop_token token = scope_.Context().StopToken();
  for (;;) {
    {
      std::unique_lock lock(writer_mu_);
      // The predicate is constantly false, so only the timeout or a stop ends the wait.
      if (writer_cv_.wait_for(lock, token, interval, [] { return false; }) || token.stop_requested()) return;
    }
    RestorationProgress snapshot;
    bool dirty = false;
    {
      // Copying the counts and clearing dirty_ under one lock loses no change: one made while
      // writer_ runs sets dirty_ again for the next tick. The lock is gone before the callbacks,
      // so counting never waits for a slow writer.
      std::lock_guard lock(mu_);
      snapshot = progress_;
      dirty = dirty_;
      dirty_ = false;
    }
    if (!dirty) continue;
    try {
      if (writer_) writer_(id_, snapshot);
    } catch (const std::exception& e) {
      logger_.Errorf("update restoration progress failed: {}", e.what());
    }
    if (on_progress_) on_progress_(scope_.Context(), id_);
  }
}

// The new value and dirty_ become visible to WriterLoop together. f runs under mu_ and must not
// call Change or GetProgress, which lock it again.
void RestorationContextImpl::Change(const std::function<void(RestorationProgress&)>& f) {
  std::lock_guard lock(mu_);
  f(progress_);
  dirty_ = true;
}

void RestorationContextImpl::SetTotalItems(std::int64_t n) { Change([n](auto& p) { p.total_items = n; }); }
void RestorationContextImpl::IncrementProcessed() { Change([](auto& p) { ++p.processed_items; }); }
void RestorationContextImpl::IncrementFailed() { Change([](auto& p) { ++p.failed_items; }); }
void RestorationContextImpl::AddFailed(std::int64_t n) { Change([n](auto& p) { p.failed_items += n; }); }

RestorationProgress RestorationContextImpl::GetProgress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

// Count a task before it can finish; otherwise its TaskDone could bring the count to zero and
// release the waiters early.
void RestorationContextImpl::AddTask(std::int64_t n) {
  std::lock_guard lock(task_mu_);
  tasks_ += n;
}

void RestorationContextImpl::TaskDone() {
  std::lock_guard lock(task_mu_);
  if (--tasks_ <= 0) task_cv_.notify_all();
}

// Returns when no task is open or when the context stops. After a stop, tasks may still be
// running; only Close waits for those.
void RestorationContextImpl::WaitForCompletion() {
  std::unique_lock lock(task_mu_);
  task_cv_.wait(lock, scope_.Context().StopToken(), [this] { return tasks_ <= 0; });
}

void RestorationContextImpl::Close() {
  if (closed_) return;
  closed_ = true;
  scope_.Cancel();
  {
    std::unique_lock lock(task_mu_);
    // This wait takes no stop token: the scope has just been cancelled, so a token would end it at
    // once with tasks still open. Each counted task needs its TaskDone, or Close does not return.
    task_cv_.wait(lock, [this] { return tasks_ <= 0; });
  }
  if (writer_thread_.joinable()) writer_thread_.join();
}

// ---- the file-task queue -------------------------------------------------

class RestoreManager::Queue : public onedrive::RestoreTaskQueue {
 public:
  // Blocks while the queue is full; false means the task was not queued. A stopped ctx alone does
  // not refuse a task: with 9 of 10 places taken the predicate holds and the task goes in, with 10
  // taken Send gives up.
  bool Send(const vask::ctx::Context& ctx, onedrive::RestoreTask task) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.StopToken(), [this] { return closed_ || items_.size() < kQueueCapacity; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(task));
    // Senders and receivers share cv_, so all are woken; waking just one could pick the wrong side
    // and leave the right one asleep.
    cv_.notify_all();
    return true;
  }
  // False once the queue is closed and drained.
  bool Receive(onedrive::RestoreTask& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return true;
  }
  void CloseQueue() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<onedrive::RestoreTask> items_;
  bool closed_ = false;
};

// ---- the manager ---------------------------------------------------------

struct RestoreManager::Active {
  std::string restoration_id;
  std::string task_id;
  std::optional<RestorationScope> scope;
  std::unique_ptr<CancelScope> cancel;
  std::mutex mu;
  std::condition_variable cv;
  // Set by Attempt after the entry has left actives_. A waiter that arrives later returns at once.
  bool done = false;
  void Close() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

namespace {
ScopeComputer& RequireScopes(ScopeComputer* s) {
  if (s == nullptr) throw errors::Invalid("scopeComputer cannot be nil");
  return *s;
}
}  // namespace

RestoreManager::RestoreManager(RestorationExecutor& executor, store::RestorationStore& store,
                               ScopeComputer* scope_computer, vask::logger::Logger logger,
                               std::chrono::milliseconds fallback)
    : executor_(executor),
      store_(store),
      scopes_(RequireScopes(scope_computer)),
      logger_(std::move(logger)),
      fallback_(fallback),
      queue_(std::make_unique<Queue>()),
      scope_(vask::ctx::Background()) {}

RestoreManager::~RestoreManager() { Close(); }

void RestoreManager::OnStoragePoolReady(const std::string& pool_path) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(pool_path) / ".m365_backups" / "restore_error_logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing directory is no error for create_directories, so the call can be repeated. The
  // mode is set separately because creation is subject to the umask; only the last directory gets
  // 0770.
  if (!ec) fs::permissions(dir, fs::perms(0770), fs::perm_options::replace, ec);
  if (ec) throw errors::Newf(errors::Kind::kInternal, "failed to create .m365_restore_logs path: {}", ec.message());
  logger_.Debugf("created m365_restore_logs directory at {}", dir.string());
}

void RestoreManager::SetOnRestorationStatusChangedCallback(StatusCallback cb) {
  std::lock_guard lock(cb_mu_);
  on_status_ = std::move(cb);
}

void RestoreManager::SetRestorationErrorWriter(ErrorWriter writer) {
  std::lock_guard lock(cb_mu_);
  error_writer_ = std::move(writer);
}

// wake_ stays set until ClaimLoop consumes it, so a notification sent while the loop is busy, or
// before Start, is not lost.
void RestoreManager::NotifyNewRestoration() {
  std::lock_guard lock(wake_mu_);
  wake_ = true;
  wake_cv_.notify_all();
}

onedrive::RestoreTaskQueue& RestoreManager::GetWorkerQueue() { return *queue_; }

void RestoreManager::Start() {
  if (started_) return;
  started_ = true;
  // group_ must exist before the thread starts, since Prepare takes its context from it.
  group_ = std::make_unique<CancelScope>(scope_.Context());
  loop_ = std::thread([this] { ClaimLoop(); });
}

void RestoreManager::ClaimLoop() {
  logger_.Infof("restore manager started with concurrency={}, workers={}", kConcurrency, kNumWorkers);
  for (int i = 0; i < kNumWorkers; ++i) workers_.emplace_back([this, i] { Worker(i); });
  logger_.Infof("started {} global workers", kNumWorkers);
  const std::stop_token token = scope_.Context().StopToken();
  while (!token.stop_requested()) {
    {
      std::unique_lock lock(wake_mu_);
      if (wake_cv_.wait_for(lock, token, fallback_, [this] { return wake_; })) {
        wake_ = false;
        logger_.Debug("new restoration event received");
      } else if (token.stop_requested()) {
        break;
      } else {
        logger_.Debug("fallback timer fired, checking for idle restorations");
      }
    }
    {
      // Joining waits for a free slot; wake-ups meanwhile collapse into one.
      std::unique_lock lock(group_mu_);
      if (!group_cv_.wait(lock, token, [this] { return running_ < kConcurrency; })) break;
      // The slot is taken before the attempt starts and given back when it ends. Counting inside
      // the attempt would let the loop start too many before the first had counted itself.
      ++running_;
    }
    attempts_.Start([this](std::stop_token) {
      Attempt();
      std::lock_guard lock(group_mu_);
      --running_;
      group_cv_.notify_all();
    });
  }
  logger_.Infof("restore manager stopped: {}", errors::codes::kContextCanceled);
  attempts_.Stop();
  logger_.Info("restore manager stopped");
}

void RestoreManager::Attempt() {
  std::optional<Claimed> claimed;
  try {
    claimed = Prepare();
  } catch (const std::exception&) {
    return;
  }
  if (!claimed) return;
  // Each claim wakes the loop for the next row, so one notification works through a backlog. With
  // five idle rows, three attempts claim in turn, the fourth waits for a slot, and the chain ends
  // when a claim finds nothing.
  NotifyNewRestoration();
  try {
    ExecuteRestoration(*claimed);
  } catch (const std::exception& e) {
    logger_.Errorf("restoration {} failed: {}", claimed->record.id, e.what());
  }
  // Reached after a failed run as well, so waiters are always released. The entry leaves actives_
  // before they wake, and the shared_ptr keeps Active alive for them.
  std::shared_ptr<Active> active;
  {
    std::lock_guard lock(actives_mu_);
    auto it = actives_.find(claimed->record.id);
    if (it != actives_.end()) {
      active = it->second;
      actives_.erase(it);
    }
  }
  if (active) {
    active->cancel->Cancel();
    active->Close();
  }
}

// Claims a row and lists it under prepare_, which CancelRestoration also takes; without it, a
// cancel could read the row as in-progress before it is listed and return without stopping it. The
// status callback runs under this lock too, so it must not call CancelRestoration.
std::optional<RestoreManager::Claimed> RestoreManager::Prepare() {
  std::lock_guard lock(prepare_);
  Restoration record = store_.FetchIdleRestoration(group_->Context());
  RestorationScope scope;
  try {
    scope = scopes_.ComputeScope(group_->Context(), record);
  } catch (const std::exception& e) {
    // The claimed row is in-progress already: it ends failed at once, told
    // to the clients, rather than staying in-progress with nobody running it.
    logger_.Warnf("failed to compute scope for restoration {}: {}", record.id, e.what());
    const std::string why = fmt::format("compute scope: {}", e.what());
    ErrorWriter writer;
    {
      std::lock_guard cl(cb_mu_);
      writer = error_writer_;
    }
    if (writer) {
      try {
        writer(record.id, why);
        record.error = why;
      } catch (const std::exception& w) {
        logger_.Errorf("failed to store restoration error: {}", w.what());
      }
    }
    try {
      UpdateStatus(vask::ctx::Background(), record, RestorationStatus::kFailed);
    } catch (const std::exception& u) {
      logger_.Errorf("failed to update restoration status: {}", u.what());
    }
    // A row was taken: the next idle one follows at once, as after a claim.
    NotifyNewRestoration();
    throw;
  }
  {
    StatusCallback cb;
    {
      std::lock_guard cl(cb_mu_);
      cb = on_status_;
    }
    if (cb) cb(group_->Context(), record);
  }
  auto active = std::make_shared<Active>();
  active->restoration_id = record.id;
  active->task_id = record.task_id;
  active->scope = scope;
  active->cancel = std::make_unique<CancelScope>(group_->Context());
  {
    std::lock_guard al(actives_mu_);
    actives_[record.id] = active;
  }
  return Claimed{active, std::move(record)};
}

// Runs the executor, then picks the final status. A cancel outranks an error, and an error
// outranks failed items: a run that returns normally with 2 failed items is partially successful,
// but cancelled if its context was stopped.
void RestoreManager::ExecuteRestoration(const Claimed& claimed) {
  const vask::ctx::Context& ctx = claimed.active->cancel->Context();
  Restoration record = claimed.record;
  RestorationStatus outcome = RestorationStatus::kFailed;
  std::optional<std::string> exec_error;
  bool cancelled = false;
  try {
    executor_.Execute(ctx, claimed.record);
  } catch (const std::exception& e) {
    exec_error = e.what();
    cancelled = errors::KindOf(e) == errors::Kind::kCanceled;
    logger_.Infof("restoration {} execution completed with error: {}", claimed.record.id, e.what());
  }
  cancelled = cancelled || ctx.StopToken().stop_requested();
  std::optional<errors::Error> reread_error;
  try {
    // The row is read again because claimed.record dates from the claim and lacks failures counted
    // since. The empty stop token keeps the cancel from stopping this read.
    record = store_.GetRestoration(ctx.WithStopToken({}), claimed.record.id);
    if (cancelled) {
      outcome = RestorationStatus::kCancelled;
    } else if (exec_error) {
      outcome = RestorationStatus::kFailed;
    } else {
      outcome = record.progress.failed_items > 0 ? RestorationStatus::kPartiallySuccessful
                                                 : RestorationStatus::kSucceeded;
    }
  } catch (const std::exception& e) {
    reread_error = errors::Error("get restoration from DB", e);
    record = claimed.record;
    outcome = RestorationStatus::kFailed;
  }
  try {
    // The final status is stored even when the restoration was cancelled.
    UpdateStatus(vask::ctx::Background(), record, outcome);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update restoration status: {}", e.what());
  }
  if (reread_error) throw *reread_error;
}

// Stores the status first; if that throws, the callback is not told of a status that was not
// saved. The times are set on the caller's record, which the callback receives, while the store
// call gets only the id and status.
void RestoreManager::UpdateStatus(const vask::ctx::Context& ctx, Restoration& record, RestorationStatus status) {
  record.status = status;
  const auto now = Clock::now();
  if (status == RestorationStatus::kInProgress) {
    record.started_at = now;
  } else if (status != RestorationStatus::kIdle) {
    record.completed_at = now;
  }
  store_.UpdateRestorationStatus(ctx, record.id, status);
  StatusCallback cb;
  {
    std::lock_guard cl(cb_mu_);
    cb = on_status_;
  }
  if (cb) cb(ctx, record);
}

// A file that throws is logged and the loop goes on, so one bad file does not end a worker that
// all restorations share.
void RestoreManager::Worker(int index) {
  onedrive::RestoreTask task;
  while (queue_->Receive(task)) {
    if (task.job == nullptr || task.ctx == nullptr) continue;
    try {
      task.job->ProcessFileTask(*task.ctx, task);
    } catch (const std::exception& e) {
      logger_.Debugf("worker {}: failed to restore file {}: {}", index, task.item_id, e.what());
    }
  }
}

std::vector<std::string> RestoreManager::GetActiveRestorations(const std::string& task_id) {
  std::lock_guard lock(actives_mu_);
  std::vector<std::string> out;
  for (const auto& [id, a] : actives_) {
    if (a->task_id == task_id) out.push_back(id);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> RestoreManager::GetAllActiveRestorations() {
  std::lock_guard lock(actives_mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [id, a] : actives_) out[a->task_id].push_back(id);
  return out;
}

std::optional<RestorationScope> RestoreManager::GetActiveRestorationScope(const std::string& restoration_id) {
  std::lock_guard lock(actives_mu_);
  auto it = actives_.find(restoration_id);
  if (it == actives_.end()) return std::nullopt;
  return it->second->scope;
}

// An idle row is cancelled directly in the store, a running one is stopped and waited for, and a
// finished one has no entry left to stop. The thread that runs a restoration must not call this
// for it, because Wait would then wait for itself.
void RestoreManager::CancelRestoration(const vask::ctx::Context& ctx, const std::string& restoration_id) {
  std::shared_ptr<Active> active;
  {
    std::lock_guard lock(prepare_);
    Restoration record;
    try {
      record = store_.GetRestoration(ctx, restoration_id);
    } catch (const std::exception& e) {
      throw errors::Error(errors::Kind::kNotFound, fmt::format("{}: {}", kErrRestorationNotFound, e.what()),
                         std::string(kErrRestorationNotFound));
    }
    if (record.status == RestorationStatus::kIdle) {
      try {
        UpdateStatus(ctx, record, RestorationStatus::kCancelled);
      } catch (const std::exception& e) {
        throw errors::Wrapf(e, "cancel idle restoration {}", restoration_id);
      }
      return;
    }
    std::lock_guard al(actives_mu_);
    auto it = actives_.find(restoration_id);
    if (it != actives_.end()) active = it->second;
  }
  if (!active) return;
  logger_.Infof("restoration {} cancelling", restoration_id);
  // prepare_ is released by now; holding it through Wait would block all claims until this
  // restoration ends.
  active->cancel->Cancel();
  active->Wait();
  logger_.Infof("restoration {} cancelled", restoration_id);
}

void RestoreManager::CancelRestorationsByTask(const vask::ctx::Context& ctx, const std::string& task_id) {
  std::vector<Restoration> list;
  try {
    list = store_.ListRestorations(ctx, task_id, model::M365Service::kDrive);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "list restorations for task {}", task_id);
  }
  std::vector<std::optional<errors::Error>> failures(list.size());
  {
    // One thread per row lets running restorations wind down side by side, each writing to its own
    // place in failures. The jthreads join at the end of this block, before failures is read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < list.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          CancelRestoration(ctx, list[i].id);
        } catch (const std::exception& e) {
          logger_.Errorf("failed to cancel restoration {}: {}", list[i].id, e.what());
          failures[i] = errors::Wrapf(e, "cancel restoration {}", list[i].id);
        }
      });
    }
  }
  for (const auto& f : failures) {
    if (f) throw errors::Wrapf(*f, "cancelled restorations for task {}", task_id);
  }
}

void RestoreManager::Close() {
  if (closed_) return;
  closed_ = true;
  scope_.Cancel();
  // loop_ is joined before workers_ is touched, because the loop's thread fills that vector.
  if (loop_.joinable()) loop_.join();
  queue_->CloseQueue();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  logger_.Info("restore manager closed");
}

}  // namespace sundrel::protect::m365backup::restore
