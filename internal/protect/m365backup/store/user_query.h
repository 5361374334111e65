#pragma once

// The tenant user list: the users of one tenant with their backup states in
// every task, filtered, ordered and paged in one statement with common
// table expressions, or only the users changed since a change version.
//
//   TenantUserQueryer q(db, tenant_id);
//   auto page = q.WithKeyword("ann").WithStatuses({"failed"}).WithOrderByStatus().WithLimit(50).Execute(ctx);
//
// Guests never appear. Every value (keyword, ids, ranks, paging and the
// next backup times) is a statement parameter; the statement text is made
// of fixed pieces only. The keyword matches case-sensitively inside the
// principal name or the display name; "%" in it is literal, "_" is any one
// character. A status name outside the fixed table selects nobody.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/protect/m365backup/model/records.h"
#include "vask/ctx/context.h"

namespace vask::database {
class DB;
}

namespace sundrel::protect::m365backup::store {

using namespace model;

struct TenantUserTask {
  std::string task_id;
  std::string task_name;
  std::optional<TimePoint> next_backup_time;  // none: no schedule, disabled state or no next start
  BackupState backup_state;
};

struct TenantUser {
  User user;
  std::vector<TenantUserTask> backup_states;
};

struct TenantUserPage {
  std::vector<TenantUser> users;
  std::int64_t total = 0;  // matching users, paging ignored
};

// The rank of a status name (1 "success" ... 100 "unknown"); 0 for a name
// outside the table.
int StatusRank(std::string_view name);

class TenantUserQueryer {
 public:
  // `zone` and `now` (none: the system's) set the next-start computation.
  TenantUserQueryer(std::shared_ptr<vask::database::DB> db, std::string tenant_id,
                    const date::time_zone* zone = nullptr, std::optional<TimePoint> now = std::nullopt);

  TenantUserQueryer& WithKeyword(std::string keyword);
  TenantUserQueryer& WithTaskIDs(std::vector<std::string> ids);
  TenantUserQueryer& WithStoragePoolIDs(std::vector<std::string> ids);
  TenantUserQueryer& WithStatuses(const std::vector<std::string>& names);
  TenantUserQueryer& WithTaskAssignedOnly();
  TenantUserQueryer& WithTaskUnassignedOnly();
  TenantUserQueryer& WithActiveUsersOnly();
  TenantUserQueryer& WithDeletedUsersOnly();
  TenantUserQueryer& WithOrderByEmail();
  TenantUserQueryer& WithOrderByName();
  TenantUserQueryer& WithOrderByTask();
  TenantUserQueryer& WithOrderByStatus();
  TenantUserQueryer& WithOrderByNextBackupTime();
  TenantUserQueryer& WithDesc();
  TenantUserQueryer& WithOffset(std::int64_t offset);
  TenantUserQueryer& WithLimit(std::int64_t limit);
  TenantUserQueryer& WithDelta(std::int64_t change_version);

  TenantUserPage Execute(const vask::ctx::Context& ctx);

 private:
  struct OrderBy {
    std::string column;
    bool desc = false;
  };
  enum class Join { kNone, kTask, kStatus, kNextBackup };

  std::shared_ptr<vask::database::DB> db_;
  std::string tenant_id_;
  const date::time_zone* zone_;
  std::optional<TimePoint> now_;
  std::optional<std::string> keyword_;
  std::vector<std::string> task_ids_;
  std::vector<std::string> pool_ids_;
  std::optional<std::vector<int>> status_ranks_;
  int task_assignment_ = 0;
  std::optional<bool> deleted_;
  std::vector<OrderBy> order_bys_{{"user_principal_name", false}};
  Join order_join_ = Join::kNone;
  bool desc_ = false;
  std::int64_t offset_ = 0;
  std::int64_t limit_ = 100;
  std::optional<std::int64_t> delta_;
};

// The highest change version of all tenant users (0 for none): the first
// delta token.
std::int64_t GetMaxUserChangeVersion(vask::database::DB& db, const vask::ctx::Context& ctx);

}  // namespace sundrel::protect::m365backup::store
