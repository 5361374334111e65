#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/model/basic.h"

namespace sundrel::model {

inline constexpr std::string_view kPolicyTypeDefault = "default";
inline constexpr std::string_view kPolicyTypePersonal = "personal";

// A storage profile (table policies): the setting of a personal drive.
struct Policy {
  Basic basic;
  std::string name;
  std::int64_t quota = 0;  // gigabytes (10^9 bytes); negative: unlimited; 0: no personal drive
  std::string storage_pool_id;
  bool enable = false;
  std::string type;
  Time disabled_at{};
  std::vector<Uuid> user_ids;   // not stored
  std::vector<Uuid> group_ids;  // not stored

  View ToBrief() const;
  View ToDetail() const;
};

// A new profile with a random id, that name and quota, enabled exactly when
// the quota is not 0.
Policy GenUserPolicy(const std::string& name, std::int64_t quota);

struct PoliciesUsers {
  Uuid policy_id;
  Uuid user_id;
  JoinTimes times;
};

struct PoliciesGroups {
  Uuid policy_id;
  Uuid group_id;
  JoinTimes times;
};

struct User;

// A personal-drive row (a profile joined with its user). The snapshot
// summary and backup tasks are rendered by their own records; until those
// are wired a caller fills their brief forms in.
struct PersonalDrive;

using PostPersonalDriveUpdateFn = std::function<void(const std::string&, const std::string&, const Policy&)>;
using PrePersonalDriveDeleteFn = std::function<void(const std::string&, const Policy&, bool)>;
using PostPersonalDriveDeleteFn = std::function<void(const std::string&, const Policy&, bool, const std::exception*)>;
using PostPersonalDriveTransferFn = std::function<void(const std::string&, const std::string&, const Policy&)>;
using PostSystemTrashDeleteFn = std::function<void(const Policy&)>;

inline constexpr std::string_view kGroupTypeCustom = "custom";
inline constexpr std::string_view kGroupTypeNos = "nos";

// A user group (table groups).
struct Group {
  Basic basic;
  std::string name;
  std::string type;
  std::vector<Uuid> user_ids;  // loaded by AfterFind
  std::int64_t member_count = 0;

  View ToBrief() const;
  View ToDetail() const;
};

struct GroupsUsers {
  Uuid group_id;
  Uuid user_id;
  JoinTimes times;
};

struct GroupsDrivesRoles {
  Uuid group_id;
  Uuid drive_id;
  std::string drive_type = "shared";
  Uuid role_id;
  JoinTimes times;
};

}  // namespace sundrel::model
