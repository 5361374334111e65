#pragma once

// The frame of the archives built as background jobs: the table of the
// jobs started in this process, the limits on how many build at once and
// how many may wait, the waiting line (oldest first), each job's status
// record, cancellation, and the joining of the job threads when the owner
// goes. What a job archives, its names, errors and notifications stay with
// the manager that uses the frame.
//
//   struct Job : jobs::Job { ... };                 // the manager's own part
//   jobs::Table table_({.max_running = 2, .max_pending = 32});  // last member
//   auto job = std::make_shared<Job>(id, ...);
//   if (!table_.Admit(job, [&] { MakeFolder(); }, [this, job] { Build(*job); })) throw TooMany();
//   table_.CancelAndWait([&](const jobs::Job& j) { return j.ID() == id; }, jobs::Table::kForget);
//
// A job counts as live from its admission until its body has returned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vask/workers/task_group.h"

namespace sundrel::archive::jobs {

// Where a job stands; the last three are final.
enum class Phase { kPending, kRunning, kSucceeded, kFailed, kCancelled };
bool IsFinal(Phase phase);

// The status and progress of one job, guarded by its own lock.
class Record {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct State {
    Phase phase = Phase::kPending;
    double progress = 0;
    std::string error;  // kept whatever the phase; the manager says when it shows
  };

  Record();
  // A final phase also sets the end time.
  void SetPhase(Phase phase);
  void SetProgress(double progress);
  // Phase failed with the error's text.
  void SetFailed(std::string error);
  State Get() const;
  TimePoint CreatedAt() const { return created_at_; }
  std::optional<TimePoint> EndedAt() const;

 private:
  const TimePoint created_at_;
  mutable std::mutex mu_;
  State state_;
  std::optional<TimePoint> ended_at_;
};

// The frame's part of one job; a manager derives its job from it.
class Job {
 public:
  explicit Job(std::string id, std::string owner = {}) : id_(std::move(id)), owner_(std::move(owner)) {}
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string& ID() const { return id_; }
  // Whom the job works for, when a limit counts jobs by owner.
  const std::string& Owner() const { return owner_; }
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Dropped from the table by a deletion: its body calls nothing back.
  bool Forgotten() const { return forgotten_.load(); }

 private:
  friend class Table;
  const std::string id_;
  const std::string owner_;
  std::stop_source stop_;
  std::atomic<bool> forgotten_{false};
  // Guarded by the table's lock.
  bool started_ = false;
  bool ended_ = false;
};

struct Limits {
  // Jobs building at once; 0: every job builds as soon as it is admitted.
  int max_running = 0;
  // Jobs that may wait for a builder; a request that would make more wait
  // is refused. Negative: no bound.
  int max_pending = -1;
  // Jobs of one owner in the table at once; a request beyond is refused.
  // 0: no bound.
  int max_per_owner = 0;
};

class Table {
 public:
  using Which = std::function<bool(const Job&)>;
  static constexpr bool kForget = true;
  static constexpr bool kKeep = false;

  explicit Table(Limits limits = {});
  // Stop.
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Under the table's lock: false, admitting nothing, when the waiting line
  // or the owner's share is full; else runs `prepare` (its error leaves with nothing admitted),
  // adds the job and starts `body` on a thread of its own once a builder is
  // free and the job is first in line. A job stopped while it waits leaves
  // the line and its body still runs, to end the job its own way (it sees
  // its stop token requested).
  bool Admit(std::shared_ptr<Job> job, const std::function<void()>& prepare, std::function<void()> body);

  // The job of the id, none when the table has no such job.
  std::shared_ptr<Job> Find(const std::string& id) const;
  template <typename J>
  std::shared_ptr<J> FindAs(const std::string& id) const {
    return std::static_pointer_cast<J>(Find(id));
  }
  // Whether a job of the id (or any job `which` chooses) has not ended.
  bool Live(const std::string& id) const;
  bool AnyLive(const Which& which) const;
  // The jobs `which` chooses, in id order.
  std::vector<std::shared_ptr<Job>> Select(const Which& which) const;
  // Requests the stop of the jobs `which` chooses and waits until their
  // bodies have returned; with kForget they are marked forgotten from the
  // outset and dropped from the table.
  void CancelAndWait(const Which& which, bool forget);
  // Requests the stop of the jobs `which` chooses and returns at once; false
  // when none of them was live.
  bool Cancel(const Which& which);
  // Drops the job of the id from the table; the second form only when the
  // table still holds that very job under its id.
  void Forget(const std::string& id);
  void Forget(const Job& job);
  // Until no job is live.
  void WaitIdle();
  // Jobs waiting for a builder and jobs building.
  std::pair<int, int> Load() const;
  // Requests every job's stop and joins their threads.
  void Stop();

 private:
  void Run(const std::shared_ptr<Job>& job, const std::function<void()>& body);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::deque<const Job*> waiting_;  // jobs not yet taken off the line, oldest first
  int running_ = 0;
  // The job threads; joined before the table goes.
  vask::workers::TaskGroup threads_;
};

}  // namespace sundrel::archive::jobs
