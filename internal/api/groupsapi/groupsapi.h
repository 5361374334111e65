#pragma once

// The groups routes: over v1 the managers list, create, rename and delete
// groups and replace their members, written to the database directly, with
// the storage profile of every user whose membership changed applied again
// and the group service told (so the group can hold drive roles, and a
// deleted group's roles go);
// over v2 groups are read with the roles they hold on drives and their drive
// roles changed through the group service.
//
//   auto groups = std::make_shared<groupsapi::GroupsAPI>(std::move(deps));
//   {"POST", "/v1/groups", [groups](Context& c) { groups->CreateGroup(c); }},
//   v2.GET("/:groupId", {[groups](GroupContext& c) { groups->GetGroupV2(c); }});
//
// The built-in managers group can be neither edited nor deleted. Handlers
// answer through their context and never throw.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/frame/api.h"
#include "internal/api/frame/base.h"
#include "internal/model/user.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::group::grouptypes {
class Service;
}  // namespace sundrel::group::grouptypes
namespace sundrel::strchecker {
class CheckerFactory;
}  // namespace sundrel::strchecker
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::api::groupsapi {

using model::Uuid;

struct Deps {
  vask::logger::Logger log;  // topic "api"
  std::shared_ptr<const frame::ApiBase> base;
  std::function<std::shared_ptr<vask::database::DB>()> db;
  std::shared_ptr<const strchecker::CheckerFactory> str_checkers;
  // Quotas and SMB drive switches of re-applied storage profiles.
  std::shared_ptr<model::PolicyDaemon> policy_daemon;
  // The pools' service paths, where the personal drives of re-applied
  // profiles lie; they outlive the handlers (null: no profile is applied).
  const zdpath::ServicePaths* service_paths = nullptr;
  // The group service (v2).
  std::shared_ptr<group::grouptypes::Service> groups;
  // The directory user of an id (v2 changes name their performer).
  std::function<model::NosUser(const std::string& id)> directory_user;
};

class GroupsAPI {
 public:
  explicit GroupsAPI(Deps deps);

  // v1.
  void GetGroups(vask::http::router::Context& c) const;
  void CreateGroup(vask::http::router::Context& c) const;
  void EditGroup(vask::http::router::Context& c) const;
  void DeleteGroup(vask::http::router::Context& c) const;
  // v2.
  void GetGroupsV2(vask::http::router::GroupContext& c) const;
  void GetGroupV2(vask::http::router::GroupContext& c) const;
  void UpdateGroupDrivePermissions(vask::http::router::GroupContext& c) const;

  // Picks and applies the best storage profile of each user, one after the
  // other; failures are logged and the next user goes on.
  void ReapplyProfiles(const std::vector<Uuid>& user_ids) const;

 private:
  std::shared_ptr<vask::database::DB> DB() const;
  bool IsManager(const std::string& id) const;
  // ErrInvalidName for a name the "GROUP_NAME" checker refuses.
  void CheckName(const std::string& name) const;
  // The group of the path through the group service; none when it has
  // answered.
  std::optional<model::Group> PathGroup(vask::http::router::GroupContext& c) const;

  Deps deps_;
};

// The handler object with every collaborator `deps` leaves null taken from
// the API record (the group service has none there: the v2 routes then
// answer 500).
std::shared_ptr<GroupsAPI> NewGroupsAPI(frame::API& api, Deps deps = {});

// The storage-profile daemon operations over the configuration daemon
// client, which outlives them.
std::shared_ptr<model::PolicyDaemon> PolicyDaemonOf(client::Daemon& zdc);

// The three v2 routes on "/v2/groups"; the change behind the manager guard.
void RegisterV2(vask::http::router::RouteGroup& g, vask::http::router::GroupHandler manager_only,
                std::shared_ptr<GroupsAPI> groups);

}  // namespace sundrel::api::groupsapi
