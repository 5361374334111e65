#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/shared_drive.h"
#include "vask/database/db.h"

namespace sundrel::drives {

// "shared", "personal" or "usb".
using DriveType = std::string;
inline constexpr std::string_view kDriveTypeShared = "shared";
inline constexpr std::string_view kDriveTypePersonal = "personal";
inline constexpr std::string_view kDriveTypeUSB = "usb";

inline constexpr std::string_view kNilOwnerID = "00000000-0000-0000-0000-000000000000";

struct DriveQueryResultMember {
  std::string id;
  std::string role;
};

struct DriveQueryResultGroup {
  std::string id;
  std::string role;
};

// One row of a drive query.
struct DriveQueryResult {
  std::string id;
  DriveType type;
  std::string name;
  std::string status;
  std::string storage_pool_id;
  std::int64_t quota = 0;
  std::string owner_id;
  model::DriveUSBInfo usb;
  bool samba_recycle_enabled = false;
  std::string role;
  std::string encryption_status;
  bool snapshot_enabled = false;
  std::int64_t member_count = 0;
  std::vector<DriveQueryResultMember> members;
  std::vector<DriveQueryResultGroup> groups;
  bool deduplication_ever_enabled = false;
  bool nfs_isolated = false;
  // ExpandPermission's answer for a shared or USB drive; none for a
  // personal drive, and for one whose answer needs the user's groups when
  // the query did not read them.
  std::optional<bool> permitted;
};

// One statement that lists shared, USB and personal drives together: the
// rows of shared_drives and the personal storage profiles joined with their
// users, united. Filters and expansions are added before it runs once.
// Every value a caller gives travels as a statement parameter.
class DriveQuery {
 public:
  explicit DriveQuery(std::shared_ptr<vask::database::Executor> db);

  // Without ids the query selects nothing.
  DriveQuery& SetDriveIDs(const std::vector<std::string>& ids);
  DriveQuery& SetStoragePoolID(const std::string& pool_id);
  DriveQuery& SetActiveOnly();
  // Drives the user reaches by a role of his own or of one of his groups.
  DriveQuery& SetNormalUserAndGroups(const std::string& user_id, const std::vector<std::string>& group_ids);
  // The same, and every shared drive when the user is a manager.
  DriveQuery& SetUserAndGroups(const std::string& user_id, const std::vector<std::string>& group_ids);
  DriveQuery& IgnoreZeroQuotaPersonalDrive();
  DriveQuery& FilterNFSIsolated(bool isolated);

  DriveQuery& ExpandNormalUserRole();
  DriveQuery& ExpandEncryptionStatus();
  DriveQuery& ExpandSnapshotEnabled();
  DriveQuery& ExpandMemberCount();
  DriveQuery& ExpandMembers();
  DriveQuery& ExpandGroups();
  DriveQuery& ExpandDeduplicationEverEnabled();
  // Whether the user holds the permission on each shared or USB drive: the
  // console owner (`is_owner`) through the console-owner role, a manager
  // through the admin role, anyone else through his own role on the drive,
  // otherwise through a role of one of his groups (read from groups_users
  // when `with_groups`; without it, such a drive gets no answer).
  DriveQuery& ExpandPermission(const std::string& user_id, bool is_owner, const model::Permission& permission,
                               bool with_groups);

  // "find drives failed: ..." around a statement error; "callback failed: ..."
  // around an expansion error (and no rows).
  std::vector<DriveQueryResult> Find();
  // The first row; no row is the record-not-found error, wrapped as by Find.
  DriveQueryResult Get();

  // The statement and its parameters (for tests and statement logs).
  std::string SQL() const;
  const std::vector<vask::database::Value>& Args() const { return args_; }

 private:
  struct Part {
    std::string from;
    std::vector<std::string> joins;
    std::vector<std::string> where;
    std::string Statement(const std::vector<std::string>& select) const;
  };
  std::string Param(vask::database::Value v);
  void AddColumn(std::string shared, std::string personal, std::string outer);
  std::vector<std::string> SharedDriveIDsOf(const std::vector<DriveQueryResult>& rows) const;

  std::shared_ptr<vask::database::Executor> db_;
  std::vector<std::string> s1_;
  Part q1_;
  std::vector<std::string> s2_;
  Part q2_;
  std::vector<std::string> s3_;
  bool limit_one_ = false;
  bool set_normal_user_ = false;
  std::vector<std::function<void(std::vector<DriveQueryResult>&)>> result_callbacks_;
  std::vector<vask::database::Value> args_;
};

}  // namespace sundrel::drives
