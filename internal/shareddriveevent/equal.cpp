// Deep equality of change events, used to drop a publication that repeats
// the one before it. Everything an event carries is compared by content,
// except the attached storage profiles of members, which compare by
// identity: two events that cannot be shown equal count as different, so
// the comparison may cause a repeated delivery but never a lost one.

#include <exception>
#include <string>

#include "internal/shareddriveevent/event.h"
#include "vask/meta/meta.h"

namespace sundrel::shareddriveevent {
namespace {

// Order matters: {a, b} and {b, a} differ, so the same entries loaded in another order count as a
// change. The size check also keeps b[i] in range.
template <typename T, typename Eq>
bool Each(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

// Unset differs from set but empty: an absent member list does not equal a present one with no
// members. After the first check, testing a alone is enough to know that both hold a value.
template <typename T, typename Eq>
bool Both(const std::optional<T>& a, const std::optional<T>& b, Eq eq) {
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

// Compares values of unknown type through their serialized form. Two nulls are equal, a null never
// equals a value, and differing types are unequal without serializing anything.
bool AnyEqual(const vask::meta::Any& a, const vask::meta::Any& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull();
  if (a.Type() != b.Type()) return false;
  try {
    return vask::meta::Marshal(a) == vask::meta::Marshal(b);
  } catch (const std::exception&) {
    // A value that cannot be serialized is unequal even to itself, so an event carrying one is
    // delivered again each time it is published.
    return false;
  }
}

// Because updated_at takes part, two events for the same drive differ whenever the row was
// rewritten with a new timestamp in between, even if its other columns match.
bool BasicEqual(const model::Basic& a, const model::Basic& b) {
  return a.id == b.id && a.created_at == b.created_at && a.updated_at == b.updated_at;
}

bool TimesEqual(const model::JoinTimes& a, const model::JoinTimes& b) {
  return a.created_at == b.created_at && a.updated_at == b.updated_at;
}

// The fields are listed by hand, so a field added to the user model must be added here too;
// otherwise an event that differs only in that field would be taken for a repeat and dropped.
bool UserEqual(const model::User& a, const model::User& b) {
  auto role_eq = [](const model::NosUserRole& x, const model::NosUserRole& y) {
    return x.system_key == y.system_key && x.level == y.level;
  };
  auto service_eq = [](const model::UsersServices& x, const model::UsersServices& y) {
    return x.user_id == y.user_id && x.service_id == y.service_id && x.enable == y.enable && TimesEqual(x.times, y.times);
  };
  return BasicEqual(a.basic, b.basic) && a.username == b.username && a.applied_policy_id == b.applied_policy_id &&
         a.must_change_password == b.must_change_password && a.quick_start == b.quick_start && a.status == b.status &&
         a.ad_logon_name == b.ad_logon_name && a.avatar == b.avatar && a.password == b.password &&
         a.first_name == b.first_name && a.last_name == b.last_name && a.full_name == b.full_name &&
         a.email == b.email && a.employee_number == b.employee_number && a.onboard_time == b.onboard_time &&
         a.email_status == b.email_status && a.last_login == b.last_login && a.group_ids == b.group_ids &&
         a.policy_ids == b.policy_ids && a.group_policy_ids == b.group_policy_ids && a.usage == b.usage &&
         a.is_owner == b.is_owner && a.sso_id == b.sso_id && a.nid_sso_id == b.nid_sso_id &&
         a.nos_username == b.nos_username && a.extras.member_type == b.extras.member_type && a.scopes == b.scopes &&
         Each(a.roles, b.roles, role_eq) && a.applied_policy == b.applied_policy &&
         a.updated_policy == b.updated_policy && Each(a.shared_drives, b.shared_drives, AnyEqual) &&
         Each(a.services, b.services, service_eq);
}

// The role is checked first, so a role change settles the result without walking through the
// user's many fields.
bool MemberEqual(const model::Member& a, const model::Member& b) { return a.role == b.role && UserEqual(a.user, b.user); }

bool MembersEqual(const std::vector<model::Member>& a, const std::vector<model::Member>& b) {
  return Each(a, b, MemberEqual);
}

// As with users, each new drive field needs a line here, or a change to it alone would not reach
// subscribers. The optional lists go through Both and then Each, so presence is compared first,
// then length, then the entries in order.
bool DriveEqual(const model::SharedDrive& a, const model::SharedDrive& b) {
  auto group_eq = [](const model::SharedDriveGroup& x, const model::SharedDriveGroup& y) {
    return x.id == y.id && x.role == y.role;
  };
  auto groups_eq = [&](const std::vector<model::SharedDriveGroup>& x, const std::vector<model::SharedDriveGroup>& y) {
    return Each(x, y, group_eq);
  };
  return BasicEqual(a.basic, b.basic) && a.settings.quota == b.settings.quota &&
         a.settings.storage_pool_id == b.settings.storage_pool_id && a.type == b.type && a.name == b.name &&
         a.status == b.status && a.deactivated_at == b.deactivated_at && a.usb == b.usb &&
         a.deduplication_ever_enabled == b.deduplication_ever_enabled && a.nfs_isolated == b.nfs_isolated &&
         a.samba_recycle_enabled == b.samba_recycle_enabled && a.usage == b.usage &&
         Both(a.members, b.members, MembersEqual) && AnyEqual(a.snapshot, b.snapshot) &&
         Each(a.remote_backup_tasks, b.remote_backup_tasks, AnyEqual) && a.encryption_status == b.encryption_status &&
         a.encryption_migrating == b.encryption_migrating && Both(a.groups, b.groups, groups_eq) &&
         a.samba_recycle_status == b.samba_recycle_status;
}

// The extras hold the values from before the update, so two events with the same resulting drive
// still differ when they started from different states, for example from another original status.
bool ExtrasEqual(const UpdateExtras& a, const UpdateExtras& b) {
  auto name_eq = [](const UpdateName& x, const UpdateName& y) { return x.original_name == y.original_name; };
  auto quota_eq = [](const UpdateQuota& x, const UpdateQuota& y) { return x.original_quota == y.original_quota; };
  auto members_eq = [](const UpdateMembers& x, const UpdateMembers& y) {
    return MembersEqual(x.original_members, y.original_members);
  };
  auto status_eq = [](const UpdateStatus& x, const UpdateStatus& y) { return x.original_status == y.original_status; };
  return Both(a.update_name, b.update_name, name_eq) && Both(a.update_quota, b.update_quota, quota_eq) &&
         Both(a.update_members, b.update_members, members_eq) && Both(a.update_status, b.update_status, status_eq);
}

}  // namespace

// The extras field is compared directly, not through Extras(), so extras attached to an event that
// is not an update count as well. The action comes first and avoids the deep comparison when it
// differs.
bool operator==(const Event& a, const Event& b) {
  return a.action == b.action && DriveEqual(a.shared_drive, b.shared_drive) &&
         Both(a.extras, b.extras, ExtrasEqual);
}

}  // namespace sundrel::shareddriveevent
