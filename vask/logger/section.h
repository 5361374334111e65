#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vask::logger {

// The settings of a "log" configuration section ("level", "folder",
// "errorLog", "maxSize", "maxBackups", "maxAge"). A missing or mistyped key
// reads as empty or 0; numbers are clamped to the int range and numeric
// texts are read as numbers.
struct Section {
  std::string level;
  std::string folder;
  std::string error_log;
  int max_size = 0;
  int max_backups = 0;
  int max_age = 0;
};

Section ReadSection(const nlohmann::json& section);

}  // namespace vask::logger
