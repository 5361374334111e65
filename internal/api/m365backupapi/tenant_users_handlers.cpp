#include "internal/api/m365backupapi/tenant_users_handlers.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/store/user_query.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace model = protect::m365backup::model;
namespace store = protect::m365backup::store;

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The query string's record; none when a value does not read.
std::optional<TenantUserQuery> BindQuery(const GroupContext& c) {
  TenantUserQuery q;
  // A key given empty keeps its default.
  auto text = [&](const char* key, std::string& out) {
    if (std::string v = c.Query(key); !v.empty()) out = std::move(v);
  };
  auto flag = [&](const char* key, bool& out) {
    const std::string v = c.Query(key);
    if (v.empty()) return true;
    std::optional<bool> b = ParseBool(v);
    if (b) out = *b;
    return b.has_value();
  };
  auto number = [&](const char* key, std::int64_t& out) {
    const std::string v = c.Query(key);
    if (v.empty()) return true;
    std::optional<std::int64_t> n = ParseInt(v);
    if (n) out = *n;
    return n.has_value() && *n >= 0;
  };
  if (!flag("sync", q.sync) || !flag("delta", q.delta) || !number("offset", q.offset) || !number("limit", q.limit)) {
    return std::nullopt;
  }
  text("taskId", q.task_id);
  text("storagePoolId", q.storage_pool_id);
  text("status", q.status);
  text("taskAssignment", q.task_assignment);
  text("deleted", q.deleted);
  text("keyword", q.keyword);
  text("orderBy", q.order_by);
  q.limit = std::min(q.limit, kMaxTenantUsersLimit);
  return q;
}

ordered_json Time(const std::optional<model::TimePoint>& t) {
  if (!t) return nullptr;
  return frame::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(*t));
}

std::string CloudKey(const std::string& task_id, const std::string& user_id) { return task_id + ":" + user_id; }

// Waits a random 1 to 2 s; false when the request ended meanwhile.
bool PollPause(const vask::ctx::Context& ctx) {
  thread_local std::mt19937 rng(std::random_device{}());
  const std::chrono::milliseconds pause(std::uniform_int_distribution<int>(1000, 2000)(rng));
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, ctx.StopToken(), pause, [] { return false; });
  return !ctx.Done();
}

}  // namespace

json ToJSON(const TenantUserQuery& q) {
  return {{"sync", q.sync},
          {"delta", q.delta},
          {"taskId", q.task_id},
          {"storagePoolId", q.storage_pool_id},
          {"status", q.status},
          {"taskAssignment", q.task_assignment},
          {"deleted", q.deleted},
          {"keyword", q.keyword},
          {"orderBy", q.order_by},
          {"offset", q.offset},
          {"limit", q.limit},
          {"deltaVersion", q.delta_version}};
}

std::optional<TenantUserQuery> TenantUserQueryFromJSON(const json& j) {
  if (!j.is_object() || j.size() != ToJSON(TenantUserQuery{}).size()) return std::nullopt;
  TenantUserQuery q;
  auto get = [&](const char* key, auto& out) {
    using T = std::decay_t<decltype(out)>;
    auto it = j.find(key);
    if (it == j.end()) return false;
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return false;
    } else {
      if (!it->is_number_integer()) return false;
    }
    out = it->template get<T>();
    return true;
  };
  if (!get("sync", q.sync) || !get("delta", q.delta) || !get("taskId", q.task_id) ||
      !get("storagePoolId", q.storage_pool_id) || !get("status", q.status) ||
      !get("taskAssignment", q.task_assignment) || !get("deleted", q.deleted) || !get("keyword", q.keyword) ||
      !get("orderBy", q.order_by) || !get("offset", q.offset) || !get("limit", q.limit) ||
      !get("deltaVersion", q.delta_version)) {
    return std::nullopt;
  }
  if (q.offset < 0 || q.limit < 0 || q.delta_version < 0) return std::nullopt;
  q.limit = std::min(q.limit, kMaxTenantUsersLimit);
  return q;
}

std::optional<TenantUserQuery> DecodeDeltaToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxDeltaTokenLength) return std::nullopt;
  try {
    return TenantUserQueryFromJSON(Gob64Decode(token));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string EncodeDeltaToken(const TenantUserQuery& q) { return Gob64Encode(ToJSON(q)); }

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1},   {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},         {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t int_digits = i;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    const double value = std::stod(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    const std::string_view unit = s.substr(0, u);
    double scale = 0;
    for (const auto& [name, ns] : kUnits) {
      if (unit == name) scale = ns;
    }
    if (scale == 0) return std::nullopt;
    total += value * scale;
    if (total > 9.2e18) return std::nullopt;
    s.remove_prefix(u);
  }
  const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(total + 0.5));
  return negative ? -ns : ns;
}

std::string TenantUserStatusName(const model::BackupState& s) {
  if (s.data_deleting) return "dataDeleting";
  if (s.trigger_priority > 0) return "queued";
  if (s.status == model::Status::kSucceeded && s.error_count == 0) return "success";
  if (s.status == model::Status::kInProgress) return "inProgress";
  if (s.status == model::Status::kSucceeded) return "partialSuccess";
  if (s.status == model::Status::kFailed) return s.last_error == "unlicensed" ? "unlicensed" : "failed";
  if (s.status == model::Status::kIdle) return "noBackupYet";
  return "unknown";
}

std::string CloudStatusName(model::Status s) {
  switch (static_cast<int>(s)) {
    case 1:
      return "scheduled";
    case 2:
    case 6:
      return "inProgress";
    case 3:
      return "success";
    case 4:
    case 5:
      return "failed";
    default:
      return "";
  }
}

void M365BackupAPI::GetTenantUsers(GroupContext& c) {
  const std::string tenant_id = c.Param("tenantID");
  const bool has_token = c.HasQuery("deltaToken");
  TenantUserQuery q;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (!has_token) {
    std::optional<TenantUserQuery> bound = BindQuery(c);
    if (!bound) return base_->AbortWithError(c, 400, "invalid query parameters", nullptr);
    q = *bound;
    if (q.delta) {
      try {
        q.delta_version = store::GetMaxUserChangeVersion(*service_->Store().GetDB(), c.Context());
      } catch (const std::exception& e) {
        return base_->AbortWithInternalError(c, 500, "query max version failed", &e);
      }
    }
  } else {
    std::optional<TenantUserQuery> decoded = DecodeDeltaToken(c.Query("deltaToken"));
    if (!decoded) return base_->AbortWithError(c, 400, "invalid deltaToken", nullptr);
    q = *decoded;
    if (c.HasQuery("deltaWait")) {
      std::optional<std::chrono::nanoseconds> wait = ParseDuration(c.Query("deltaWait"));
      if (!wait) return base_->AbortWithError(c, 400, "invalid deltaWait format", nullptr);
      if (*wait < kMinDeltaWait || *wait > kMaxDeltaWait) {
        return base_->AbortWithError(c, 400, "invalid deltaWait parameter", nullptr);
      }
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(*wait);
    }
  }
  if (q.sync) {
    try {
      service_->SyncTenantUsers(c.Context(), tenant_id);
    } catch (const std::exception& e) {
      base_->logger.Warnf("user sync failed for tenant {}: {}", tenant_id, e.what());
    }
  }

  store::TenantUserQueryer query(service_->Store().GetDB(), tenant_id);
  if (!q.task_id.empty()) query.WithTaskIDs({q.task_id});
  if (!q.storage_pool_id.empty()) query.WithStoragePoolIDs(vask::strings::SplitToStrings(q.storage_pool_id, ','));
  if (!q.status.empty()) query.WithStatuses(vask::strings::SplitToStrings(q.status, ','));
  if (q.task_assignment == "assigned") {
    query.WithTaskAssignedOnly();
  } else if (q.task_assignment == "unassigned") {
    query.WithTaskUnassignedOnly();
  } else if (q.task_assignment != "all") {
    return base_->AbortWithError(c, 400, "invalid taskAssignment value", nullptr);
  }
  if (q.deleted == "active") {
    query.WithActiveUsersOnly();
  } else if (q.deleted == "deleted") {
    query.WithDeletedUsersOnly();
  }
  if (!q.keyword.empty()) query.WithKeyword(q.keyword);
  const std::string order(vask::strings::Trim(q.order_by));
  const std::size_t blank = order.find(' ');
  const std::string field = order.substr(0, blank);
  if (field == "email") {
    query.WithOrderByEmail();
  } else if (field == "name") {
    query.WithOrderByName();
  } else if (field == "task") {
    query.WithOrderByTask();
  } else if (field == "status") {
    query.WithOrderByStatus();
  } else if (field == "nextBackupTime") {
    query.WithOrderByNextBackupTime();
  } else if (!field.empty()) {
    return base_->AbortWithError(c, 400, "invalid orderBy", nullptr);
  }
  if (blank != std::string::npos && vask::strings::EqualFoldAscii(order.substr(blank + 1), "desc")) query.WithDesc();
  query.WithOffset(q.offset).WithLimit(q.limit);
  if (has_token) query.WithDelta(q.delta_version);

  store::TenantUserPage page;
  try {
    page = query.Execute(c.Context());
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "query users failed", &e);
  }
  while (page.users.empty() && deadline && std::chrono::steady_clock::now() < *deadline) {
    if (!PollPause(c.Context())) return;
    try {
      page = query.Execute(c.Context());
    } catch (const std::exception& e) {
      if (c.Context().Done()) return;
      return base_->AbortWithInternalError(c, 500, "poll query failed", &e);
    }
  }

  const std::map<std::string, model::CloudBackupState> cloud = BatchCloudBackupStates(page.users);
  ordered_json users = ordered_json::array();
  for (const store::TenantUser& u : page.users) users.push_back(BuildTenantUserResult(cloud, u));
  ordered_json out;
  out["users"] = std::move(users);
  if (!has_token) out["count"] = page.total;
  if (q.delta) {
    if (has_token && !page.users.empty()) q.delta_version = page.users.back().user.change_version;
    q.sync = false;
    q.order_by.clear();
    q.offset = 0;
    try {
      out["deltaToken"] = EncodeDeltaToken(q);
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "encode deltaToken failed", &e);
    }
  }
  WriteOrderedJSON(c, 200, out);
}

std::map<std::string, model::CloudBackupState> M365BackupAPI::BatchCloudBackupStates(
    const std::vector<store::TenantUser>& users) {
  std::map<std::string, std::vector<std::string>> by_task;
  for (const store::TenantUser& u : users) {
    for (const store::TenantUserTask& t : u.backup_states) by_task[t.task_id].push_back(u.user.user_id);
  }
  std::map<std::string, model::CloudBackupState> out;
  for (const auto& [task_id, ids] : by_task) {
    try {
      protect::m365backup::service::CanonicalTaskID(task_id);
    } catch (const std::exception& e) {
      base_->logger.Warnf("failed to parse task ID {} for cloud backup state lookup: {}", task_id, e.what());
      continue;
    }
    std::map<std::string, model::CloudBackupState> states;
    try {
      states = service_->GetCloudBackupStatesForUsers(task_id, model::EntityType::kUser, ids);
    } catch (const std::exception& e) {
      base_->logger.Warnf("failed to get cloud backup states for task {}: {}", task_id, e.what());
      continue;
    }
    for (auto& [user_id, state] : states) out.emplace(CloudKey(task_id, user_id), std::move(state));
  }
  return out;
}

nlohmann::ordered_json M365BackupAPI::BuildTenantUserResult(
    const std::map<std::string, model::CloudBackupState>& cloud, const store::TenantUser& u) {
  ordered_json tasks = ordered_json::array();
  for (const store::TenantUserTask& t : u.backup_states) {
    const model::BackupState& s = t.backup_state;
    const std::string status = TenantUserStatusName(s);
    ordered_json backup;
    backup["status"] = status;
    backup["enabled"] = s.enabled;
    backup["errorCode"] = s.status == model::Status::kFailed && !s.last_error.empty() ? ordered_json(s.last_error)
                                                                                         : ordered_json(nullptr);
    backup["backupItemCount"] = s.item_count;
    backup["dataSize"] = s.total_size;
    backup["lastBackup"] = Time(s.last_backup_time);
    backup["nextBackup"] = Time(t.next_backup_time);
    backup["errorListPath"] = status == "partialSuccess" && !s.error_file_path.empty()
                                  ? ordered_json(fmt::format("{}/{}-{}.log", t.task_id, u.user.user_id, "drive"))
                                  : ordered_json(nullptr);
    ordered_json entry;
    entry["id"] = t.task_id;
    entry["name"] = t.task_name;
    entry["backupStatus"] = std::move(backup);
    if (auto it = cloud.find(CloudKey(t.task_id, u.user.user_id)); it != cloud.end()) {
      entry["ncsBackupStatus"] = {{"status", CloudStatusName(it->second.status)},
                                  {"backupItemCount", it->second.item_count},
                                  {"totalItemCount", it->second.total_item_count},
                                  {"errorCode", it->second.last_error}};
    }
    tasks.push_back(std::move(entry));
  }
  ordered_json out;
  out["id"] = u.user.user_id;
  out["name"] = u.user.display_name;
  out["email"] = u.user.user_principal_name;
  if (u.user.deleted) out["deleted"] = true;
  if (!tasks.empty()) out["tasks"] = std::move(tasks);
  return out;
}

void M365BackupAPI::TriggerConsoleRestore(GroupContext& c) {
  std::vector<std::string> paths;
  try {
    if (!service_paths_) throw vask::errors::Unavailable("no service paths");
    paths = service_paths_();
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "failed to get service paths", &e);
  }
  service_->PostConsoleRestore(paths);
  c.Writer().WriteHeader(204);
}

}  // namespace sundrel::api::m365backupapi
