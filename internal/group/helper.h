#pragma once

// The one way other packages ask about groups:
//
//   for (const std::string& id : group::GetGroupIDsByUserID(user_id)) ...
//   auto viewers = group::ExpandDriveUserIDsWithGroup(drive_id, direct_user_ids);
//
// The package functions never fail: until start-up has set the helper over
// the group service they log "group helper not initialized" and answer empty,
// and the helper answers empty (logging a warning) when the service fails.

#include <memory>
#include <string>
#include <vector>

#include "internal/group/grouptypes/service.h"
#include "internal/model/policy.h"
#include "internal/model/uuid/uuid.h"
#include "vask/ctx/context.h"
#include "vask/database/database.h"
#include "vask/logger/logger.h"

namespace sundrel::group {

using grouptypes::UserGroupMap;

class GroupHelper {
 public:
  virtual ~GroupHelper() = default;
  // The given users plus the members of every group holding a role on the
  // drive, distinct and sorted; the given list unchanged when the groups
  // cannot be resolved.
  virtual std::vector<std::string> ExpandDriveUserIDsWithGroup(const vask::ctx::Context& ctx, const std::string& drive_id,
                                                               const std::vector<std::string>& user_ids) = 0;
  virtual std::vector<model::Group> GetAllGroups(const vask::ctx::Context& ctx) = 0;
  // The only one that throws: the service's error (GroupNotFound included).
  virtual model::Group GetGroup(const vask::ctx::Context& ctx, const model::Uuid& id) = 0;
  virtual std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context& ctx, const std::string& user_id) = 0;
  virtual UserGroupMap GetUserGroupMap(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids) = 0;
  virtual std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context& ctx,
                                                        const std::vector<std::string>& group_ids) = 0;
};

// A helper over the group service; `db` is the database service, read for
// the groups holding roles on a drive. `logger` is the "groupService" topic.
std::shared_ptr<GroupHelper> NewGroupHelper(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db,
                                            std::shared_ptr<grouptypes::Service> service);

// The process-wide helper. Start-up sets it once, right after building the
// group service; until then it is null.
void SetGroupHelper(std::shared_ptr<GroupHelper> helper);
std::shared_ptr<GroupHelper> GetGroupHelper();

// Where the package functions log while no helper is set (standard error by
// default).
void SetStandardLogger(vask::logger::Logger logger);

// Forwarders to the process-wide helper; empty answers while it is unset.
std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context& ctx, const std::string& user_id);
std::vector<std::string> ExpandDriveUserIDsWithGroup(const vask::ctx::Context& ctx, const std::string& drive_id,
                                                     const std::vector<std::string>& user_ids);
UserGroupMap GetUserGroupMap(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids);
std::vector<model::Group> GetAllGroups(const vask::ctx::Context& ctx);

// The same with the background context.
std::vector<std::string> GetGroupIDsByUserID(const std::string& user_id);
std::vector<std::string> ExpandDriveUserIDsWithGroup(const std::string& drive_id, const std::vector<std::string>& user_ids);
UserGroupMap GetUserGroupMap(const std::vector<std::string>& user_ids);
std::vector<model::Group> GetAllGroups();

}  // namespace sundrel::group
