/*
 * Reads and writes groups_drives_roles, the table that gives a group a role on a drive. Both
 * update methods flatten their arguments into a list of items for Run, which gives each item its
 * own transaction, has RunItem replace the row there, and calls the post function afterwards. A
 * failed item is logged and remembered while the next ones go on, and a single error sums up the
 * failures at the end. Loads and bulk deletes are single statements whose errors are rethrown with
 * context added.
 */
#include "internal/group/drive_role_db_helper.h"

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join

#include "internal/group/grouptypes/errors.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/model/user.h"
#include "vask/database/db.h"
#include "vask/database/postgres/postgres.h"
#include "vask/errors/error.h"

namespace sundrel::group {

using vask::errors::Error;
using vask::errors::Wrapf;

// The match is exact and case-sensitive: "Viewer" gives nullopt, which RunItem turns into an error
// for that item.
std::optional<model::Uuid> DriveRoleID(std::string_view role_name) {
  if (role_name == "owner") return model::RoleOwnerID;
  if (role_name == "admin") return model::RoleAdminID;
  if (role_name == "editor") return model::RoleEditorID;
  if (role_name == "viewer") return model::RoleViewerID;
  return std::nullopt;
}

namespace {

std::vector<std::string> Texts(const std::vector<model::Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.String());
  return out;
}

// Doubled braces are literal in a fmt string, so the text is a PostgreSQL array literal: ids a and
// b give {a,b}. UUID text holds no character that would need quoting there.
std::string ArrayParam(const std::vector<model::Uuid>& ids) { return fmt::format("{{{}}}", fmt::join(Texts(ids), ",")); }

// One item of an update: the group's role on the drive to set (or, empty,
// revoke).
struct Item {
  model::Uuid group_id;
  model::Uuid drive_id;
  std::string role;
};

class RoleStore final : public GroupDriveRoleDBHelper {
 public:
  RoleStore(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}

  GroupDriveRoleData LoadGroupDriveRoleData() override {
    GroupDriveRoleData data;
    try {
      auto raw = vask::database::postgres::RawDB(*db_);
      // The inner joins drop a role row whose role or drive has no row. The type tested is the
      // copy kept in the role row, while the status comes from the drive. Sorting by creation
      // time, with the two ids as tie-breakers, fixes the order of each group's items in the
      // result.
      const auto rows = raw->Query(
          "SELECT gdr.group_id::text AS group_id, gdr.drive_id, gdr.drive_type, gdr.role_id, sd.name AS drive_name, "
          "r.name AS role_name FROM groups_drives_roles gdr "
          "JOIN roles r ON r.id = gdr.role_id JOIN shared_drives sd ON sd.id = gdr.drive_id "
          "WHERE (gdr.drive_type = $1 AND sd.status = $2) OR (gdr.drive_type = $3 AND sd.status = $4) "
          "ORDER BY gdr.created_at, gdr.group_id, gdr.drive_id",
          {std::string(model::kDriveTypeShared), std::string(model::kSharedDriveStatusActive),
           std::string(model::kDriveTypeUSB), std::string(model::kSharedDriveStatusActive)});
      for (const auto& row : rows) {
        // The group's entry appears with its first row, so a group with no loaded role is missing
        // from the map instead of having an empty list.
        data.all_roles[row.Get<std::string>("group_id")].push_back(grouptypes::DriveRoleItem{
            .drive = {row.Get<model::Uuid>("drive_id"), row.Get<std::string>("drive_name"),
                      row.Get<std::string>("drive_type")},
            .role = row.Get<std::string>("role_name")});
      }
    } catch (const std::exception& e) {
      throw Wrapf(e, "load group drive role data failed");
    }
    return data;
  }

  void UpdateGroupDriveRoles(const model::Uuid& group_id, const std::vector<grouptypes::UpdateDriveRole>& updates,
                             const std::vector<model::Uuid>& revoke_drive_ids, const PostUpdateFn& post) override {
    std::vector<Item> items;
    for (const auto& u : updates) items.push_back({group_id, u.drive_id, u.role});
    // Revocations queue behind the updates, so a drive named in both lists ends without a role:
    // the first item writes the row, the later one deletes it, and post runs for both.
    for (const auto& id : revoke_drive_ids) items.push_back({group_id, id, ""});
    // The null map turns off the group check in RunItem, so this side stores a role without asking
    // whether the group is known.
    Run(items, nullptr, post, "create drive role failed");
  }

  void UpdateDriveGroupRoles(const model::Uuid& drive_id, const std::vector<grouptypes::UpdateGroupRole>& updates,
                             const std::vector<model::Uuid>& revoke_group_ids,
                             const std::map<model::Uuid, model::Group>& groups, const PostUpdateFn& post) override {
    std::vector<Item> items;
    for (const auto& u : updates) items.push_back({u.group_id, drive_id, u.role});
    for (const auto& id : revoke_group_ids) items.push_back({id, drive_id, ""});
    Run(items, &groups, post, "create group role failed");
  }

  std::vector<model::Uuid> GetAllGroupIDsFromDB() override {
    std::vector<model::Uuid> ids;
    try {
      auto raw = vask::database::postgres::RawDB(*db_);
      // There is no join or status filter here, so a group whose drives are all inactive is still
      // listed although LoadGroupDriveRoleData leaves it out.
      for (const auto& row : raw->Query("SELECT DISTINCT group_id FROM groups_drives_roles")) {
        ids.push_back(row.Get<model::Uuid>("group_id"));
      }
    } catch (const std::exception& e) {
      throw Wrapf(e, "failed to get all group ids from groups_drives_roles");
    }
    return ids;
  }

  void DeleteGroupDriveRoles(const std::vector<model::Uuid>& group_ids) override {
    // No ids means no statement at all; it never means every group.
    if (group_ids.empty()) return;
    try {
      vask::database::postgres::RawDB(*db_)->Exec("DELETE FROM groups_drives_roles WHERE group_id = ANY($1::uuid[])",
                                                  {ArrayParam(group_ids)});
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete group drive roles for groups [{}] failed", fmt::join(Texts(group_ids), " "));
    }
  }

  void DeleteGroupDriveRolesByDriveIDs(const std::vector<model::Uuid>& drive_ids) override {
    if (drive_ids.empty()) return;
    try {
      vask::database::postgres::RawDB(*db_)->Exec("DELETE FROM groups_drives_roles WHERE drive_id = ANY($1::uuid[])",
                                                  {ArrayParam(drive_ids)});
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete group drive roles for drives [{}] failed", fmt::join(Texts(drive_ids), " "));
    }
  }

 private:
  // Each item in its own transaction; a failed item is gathered and the
  // next one runs, a failed post function ends the update.
  void Run(const std::vector<Item>& items, const std::map<model::Uuid, model::Group>* groups, const PostUpdateFn& post,
           std::string_view insert_failure) {
    std::vector<std::string> failures;
    for (const Item& item : items) {
      // Declared outside the lambda so that post can read it once the transaction has ended, and
      // anew for each item so that rows of one item do not show up in the next.
      UpdateGroupDriveRoleResult result;
      try {
        vask::database::postgres::RawDB(*db_)->Transaction(
            [&](vask::database::Executor& tx) { result = RunItem(tx, item, groups, insert_failure); });
      } catch (const std::exception& e) {
        logger_.Warnf("update role of group {} on drive {} failed: {}", item.group_id.String(), item.drive_id.String(),
                      e.what());
        failures.emplace_back(e.what());
        continue;
      }
      if (!post) continue;
      // Post runs outside the transaction, so its throw does not undo the item just written. Later
      // items are not started, and item failures gathered so far are then found only in the log.
      try {
        post(result);
      } catch (const std::exception& e) {
        throw Wrapf(e, "trigger post function on updated failed");
      }
    }
    if (failures.empty()) return;
    // Reached after the other items were written and posted, so a caller must not read this error
    // as "nothing changed". With two failures x and y the text is "partially succeeded: x; y".
    throw Error(vask::errors::Kind::kConflict, fmt::format("partially succeeded: {}", fmt::join(failures, "; ")),
                std::string(grouptypes::kCodePartiallySucceeded));
  }

  static UpdateGroupDriveRoleResult RunItem(vask::database::Executor& tx, const Item& item,
                                            const std::map<model::Uuid, model::Group>* groups,
                                            std::string_view insert_failure) {
    UpdateGroupDriveRoleResult result;
    std::string drive_type;
    try {
      // The type is taken from the drive's own row and later copied into the role row. The lookup
      // comes before the revoke path too, so revoking a role on a drive that has no row fails the
      // item.
      drive_type = tx.MustQueryRow("SELECT type FROM shared_drives WHERE id = $1", {item.drive_id.String()})
                       .Get<std::string>("type");
    } catch (const std::exception& e) {
      throw Wrapf(e, "get existing shared drive for drive: {} failed", item.drive_id.String());
    }
    // This holds for revocations as well: a group missing from the map fails before anything is
    // deleted.
    if (groups != nullptr && !groups->contains(item.group_id)) {
      throw Error(vask::errors::Kind::kNotFound, fmt::format("group {} does not exist", item.group_id.String()));
    }
    try {
      // Setting a role is a delete followed by an insert, so the old role is replaced, not added
      // to. Setting the role already held reports one removed and one added row; a pair without a
      // row deletes nothing and is no error.
      for (const auto& row :
           tx.Query("DELETE FROM groups_drives_roles WHERE group_id = $1 AND drive_id = $2 "
                    "RETURNING group_id, drive_id, drive_type, role_id",
                    {item.group_id.String(), item.drive_id.String()})) {
        result.removed_roles.push_back(model::GroupsDrivesRoles{row.Get<model::Uuid>("group_id"),
                                                                row.Get<model::Uuid>("drive_id"),
                                                                row.Get<std::string>("drive_type"),
                                                                row.Get<model::Uuid>("role_id"),
                                                                {}});
      }
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete drive role failed");
    }
    // A revocation ends here, with added_roles empty.
    if (item.role.empty()) return result;
    // An unknown role name would store the nil id, which names no role.
    const auto role_id = DriveRoleID(item.role);
    if (!role_id) {
      // Thrown inside the transaction that ran the DELETE, so the role held before comes back with
      // the rollback.
      throw Error(vask::errors::Kind::kInvalid, fmt::format("{}: unknown role {}", insert_failure, item.role));
    }
    model::GroupsDrivesRoles row{item.group_id, item.drive_id, drive_type, *role_id, {}};
    try {
      model::CreateGroupsDrivesRoles(tx, row);
    } catch (const std::exception& e) {
      throw Wrapf(e, "{}", insert_failure);
    }
    result.added_roles.push_back(row);
    return result;
  }

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::Service> db_;
};

}  // namespace

std::shared_ptr<GroupDriveRoleDBHelper> NewGroupDriveRoleDBHelper(vask::logger::Logger logger,
                                                                  std::shared_ptr<vask::database::Service> db) {
  return std::make_shared<RoleStore>(std::move(logger), std::move(db));
}

}  // namespace sundrel::group
