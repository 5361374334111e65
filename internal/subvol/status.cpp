#include "internal/subvol/status.h"

#include <algorithm>
#include <utility>

namespace sundrel::subvol {

namespace {
double Seconds(std::chrono::system_clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

BusyStateController::BusyStateController(vask::logger::Logger logger, BusyOptions options)
    : logger_(std::move(logger)), options_(std::move(options)) {}

BusyStateController::~BusyStateController() { Stop(); }

void BusyStateController::SetCallback(std::function<void(bool)> callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

void BusyStateController::Report(const TaskEvent& event) {
  std::lock_guard lock(mu_);
  if (event.status == TaskStatus::kStart) {
    if (current_task_) logger_.Warn("received start event while current task is still running");
    current_task_ = event;
    return;
  }
  if (!current_task_) {
    logger_.Warn("current task is nil when ending a task");
    return;
  }
  finished_tasks_.push_back({current_task_->time, std::max(current_task_->time, event.time)});
  current_task_.reset();
}

bool BusyStateController::IsBusy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void BusyStateController::Evaluate() {
  bool changed = false;
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = Now();
    const auto window = std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.max_window);
    const TimePoint window_start = now - window;
    std::vector<TaskExecution> kept;
    double busy_seconds = 0;
    for (const auto& e : finished_tasks_) {
      if (e.end <= window_start) continue;
      TaskExecution clipped{std::max(e.start, window_start), e.end};
      busy_seconds += Seconds(clipped.end - clipped.start);
      kept.push_back(clipped);
    }
    finished_tasks_ = std::move(kept);
    if (current_task_) {
      if (current_task_->time > window_start) {
        busy_seconds += Seconds(now - current_task_->time);
        const double window_seconds = Seconds(window);
        busy = window_seconds > 0 && busy_seconds > 0 && options_.busy_threshold < busy_seconds / window_seconds;
      } else {
        // Running since before the window began: the whole window was busy.
        busy = true;
      }
    }
    if (busy != busy_) {
      busy_ = busy;
      changed = static_cast<bool>(callback_);
    }
  }
  if (!changed) return;
  {
    std::lock_guard lock(pending_mu_);
    pending_.push_back(busy);
  }
  pending_cv_.notify_all();
}

void BusyStateController::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_) return;
  started_ = true;
  deliverer_ = std::jthread([this](std::stop_token stop) { Deliver(stop); });
  ticker_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
}

void BusyStateController::Stop() {
  std::jthread ticker, deliverer;
  {
    std::lock_guard lock(lifecycle_mu_);
    ticker = std::move(ticker_);
    deliverer = std::move(deliverer_);
  }
  if (ticker.joinable()) {
    ticker.request_stop();
    ticker.join();
  }
  if (deliverer.joinable()) {
    deliverer.request_stop();
    pending_cv_.notify_all();
    deliverer.join();
  }
}

void BusyStateController::Tick(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  const auto interval = options_.check_interval;
  for (;;) {
    {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
    }
    Evaluate();
  }
}

void BusyStateController::Deliver(std::stop_token stop) {
  for (;;) {
    bool busy = false;
    {
      std::unique_lock lock(pending_mu_);
      if (!pending_cv_.wait(lock, stop, [this] { return !pending_.empty(); })) return;
      busy = pending_.front();
      pending_.pop_front();
    }
    std::function<void(bool)> callback;
    {
      std::lock_guard lock(mu_);
      callback = callback_;
    }
    if (!callback) continue;
    try {
      callback(busy);
    } catch (const std::exception& e) {
      logger_.Errorf("busy state change err: {}", e.what());
    }
  }
}

std::vector<TaskExecution> BusyStateController::FinishedForTesting() const {
  std::lock_guard lock(mu_);
  return finished_tasks_;
}

}  // namespace sundrel::subvol
