#pragma once

// The tenant users list with its change feed, and the console-restore
// maintenance route.
//
//   GET /tenants/:tenantID/users?status=failed&orderBy=name%20desc&limit=50
//   GET /tenants/:tenantID/users?delta=true              -> {..., "deltaToken": T}
//   GET /tenants/:tenantID/users?deltaToken=T&deltaWait=30s
//
// The feed keeps no state on the server: the token is the query itself
// (padded base64url of its binary form) with the change version the client
// is current to. A token request answers the users changed since, in change
// order, and waits up to deltaWait (10 s to 2 min) for the first change.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/protect/m365backup/model/records.h"

namespace sundrel::api::m365backupapi {

inline constexpr std::int64_t kMaxTenantUsersLimit = 1000;
inline constexpr std::size_t kMaxDeltaTokenLength = 4096;
inline constexpr std::chrono::seconds kMinDeltaWait{10};
inline constexpr std::chrono::seconds kMaxDeltaWait{120};

// The query of the list, bound from the query string, and the content of a
// delta token.
struct TenantUserQuery {
  bool sync = false;
  bool delta = false;
  std::string task_id;
  std::string storage_pool_id;  // comma-separated
  std::string status;           // comma-separated status names
  std::string task_assignment = "all";
  std::string deleted = "all";
  std::string keyword;
  std::string order_by = "email";
  std::int64_t offset = 0;
  std::int64_t limit = 100;
  std::int64_t delta_version = 0;
  bool operator==(const TenantUserQuery&) const = default;
};

nlohmann::json ToJSON(const TenantUserQuery& q);
// Every member present with its type and nothing else, offset and limit not
// negative (a limit above the cap is taken as the cap); none otherwise.
std::optional<TenantUserQuery> TenantUserQueryFromJSON(const nlohmann::json& j);
// The token's query; none for text that is no such token (also longer than
// kMaxDeltaTokenLength).
std::optional<TenantUserQuery> DecodeDeltaToken(std::string_view token);
std::string EncodeDeltaToken(const TenantUserQuery& q);

// A duration as "45s", "1m30s", "1.5h" or "300ms" (units ns, us, µs, ms, s,
// m, h; a sign allowed); none for other text.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The list's name of a backup state's status ("queued", "partialSuccess",
// ...), and of a cloud copy state's ("scheduled", ..., "" for others).
std::string TenantUserStatusName(const protect::m365backup::model::BackupState& s);
std::string CloudStatusName(protect::m365backup::model::Status s);

}  // namespace sundrel::api::m365backupapi
