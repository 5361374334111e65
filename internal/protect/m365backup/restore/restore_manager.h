#pragma once

// Turns stored OneDrive restoration requests into running restorations.
// The claim loop takes idle rows one at a time, oldest first, runs at most
// three at once and stores each outcome; ten global workers do the per-file
// work of every running restoration through one shared task queue.
//
//   RestoreManager mgr(executor, store, scopes, logger);
//   mgr.Start();
//   mgr.NotifyNewRestoration();          // after creating an idle row
//   mgr.CancelRestoration(ctx, id);      // returns once the row is final
//   mgr.Close();
//
// Shutdown order: the manager's context is cancelled, the running
// restorations end (their queued file tasks are still taken by the
// workers, which see the cancelled context and return at once), and only
// then is the queue closed and the workers joined. So no task is ever sent
// into a closed queue and no restoration waits for tasks nobody takes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/onedrive/restoration_job.h"
#include "internal/protect/m365backup/restore/errors.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::protect::m365backup::restore {

using model::Restoration;
using model::RestorationProgress;
using model::RestorationStatus;

struct RestorationScope {
  std::string type;  // "whole-drive", "single-item" or "multiple-items"
  std::string user_name;
  std::optional<std::string> file_name;
};

class RestorationExecutor {
 public:
  virtual ~RestorationExecutor() = default;
  // Throws the execution error.
  virtual void Execute(const vask::ctx::Context& ctx, Restoration restoration) = 0;
};

class ScopeComputer {
 public:
  virtual ~ScopeComputer() = default;
  virtual RestorationScope ComputeScope(const vask::ctx::Context& ctx, const Restoration& restoration) = 0;
};

// A cancellable child of a context: stops when the parent stops or on Cancel.
class CancelScope {
 public:
  explicit CancelScope(const vask::ctx::Context& parent);
  const vask::ctx::Context& Context() const { return ctx_; }
  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  vask::ctx::Context ctx_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

using ProgressWriter = std::function<void(const std::string& id, const RestorationProgress& progress)>;
using ProgressCallback = std::function<void(const vask::ctx::Context& ctx, const std::string& id)>;

// The progress sink of one running OneDrive restoration. Counters are
// written every `interval` while one of them changed.
class RestorationContextImpl : public onedrive::RestorationContext {
 public:
  ~RestorationContextImpl() override;
  const vask::ctx::Context& Context() const override { return scope_.Context(); }
  void AddTask(std::int64_t n) override;
  void TaskDone() override;
  void WaitForCompletion() override;
  void IncrementProcessed() override;
  void IncrementFailed() override;
  void AddFailed(std::int64_t n) override;
  void SetTotalItems(std::int64_t n) override;
  RestorationProgress GetProgress() const;
  // Cancels, waits for the outstanding file tasks, then for the writer.
  void Close();

 private:
  friend std::unique_ptr<RestorationContextImpl> StartRestorationContext(
      const vask::ctx::Context&, std::string, ProgressWriter, vask::logger::Logger, ProgressCallback,
      std::chrono::milliseconds);
  RestorationContextImpl(const vask::ctx::Context& parent, std::string id, ProgressWriter writer,
                         vask::logger::Logger logger, ProgressCallback on_progress);
  void Change(const std::function<void(RestorationProgress&)>& f);
  void WriterLoop(std::chrono::milliseconds interval);

  CancelScope scope_;
  std::string id_;
  ProgressWriter writer_;
  vask::logger::Logger logger_;
  ProgressCallback on_progress_;
  mutable std::mutex mu_;
  RestorationProgress progress_;
  bool dirty_ = false;
  std::thread writer_thread_;
  std::mutex task_mu_;
  std::condition_variable_any task_cv_;
  std::int64_t tasks_ = 0;
  std::condition_variable_any writer_cv_;
  std::mutex writer_mu_;
  bool closed_ = false;
};

std::unique_ptr<RestorationContextImpl> StartRestorationContext(
    const vask::ctx::Context& parent, std::string restoration_id, ProgressWriter writer,
    vask::logger::Logger logger, ProgressCallback on_progress,
    std::chrono::milliseconds interval = std::chrono::seconds(5));

using StatusCallback = std::function<void(const vask::ctx::Context& ctx, const Restoration& restoration)>;
// Stores the error text of a restoration.
using ErrorWriter = std::function<void(const std::string& id, const std::string& error)>;

class RestoreManager {
 public:
  static constexpr int kConcurrency = 3;
  static constexpr int kNumWorkers = 10;
  static constexpr std::size_t kQueueCapacity = 10;

  // Throws "scopeComputer cannot be nil" without a scope computer. Starts nothing.
  RestoreManager(RestorationExecutor& executor, store::RestorationStore& store, ScopeComputer* scope_computer,
                 vask::logger::Logger logger, std::chrono::milliseconds fallback = std::chrono::seconds(30));
  ~RestoreManager();
  RestoreManager(const RestoreManager&) = delete;
  RestoreManager& operator=(const RestoreManager&) = delete;

  void OnStoragePoolReady(const std::string& pool_path);
  void SetOnRestorationStatusChangedCallback(StatusCallback cb);
  // Where the reason of a claimed restoration that could not start goes
  // ("compute scope: ..."); that restoration ends failed.
  void SetRestorationErrorWriter(ErrorWriter writer);
  void NotifyNewRestoration();
  void Start();
  onedrive::RestoreTaskQueue& GetWorkerQueue();
  std::vector<std::string> GetActiveRestorations(const std::string& task_id);
  std::map<std::string, std::vector<std::string>> GetAllActiveRestorations();
  std::optional<RestorationScope> GetActiveRestorationScope(const std::string& restoration_id);
  void CancelRestoration(const vask::ctx::Context& ctx, const std::string& restoration_id);
  void CancelRestorationsByTask(const vask::ctx::Context& ctx, const std::string& task_id);
  void Close();

 private:
  struct Active;
  class Queue;
  struct Claimed {
    std::shared_ptr<Active> active;
    Restoration record;
  };

  void ClaimLoop();
  void Attempt();
  std::optional<Claimed> Prepare();
  void ExecuteRestoration(const Claimed& claimed);
  void UpdateStatus(const vask::ctx::Context& ctx, Restoration& record, RestorationStatus status);
  void Worker(int index);

  RestorationExecutor& executor_;
  store::RestorationStore& store_;
  ScopeComputer& scopes_;
  vask::logger::Logger logger_;
  std::chrono::milliseconds fallback_;
  std::unique_ptr<Queue> queue_;
  CancelScope scope_;
  std::unique_ptr<CancelScope> group_;

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool wake_ = false;

  std::mutex group_mu_;
  std::condition_variable_any group_cv_;
  int running_ = 0;  // attempts holding a slot
  vask::workers::TaskGroup attempts_;

  std::mutex actives_mu_;
  std::map<std::string, std::shared_ptr<Active>> actives_;
  std::mutex prepare_;
  std::mutex cb_mu_;
  StatusCallback on_status_;
  ErrorWriter error_writer_;

  std::thread loop_;
  std::vector<std::thread> workers_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace sundrel::protect::m365backup::restore
