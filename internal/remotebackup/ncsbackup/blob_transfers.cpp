/*
 * Runs blob transfers on worker threads while their completions run on the thread that calls
 * Submit, Drain or Wait. Submit reserves a slot in the shared state and queues a task; the worker
 * runs the work, puts the completion and any exception on the finished list and frees the slot.
 * RunFinished is the one place where completions are taken off that list.
 */
#include "internal/remotebackup/ncsbackup/blob_transfers.h"

#include <string>
#include <utility>

#include "internal/taskqueue/queue.h"
#include "internal/taskqueue/task.h"

namespace sundrel::remotebackup::ncsbackup {

namespace {

// One transfer on a worker: its failure is kept, never thrown to the
// manager, and the completion is queued for the owner's thread.
class TransferTask final : public taskqueue::Task {
 public:
  TransferTask(std::string name, std::shared_ptr<BlobTransfers::State> state, BlobTransfers::Work work,
               BlobTransfers::Done done)
      : name_(std::move(name)), state_(std::move(state)), work_(std::move(work)), done_(std::move(done)) {}

  std::string Name() const override { return name_; }
  std::shared_ptr<taskqueue::Result> Result() override { return taskqueue::NewResult({}, err_); }
  void Run() override {
    try {
      work_();
    } catch (...) {
      err_ = std::current_exception();
    }
    // Drops whatever the work captured before the owner can learn that the transfer has ended.
    work_ = nullptr;
    {
      std::lock_guard lk(state_->mu);
      // Both changes sit under one lock, so a waiter that sees nothing in flight also finds each
      // ended transfer's completion in the list.
      state_->finished.emplace_back(std::move(done_), err_);
      --state_->in_flight;
    }
    state_->changed.notify_all();
  }

 private:
  std::string name_;
  std::shared_ptr<BlobTransfers::State> state_;
  BlobTransfers::Work work_;
  BlobTransfers::Done done_;
  std::exception_ptr err_;
};

}  // namespace

BlobTransfers::BlobTransfers(vask::logger::Logger log, std::size_t limit)
    : limit_(limit < 1 ? 1 : limit), state_(std::make_shared<State>()) {
  const auto n = static_cast<std::int64_t>(limit_);
  workers_ = taskqueue::NewManager(taskqueue::WithConcurrency(n), taskqueue::WithLogger(std::move(log)),
                                   taskqueue::WithTaskQueue(taskqueue::New(taskqueue::WithCapacity(n))));
  workers_->Start();
}

BlobTransfers::~BlobTransfers() {
  {
    std::unique_lock lk(state_->mu);
    state_->changed.wait(lk, [&] { return state_->in_flight == 0; });
  }
  workers_->Stop();
}

// Called with the lock held. The lock is released around each completion, so workers can go on
// finishing meanwhile. A completion is taken off the list before it runs, so one that throws is
// not run again.
void BlobTransfers::RunFinished(std::unique_lock<std::mutex>& lk, const std::function<bool()>& until) {
  State& s = *state_;
  while (true) {
    while (!s.finished.empty()) {
      auto [done, err] = std::move(s.finished.front());
      s.finished.pop_front();
      lk.unlock();
      if (done) done(err);
      lk.lock();
    }
    if (!until || !until()) return;
    s.changed.wait(lk, [&] { return !s.finished.empty() || !until(); });
  }
}

void BlobTransfers::Submit(Work work, Done done) {
  {
    std::unique_lock lk(state_->mu);
    RunFinished(lk, [&] { return state_->in_flight >= limit_; });
    // Reserved before the task is queued; if queueing fails, the slot is given back below, or
    // later waits would never end.
    ++state_->in_flight;
  }
  auto task = std::make_shared<TransferTask>("ncs-blob-" + std::to_string(next_++), state_, std::move(work),
                                             std::move(done));
  try {
    // A slot is held, so the queue (as large as the limit) has room.
    workers_->AddTask({}, std::move(task));
  } catch (...) {
    {
      std::lock_guard lk(state_->mu);
      --state_->in_flight;
    }
    state_->changed.notify_all();
    throw;
  }
}

void BlobTransfers::Drain() {
  std::unique_lock lk(state_->mu);
  RunFinished(lk, {});
}

void BlobTransfers::Wait() {
  std::unique_lock lk(state_->mu);
  RunFinished(lk, [&] { return state_->in_flight > 0; });
}

}  // namespace sundrel::remotebackup::ncsbackup
