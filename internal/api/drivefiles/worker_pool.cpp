#include "internal/api/drivefiles/worker_pool.h"

#include <stdexcept>
#include <vector>

namespace sundrel::api::drivefiles {

namespace {

std::jthread StartThread(std::function<void(std::stop_token)> body) { return std::jthread(std::move(body)); }

}  // namespace

WorkerPool::WorkerPool(int size, ThreadStarter starter)
    : size_(size), starter_(starter ? std::move(starter) : ThreadStarter(StartThread)) {}

WorkerPool::~WorkerPool() {
  std::map<std::string, std::unique_ptr<Op>> ops;
  {
    std::lock_guard lock(mu_);
    ops.swap(ops_);
  }
  for (auto& [name, op] : ops) op->thread.request_stop();
  // Each jthread joins as the map goes.
}

void WorkerPool::ReapLocked() {
  for (auto it = ops_.begin(); it != ops_.end();) {
    if (it->second->done) {
      it->second->thread.join();
      it = ops_.erase(it);
    } else {
      ++it;
    }
  }
}

bool WorkerPool::Start(const std::string& name, std::function<void(std::stop_token)> work) {
  std::lock_guard lock(mu_);
  ReapLocked();
  if (static_cast<int>(ops_.size()) >= size_ || ops_.count(name)) return false;
  auto op = std::make_unique<Op>();
  Op* raw = op.get();
  const auto entry = ops_.emplace(name, std::move(op)).first;
  try {
    raw->thread = starter_([this, raw, work = std::move(work)](std::stop_token st) {
      try {
        work(st);
      } catch (...) {
        // The operation reports its own failures.
      }
      std::lock_guard l(mu_);
      raw->done = true;
    });
  } catch (...) {
    // No thread will ever mark the entry done: it must not keep the slot,
    // the name, or the destructor's join.
    ops_.erase(entry);
    throw;
  }
  if (!raw->thread.joinable()) {
    ops_.erase(entry);
    throw std::logic_error("worker pool: the thread starter started no thread");
  }
  return true;
}

bool WorkerPool::Cancel(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  if (it == ops_.end() || it->second->done) return false;
  it->second->thread.request_stop();
  return true;
}

int WorkerPool::Running() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [name, op] : ops_) n += op->done ? 0 : 1;
  return n;
}

}  // namespace sundrel::api::drivefiles
