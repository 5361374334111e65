// The drive update and members routes.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/api/drivesapi/bodies.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/frame/base.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/drives/drive.h"
#include "internal/model/uuid/uuid.h"
#include "internal/shareddriveevent/event.h"
#include "internal/zdchelper/quota.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::drivesapi {

using vask::http::router::GroupContext;

namespace {

// An absent or null key stays nullopt, which PatchDrive takes as "leave this field alone"; a value
// held here has already passed the checks of ParsePatch.
struct PatchReq {
  std::optional<std::string> name;
  std::optional<std::int64_t> quota;
};

bool Blank(const std::string& s) { return vask::strings::Trim(s).empty(); }

// None when the body is no object, `name` is blanks or `quota` is no
// integer above 0 or too large to be written in bytes.
std::optional<PatchReq> ParsePatch(const std::string& body) {
  // An empty body counts as {}, a patch that changes nothing. With exceptions turned off, text
  // that is no JSON comes back as a discarded value, so bad input ends in nullopt instead of a
  // throw.
  const auto j = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  PatchReq req;
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    // Trimming serves the test only: " a " passes and keeps its spaces, while "  " is refused.
    if (!it->is_string() || Blank(it->get<std::string>())) return std::nullopt;
    req.name = it->get<std::string>();
  }
  if (auto it = j.find("quota"); it != j.end() && !it->is_null()) {
    // A JSON number from 2^63 to 2^64-1 still counts as an integer, but read as int64 it turns
    // negative and is refused along with 0 and -1. 1.5 and 5.0 are floats and fail the first test.
    if (!it->is_number_integer() || it->get<std::int64_t>() <= 0) return std::nullopt;
    req.quota = it->get<std::int64_t>();
    // A quota that cannot be written in bytes is refused before any change.
    try {
      (void)zdchelper::QuotaFormat(*req.quota);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return req;
}

// The answer of both routes: 200 with the JSON value null.
void AnswerNull(GroupContext& c) { frame::WriteJSONText(c.Writer(), 200, "null"); }

}  // namespace

// The checks run in the order drive type, body, login, permissions, drive state, and nothing is
// written before they pass. A shared drive's quota and name are then changed one after the other
// with no common rollback, so a request can succeed by half.
void DrivesAPI::PatchDrive(GroupContext& c) const {
  const auto& base = *deps_.base;
  const auto drive = MustGetDrive(c);
  if (!drive) return;
  if (drive->type == drives::kDriveTypePersonal) {
    return base.AbortWithError(c, 400, "personal drive is not patchable", nullptr);
  }
  const auto req = ParsePatch(c.Req().body);
  if (!req) return base.AbortWithError(c, 400, "invalid request body", nullptr);
  // The whole request is refused, so a name sent together with the quota does not reach the USB
  // drive either.
  if (drive->type == drives::kDriveTypeUSB && req->quota) {
    return base.AbortWithError(c, 400, "usb drive is not patchable", nullptr);
  }
  const std::string user_id = frame::GetUserID(c.Context());
  if (user_id.empty()) return base.AbortWithInternalError(c, 401, "missing login user", nullptr);

  // The permissions are checked on this drive by its id: names are not
  // unique across drive types.
  std::vector<model::Permission> needed;
  if (req->name) needed.push_back(model::PermissionEditProperties);
  if (req->quota) needed.push_back(model::PermissionEditQuota);
  model::NosUser admin;
  // The user record supplies IsOwner for the permission check and the acting admin for the shared
  // drive updates. An empty patch of a USB drive needs neither and skips the look-up.
  if (!needed.empty() || drive->type == drives::kDriveTypeShared) {
    try {
      admin = deps_.get_user(user_id);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "get admin from nlp-go failed", &e);
    }
  }
  try {
    // Each requested change needs its own permission and one missing permission refuses the whole
    // patch: a caller who may rename but not resize gets 403 for a body with both fields, and the
    // name stays.
    for (const auto& p : needed) {
      if (!deps_.drives->CheckUserPermission(user_id, drive->id, admin.IsOwner(), p)) {
        return base.AbortWithInternalError(c, 403, "insufficient shared drive permissions", nullptr);
      }
    }
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "check permission failed", &e);
  }

  if (drive->type == drives::kDriveTypeUSB) {
    if (req->name) {
      try {
        if (!deps_.usb) throw vask::errors::Internal("no USB drives");
        deps_.usb->RenameUSBDrive(drive->id, *req->name);
      } catch (const std::exception& e) {
        return base.AbortWithError(c, 500, "rename usb drive failed", &e);
      }
    }
    return AnswerNull(c);
  }

  const auto& mgmt = deps_.shared_drives;
  std::optional<model::SharedDrive> shared;
  try {
    if (!mgmt) throw vask::errors::Internal("no shared drive operations");
    // The dereference relies on the id of a found drive being a UUID.
    shared = mgmt->LoadDrive(*model::Uuid::Parse(drive->id));
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "get shared drive failed", &e);
  }
  if (!shared) return base.AbortWithError(c, 404, "drive not found", nullptr);
  if (!shared->IsActive()) return base.AbortWithInternalError(c, 403, "drive is not active", nullptr);
  // An empty patch is answered this late so that it still reports a missing drive with 404 and an
  // inactive one with 403.
  if (!req->name && !req->quota) return AnswerNull(c);

  shareddriveevent::UpdateExtras extras;
  std::vector<std::string> failed;
  if (req->quota) {
    // The old quota is read before the update call, so the event tells what the value was before
    // this request. The name below is handled the same way.
    extras.update_quota = shareddriveevent::UpdateQuota{shared->settings.quota};
    try {
      mgmt->UpdateQuota(*shared, *req->quota, admin);
    } catch (const std::exception& e) {
      // The failure is noted instead of returned, so that a requested name change is still tried.
      deps_.log.Errorf("update quota err: {}", e.what());
      failed.emplace_back("quota");
    }
  }
  if (req->name) {
    extras.update_name = shareddriveevent::UpdateName{shared->name};
    try {
      mgmt->UpdateName(*shared, *req->name, admin);
    } catch (const std::exception& e) {
      deps_.log.Errorf("update name err: {}", e.what());
      failed.emplace_back("name");
    }
  }
  const std::size_t attempted = (req->quota ? 1 : 0) + (req->name ? 1 : 0);
  // One success is enough to publish, since the stored drive has then changed. With quota 9 and a
  // taken name, attempted is 2 and failed holds "name": 1 < 2 publishes, and the caller still gets
  // 500.
  if (failed.size() < attempted) mgmt->PublishUpdate(*shared, std::move(extras));
  if (!failed.empty()) {
    std::string joined;
    for (const auto& f : failed) joined += (joined.empty() ? "" : ", ") + f;
    return base.AbortWithInternalError(c, 500, "edit shared drive failed: " + joined, nullptr);
  }
  AnswerNull(c);
}

void DrivesAPI::UpdateDriveMembers(GroupContext& c) const {
  const auto& base = *deps_.base;
  const auto drive = MustGetDrive(c);
  if (!drive) return;
  // Members belong to shared and USB drives; a personal drive's name may
  // match one of theirs, so it never reaches the name look-ups.
  if (drive->type != drives::kDriveTypeShared && drive->type != drives::kDriveTypeUSB) {
    return base.AbortWithError(c, 400, "drive is not a shared drive or usb drive", nullptr);
  }
  std::string bad_field;
  const auto req = ParseIdRolesBody(c.Req().body, "members", "revokeMemberIds", true, bad_field);
  if (!req) return base.AbortWithBadField(c, "invalid request body", bad_field, nullptr);
  const std::string user_id = frame::GetUserID(c.Context());
  if (user_id.empty()) return base.AbortWithInternalError(c, 401, "missing login user", nullptr);
  if (!deps_.db_service) return base.AbortWithInternalError(c, 500, "check manager failed", nullptr);
  bool manager = false;
  try {
    manager = access::CheckManager(*deps_.db_service, user_id);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "check manager failed", &e);
  }
  if (!manager) {
    // A manager skips these two checks and may name their own id.
    for (const auto& [id, role] : req->entries) {
      if (id == user_id) return base.AbortWithInternalError(c, 403, "cannot add self as member", nullptr);
    }
    for (const auto& id : req->revoke) {
      if (id == user_id) return base.AbortWithInternalError(c, 403, "cannot revoke self as member", nullptr);
    }
  }

  const auto& mgmt = deps_.shared_drives;
  const model::Uuid drive_id = *model::Uuid::Parse(drive->id);
  std::optional<model::SharedDrive> shared;
  try {
    if (!mgmt) throw vask::errors::Internal("no shared drive operations");
    shared = mgmt->LoadDrive(drive_id);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "get shared drive failed", &e);
  }
  if (!shared) return base.AbortWithError(c, 404, "drive not found", nullptr);
  if (!shared->IsActive()) return base.AbortWithInternalError(c, 403, "drive is not active", nullptr);
  model::NosUser admin;
  try {
    admin = deps_.get_user(user_id);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "get admin from nlp-go failed", &e);
  }
  // Without entries or revocations there is nothing to write or to publish, but the drive's
  // existence and state have been checked by now.
  if (req->entries.empty() && req->revoke.empty()) return AnswerNull(c);

  // This copy serves twice: members the request does not mention are carried over from it, and the
  // event reports it as the old list. A drive without a member list counts as one with no members.
  const std::vector<model::Member> before = shared->members.value_or(std::vector<model::Member>{});
  std::set<std::string> revoked;
  try {
    for (const auto& id : req->revoke) {
      // A manager's id is left out of the revoked set, so naming a manager in the revocations has
      // no effect on the list.
      if (!access::CheckManager(*deps_.db_service, id)) revoked.insert(id);
    }
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "check manager failed", &e);
  }
  // The update takes the complete new list, not a difference. Listed members come first, then the
  // old ones that are neither listed nor revoked. With before = {ed, vic}, entries = {other, vic}
  // and vic revoked, the result is other, vic with the new role, ed.
  std::vector<model::Member> next;
  std::set<std::string> listed;
  for (const auto& [id, role] : req->entries) {
    const auto uuid = model::Uuid::Parse(id);
    if (!uuid) return base.AbortWithError(c, 400, "invalid user id", nullptr);
    model::Member m;
    m.user.basic.id = *uuid;
    m.role = role;
    next.push_back(std::move(m));
    // The canonical text of the UUID is stored, because the merge below compares it with ids
    // printed by the same String().
    listed.insert(uuid->String());
  }
  try {
    // At this point the list holds just the members of the request. Checked after the merge, an
    // old member who is no longer known could block every later edit.
    mgmt->CheckMembersKnown(next);
  } catch (const std::exception& e) {
    if (vask::errors::KindOf(e) == vask::errors::Kind::kInvalid) return base.AbortWithError(c, 400, e.what(), &e);
    return base.AbortWithInternalError(c, 500, "check members failed", &e);
  }
  for (const auto& m : before) {
    const std::string id = m.user.basic.id.String();
    if (!revoked.contains(id) && !listed.contains(id)) next.push_back(m);
  }

  // As the v1 edit: making or removing an admin needs the admin-change
  // permission, and a caller who is no manager keeps their own role.
  try {
    std::vector<model::Permission> admins;
    // ParseMembers reports through admins whether the new list needs the admin-change permission;
    // when it stays empty, that permission is not asked for.
    mgmt->ParseMembers(next, admins, drive_id);
    if (!admins.empty() &&
        !deps_.drives->CheckUserPermission(user_id, drive->id, admin.IsOwner(), model::PermissionEditAdmins)) {
      return base.AbortWithInternalError(c, 403, "insufficient shared drive permissions", nullptr);
    }
    const auto caller = model::Uuid::Parse(user_id);
    // This looks at the merged list, so it has to come after the merge and before the write.
    if (caller && mgmt->CheckEditSelf(next, drive_id, *caller)) {
      return base.AbortWithInternalError(c, 403, "cannot change own membership", nullptr);
    }
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "check permission failed", &e);
  }

  try {
    mgmt->UpdateMembers(*shared, next, admin);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "update members failed", &e);
  }
  shareddriveevent::UpdateExtras extras;
  extras.update_members = shareddriveevent::UpdateMembers{before};
  // Publishing follows a successful update only; the failure path above returns first, so no event
  // tells of a change that was not stored.
  mgmt->PublishUpdate(*shared, std::move(extras));
  AnswerNull(c);
}

}  // namespace sundrel::api::drivesapi
