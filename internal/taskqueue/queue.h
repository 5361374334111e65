#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/taskqueue/errors.h"
#include "internal/taskqueue/task.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::taskqueue {

// An ended context's error has code codes::kContextCanceled or
// codes::kDeadlineExceeded.

inline constexpr std::int64_t kDefaultCapacity = 10;

// The error of an ended context: canceled when its stop token was asked to
// stop, else deadline exceeded.
vask::errors::Error ContextError(const vask::ctx::Context& ctx);

// A bounded queue of tasks. Enqueue never waits: a full queue refuses.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual std::int64_t Capacity() const = 0;
  // Tasks waiting in the queue (running tasks are not counted).
  virtual std::int64_t Cnt() const = 0;
  // Waits for the next task. Throws an Error of kind kCanceled once `stop`
  // is asked to stop; waiting tasks then stay in the queue.
  virtual std::shared_ptr<Task> Dequeue(std::stop_token stop) = 0;
  std::shared_ptr<Task> Dequeue() { return Dequeue(std::stop_token{}); }
  // Throws ContextError when the context has ended, an Error with code
  // kErrQueueAtCapacity (kind kUnavailable) when full.
  virtual void Enqueue(const vask::ctx::Context& ctx, std::shared_ptr<Task> task) = 0;
};

struct QueueSettings {
  std::int64_t capacity = kDefaultCapacity;
};
using QueueOption = std::function<void(QueueSettings&)>;

// Sets the capacity when n is greater than 0.
QueueOption WithCapacity(std::int64_t n);

std::shared_ptr<Queue> NewWithOptions(const std::vector<QueueOption>& options);
std::shared_ptr<Queue> NewPriorityQueueWithOptions(const std::vector<QueueOption>& options);

// A first-in first-out queue (capacity 10 unless an option says otherwise).
template <typename... Options>
std::shared_ptr<Queue> New(Options&&... options) {
  return NewWithOptions(std::vector<QueueOption>{std::forward<Options>(options)...});
}

// A queue ordered by priority, the largest first; tasks without a priority
// count as priority 0, and equal priorities leave in the order they came.
template <typename... Options>
std::shared_ptr<Queue> NewPriorityQueue(Options&&... options) {
  return NewPriorityQueueWithOptions(std::vector<QueueOption>{std::forward<Options>(options)...});
}

}  // namespace sundrel::taskqueue
