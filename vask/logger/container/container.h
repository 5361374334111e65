#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vask/logger/container/errors.h"
#include "vask/logger/hook/hook.h"
#include "vask/logger/logger.h"

namespace vask::logger::container {

// The topic loggers of a process, by topic. Safe for concurrent use.
class Container {
 public:
  // Stores `logger` with the field "topic" bound to `topic`. With the flag,
  // every error hook of the container is attached to it first. Throws
  // "logger duplicated topic" (kind conflict) when the topic is taken; the
  // container is then unchanged.
  void Add(std::string topic, const vask::logger::Logger& logger, bool with_error_hook);

  // The topic logger, or throws "Logger [<topic>] not found" (kind not found,
  // code vask::errors::codes::kLoggerNotFound).
  vask::logger::Logger Logger(std::string_view topic) const;

  // Replaces the hooks given to loggers added from now on; loggers added
  // before keep theirs.
  void SetErrorHook(std::vector<std::shared_ptr<hook::ErrorHook>> hooks);

 private:
  std::map<std::string, vask::logger::Logger, std::less<>> loggers_;
  std::vector<std::shared_ptr<hook::ErrorHook>> error_hook_;
  mutable std::shared_mutex lock_;
};

}  // namespace vask::logger::container
