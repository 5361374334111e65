#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sundrel::zdchelper {

// The drive-config settings (configuration section "zdc"). The start-up
// wiring reads them once (LoadConfig) into the console context and hands
// them, or the part a manager needs, to each manager it builds.
struct Config {
  std::string drive_user = "sundrel";
  std::uint32_t drive_user_id = 988;
  std::uint32_t drive_group_id = 988;
  std::string nfs_user = "sundrel-nfs";
  std::uint32_t nfs_user_id = 977;
  std::string root_dir = "/volume1/.srv/.sundrel";
  std::string home_dir = "/volume1/.srv/.sundrel/homes";
  std::string share_dir = "/volume1/.srv/.sundrel";
  std::chrono::nanoseconds realtime_quota_throttle_time = std::chrono::milliseconds(200);
};

// The settings of the section ("zdc"), read by the one rule of the
// configuration sections: a key that is absent, null or an empty text gives
// the empty text or a zero duration, and a missing account id keeps its
// default (an id is never 0). Durations are numbers of nanoseconds or texts
// such as "200ms", "1.5s", "1m30s". A value of the wrong type, or an id of
// 0, throws (kind invalid, naming the key). Reads nothing else and keeps
// nothing: the start-up wiring holds the result in the console context.
Config LoadConfig(const nlohmann::json& section);

// Parses a duration text ("300ms", "2h45m", "1.5s"; units ns, us, µs, ms,
// s, m, h); throws kind invalid on anything else.
std::chrono::nanoseconds ParseDuration(const std::string& text);

}  // namespace sundrel::zdchelper
