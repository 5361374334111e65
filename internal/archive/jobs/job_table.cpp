/*
 * Runs jobs on threads of their own while limiting how many build at once, how many wait and how
 * many one owner may have. Admit checks the limits, registers the job and starts a thread whose
 * Run waits for its turn, calls the body and marks the job ended. The maps, counters and job flags
 * share mu_, and changes that may let a waiter go on are announced through cv_. Record is separate
 * and guards its own progress state.
 */
#include "internal/archive/jobs/job_table.h"

#include <algorithm>

namespace sundrel::archive::jobs {

bool IsFinal(Phase phase) { return phase == Phase::kSucceeded || phase == Phase::kFailed || phase == Phase::kCancelled; }

// ---- Record ----

Record::Record() : created_at_(std::chrono::system_clock::now()) {}

void Record::SetPhase(Phase phase) {
  std::lock_guard lock(mu_);
  state_.phase = phase;
  if (IsFinal(phase)) ended_at_ = std::chrono::system_clock::now();
}

void Record::SetProgress(double progress) {
  std::lock_guard lock(mu_);
  state_.progress = progress;
}

void Record::SetFailed(std::string error) {
  std::lock_guard lock(mu_);
  // Error and phase change under one lock, so Get can't return a failed state without its error
  // text.
  state_.error = std::move(error);
  state_.phase = Phase::kFailed;
  ended_at_ = std::chrono::system_clock::now();
}

Record::State Record::Get() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<Record::TimePoint> Record::EndedAt() const {
  std::lock_guard lock(mu_);
  return ended_at_;
}

// ---- Table ----

Table::Table(Limits limits) : limits_(limits) {}

Table::~Table() { Stop(); }

// Returns false when a limit is reached, and then neither prepare nor body is called. The checks
// and the registration happen under one lock, so two callers can't both take the last place.
bool Table::Admit(std::shared_ptr<Job> job, const std::function<void()>& prepare, std::function<void()> body) {
  {
    std::lock_guard lock(mu_);
    if (limits_.max_pending >= 0) {
      // Jobs that a free builder takes at once do not wait.
      const int free = limits_.max_running > 0 ? std::max(0, limits_.max_running - running_) : static_cast<int>(waiting_.size());
      // With max_running 2, one job running and three queued, one builder is free and two jobs
      // really wait, so a max_pending of 2 refuses the next. With an idle builder and an empty
      // queue the result is negative, and even a max_pending of 0 admits.
      const int waiting = static_cast<int>(waiting_.size()) - free;
      if (waiting >= limits_.max_pending) return false;
    }
    if (limits_.max_per_owner > 0) {
      const auto mine = std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& p) {
        return !p.second->ended_ && p.second->owner_ == job->owner_;
      });
      if (mine >= limits_.max_per_owner) return false;
    }
    // Runs before the job is entered, so if it throws, the table is unchanged. It holds the
    // table's lock and should be short.
    if (prepare) prepare();
    jobs_[job->ID()] = job;
    waiting_.push_back(job.get());
  }
  try {
    threads_.Start([this, job, body = std::move(body)](std::stop_token) { Run(job, body); });
  } catch (...) {
    // No thread: the job would wait for ever.
    std::lock_guard lock(mu_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), job.get()));
    jobs_.erase(job->ID());
    cv_.notify_all();
    throw;
  }
  return true;
}

void Table::Run(const std::shared_ptr<Job>& job, const std::function<void()>& body) {
  {
    std::unique_lock lock(mu_);
    // First come, first built.
    cv_.wait(lock, [&] {
      const bool free = limits_.max_running <= 0 || running_ < limits_.max_running;
      // A job starts when it is first in the queue and a builder is free. A stop request lets it
      // out at once from any place in the queue.
      return (free && waiting_.front() == job.get()) || job->stop_.stop_requested();
    });
    // Searched for, because a cancelled job may not be at the front.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), job.get()));
    // started_ records that this job was counted in running_. A job cancelled while waiting takes
    // no builder, but its body still runs so that it can finish its own record, and the count is
    // lowered below only for started jobs.
    if (!job->stop_.stop_requested()) {
      ++running_;
      job->started_ = true;
    }
  }
  // The next in line may have a free builder now.
  cv_.notify_all();
  try {
    body();
  } catch (...) {
    // The body ends its job itself; what escapes it must not leave the job
    // live for ever.
  }
  std::lock_guard lock(mu_);
  if (job->started_) --running_;
  job->ended_ = true;
  cv_.notify_all();
}

std::shared_ptr<Job> Table::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

bool Table::Live(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it != jobs_.end() && !it->second->ended_;
}

bool Table::AnyLive(const Which& which) const {
  std::lock_guard lock(mu_);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& p) { return !p.second->ended_ && which(*p.second); });
}

std::vector<std::shared_ptr<Job>> Table::Select(const Which& which) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Job>> out;
  for (const auto& [id, job] : jobs_) {
    if (which(*job)) out.push_back(job);
  }
  return out;
}

// Blocks until the chosen jobs have ended, so a job's body must not call this with a filter that
// matches itself: ended_ is set after the body returns.
void Table::CancelAndWait(const Which& which, bool forget) {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<Job>> chosen;
  for (auto& [id, job] : jobs_) {
    if (which(*job)) chosen.push_back(job);
  }
  for (auto& job : chosen) {
    if (forget) job->forgotten_ = true;
    job->stop_.request_stop();
  }
  cv_.notify_all();
  // The wait releases the lock, so the table can change meanwhile; the shared pointers in chosen
  // keep the jobs alive even if they are forgotten.
  cv_.wait(lock, [&] { return std::all_of(chosen.begin(), chosen.end(), [](const auto& j) { return j->ended_; }); });
  if (forget) {
    for (auto& job : chosen) {
      auto it = jobs_.find(job->ID());
      // A new job may have taken the id during the wait; comparing the pointers keeps it from
      // being removed.
      if (it != jobs_.end() && it->second == job) jobs_.erase(it);
    }
  }
}

// Asks matching live jobs to stop and returns without waiting. False means that nothing matching
// was live.
bool Table::Cancel(const Which& which) {
  std::lock_guard lock(mu_);
  bool any = false;
  for (auto& [id, job] : jobs_) {
    if (job->ended_ || !which(*job)) continue;
    job->stop_.request_stop();
    any = true;
  }
  cv_.notify_all();
  return any;
}

void Table::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  jobs_.erase(id);
}

// Unlike the form taking an id, this one leaves a newer job under the same id alone.
void Table::Forget(const Job& job) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job.ID());
  if (it != jobs_.end() && it->second.get() == &job) jobs_.erase(it);
}

void Table::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return std::none_of(jobs_.begin(), jobs_.end(), [](const auto& p) { return !p.second->ended_; }); });
}

std::pair<int, int> Table::Load() const {
  std::lock_guard lock(mu_);
  return {static_cast<int>(waiting_.size()), running_};
}

void Table::Stop() {
  {
    std::lock_guard lock(mu_);
    // Stop is requested on the jobs before the threads are stopped, so those still queued wake up
    // and do not wait for a builder.
    for (auto& [id, job] : jobs_) job->stop_.request_stop();
  }
  cv_.notify_all();
  threads_.Stop();
}

}  // namespace sundrel::archive::jobs
