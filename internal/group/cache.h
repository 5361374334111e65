#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/group/grouptypes/service.h"
#include "internal/model/policy.h"
#include "internal/model/uuid/uuid.h"
#include "internal/nlpgo/client.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::group {

// A published list of groups, in directory order. Lists and records handed
// out are never changed afterwards (every change publishes a new snapshot),
// so they may be read without a lock for as long as they are held.
using GroupList = std::shared_ptr<const std::vector<model::Group>>;
using GroupRef = std::shared_ptr<const model::Group>;

// The console's own groups (made over the groups routes, type "custom") with
// their member ids; throws on failure.
using ConsoleGroupsFn = std::function<std::vector<model::Group>()>;

// The in-memory copy of the directory's groups and of the console's own
// groups, with their member ids. A directory group and a console group of
// one id are the directory's. Failures throw and leave the current snapshot
// published.
class GroupCacheManager {
 public:
  virtual ~GroupCacheManager() = default;
  // Adds the console's or the directory's group of that id unless it is
  // cached already (the cached copy is kept); GroupNotFound when neither
  // has it.
  virtual void AddGroup(const vask::ctx::Context& ctx, const model::Uuid& id) = 0;
  virtual GroupList GetAllGroups(const vask::ctx::Context& ctx) = 0;
  // GroupNotFound when the group is not cached.
  virtual GroupRef GetGroup(const vask::ctx::Context& ctx, const model::Uuid& id) = 0;
  // Users (every group member when `user_ids` is empty, else only those of
  // them) with the groups holding them; users in no group are absent.
  virtual grouptypes::UserGroupMap GetUserGroupMap(const vask::ctx::Context& ctx,
                                                   const std::vector<std::string>& user_ids) = 0;
  // Reloads every group from the directory and the console's groups;
  // concurrent refreshes share one directory request.
  virtual GroupList RefreshCache(const vask::ctx::Context& ctx) = 0;
  virtual void RemoveGroup(const model::Uuid& id) = 0;
  // Rereads a cached group's members (a console group's name too); a
  // directory group not cached is left alone, a console group not cached
  // is added.
  virtual void UpdateGroupUsers(const vask::ctx::Context& ctx, const model::Uuid& id) = 0;
};

// An empty cache over the directory client and the console's groups (none
// when `console_groups` is empty).
std::shared_ptr<GroupCacheManager> NewGroupCacheManager(vask::logger::Logger logger,
                                                        std::shared_ptr<nlpgo::Client> nlp_client,
                                                        ConsoleGroupsFn console_groups = {});

}  // namespace sundrel::group
