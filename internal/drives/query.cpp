/*
 * Builds and runs one SQL statement that lists shared, USB and personal drives together. Filters
 * add joins and conditions to two branches, one over shared_drives and one over policies, and
 * column expansions extend three parallel lists, one per branch and one for the outer select.
 * Values share one argument list whose positions are the placeholder numbers. Find() runs the
 * assembled statement, fills the rows and then lets callbacks add members and groups by further
 * queries. Filters and expansions must come before Find() or Get(), and SetNormalUserAndGroups
 * before ExpandNormalUserRole.
 */
#include "internal/drives/query.h"

#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/drives/params.h"
#include "internal/model/basic.h"
#include "vask/errors/error.h"

namespace sundrel::drives {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// An expansion that wasn't asked for leaves its column out, so Has comes first; a missing column
// and a NULL both read as an empty text.
std::string Text(const db::Row& row, std::string_view col) {
  if (!row.Has(col)) return {};
  return row.Get<std::optional<std::string>>(col).value_or("");
}

bool Bool(const db::Row& row, std::string_view col) {
  if (!row.Has(col)) return false;
  return row.Get<std::optional<bool>>(col).value_or(false);
}

}  // namespace

// Parentheses around each condition keep an OR inside it whole: "a OR b" and "c" give WHERE (a OR
// b) AND (c). Joins keep the order they were added, since a later one may use an earlier alias.
std::string DriveQuery::Part::Statement(const std::vector<std::string>& select) const {
  std::string sql = fmt::format("SELECT {} FROM {}", fmt::join(select, ", "), from);
  for (const auto& j : joins) sql += " " + j;
  if (!where.empty()) sql += fmt::format(" WHERE ({})", fmt::join(where, ") AND ("));
  return sql;
}

DriveQuery::DriveQuery(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {
  q1_.from = "shared_drives AS d";
  q2_.from = "policies AS p";
  // The left join keeps a policy that no user has applied, with a NULL owner, and gives one row
  // per user where several share it.
  q2_.joins.push_back("LEFT JOIN users AS u ON u.applied_policy_id = p.id");
  q2_.where.push_back("p.type = " + Param(std::string(kDriveTypePersonal)));
  // The union pairs the branches by position and takes its column names from the first, so the
  // outer names must be those of the shared branch. Types must agree too, hence casts such as
  // NULL::jsonb.
  AddColumn("d.id", "p.id", "d.id");
  AddColumn("d.type::text AS type", "'personal'::text AS type", "d.type");
  AddColumn("d.name::text AS name", "COALESCE(u.username, p.name)::text AS name", "d.name");
  AddColumn("d.status", "CASE WHEN p.enable THEN 'active' ELSE 'deactivated' END AS status", "d.status");
  AddColumn("d.storage_pool_id", "p.storage_pool_id", "d.storage_pool_id");
  AddColumn("d.quota", "p.quota", "d.quota");
  AddColumn("d.usb", "NULL::jsonb AS usb", "d.usb");
  AddColumn(fmt::format("'{}'::text AS owner_id", kNilOwnerID), "u.id::text AS owner_id", "d.owner_id");
  AddColumn("d.nfs_isolated", "false AS nfs_isolated", "d.nfs_isolated");
  AddColumn("d.samba_recycle_enabled", "false AS samba_recycle_enabled", "d.samba_recycle_enabled");
}

// The constructor stores the personal type as $1, so the next call returns "$2". Stored values
// must not be moved or removed, as finished fragments already hold their numbers. One placeholder
// may be used in several places.
std::string DriveQuery::Param(db::Value v) {
  args_.push_back(std::move(v));
  return fmt::format("${}", args_.size());
}

void DriveQuery::AddColumn(std::string shared, std::string personal, std::string outer) {
  s1_.push_back(std::move(shared));
  s2_.push_back(std::move(personal));
  s3_.push_back(std::move(outer));
}

DriveQuery& DriveQuery::SetDriveIDs(const std::vector<std::string>& ids) {
  // An empty list means no drives, not "no filter", so both branches are switched off.
  if (ids.empty()) {
    q1_.where.push_back("false");
    q2_.where.push_back("false");
    return *this;
  }
  std::string arr = Param(UuidArrayParam(ids));
  q1_.where.push_back(fmt::format("d.id = ANY({}::uuid[])", arr));
  q2_.where.push_back(fmt::format("p.id = ANY({}::uuid[])", arr));
  return *this;
}

DriveQuery& DriveQuery::SetStoragePoolID(const std::string& pool_id) {
  std::string p = Param(pool_id);
  q1_.where.push_back("d.storage_pool_id = " + p);
  q2_.where.push_back("p.storage_pool_id = " + p);
  return *this;
}

DriveQuery& DriveQuery::SetActiveOnly() {
  q1_.where.push_back("d.status = 'active'");
  q2_.where.push_back("p.enable = true");
  return *this;
}

DriveQuery& DriveQuery::SetNormalUserAndGroups(const std::string& user_id, const std::vector<std::string>& group_ids) {
  set_normal_user_ = true;
  // A text that is no uuid becomes NULL here, equals nothing and so matches no user.
  std::string user = Param(UuidParam(user_id)) + "::uuid";
  // With groups, either table may grant access, so both are left joins and the condition asks for
  // a hit in at least one. Without groups the inner join alone filters. Several matching groups
  // repeat a drive's row, and the UNION in SQL() folds the copies.
  if (!group_ids.empty()) {
    std::string groups = Param(UuidArrayParam(group_ids));
    q1_.joins.push_back(
        fmt::format("LEFT JOIN shared_drives_users_roles AS sur ON sur.user_id = {} AND sur.shared_drive_id = d.id", user));
    q1_.joins.push_back(fmt::format(
        "LEFT JOIN groups_drives_roles AS gdr ON gdr.group_id = ANY({}::uuid[]) AND gdr.drive_id = d.id", groups));
    q1_.where.push_back("sur.user_id IS NOT NULL OR gdr.group_id IS NOT NULL");
  } else {
    q1_.joins.push_back(fmt::format(
        "INNER JOIN shared_drives_users_roles AS sur ON sur.user_id = {} AND sur.shared_drive_id = d.id", user));
  }
  q2_.where.push_back(fmt::format("u.id = {}", user));
  return *this;
}

DriveQuery& DriveQuery::SetUserAndGroups(const std::string& user_id, const std::vector<std::string>& group_ids) {
  std::string user = Param(UuidParam(user_id)) + "::uuid";
  std::string managers = Param(model::ManagerGroupID.String());
  // This join has no condition on the drive, so for a manager it matches on every shared row and
  // the OR below keeps them all.
  q1_.joins.push_back(fmt::format(
      "LEFT JOIN groups_users AS manager_check ON manager_check.user_id = {} AND manager_check.group_id = {}::uuid",
      user, managers));
  q1_.joins.push_back(fmt::format(
      "LEFT JOIN shared_drives_users_roles AS role_check ON role_check.user_id = {} AND role_check.shared_drive_id = d.id",
      user));
  std::string keep = "manager_check.user_id IS NOT NULL OR role_check.user_id IS NOT NULL";
  if (!group_ids.empty()) {
    q1_.joins.push_back(fmt::format(
        "LEFT JOIN groups_drives_roles AS group_role_check ON group_role_check.group_id = ANY({}::uuid[]) "
        "AND group_role_check.drive_id = d.id",
        Param(UuidArrayParam(group_ids))));
    keep += " OR group_role_check.group_id IS NOT NULL";
  }
  q1_.where.push_back(keep);
  q2_.where.push_back(fmt::format("u.id = {}", user));
  return *this;
}

DriveQuery& DriveQuery::IgnoreZeroQuotaPersonalDrive() {
  // A NULL quota is dropped too, since comparing it yields NULL.
  q2_.where.push_back("p.quota <> 0");
  return *this;
}

DriveQuery& DriveQuery::FilterNFSIsolated(bool isolated) {
  q1_.where.push_back("d.nfs_isolated = " + Param(isolated));
  // Personal drives are reported as not isolated, so asking for isolated ones empties their
  // branch, and asking for the others leaves it as it was.
  if (isolated) q2_.where.push_back("false");
  return *this;
}

DriveQuery& DriveQuery::ExpandNormalUserRole() {
  // The join below needs the alias sur, which SetNormalUserAndGroups adds; before that call this
  // does nothing. A drive reached only through a group has no sur row, so its role reads as empty.
  if (!set_normal_user_) return *this;
  q1_.joins.push_back("LEFT JOIN roles AS r ON r.id = sur.role_id");
  AddColumn("r.name::text AS role", "''::text AS role", "d.role");
  return *this;
}

DriveQuery& DriveQuery::ExpandEncryptionStatus() {
  q1_.joins.push_back("LEFT JOIN shared_drive_encryptions AS e ON d.id = e.shared_drive_id");
  q2_.joins.push_back("LEFT JOIN personal_drive_encryptions AS e ON p.id = e.policy_id");
  // A drive without an encryption row yields NULL in its branch; the outer select turns that into
  // 'unencrypted'.
  AddColumn("e.status AS encryption_status", "e.status AS encryption_status",
            "COALESCE(d.encryption_status, 'unencrypted') AS encryption_status");
  return *this;
}

DriveQuery& DriveQuery::ExpandSnapshotEnabled() {
  q1_.joins.push_back("LEFT JOIN shared_drive_snapshot_settings AS s ON d.id = s.shared_drive_id");
  // Snapshot settings of a personal drive are found by user, while encryption above is found by
  // policy. The existence of a row is the answer, whatever it holds.
  q2_.joins.push_back("LEFT JOIN personal_drive_snapshot_settings AS s ON u.id = s.user_id");
  AddColumn("s.id IS NOT NULL AS snapshot_enabled", "s.id IS NOT NULL AS snapshot_enabled", "d.snapshot_enabled");
  return *this;
}

DriveQuery& DriveQuery::ExpandMemberCount() {
  // The managers group's id is a fixed id of this program, not input.
  const std::string managers = model::ManagerGroupID.String();
  // Managers are left out of the count per drive and added as a whole below, so none counts twice.
  // With roles for two plain users and one manager, and two managers in the group, cnt is 2 and
  // the total 2 + 2 = 4. A drive without such roles has no mc row and counts 0 here.
  q1_.joins.push_back(fmt::format(
      "LEFT JOIN (SELECT shared_drive_id, count(*) AS cnt FROM shared_drives_users_roles "
      "WHERE user_id NOT IN (SELECT user_id FROM groups_users WHERE group_id = '{0}') "
      "GROUP BY shared_drive_id) AS mc ON d.id = mc.shared_drive_id",
      managers));
  AddColumn(fmt::format("(COALESCE(mc.cnt, 0) + (SELECT count(*) FROM groups_users WHERE group_id = '{}'))::bigint "
                        "AS member_count",
                        managers),
            "1::bigint AS member_count", "COALESCE(d.member_count, 0) AS member_count");
  return *this;
}

DriveQuery& DriveQuery::ExpandDeduplicationEverEnabled() {
  AddColumn("d.deduplication_ever_enabled", "false AS deduplication_ever_enabled", "d.deduplication_ever_enabled");
  return *this;
}

DriveQuery& DriveQuery::ExpandPermission(const std::string& user_id, bool is_owner,
                                         const model::Permission& permission, bool with_groups) {
  const std::string user = Param(UuidParam(user_id)) + "::uuid";
  const std::string perm = Param(permission.String()) + "::uuid";
  const std::string role_has = "EXISTS (SELECT 1 FROM roles_permissions WHERE role_id = {}::uuid AND permission_id = {})";
  const std::string owner_role = fmt::format(fmt::runtime(role_has), Param(model::RoleConsoleOwnerID.String()), perm);
  // A manager's answer is the admin role's, yes or no: CASE stops at this branch even when a role
  // on the drive itself would grant the permission.
  const std::string manager = fmt::format("EXISTS (SELECT 1 FROM groups_users WHERE group_id = {}::uuid AND user_id = {})",
                                          Param(model::ManagerGroupID.String()), user);
  const std::string admin_role = fmt::format(fmt::runtime(role_has), Param(model::RoleAdminID.String()), perm);
  const std::string own_role = fmt::format(
      "EXISTS (SELECT 1 FROM shared_drives_users_roles AS pr JOIN roles_permissions AS pp ON pp.role_id = pr.role_id "
      "WHERE pr.shared_drive_id = d.id AND pr.user_id = {} AND pp.permission_id = {})",
      user, perm);
  // Without groups the last branch yields NULL, so a user whose own role doesn't grant the
  // permission gets no answer instead of a refusal.
  const std::string group_role =
      with_groups ? fmt::format("EXISTS (SELECT 1 FROM groups_drives_roles AS gr "
                                "JOIN groups_users AS gm ON gm.group_id = gr.group_id "
                                "JOIN roles_permissions AS gp ON gp.role_id = gr.role_id "
                                "WHERE gr.drive_id = d.id AND gm.user_id = {} AND gp.permission_id = {})",
                                user, perm)
                  : std::string("NULL::boolean");
  // CASE reads its branches in turn, so each request runs only the look-ups
  // the rule gets to.
  AddColumn(fmt::format("CASE WHEN {}::boolean THEN {} WHEN {} THEN {} WHEN {} THEN true ELSE {} END AS permitted",
                        Param(is_owner), owner_role, manager, admin_role, own_role, group_role),
            "NULL::boolean AS permitted", "d.permitted");
  return *this;
}

std::vector<std::string> DriveQuery::SharedDriveIDsOf(const std::vector<DriveQueryResult>& rows) const {
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    if (r.type == kDriveTypeShared || r.type == kDriveTypeUSB) ids.push_back(r.id);
  }
  return ids;
}

namespace {

// Adds to the rows of the drives in `ids` the (id, role name) pairs that
// `sql` selects as drive id, id, role name for them.
template <class Entry>
void AddRoles(db::Executor& db, std::vector<DriveQueryResult>& rows, const std::vector<std::string>& ids,
              std::string_view sql, std::vector<Entry> DriveQueryResult::*into, const char* query_failed,
              const char* scan_failed) {
  if (ids.empty()) return;
  // The map holds pointers into rows, so rows must not grow or shrink while it is in use. A drive
  // that appears in several rows gets its roles in each.
  std::unordered_map<std::string, std::vector<DriveQueryResult*>> by_id;
  for (auto& r : rows) by_id[r.id].push_back(&r);
  db::Result result;
  try {
    result = db.Query(sql, {UuidArrayParam(ids)});
  } catch (const std::exception& e) {
    throw Error(query_failed, e);
  }
  for (const db::Row& row : result) {
    try {
      for (auto* r : by_id[row.Get<std::string>(0)]) (r->*into).push_back({row.Get<std::string>(1), row.Get<std::string>(2)});
    } catch (const std::exception& e) {
      throw Error(scan_failed, e);
    }
  }
}

}  // namespace

DriveQuery& DriveQuery::ExpandMembers() {
  // The callback keeps a pointer to this object, which must still be alive when Find runs it. The
  // $1 below belongs to this separate statement, not to args_.
  result_callbacks_.push_back([this](std::vector<DriveQueryResult>& rows) {
    AddRoles(*db_, rows, SharedDriveIDsOf(rows),
             "SELECT sur.shared_drive_id::text, sur.user_id::text, r.name FROM shared_drives_users_roles AS sur "
             "JOIN roles AS r ON r.id = sur.role_id WHERE sur.shared_drive_id = ANY($1::uuid[])",
             &DriveQueryResult::members, "query members failed", "scan member failed");
  });
  return *this;
}

DriveQuery& DriveQuery::ExpandGroups() {
  result_callbacks_.push_back([this](std::vector<DriveQueryResult>& rows) {
    AddRoles(*db_, rows, SharedDriveIDsOf(rows),
             "SELECT gdr.drive_id::text, gdr.group_id::text, r.name FROM groups_drives_roles AS gdr "
             "JOIN roles AS r ON r.id = gdr.role_id WHERE gdr.drive_id = ANY($1::uuid[])",
             &DriveQueryResult::groups, "query groups failed", "scan group failed");
  });
  return *this;
}

std::string DriveQuery::SQL() const {
  if (limit_one_) {
    // One row is wanted, and the set never ordered which: the branches are
    // read in turn, the second only while the first found none, with no set
    // of rows to build and compare (a third less time for a read by id).
    return fmt::format("SELECT {} FROM (({}) UNION ALL ({})) AS d LIMIT 1", fmt::join(s3_, ", "), q1_.Statement(s1_),
                       q2_.Statement(s2_));
  }
  // UNION drops rows that are equal in the inner columns, and DISTINCT compares again after the
  // outer expressions. There is no ORDER BY, so callers can't rely on an order.
  return fmt::format("SELECT DISTINCT {} FROM (({}) UNION ({})) AS d", fmt::join(s3_, ", "), q1_.Statement(s1_),
                     q2_.Statement(s2_));
}

std::vector<DriveQueryResult> DriveQuery::Find() {
  std::vector<DriveQueryResult> rows;
  try {
    db::Result result = db_->Query(SQL(), args_);
    // An empty result is an error only for Get; thrown inside the try, it is wrapped like a failed
    // statement.
    if (limit_one_ && result.Empty()) {
      throw db::RecordNotFound();
    }
    rows.reserve(result.Size());
    for (const db::Row& row : result) {
      DriveQueryResult r;
      r.id = Text(row, "id");
      r.type = Text(row, "type");
      r.name = Text(row, "name");
      r.status = Text(row, "status");
      r.storage_pool_id = Text(row, "storage_pool_id");
      r.quota = row.Get<std::optional<std::int64_t>>("quota").value_or(0);
      r.owner_id = Text(row, "owner_id");
      if (!row.IsNull("usb")) r.usb = model::DriveUSBInfo::FromJSON(row.Get<std::string>("usb"));
      r.samba_recycle_enabled = Bool(row, "samba_recycle_enabled");
      r.role = Text(row, "role");
      r.encryption_status = Text(row, "encryption_status");
      r.snapshot_enabled = Bool(row, "snapshot_enabled");
      if (row.Has("member_count")) r.member_count = row.Get<std::optional<std::int64_t>>("member_count").value_or(0);
      r.deduplication_ever_enabled = Bool(row, "deduplication_ever_enabled");
      r.nfs_isolated = Bool(row, "nfs_isolated");
      // Stays optional so that "no answer" can be told from a refusal.
      if (row.Has("permitted")) r.permitted = row.Get<std::optional<bool>>("permitted");
      rows.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    throw Error("find drives failed", e);
  }
  // Callbacks start once rows is complete, because they keep pointers into it while they work.
  // They run in the order added, and the first failure discards the rows.
  for (const auto& cb : result_callbacks_) {
    try {
      cb(rows);
    } catch (const std::exception& e) {
      throw Error("callback failed", e);
    }
  }
  return rows;
}

DriveQueryResult DriveQuery::Get() {
  // The flag stays set, so a later Find on this object is limited to one row too. Find throws on
  // an empty result, so front() has a row to return.
  limit_one_ = true;
  auto rows = Find();
  return rows.front();
}

}  // namespace sundrel::drives
