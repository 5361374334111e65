/*
 * Implements the bounded queue once, as a template over a container that decides the leaving
 * order: a deque for arrival order or a heap for priority. Enqueue checks its arguments, then
 * tests the capacity and stores under the mutex, and wakes one waiter. Dequeue sleeps on the
 * condition variable until a task arrives or its stop token fires. The containers do no locking of
 * their own and rely on the queue's mutex.
 */
#include "internal/taskqueue/queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "vask/errors/codes.h"

namespace sundrel::taskqueue {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

// Expects a context that has ended: whatever is not a requested stop is reported as a passed
// deadline. When both apply, the cancellation wins.
Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) {
    return Error(Kind::kCanceled, std::string(codes::kContextCanceled), std::string(codes::kContextCanceled));
  }
  return Error(Kind::kTimeout, std::string(codes::kDeadlineExceeded), std::string(codes::kDeadlineExceeded));
}

QueueOption WithCapacity(std::int64_t n) {
  return [n](QueueSettings& s) {
    // A value of 0 or less keeps what is already set, so capacity 5 followed by 0 stays 5.
    if (n > 0) s.capacity = n;
  };
}

namespace {

QueueSettings Apply(const std::vector<QueueOption>& options) {
  QueueSettings settings;
  for (const auto& option : options) {
    // Options run in order, so a later one overrides an earlier one. Calling an empty
    // std::function would throw, hence the test.
    if (option) option(settings);
  }
  return settings;
}

Error AtCapacity() {
  return Error(Kind::kUnavailable, std::string(kErrQueueAtCapacity), std::string(kErrQueueAtCapacity));
}

Error DequeueCanceled() { return Error(Kind::kCanceled, "dequeue canceled"); }

void CheckEnqueue(const vask::ctx::Context& ctx, const std::shared_ptr<Task>& task) {
  // Checked first, so a null task is reported as invalid even when the context has ended too.
  if (!task) throw Error(Kind::kInvalid, "task is null");
  // An ended context refuses even when there is room: the caller has given up.
  if (ctx.Done()) throw ContextError(ctx);
}

// Arrival order.
class TaskFifo {
 public:
  bool Empty() const { return tasks_.empty(); }
  void Push(std::shared_ptr<Task> task) { tasks_.push_back(std::move(task)); }
  // Needs a non-empty queue, as front() on an empty deque is undefined; Dequeue waits for that
  // before it calls.
  std::shared_ptr<Task> Pop() {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

 private:
  std::deque<std::shared_ptr<Task>> tasks_;
};

// A max-heap on priority; a plain task counts as priority 0. The sequence
// number breaks ties so that tasks of equal priority leave in arrival order.
class TaskHeap {
 public:
  bool Empty() const { return entries_.empty(); }

  void Push(std::shared_ptr<Task> plain) {
    auto task = std::dynamic_pointer_cast<PriorityTask>(plain);
    if (!task) task = NewTaskWithPriority(std::move(plain), 0);
    // Braced initialisers are evaluated left to right, so the priority is read before task is
    // moved from. It is stored once here, and the heap order does not depend on later calls to
    // Priority().
    entries_.push_back(Entry{task->Priority(), next_seq_++, std::move(task)});
    std::push_heap(entries_.begin(), entries_.end(), Less);
  }

  std::shared_ptr<Task> Pop() {
    // Moves the top entry to the back and restores the heap over the rest, so that it can be taken
    // off the vector cheaply.
    std::pop_heap(entries_.begin(), entries_.end(), Less);
    std::shared_ptr<Task> task = std::move(entries_.back().task);
    entries_.pop_back();
    return task;
  }

 private:
  struct Entry {
    std::int64_t priority;
    std::uint64_t seq;
    std::shared_ptr<PriorityTask> task;
  };
  // "a < b" means a leaves after b.
  static bool Less(const Entry& a, const Entry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    // With equal priorities the later arrival is the lesser: of sequence numbers 0 and 3, number 0
    // stays on top and leaves first.
    return a.seq > b.seq;
  }

  std::vector<Entry> entries_;
  std::uint64_t next_seq_ = 0;
};

// A queue of at most `capacity` tasks, in the order `Tasks` keeps them.
template <class Tasks>
class BoundedQueue final : public Queue {
 public:
  explicit BoundedQueue(std::int64_t capacity) : capacity_(capacity) {}

  std::int64_t Capacity() const override { return capacity_; }
  std::int64_t Cnt() const override { return task_cnt_.load(); }

  void Enqueue(const vask::ctx::Context& ctx, std::shared_ptr<Task> task) override {
    CheckEnqueue(ctx, task);
    {
      // The capacity test and the push share one lock; otherwise two callers could both see the
      // last free slot and overfill the queue.
      std::lock_guard lock(mu_);
      if (task_cnt_.load() >= capacity_) throw AtCapacity();
      tasks_.Push(std::move(task));
      task_cnt_.fetch_add(1);
    }
    cond_.notify_one();
  }

  std::shared_ptr<Task> Dequeue(std::stop_token stop) override {
    // When the token fires, the wait returns the predicate's value, which is true if a task is
    // queued. The extra test of the token covers that case.
    std::unique_lock lock(mu_);
    // A stop wins over a waiting task: the task stays queued.
    if (!cond_.wait(lock, stop, [this] { return !tasks_.Empty(); }) || stop.stop_requested()) {
      throw DequeueCanceled();
    }
    auto task = tasks_.Pop();
    // The slot is free as soon as the task is handed over, not when it has run.
    task_cnt_.fetch_sub(1);
    return task;
  }

 private:
  const std::int64_t capacity_;
  // Changed only under the mutex; being atomic, it lets Cnt read it without taking the lock.
  std::atomic<std::int64_t> task_cnt_{0};
  std::mutex mu_;
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any cond_;
  Tasks tasks_;
};

}  // namespace

std::shared_ptr<Queue> NewWithOptions(const std::vector<QueueOption>& options) {
  return std::make_shared<BoundedQueue<TaskFifo>>(Apply(options).capacity);
}

std::shared_ptr<Queue> NewPriorityQueueWithOptions(const std::vector<QueueOption>& options) {
  return std::make_shared<BoundedQueue<TaskHeap>>(Apply(options).capacity);
}

}  // namespace sundrel::taskqueue
