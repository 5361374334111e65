#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/model/policy.h"
#include "internal/model/uuid/uuid.h"
#include "vask/ctx/context.h"

namespace sundrel::group::grouptypes {

// User id (text) to the ids (text) of the groups that hold the user.
using UserGroupMap = std::map<std::string, std::set<std::string>>;

// The group service as the rest of the program sees it. Every operation
// throws vask::errors::Error on failure; a missing group is GroupNotFound.
// The operations on group drive roles join this interface with the role
// store.
class Service {
 public:
  virtual ~Service() = default;

  // All cached groups, in directory order.
  virtual std::vector<model::Group> GetAllGroups(const vask::ctx::Context& ctx) = 0;
  // One group; a group missing from the cache is looked up in the directory.
  virtual model::Group GetGroup(const vask::ctx::Context& ctx, const model::Uuid& id) = 0;
  // Ids of the groups holding the user, sorted ascending; the user id must
  // be a UUID.
  virtual std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context& ctx, const std::string& user_id) = 0;
  // Users (all of them when `user_ids` is empty) that are in at least one group.
  virtual UserGroupMap GetUserGroupMap(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids) = 0;
  // Members of the given groups, distinct and sorted ascending.
  virtual std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context& ctx,
                                                        const std::vector<std::string>& group_ids) = 0;
  virtual void PostRestore() = 0;
  virtual std::vector<model::Group> RefreshGroups(const vask::ctx::Context& ctx) = 0;
  virtual void SyncGroups(const vask::ctx::Context& ctx) = 0;
  virtual void UpdateGroupUsers(const vask::ctx::Context& ctx, const model::Uuid& id) = 0;
};

}  // namespace sundrel::group::grouptypes
