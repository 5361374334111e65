/*
 * Makes one rotating file logger per topic on demand and keeps it in a container, which later
 * requests read from. The constructor reads the settings and installs the shared error hook before
 * a topic can be added.
 */
#include "orvane/internal/core/topic_loggers.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "vask/logger/rotate/rotate.h"

namespace orvane::core {

TopicLoggers::TopicLoggers(const nlohmann::json& log_section)
    : settings_(vask::logger::ReadSection(log_section)) {
  if (!settings_.error_log.empty()) {
    auto writer = std::make_shared<vask::logger::rotate::RotatingFileWriter>(
        vask::logger::rotate::Options{.filename = settings_.error_log,
                                      .max_size = settings_.max_size,
                                      .max_backups = settings_.max_backups,
                                      .max_age = settings_.max_age});
    error_hook_ = std::make_shared<vask::logger::hook::ErrorHook>(std::move(writer));
    container_.SetErrorHook({error_hook_});
  }
}

vask::logger::Logger TopicLoggers::Logger(std::string_view topic, std::optional<bool> with_error_hook) {
  // Held over lookup and creation, so two threads asking for a new topic do not both open its
  // file.
  std::lock_guard lock(mu_);
  try {
    // Throws for an unknown topic, so the first request normally passes through the catch.
    return container_.Logger(topic);
  } catch (const std::exception&) {
    // Not made yet.
  }
  auto logger = vask::logger::rotate::NewLogger(settings_.level, vask::logger::TopicFilePath(settings_.folder, topic),
                                               settings_.max_size, settings_.max_backups, settings_.max_age);
  try {
    container_.Add(std::string(topic), logger, with_error_hook.value_or(true));
    return container_.Logger(topic);
  } catch (const std::exception& e) {
    // Only another owner of the container adding the topic gets here; its
    // logger is the one to share.
    try {
      return container_.Logger(topic);
    } catch (const std::exception&) {
      std::fprintf(stderr, "add logger %.*s err: %s\n", static_cast<int>(topic.size()), topic.data(), e.what());
      // This logger is not in the container, so the next request for the topic tries to add it
      // again.
      return logger.WithField("topic", std::string(topic));
    }
  }
}

}  // namespace orvane::core
