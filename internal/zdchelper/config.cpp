#include "internal/zdchelper/config.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/config/section.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::zdchelper {

using vask::config::Section;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// An account id: a missing one keeps its default, because 0 would hand
// the account's files and rights to the superuser; 0 itself is refused, and
// so is an id written as text or with a sign.
std::uint32_t AccountID(const Section& s, std::string_view key, std::uint32_t fallback) {
  if (!s.Has(key)) return fallback;
  const nlohmann::json& v = s.Raw().at(std::string(key));
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
    throw Error(Kind::kInvalid, fmt::format("config {}.{}: want a non-negative integer", s.Name(), key));
  }
  if (v.get<std::uint64_t>() == 0) {
    throw Error(Kind::kInvalid, fmt::format("config {}.{}: 0 is the superuser's id", s.Name(), key));
  }
  return static_cast<std::uint32_t>(s.IntegerIn(key, fallback, 1, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Config LoadConfig(const nlohmann::json& section) {
  const Config defaults;
  const Section s("zdc", section);
  Config c;
  c.drive_user = s.Text("driveUser");
  c.drive_user_id = AccountID(s, "driveUserId", defaults.drive_user_id);
  c.drive_group_id = AccountID(s, "driveGroupId", defaults.drive_group_id);
  c.nfs_user = s.Text("nfsUser");
  c.nfs_user_id = AccountID(s, "nfsUserId", defaults.nfs_user_id);
  c.root_dir = s.Text("rootDir");
  c.home_dir = s.Text("homeDir");
  c.share_dir = s.Text("shareDir");
  c.realtime_quota_throttle_time = s.Duration("realtimeQuotaThrottleTime", {});
  return c;
}

std::chrono::nanoseconds ParseDuration(const std::string& text) { return vask::timeutil::ParseDuration(text); }

}  // namespace sundrel::zdchelper
