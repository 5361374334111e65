#pragma once

// Blob uploads and downloads kept in flight side by side, at most a given
// number at once, on the workers of a task manager the transfers own. Each
// transfer's work runs on a worker; its completion runs later on the thread
// that submits and waits, in Submit or Wait, so whoever owns the cycle or
// the restoration keeps its state to one thread.
//
//   BlobTransfers t(log, 16);
//   t.Submit([&] { storage.Upload(...); }, [&](std::exception_ptr err) { ... });
//   t.Wait();   // every transfer ended and its completion ran

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/taskqueue/manager.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup::ncsbackup {

class BlobTransfers {
 public:
  using Work = std::function<void()>;
  // The work's failure, or null.
  using Done = std::function<void(std::exception_ptr)>;

  // `limit` below 1 counts as 1.
  BlobTransfers(vask::logger::Logger log, std::size_t limit);
  // Waits for every transfer in flight; completions not yet run are dropped.
  ~BlobTransfers();
  BlobTransfers(const BlobTransfers&) = delete;
  BlobTransfers& operator=(const BlobTransfers&) = delete;

  // Waits for a free slot, running the completions that arrive meanwhile,
  // then starts the work. An exception a completion throws leaves here
  // (the work is then not started); the other transfers go on.
  void Submit(Work work, Done done);
  // Runs every completion that has arrived, without waiting.
  void Drain();
  // Until every transfer has ended and its completion has run; a throwing
  // completion leaves here as in Submit.
  void Wait();

  std::size_t Limit() const { return limit_; }

  // Shared with the workers.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t in_flight = 0;
    std::deque<std::pair<Done, std::exception_ptr>> finished;
  };

 private:
  // Runs the finished completions; with `until`, waits while it holds.
  void RunFinished(std::unique_lock<std::mutex>& lk, const std::function<bool()>& until);

  std::size_t limit_;
  std::shared_ptr<State> state_;
  std::unique_ptr<taskqueue::Manager> workers_;
  std::uint64_t next_ = 0;
};

}  // namespace sundrel::remotebackup::ncsbackup
