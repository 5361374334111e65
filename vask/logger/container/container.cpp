/*
 * Keeps one logger per topic in a map behind a reader-writer lock. Add and SetErrorHook take it
 * exclusively, while lookups share it and hand out a copy.
 */
#include "vask/logger/container/container.h"

#include <mutex>

#include <fmt/format.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace vask::logger::container {

void Container::Add(std::string topic, const vask::logger::Logger& logger, bool with_error_hook) {
  std::unique_lock lock(lock_);
  // Tested before the hooks are attached, so a refused logger gains none.
  if (loggers_.contains(topic)) {
    throw vask::errors::Conflict(std::string(kErrDuplicatedTopic), std::string(kErrDuplicatedTopic));
  }
  if (with_error_hook) {
    for (const auto& h : error_hook_) logger.AddHook(h);
  }
  auto topic_logger = logger.WithField("topic", topic);
  // topic is moved only here, after WithField has used it.
  loggers_.emplace(std::move(topic), std::move(topic_logger));
}

vask::logger::Logger Container::Logger(std::string_view topic) const {
  std::shared_lock lock(lock_);
  auto it = loggers_.find(topic);
  if (it == loggers_.end()) {
    throw vask::errors::NotFound(fmt::format("Logger [{}] not found", topic),
                                 std::string(vask::errors::codes::kLoggerNotFound));
  }
  // The copy is made while the shared lock is still held.
  return it->second;
}

void Container::SetErrorHook(std::vector<std::shared_ptr<hook::ErrorHook>> hooks) {
  std::unique_lock lock(lock_);
  error_hook_ = std::move(hooks);
}

}  // namespace vask::logger::container
