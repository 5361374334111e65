#include "internal/protect/m365backup/store/user_query.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "internal/protect/m365backup/schedule/schedule.h"
#include "internal/protect/m365backup/store/rows.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {

namespace {

using vask::errors::Error;

constexpr std::array<std::pair<std::string_view, int>, 9> kRanks = {{
    {"success", 1},
    {"inProgress", 2},
    {"queued", 3},
    {"dataDeleting", 4},
    {"partialSuccess", 5},
    {"failed", 6},
    {"noBackupYet", 7},
    {"unlicensed", 10},
    {"unknown", 100},
}};

// The rank of the state under alias `j` (none: 9).
std::string RankOf(const std::string& j) {
  return fmt::format(
      "CASE WHEN {0}.id IS NULL THEN 9 WHEN {0}.data_deleting THEN 4 WHEN {0}.trigger_priority > 0 THEN 3 "
      "WHEN NOT {0}.enabled THEN 8 WHEN {0}.status = 3 AND {0}.error_count = 0 THEN 1 WHEN {0}.status = 2 THEN 2 "
      "WHEN {0}.status = 3 AND {0}.error_count > 0 THEN 5 WHEN {0}.status = 4 AND {0}.last_error <> 'unlicensed' "
      "THEN 6 WHEN {0}.status = 1 THEN 7 WHEN {0}.status = 4 AND {0}.last_error = 'unlicensed' THEN 10 ELSE 100 END",
      j);
}

// The newest-updated state of the user in the selected tasks, as `j`.
std::string StatusJoin(const std::string& j) {
  return fmt::format(
      " LEFT JOIN LATERAL (SELECT * FROM m365_task_service_backup_states x WHERE x.entity_type = 1 "
      "AND x.entity_id = u.user_id AND x.task_id IN (SELECT id FROM selected_tasks) ORDER BY x.updated_at DESC "
      "LIMIT 1) {} ON TRUE",
      j);
}

// Positional parameters in the order they are mentioned.
class Params {
 public:
  std::string Add(db::Value v) {
    values_.push_back(std::move(v));
    return "$" + std::to_string(values_.size());
  }
  const std::vector<db::Value>& Values() const { return values_; }

 private:
  std::vector<db::Value> values_;
};

std::string EscapeLike(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int StatusRank(std::string_view name) {
  for (const auto& [n, rank] : kRanks) {
    if (n == name) return rank;
  }
  return 0;
}

TenantUserQueryer::TenantUserQueryer(std::shared_ptr<db::DB> db, std::string tenant_id, const date::time_zone* zone,
                                     std::optional<TimePoint> now)
    : db_(std::move(db)), tenant_id_(std::move(tenant_id)), zone_(zone ? zone : schedule::LocalZone()), now_(now) {}

TenantUserQueryer& TenantUserQueryer::WithKeyword(std::string keyword) {
  keyword_ = "%" + EscapeLike(keyword) + "%";
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithTaskIDs(std::vector<std::string> ids) {
  task_ids_ = std::move(ids);
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithStoragePoolIDs(std::vector<std::string> ids) {
  pool_ids_ = std::move(ids);
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithStatuses(const std::vector<std::string>& names) {
  std::vector<int> ranks;
  for (const std::string& n : names) ranks.push_back(StatusRank(n));
  status_ranks_ = std::move(ranks);
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithTaskAssignedOnly() {
  task_assignment_ = 1;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithTaskUnassignedOnly() {
  task_assignment_ = 2;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithActiveUsersOnly() {
  deleted_ = false;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithDeletedUsersOnly() {
  deleted_ = true;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByEmail() {
  order_bys_ = {{"user_principal_name", false}, {"display_name", false}, {"user_id", false}};
  order_join_ = Join::kNone;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByName() {
  order_bys_ = {{"display_name", false}, {"user_principal_name", false}, {"user_id", false}};
  order_join_ = Join::kNone;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByTask() {
  order_bys_ = {{"order_task_count", true},
                {"order_task_name", false},
                {"user_principal_name", false},
                {"display_name", false},
                {"user_id", false}};
  order_join_ = Join::kTask;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByStatus() {
  order_bys_ = {{"status_priority", false}, {"user_principal_name", false}, {"display_name", false}, {"user_id", false}};
  order_join_ = Join::kStatus;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByNextBackupTime() {
  order_bys_ = {{"order_next_backup_time", false},
                {"user_principal_name", false},
                {"display_name", false},
                {"user_id", false}};
  order_join_ = Join::kNextBackup;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithDesc() {
  desc_ = true;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOffset(std::int64_t offset) {
  offset_ = offset < 0 ? 0 : offset;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithLimit(std::int64_t limit) {
  limit_ = limit < 0 ? 0 : limit;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithDelta(std::int64_t change_version) {
  delta_ = change_version;
  return *this;
}

TenantUserPage TenantUserQueryer::Execute(const vask::ctx::Context& ctx) {
  auto ex = db_->WithContext(ctx);
  // The next start of every scheduled task, computed here and passed as two arrays.
  std::vector<std::string> next_ids;
  std::vector<std::optional<std::string>> next_times;
  try {
    std::vector<M365BackupTask> tasks;
    try {
      tasks = ReadAll<M365BackupTask>(
          ex.Query(fmt::format("SELECT {} FROM m365_backup_tasks WHERE schedule IS NOT NULL", kTaskColumns)), ReadTask);
    } catch (const std::exception& e) {
      throw Error("fetch tasks failed", e);
    }
    const TimePoint now = now_.value_or(std::chrono::system_clock::now());
    for (const M365BackupTask& t : tasks) {
      if (auto next = t.NextTriggerTime(now, zone_)) {
        next_ids.push_back(t.id);
        next_times.push_back(db::FormatTime(*next));
      }
    }
  } catch (const std::exception& e) {
    throw Error("build task next backup values failed", e);
  }
  std::string ids_param = "{NULL}";
  std::string times_param = "{NULL}";
  if (!next_ids.empty()) {
    ids_param = TextArrayLiteral(next_ids);
    times_param = OptTextArrayLiteral(next_times);
  }

  auto build = [&](Params& p, bool page, std::string& ordering) {
    const std::string tenant = p.Add(tenant_id_);
    std::string with = fmt::format(
        "WITH next_backup AS (SELECT nb.task_id, nb.next_time FROM unnest({}::uuid[], {}::timestamptz[]) "
        "AS nb(task_id, next_time)), selected_tasks AS (SELECT id FROM m365_backup_tasks WHERE TRUE",
        p.Add(ids_param), p.Add(times_param));
    if (!task_ids_.empty()) with += " AND id::text = ANY(" + p.Add(TextArrayLiteral(task_ids_)) + "::text[])";
    if (!pool_ids_.empty()) with += " AND storage_pool_id = ANY(" + p.Add(TextArrayLiteral(pool_ids_)) + "::text[])";
    with += ")";

    std::string selects = "u.*";
    std::string joins;
    if (status_ranks_) joins += StatusJoin("status_filter");
    switch (order_join_) {
      case Join::kTask:
        selects += ", COUNT(DISTINCT ot.task_id) AS order_task_count, MIN(ott.name) AS order_task_name";
        joins += " LEFT JOIN m365_task_service_backup_states ot ON ot.entity_type = 1 AND ot.entity_id = u.user_id "
                 "LEFT JOIN m365_backup_tasks ott ON ott.id = ot.task_id";
        break;
      case Join::kStatus:
        selects += ", MIN(" + RankOf("status_order") + ") AS status_priority";
        joins += StatusJoin("status_order");
        break;
      case Join::kNextBackup:
        selects += ", MIN(nbt.next_time) AS order_next_backup_time";
        joins += " LEFT JOIN m365_task_service_backup_states nt ON nt.entity_type = 1 AND nt.entity_id = u.user_id "
                 "LEFT JOIN next_backup nbt ON nbt.task_id = nt.task_id AND nt.enabled";
        break;
      case Join::kNone:
        break;
    }
    std::string users = "SELECT " + selects + " FROM m365_users u" + joins + " WHERE u.tenant_id = " + tenant +
                        " AND u.user_type != " + p.Add(std::string(kGuestUserType));
    if (keyword_) {
      const std::string k = p.Add(*keyword_);
      users += " AND (u.user_principal_name LIKE " + k + " OR u.display_name LIKE " + k + ")";
    }
    if (deleted_) users += " AND u.deleted = " + p.Add(*deleted_);
    if (task_assignment_ != 0) {
      users += std::string(task_assignment_ == 1 ? " AND EXISTS" : " AND NOT EXISTS") +
               " (SELECT 1 FROM m365_task_service_backup_states a WHERE a.entity_type = 1 AND a.entity_id = u.user_id "
               "AND a.task_id IN (SELECT id FROM selected_tasks))";
    }
    if (delta_) users += " AND u.change_version > " + p.Add(*delta_);
    users += " GROUP BY u.tenant_id, u.user_id, u.user_principal_name, u.display_name, u.user_type, u.deleted";
    if (status_ranks_) {
      users += " HAVING MIN(" + RankOf("status_filter") + ") = ANY(" + p.Add(IntArrayLiteral(*status_ranks_)) +
               "::integer[])";
    }
    std::vector<OrderBy> orders = order_bys_;
    if (delta_) orders = {{"change_version", false}, {"user_id", false}};
    ordering.clear();
    for (const OrderBy& o : orders) {
      if (!ordering.empty()) ordering += ", ";
      ordering += o.column;
      if (o.desc != desc_) ordering += " DESC";
    }
    if (!page) return with + ", u AS (" + users + ") SELECT COUNT(*) AS n FROM u";
    users += " ORDER BY " + ordering + " OFFSET " + p.Add(offset_) + " LIMIT " + p.Add(limit_);
    return with + ", u AS (" + users + ") SELECT u.*, " + PrefixedStateColumns("s", "s_") +
           ", t.id::text AS t_task_id, t.name AS t_task_name, nb.next_time AS t_next_backup_time "
           "FROM u LEFT JOIN m365_task_service_backup_states s ON s.entity_type = 1 AND s.entity_id = u.user_id "
           "AND s.task_id IN (SELECT id FROM selected_tasks) LEFT JOIN m365_backup_tasks t ON t.id = s.task_id "
           "LEFT JOIN next_backup nb ON nb.task_id = t.id AND s.enabled ORDER BY " +
           ordering + ", t.name, t.id";
  };

  TenantUserPage out;
  std::string ordering;
  {
    Params p;
    const std::string sql = build(p, false, ordering);
    try {
      out.total = ex.MustQueryRow(sql, p.Values()).Get<std::int64_t>("n");
    } catch (const std::exception& e) {
      throw Error("count failed", e);
    }
  }
  Params p;
  const std::string sql = build(p, true, ordering);
  for (const db::Row& r : ex.Query(sql, p.Values())) {
    const std::string user_id = r.Get<std::string>("user_id");
    if (out.users.empty() || out.users.back().user.user_id != user_id) out.users.push_back({ReadUser(r), {}});
    if (r.IsNull("t_task_id")) continue;
    out.users.back().backup_states.push_back({r.Get<std::string>("t_task_id"), r.Get<std::string>("t_task_name"),
                                              r.Get<OptTime>("t_next_backup_time"), ReadState(r, "s_")});
  }
  return out;
}

std::int64_t GetMaxUserChangeVersion(db::DB& db, const vask::ctx::Context& ctx) {
  try {
    return db.WithContext(ctx)
        .MustQueryRow("SELECT COALESCE(MAX(change_version), 0) AS v FROM m365_users")
        .Get<std::int64_t>("v");
  } catch (const std::exception& e) {
    throw Error("query max change_version failed", e);
  }
}

}  // namespace sundrel::protect::m365backup::store
