#pragma once

// The one way other packages ask about groups: the program holds one
// HelperSlot, hands it to every part that asks, and sets the helper over the
// group service in it once that service exists.
//
//   for (const std::string& id : groups.GetGroupIDsByUserID(user_id)) ...
//   auto viewers = groups.ExpandDriveUserIDsWithGroup(drive_id, direct_user_ids);
//
// The slot's questions never fail: until start-up has set the helper (and
// after teardown has taken it out) they log "group helper not initialized"
// and answer empty, and the helper answers empty (logging a warning) when
// the service fails.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/drives/drive.h"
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

// The helper once start-up has set it; the drive registry's group lookups
// are its questions with the background context. Safe from any thread.
class HelperSlot final : public drives::GroupLookup {
 public:
  // `log` takes "group helper not initialized" (standard error by default).
  HelperSlot();
  explicit HelperSlot(vask::logger::Logger log);
  HelperSlot(const HelperSlot&) = delete;
  HelperSlot& operator=(const HelperSlot&) = delete;

  // Start-up sets it right after building the group service; teardown sets
  // null.
  void Set(std::shared_ptr<GroupHelper> helper);
  std::shared_ptr<GroupHelper> Get() const;

  // Forwarders to the helper; empty answers while it is unset.
  std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context& ctx, const std::string& user_id) const;
  std::vector<std::string> ExpandDriveUserIDsWithGroup(const vask::ctx::Context& ctx, const std::string& drive_id,
                                                       const std::vector<std::string>& user_ids) const;
  UserGroupMap GetUserGroupMap(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids) const;
  std::vector<model::Group> GetAllGroups(const vask::ctx::Context& ctx) const;

  // The same with the background context.
  std::vector<std::string> GetGroupIDsByUserID(const std::string& user_id) override;
  std::vector<std::string> ExpandDriveUserIDsWithGroup(const std::string& drive_id,
                                                       const std::vector<std::string>& user_ids) override;
  UserGroupMap GetUserGroupMap(const std::vector<std::string>& user_ids) const;
  std::vector<model::Group> GetAllGroups() const;

 private:
  // The helper, or null after logging that there is none.
  std::shared_ptr<GroupHelper> HelperOrWarn() const;

  std::atomic<std::shared_ptr<GroupHelper>> helper_;
  mutable std::mutex log_mu_;
  vask::logger::Logger log_;
};

}  // namespace sundrel::group
