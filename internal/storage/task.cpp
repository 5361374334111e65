/*
 * Runs a task's sub-tasks in order, feeding each result to the next, and publishes the event that
 * the finished task maps to. The metadata is the link between the two halves: the run writes its
 * results there, and the mapping reads them back.
 */
#include "internal/storage/task.h"

#include <fmt/format.h>

namespace sundrel::storage {

const std::vector<std::any>* Task::Results() const {
  auto it = metadata.find(kTaskMetaResults);
  if (it == metadata.end()) return nullptr;
  // The pointer form of any_cast gives null for another type instead of throwing. The pointer
  // leads into the metadata, so the next store of results invalidates it.
  return std::any_cast<std::vector<std::any>>(&it->second);
}

void RunTask(const vask::ctx::Context& ctx, Task& task, EventBus& bus, const GetUnexecutedFn& get_unexecuted,
             const vask::logger::Logger& logger) {
  std::vector<std::any> results;
  // Replaces the results of an earlier run before anything executes.
  task.metadata[std::string(kTaskMetaResults)] = results;
  // Copies the list after each step, so an exception escaping from Execute still leaves the
  // earlier results in the metadata.
  auto store = [&] { task.metadata[std::string(kTaskMetaResults)] = results; };
  std::any input;
  for (std::size_t i = 0; i < task.sub_tasks.size(); ++i) {
    auto& sub = task.sub_tasks[i];
    const std::string name = sub->Name();
    logger.Infof("running sub task {}: {}", i, name);
    SubTaskOutcome outcome = sub->Execute(ctx, input, bus);
    if (outcome.error) {
      logger.Errorf("sub task {}: {} failed: {}", i, name, outcome.error->what());
      results.push_back(std::move(outcome.result));
      // Stored before the callback, which gets the task and may read the failed result. If the
      // second of three sub-tasks fails, the list ends as first result, failure, placeholder.
      store();
      if (get_unexecuted) {
        for (auto& placeholder : get_unexecuted(task, static_cast<int>(i))) results.push_back(std::move(placeholder));
      }
      store();
      throw *outcome.error;
    }
    results.push_back(outcome.result);
    store();
    input = std::move(outcome.result);
    logger.Infof("sub task {}: {} finished", i, name);
  }
}

void PublishTaskEvent(const Task& task, const TaskToEventFn& task_to_event, EventBus& bus,
                      const vask::logger::Logger& logger, std::string_view what) {
  std::optional<Event> event = task_to_event ? task_to_event(task) : std::nullopt;
  if (!event) {
    logger.Debugf("skipping event for {} {}, {}", what, task.name, DescribeMetadata(task.metadata));
    return;
  }
  logger.Infof("publishing event: {}, {}", event->Name(), event->Text());
  event->PublishOn(bus);
}

std::string DescribeMetadata(const Metadata& metadata) {
  std::string keys;
  for (const auto& [key, value] : metadata) {
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  return "{" + keys + "}";
}

PoolAddedEvent PoolAddedFromMetadata(const Task& task) {
  PoolAddedEvent e;
  e.pool_number = MetadataValue<int>(task.metadata, kTaskMetaPoolNumber);
  e.disks = MetadataValue<std::vector<DiskName>>(task.metadata, kTaskMetaDisks);
  e.timestamp = std::chrono::system_clock::now();
  return e;
}

const std::vector<std::any>& ResultsOf(const Task& task) {
  // Static, so the returned reference stays valid.
  static const std::vector<std::any> kNone;
  const auto* r = task.Results();
  return r ? *r : kNone;
}

}  // namespace sundrel::storage
