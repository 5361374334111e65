#include "internal/api/drivesapi/drivesapi.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/drives/drive.h"
#include "internal/group/grouptypes/service.h"
#include "internal/model/uuid/uuid.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::drivesapi {

using vask::http::router::GroupContext;

namespace {

struct GroupPermissionsReq {
  std::vector<std::pair<std::string, std::string>> permissions;  // id, role
  std::vector<std::string> revoke;
};

// None when the body is no object of the expected shape, or an entry lacks
// its id or role.
std::optional<GroupPermissionsReq> ParseGroupPermissions(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  GroupPermissionsReq req;
  if (auto it = j.find("groupPermissions"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& entry : *it) {
      if (!entry.is_object()) return std::nullopt;
      const auto id = entry.find("id");
      const auto role = entry.find("role");
      if (id == entry.end() || role == entry.end() || !id->is_string() || !role->is_string() ||
          id->get<std::string>().empty() || role->get<std::string>().empty()) {
        return std::nullopt;
      }
      req.permissions.emplace_back(id->get<std::string>(), role->get<std::string>());
    }
  }
  if (auto it = j.find("revokeGroupIds"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& id : *it) {
      if (!id.is_string()) return std::nullopt;
      req.revoke.push_back(id.get<std::string>());
    }
  }
  return req;
}

}  // namespace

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

  const auto req = ParseGroupPermissions(c.Req().body);
  if (!req) return base.AbortWithError(c, 400, "invalid request body", nullptr);
  std::vector<group::grouptypes::UpdateGroupRole> updates;
  for (const auto& [id, role] : req->permissions) {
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
    return base.AbortWithInternalError(c, 500, "update drive group roles failed", &e);
  }
  c.Writer().WriteHeader(204);
}

std::shared_ptr<DrivesAPI> New(Deps deps) { return std::make_shared<DrivesAPI>(std::move(deps)); }

}  // namespace sundrel::api::drivesapi
