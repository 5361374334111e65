#include "orvane/internal/core/topic_loggers.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "vask/logger/rotate/rotate.h"

namespace orvane::core {

namespace {

std::string ReadString(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  if (it == section.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int ReadInt(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return 0;
  auto it = section.find(key);
  if (it == section.end()) return 0;
  long double v = 0;
  if (it->is_number_unsigned()) {
    v = static_cast<long double>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    v = static_cast<long double>(it->get<std::int64_t>());
  } else if (it->is_number_float()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    int parsed = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    return ec == std::errc() && p == s.data() + s.size() ? parsed : 0;
  }
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

TopicLoggers::TopicLoggers(const nlohmann::json& log_section)
    : level_(ReadString(log_section, "level")),
      folder_(ReadString(log_section, "folder")),
      max_size_(ReadInt(log_section, "maxSize")),
      max_backups_(ReadInt(log_section, "maxBackups")),
      max_age_(ReadInt(log_section, "maxAge")) {
  std::string error_log = ReadString(log_section, "errorLog");
  if (!error_log.empty()) {
    auto writer = std::make_shared<vask::logger::rotate::RotatingFileWriter>(vask::logger::rotate::Options{
        .filename = std::move(error_log), .max_size = max_size_, .max_backups = max_backups_, .max_age = max_age_});
    error_hook_ = std::make_shared<vask::logger::hook::ErrorHook>(std::move(writer));
    container_.SetErrorHook({error_hook_});
  }
}

vask::logger::Logger TopicLoggers::Logger(std::string_view topic, std::optional<bool> with_error_hook) {
  std::lock_guard lock(mu_);
  try {
    return container_.Logger(topic);
  } catch (const std::exception&) {
    // Not made yet.
  }
  auto logger = vask::logger::New(level_, vask::logger::TopicFilePath(folder_, topic), max_size_, max_backups_,
                                  max_age_);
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
      return logger.WithField("topic", std::string(topic));
    }
  }
}

}  // namespace orvane::core
