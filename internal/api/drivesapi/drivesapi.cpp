#include "internal/api/drivesapi/drivesapi.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/drivesapi/bodies.h"
#include "internal/api/frame/base.h"
#include "internal/drives/drive.h"
#include "internal/group/grouptypes/errors.h"
#include "internal/group/grouptypes/service.h"
#include "internal/model/uuid/uuid.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/jsonx/jsonx.h"
#include "vask/strings/strings.h"

namespace sundrel::api::drivesapi {

using vask::http::router::GroupContext;

namespace {

bool Blank(const std::string& s, bool refuse_blank) {
  return s.empty() || (refuse_blank && vask::strings::Trim(s).empty());
}

}  // namespace

std::optional<IdRolesBody> ParseIdRolesBody(const std::string& body, std::string_view entries_key,
                                            std::string_view revoke_key, bool refuse_blank, std::string& field) {
  field.clear();
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  field = vask::jsonx::MemberBesideFields(j, {entries_key, revoke_key});
  if (!field.empty()) return std::nullopt;
  IdRolesBody out;
  if (auto it = j.find(entries_key); it != j.end() && !it->is_null()) {
    field = entries_key;
    if (!it->is_array()) return std::nullopt;
    for (const auto& entry : *it) {
      if (!entry.is_object()) return std::nullopt;
      const auto id = entry.find("id");
      const auto role = entry.find("role");
      if (id == entry.end() || role == entry.end() || !id->is_string() || !role->is_string() ||
          Blank(id->get<std::string>(), refuse_blank) || Blank(role->get<std::string>(), refuse_blank)) {
        return std::nullopt;
      }
      out.entries.emplace_back(id->get<std::string>(), role->get<std::string>());
    }
  }
  if (auto it = j.find(revoke_key); it != j.end() && !it->is_null()) {
    field = revoke_key;
    if (!it->is_array()) return std::nullopt;
    for (const auto& id : *it) {
      if (!id.is_string()) return std::nullopt;
      out.revoke.push_back(id.get<std::string>());
    }
  }
  field.clear();
  return out;
}

void DrivesAPI::UpdateGroupPermissions(GroupContext& c) const {
  const auto& base = *deps_.base;
  const std::string drive_id = c.Param("driveId");
  const auto uuid = model::Uuid::Parse(drive_id);
  if (!uuid) return base.AbortWithError(c, 400, "invalid drive id not uuid", nullptr);

  drives::Drive drive;
  try {
    drive = deps_.drives->GetDrive(drive_id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
      return base.AbortWithError(c, 404, "drive not found", &e);
    }
    return base.AbortWithError(c, 500, "get drive failed", &e);
  }
  if (drive.type != drives::kDriveTypeShared && drive.type != drives::kDriveTypeUSB) {
    return base.AbortWithError(c, 400, "drive is not a shared drive or usb drive", nullptr);
  }

  const std::string user_id = frame::GetUserID(c.Context());
  if (user_id.empty()) return base.AbortWithInternalError(c, 401, "get login user failed", nullptr);
  model::NosUser admin;
  try {
    admin = deps_.get_user(user_id);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "get admin user from nlp failed", &e);
  }

  std::string bad_field;
  const auto req = ParseIdRolesBody(c.Req().body, "groupPermissions", "revokeGroupIds", false, bad_field);
  if (!req) return base.AbortWithBadField(c, "invalid request body", bad_field, nullptr);
  std::vector<group::grouptypes::UpdateGroupRole> updates;
  for (const auto& [id, role] : req->entries) {
    const auto group_id = model::Uuid::Parse(id);
    if (!group_id) {
      const vask::errors::Error cause(vask::errors::Kind::kInvalid, "invalid group id " + id);
      return base.AbortWithError(c, 400, "parse update group roles err", &cause);
    }
    updates.push_back({*group_id, role});
  }
  std::vector<model::Uuid> revoke;
  for (const auto& id : req->revoke) {
    const auto group_id = model::Uuid::Parse(id);
    if (!group_id) {
      const vask::errors::Error cause(vask::errors::Kind::kInvalid, "invalid group id " + id);
      return base.AbortWithError(c, 400, "parse revoke group ids err", &cause);
    }
    revoke.push_back(*group_id);
  }

  try {
    if (!deps_.groups) throw vask::errors::Internal("no group service");
    deps_.groups->UpdateDriveGroupRoles(c.Context(), admin, *uuid, updates, revoke);
  } catch (const std::exception& e) {
    // A group id no group has: nothing was changed.
    if (group::grouptypes::IsGroupNotFound(e)) return base.AbortWithError(c, 404, "group not found", &e);
    return base.AbortWithInternalError(c, 500, "update drive group roles failed", &e);
  }
  c.Writer().WriteHeader(204);
}

DrivesAPI::DrivesAPI(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.service_paths) throw vask::errors::Internal("drives handlers need the service paths");
}

std::shared_ptr<DrivesAPI> New(Deps deps) { return std::make_shared<DrivesAPI>(std::move(deps)); }

}  // namespace sundrel::api::drivesapi
