#include "vask/workers/task_group.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "vask/threads/io_thread.h"

namespace vask::workers {

namespace {

std::jthread StartThread(TaskGroup::Body body) { return std::jthread(std::move(body)); }

}  // namespace

TaskGroup::TaskGroup(int max_tasks, ThreadStarter starter)
    : max_tasks_(max_tasks), starter_(starter ? std::move(starter) : ThreadStarter(StartThread)) {}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::ReapLocked() {
  std::erase_if(tasks_, [](const std::unique_ptr<Task>& t) {
    if (!t->done) return false;
    t->thread.join();
    return true;
  });
}

bool TaskGroup::Start(Body body) { return StartTask({}, std::move(body)); }

bool TaskGroup::Start(const std::string& name, Body body) { return StartTask(name, std::move(body)); }

bool TaskGroup::StartTask(std::string name, Body body) {
  std::lock_guard lock(mu_);
  ReapLocked();
  if (static_cast<int>(tasks_.size()) >= max_tasks_) return false;
  if (!name.empty() &&
      std::any_of(tasks_.begin(), tasks_.end(), [&](const std::unique_ptr<Task>& t) { return t->name == name; })) {
    return false;
  }
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  raw->name = std::move(name);
  if (stop_.stop_requested()) raw->stop.request_stop();
  tasks_.push_back(std::move(task));
  try {
    // The task's own stop source, not the thread's: Cancel and Stop reach
    // it whichever starter made the thread.
    raw->thread = starter_([this, raw, body = std::move(body), st = raw->stop.get_token()](std::stop_token) mutable {
      try {
        body(st);
      } catch (const std::exception& e) {
        // A task reports its own failures; one that escapes ends this task
        // only, and is written out as an ending process would write it.
        std::fprintf(stderr, "task ended by an uncaught exception: %s\n", e.what());
      } catch (...) {
        std::fputs("task ended by an uncaught exception\n", stderr);
      }
      // What the task holds goes while it still counts as running.
      body = nullptr;
      std::lock_guard l(mu_);
      raw->done = true;
      idle_.notify_all();
    });
  } catch (...) {
    // No thread will ever mark the task done: it must not keep the slot, the
    // name, or Stop's join.
    tasks_.pop_back();
    throw;
  }
  if (!raw->thread.joinable()) {
    tasks_.pop_back();
    throw std::logic_error("task group: the thread starter started no thread");
  }
  return true;
}

bool TaskGroup::Cancel(const std::string& name) {
  if (name.empty()) return false;
  std::lock_guard lock(mu_);
  for (const auto& t : tasks_) {
    if (t->name == name && !t->done) {
      t->stop.request_stop();
      return true;
    }
  }
  return false;
}

void TaskGroup::Stop() {
  // Tasks may start tasks while they end: those are joined too.
  for (;;) {
    std::vector<std::unique_ptr<Task>> tasks;
    {
      std::lock_guard lock(mu_);
      stop_.request_stop();
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    vask::threads::AssertMayBlock("task group join");
    for (auto& t : tasks) t->stop.request_stop();
    // Each thread joins as its task goes.
    tasks.clear();
  }
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return RunningLocked();
}

int TaskGroup::RunningLocked() const {
  return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->done; }));
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds limit) const {
  vask::threads::AssertMayBlock("task group wait");
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return RunningLocked() == 0; });
}

void StartOrSpawn(const Spawner& spawn, TaskGroup& group, std::shared_ptr<const void> owner, TaskGroup::Body work) {
  if (spawn) {
    spawn([owner = std::move(owner), work = std::move(work), stop = group.Token()] { work(stop); });
    return;
  }
  group.Start(std::move(work));
}

}  // namespace vask::workers
