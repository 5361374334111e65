#pragma once

// Test support: the newest migration version in a folder of
// "NNNNNN_name.up.sql" files (0 when there is none).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

namespace sundrel::cmd::testing {

inline std::int64_t LatestMigration(const std::filesystem::path& dir) {
  std::int64_t latest = 0;
  std::regex name(R"((\d+)_.*\.up\.sql)");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::smatch m;
    std::string file = entry.path().filename().string();
    if (std::regex_match(file, m, name)) latest = std::max<std::int64_t>(latest, std::stoll(m[1]));
  }
  return latest;
}

}  // namespace sundrel::cmd::testing
