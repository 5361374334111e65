#include "vask/http/server/handler_pool.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace vask::http::server {

bool HandlerPool::Submit(std::unique_ptr<Task> task) {
  std::vector<std::thread> ended;
  std::shared_ptr<Worker> wake;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return true;  // the task, and what it holds, is dropped
    // Tasks beyond the threads that will take one without waiting are
    // the ones that wait.
    const std::size_t coming = Coming();
    const std::size_t free = coming + sleepers_.size();
    if (threads_.size() >= max_ && tasks_.size() >= free + max_queued_) return false;
    tasks_.push_back(std::move(task));
    wake = WakeIfNeeded();
    ended.swap(ended_);
  }
  // Woken after the lock is released, so that the thread does not wake
  // only to wait for it.
  if (wake) wake->cv.notify_one();
  for (auto& t : ended) t.join();
  return true;
}

void HandlerPool::DropQueued() {
  std::deque<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(tasks_);
  }
}

void HandlerPool::Join() {
  std::map<Worker*, std::shared_ptr<Worker>> threads;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended.swap(ended_);
  }
  for (auto& [_, w] : threads) w->cv.notify_one();
  for (auto& [_, w] : threads) w->thread.join();
  for (auto& t : ended) t.join();
}

std::shared_ptr<HandlerPool::Worker> HandlerPool::WakeIfNeeded() {
  const std::size_t coming = Coming();
  if (tasks_.size() <= coming || LeaveToRunning(coming)) return nullptr;
  if (!sleepers_.empty()) {
    auto wake = std::move(sleepers_.back());
    sleepers_.pop_back();
    wake->woken = true;
    ++waking_;
    return wake;
  }
  if (threads_.size() < max_) {
    auto worker = std::make_shared<Worker>();
    worker->node.push_back(worker.get());
    try {
      worker->thread = std::thread([this, worker] { Loop(worker); });
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had now: the task waits for a running one
    }
    ++waking_;  // until it looks at the queue (it waits for the lock held here)
    threads_.emplace(worker.get(), worker);
  }
  return nullptr;
}

bool HandlerPool::LeaveToRunning(std::size_t coming) const {
  if (coming + running_.size() < awake_ || sleepers_.empty() || !sleepers_.back()->checking) return false;
  const auto now = Clock::now();
  std::size_t fresh = coming;
  for (auto it = running_.rbegin(); it != running_.rend() && fresh < awake_; ++it) {
    if (now - (*it)->began >= kFresh) break;  // older ones began earlier still
    ++fresh;
  }
  return fresh >= awake_;
}

void HandlerPool::Loop(const std::shared_ptr<Worker>& me) {
  ::pthread_setname_np(::pthread_self(), "http-handler");
  std::unique_lock lock(mu_);
  --waking_;
  std::optional<Clock::time_point> idle_since;
  bool last = true;  // the thread that slept or ran last: the standby
  for (;;) {
    if (!tasks_.empty()) {
      idle_since.reset();
      last = true;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      me->began = Clock::now();
      me->running = me->node.begin();
      running_.splice(running_.end(), me->node, me->running);
      auto next = WakeIfNeeded();
      lock.unlock();
      if (next) next->cv.notify_one();
      next.reset();
      task->Run();
      // Counted before the task's hold is released, which may take a
      // while, and before the lock, so that a task submitted meanwhile
      // is left to this thread.
      finishing_.fetch_add(1, std::memory_order_relaxed);
      task = nullptr;  // what the task held goes before the thread waits
      lock.lock();
      me->node.splice(me->node.end(), running_, me->running);
      finishing_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    if (stopping_) return;
    const auto now = Clock::now();
    if (!idle_since) idle_since = now;
    const auto idle_left = *idle_since + idle_timeout_ - now;
    if (idle_left <= Clock::duration::zero()) {
      // Idle for the idle time: joined by the next Submit or by Join;
      // Join may own it already.
      if (auto it = threads_.find(me.get()); it != threads_.end()) {
        ended_.push_back(std::move(it->second->thread));
        threads_.erase(it);
      }
      return;
    }
    me->woken = false;
    me->checking = last && !running_.empty() && idle_left > kStandbyCheck;
    sleepers_.push_back(me);
    auto pred = [&] { return me->woken || stopping_; };
    if (me->checking) {
      me->cv.wait_for(lock, kStandbyCheck, pred);
    } else {
      me->cv.wait_for(lock, idle_left, pred);
    }
    me->checking = false;
    if (me->woken) {
      --waking_;
      continue;
    }
    // Back to the loop's top: the queue, the end, or another sleep, as
    // the standby again only if no thread has gone to sleep since.
    last = sleepers_.back() == me;
    std::erase(sleepers_, me);
  }
}

}  // namespace vask::http::server
