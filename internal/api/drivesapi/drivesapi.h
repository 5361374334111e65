#pragma once

// The drives handlers ("/api/v{1,2}/drives/:driveId/..."). Built so far:
// the group permissions of a shared or USB drive, which the group service
// sets and carries on to SMB, the directory's assignments and the events.
//
//   auto api = drivesapi::New({.base = base, .drives = registry, .get_user = lookup, .groups = group_service});
//   route.POST("/group-permissions", {permission_guard, [api](auto& c) { api->UpdateGroupPermissions(c); }});

#include <functional>
#include <memory>
#include <string>

#include "internal/model/user.h"

#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::api::frame {
struct ApiBase;
}
namespace sundrel::drives {
class Drives;
}
namespace sundrel::group::grouptypes {
class Service;
}

namespace sundrel::api::drivesapi {

struct Deps {
  vask::logger::Logger log;  // topic "api"
  std::shared_ptr<const frame::ApiBase> base;
  std::shared_ptr<drives::Drives> drives;
  // The acting user's directory record; throws on failure.
  std::function<model::NosUser(const std::string& user_id)> get_user;
  std::shared_ptr<group::grouptypes::Service> groups;
};

class DrivesAPI {
 public:
  explicit DrivesAPI(Deps deps) : deps_(std::move(deps)) {}

  // POST {"groupPermissions": [{"id", "role"}], "revokeGroupIds": [...]}:
  // every id is checked before anything changes; 204 on success.
  void UpdateGroupPermissions(vask::http::router::GroupContext& c) const;

 private:
  Deps deps_;
};

std::shared_ptr<DrivesAPI> New(Deps deps);

}  // namespace sundrel::api::drivesapi
