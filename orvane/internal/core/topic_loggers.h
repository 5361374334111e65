#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vask/logger/container/container.h"
#include "vask/logger/hook/hook.h"
#include "vask/logger/logger.h"
#include "vask/logger/section.h"

namespace orvane::core {

// The application's text topic loggers, made from the configuration section
// `log`: "level", "folder", "errorLog", "maxSize", "maxBackups", "maxAge".
// Each topic writes "<folder>/<topic>.log"; loggers added with the error hook
// also copy their error, fatal and panic lines to the "errorLog" file. Safe
// for concurrent use.
class TopicLoggers {
 public:
  explicit TopicLoggers(const nlohmann::json& log_section);

  // The topic's logger, made on the first request; the same topic always gives
  // the same logger. With `with_error_hook` false the logger does not write to
  // the error log (it only matters on the first request). Never throws.
  vask::logger::Logger Logger(std::string_view topic, std::optional<bool> with_error_hook = std::nullopt);

  // The hook over the error log, or null when "errorLog" is not set.
  const std::shared_ptr<vask::logger::hook::ErrorHook>& ErrorHook() const { return error_hook_; }
  vask::logger::container::Container& Container() { return container_; }

 private:
  vask::logger::Section settings_;
  std::shared_ptr<vask::logger::hook::ErrorHook> error_hook_;
  vask::logger::container::Container container_;
  std::mutex mu_;  // makes lookup and creation of a topic one step
};

}  // namespace orvane::core
