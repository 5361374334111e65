/*
 * Merges directory users with stored console users, renders them as views and derives account
 * names from user ids. MergeNosUser copies the directory's fields into a User, which ToBrief,
 * ToDetail and the access checks then read; ToNosUser goes the other way. Questions about the
 * personal drive depend on applied_policy being loaded. The account names carry the whole id in
 * base32, so a shadow name can be turned back into its id without a lookup.
 */
#include "internal/model/user.h"

#include <algorithm>
#include <cstring>

#include "internal/zdchelper/quota.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/utils.h"
#include "vask/database/db.h"
#include "vask/strings/strings.h"

namespace sundrel::model {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// A character's position is its digit value, for encoding and decoding alike, so changing the
// order would change the generated names and break the reading of existing ones.
constexpr char kBase32Hex[] = "0123456789abcdefghijklmnopqrstuv";

using vask::strings::ToLowerAscii;

// The trim removes the space left over when one part is empty, so two empty parts give an empty
// name.
std::string JoinName(const std::string& first, const std::string& last) {
  return std::string(vask::strings::Trim(first + " " + last));
}

bool Contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Ignores letter case and maps any other text, the empty one included, to "unknown".
std::string StatusOf(const std::string& text) {
  std::string l = ToLowerAscii(text);
  if (l == kUserStatusActive || l == kUserStatusPending || l == kUserStatusDeactivated) return l;
  return std::string(kUserStatusUnknown);
}

// Zero and negative seconds count as "no time" and give the default Time.
Time FromUnix(std::int64_t secs) {
  if (secs < 1) return {};
  return Time(std::chrono::seconds(secs));
}

std::string AvatarOf(const NosUser& n) {
  if (!n.avatar_sso_path.empty()) return n.avatar_sso_path;
  if (!n.avatar_nlp_path.empty()) return zdpath::Join({"/proxy/users", n.avatar_nlp_path});
  return "";
}

// The status merged from the directory's fields; see DisplayStatus for the
// variant used without a local record.
std::string BaseStatus(const NosUser& n) {
  if (!n.user_status.empty()) return StatusOf(n.user_status);
  return StatusOf(n.status);
}

std::string PrefixedUsername(std::string_view prefix, const Uuid& id) {
  // 128 bits give 26 significant base32 digits (the last one holds 3 bits).
  std::string out(prefix);
  // bits counts the low bits of buffer not yet written. At most 4 remain before a byte is added,
  // so 12 is the maximum; older bits above them are masked off by & 31. The bytes ff 00 start with
  // 11111 ('v') and 11100 ('s').
  int bits = 0;
  unsigned buffer = 0;
  for (auto b : id.bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32Hex[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // After 25 digits (125 bits) 3 bits remain. They are shifted left by 2 to fill a digit, so the
  // last character is one of 0, 4, 8, c, g, k, o, s.
  if (bits > 0) out += kBase32Hex[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace

std::string NosUser::Name() const { return JoinName(first_name, last_name); }
bool NosUser::IsAdmin() const { return Contains(scopes, kScopeManageDrive); }
bool NosUser::HasIdentityFileAccess() const { return Contains(scopes, kScopeIdentityFileAccess); }
bool NosUser::IsOwner() const {
  return std::any_of(roles.begin(), roles.end(), [](const NosUserRole& r) { return r.system_key == kRoleSystemKeyOwner; });
}
std::string NosUser::GetAvatarPath() const { return AvatarOf(*this); }
std::vector<std::string> NosUser::GetGroupIDs() const {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.id.String());
  return out;
}

// Turns any status of an administrator except "deactivated" into "pending" while a set email is
// unverified, even "unknown". MergeNosUser is narrower: it changes only "active", and only when
// user_status is empty.
std::string NosUser::DisplayStatus() const {
  std::string s = BaseStatus(*this);
  if (IsAdmin() && s != kUserStatusDeactivated && !email.empty() && ToLowerAscii(email_status) == kEmailStatusUnverified) {
    s = std::string(kUserStatusPending);
  }
  return s;
}

// member_count is taken from the directory and not counted from users, so it can differ from the
// number of user_ids.
Group NosGroup::ToGroup() const {
  Group g;
  g.basic.id = id;
  g.name = name;
  g.type = std::string(kGroupTypeNos);
  for (const auto& u : users) g.user_ids.push_back(u.id);
  g.member_count = member_count;
  return g;
}

View UsersServices::ToBrief() const { return View{{"enable", enable}}; }
View UsersServices::ToDetail() const { return ToBrief(); }

std::string User::Name() const { return JoinName(first_name, last_name); }

View User::ToBrief() const {
  return View{{"id", IdOrNull(basic.id)},       {"avatar", avatar},     {"firstName", first_name},
              {"lastName", last_name},          {"fullName", full_name}, {"email", email},
              {"username", username}};
}

// "username" holds the directory's name here, while ToBrief puts the stored username under the
// same key. "isInSyncWithSambaAccount" tells whether the two are equal.
View User::ToDetail() const {
  View applied;
  if (applied_policy) {
    applied = View{{"id", IdOrNull(applied_policy->basic.id)},
                   {"name", applied_policy->name},
                   {"quota", applied_policy->quota},
                   {"storagePoolId", applied_policy->storage_pool_id},
                   {"enable", applied_policy->enable}};
  }
  std::vector<vask::meta::Any> roles_dto;
  for (auto& r : RolesDTO()) roles_dto.emplace_back(std::move(r));
  return View{
      {"id", IdOrNull(basic.id)},
      {"avatar", avatar},
      {"username", nos_username},
      {"firstName", first_name},
      {"lastName", last_name},
      {"fullName", full_name},
      {"email", email},
      {"employeeNumber", employee_number},
      {"onboardTime", onboard_time},
      {"quickStart", quick_start},
      {"emailStatus", email_status},
      {"status", status},
      {"groupIds", IdTexts(group_ids)},
      // Without a loaded profile the key holds null.
      {"appliedStorageProfile", applied_policy ? vask::meta::Any(applied) : vask::meta::Any()},
      {"usage", usage},
      {"isOwner", is_owner},
      {"lastLogin", RFC3339Seconds(last_login)},
      {"createdAt", TimeOrNull(basic.created_at)},
      {"hasNorviSsoId", !sso_id.empty()},
      {"ssoId", sso_id},
      {"nidSsoId", nid_sso_id},
      {"isInSyncWithSambaAccount", nos_username == username},
      {"sharedDrives", shared_drives},
      {"mustChangePassword", must_change_password},
      {"roles", roles_dto},
      {"linkedToAD", !ad_logon_name.empty()},
  };
}

NosUser User::ToNosUser() const {
  NosUser n;
  n.id = basic.id;
  n.first_name = first_name;
  n.last_name = last_name;
  n.username = username;
  // While a password change is pending the password is left out, so the directory record carries
  // an empty one.
  if (!must_change_password) n.password = password;
  // Only user_email is set; email stays empty. MergeNosUser prefers email and falls back to
  // user_email, so the address survives a round trip.
  n.user_email = email;
  n.employee_number = employee_number;
  n.onboard_time = onboard_time;
  n.extras = extras;
  n.scopes = scopes;
  return n;
}

bool User::IsManager() const { return std::find(group_ids.begin(), group_ids.end(), ManagerGroupID) != group_ids.end(); }

// Overwrites the directory's fields and leaves the stored username, must_change_password and
// group_ids alone. must_change_password must already be loaded, because the status computed below
// depends on it.
void User::MergeNosUser(const NosUser& n) {
  email = !n.email.empty() ? n.email : n.user_email;
  basic.created_at = FromUnix(n.created_at);
  avatar = AvatarOf(n);
  first_name = n.first_name;
  last_name = n.last_name;
  full_name = !n.full_name.empty() ? n.full_name : n.Name();
  employee_number = n.employee_number;
  onboard_time = n.onboard_time;
  std::string es = ToLowerAscii(n.email_status);
  email_status = (es == kEmailStatusVerified || es == kEmailStatusUnverified) ? es : std::string(kEmailStatusUnknown);
  last_login = FromUnix(n.last_login);
  std::string s = BaseStatus(n);
  // A filled user_status is final. Otherwise the older status field is used, and "active" can drop
  // to "pending": for an administrator through an unverified email, for others through
  // must_change_password. A non-administrator with status "active" and that flag set ends as
  // "pending"; a "deactivated" one stays so.
  if (n.user_status.empty()) {
    if (n.IsAdmin()) {
      if (s == kUserStatusActive && !n.email.empty() && ToLowerAscii(n.email_status) == kEmailStatusUnverified) {
        s = std::string(kUserStatusPending);
      }
    } else if (s == kUserStatusActive && must_change_password) {
      s = std::string(kUserStatusPending);
    }
  }
  status = s;
  is_owner = n.IsOwner();
  sso_id = n.sso_id;
  nid_sso_id = n.nid_sso_id;
  nos_username = n.username;
  scopes = n.scopes;
  roles = n.roles;
}

// A directory logon name is enough by itself. Without one, the user needs a username that was not
// generated by GenSystemUsername.
bool User::HasSambaAccess() const {
  if (!ad_logon_name.empty()) return true;
  return !username.empty() && !IsSysGenUsername(username);
}

// Only a quota of exactly 0 means no personal drive. A missing profile throws instead of counting
// as "no".
bool User::HasPersonalDrive() const {
  if (!applied_policy) throw Error(Kind::kInvalid, "no applied policy");
  return applied_policy->quota != 0;
}

bool User::IsPersonalDriveActive() const {
  if (!applied_policy) throw Error(Kind::kInvalid, "no applied policy");
  return applied_policy->enable;
}

std::string User::PersonalDrivePath(const zdpath::ServicePaths& paths) const {
  if (!applied_policy) return "";
  return zdpath::NewPersonalDrivePath(paths, applied_policy->storage_pool_id, username)->String();
}

// Compares the first role of each list, and a lower level ranks higher: level 1 against 3 gives
// true, equal levels give false. The order of the tests matters: a user without roles is never
// higher, not even as owner, while an owner with roles ranks above anyone, another owner included.
bool User::RoleHigherThan(const User& other) const {
  if (roles.empty()) return false;
  if (other.roles.empty() || is_owner) return true;
  return roles.front().level < other.roles.front().level;
}

// full_name is not recomputed, so it keeps its earlier value until it is set or merged again.
void User::SetName(std::string first, std::string last) {
  first_name = std::move(first);
  last_name = std::move(last);
}

std::vector<View> User::RolesDTO() const {
  std::vector<View> out;
  for (const auto& r : roles) out.push_back(View{{"level", r.level}, {"systemKey", r.system_key}});
  return out;
}

// A drive without a user still gets a "user" object with the same four keys, each an empty string,
// so readers need not handle a missing one.
View PersonalDrive::ToDetailMap() const {
  View user_view;
  if (user.basic.id.IsNil()) {
    user_view = View{{"id", ""}, {"status", ""}, {"firstName", ""}, {"lastName", ""}};
  } else {
    user_view = View{{"id", user.basic.id.String()},
                     {"status", user.status},
                     {"firstName", user.first_name},
                     {"lastName", user.last_name}};
  }
  return View{{"storageProfile", storage_profile.ToBrief()},
              {"usage", usage},
              {"user", user_view},
              {"snapshot", snapshot},
              {"remoteBackupTasks", remote_backup_tasks},
              {"encryptionStatus", std::string(EncryptionStatusText(encryption_status))},
              {"encryptionMigrating", encryption_migrating}};
}

std::string GenShadowUsername(const Uuid& user_id) { return PrefixedUsername(kShadowAccountPrefix, user_id); }
std::string GenSystemUsername(const Uuid& user_id) { return PrefixedUsername(kSystemAccountPrefix, user_id); }

// 32 is the 6-character prefix plus 26 digits. The digits themselves are not checked, so any name
// of that length and prefix counts.
bool IsSysGenUsername(std::string_view name) { return name.size() == 32 && name.starts_with(kSystemAccountPrefix); }

// Reverses PrefixedUsername for shadow names. A wrong length, prefix or digit gives the nil id
// with false, so callers have to look at the flag and not at the id alone.
std::pair<Uuid, bool> GetUserIDFromShadowUsername(std::string_view name) {
  if (name.size() != 32 || !name.starts_with(kShadowAccountPrefix)) return {Uuid{}, false};
  std::string_view digits = name.substr(kShadowAccountPrefix.size());
  Uuid id;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t out = 0;
  for (char c : digits) {
    const char* at = std::strchr(kBase32Hex, c);
    // strchr also finds the terminating zero of the alphabet, so a '\0' within the name would pass
    // as digit 32 without the first test. Upper-case letters are not in the alphabet and are
    // refused.
    if (c == '\0' || at == nullptr) return {Uuid{}, false};
    buffer = (buffer << 5) | static_cast<unsigned>(at - kBase32Hex);
    bits += 5;
    // Two digits give 10 bits: "vs" is 11111 11100, which yields the byte ff and keeps the 2 low
    // bits for the next one. The mask below drops the bits already written.
    if (bits >= 8) {
      if (out >= 16) return {Uuid{}, false};
      id.bytes[out++] = static_cast<std::uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
    buffer &= (1u << bits) - 1;
  }
  // 26 digits carry 130 bits: 16 bytes and 2 left-over bits, which the
  // decoding ignores.
  if (out != 16) return {Uuid{}, false};
  return {id, true};
}

}  // namespace sundrel::model
