#pragma once

// The group service's implementation, shared by its two sources: lookups,
// sync and event handlers (service.cpp) and role changes with their
// propagation (role_propagation.cpp).

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/group/service.h"
#include "vask/observer/subject/subject.h"
#include "vask/workers/task_group.h"

namespace sundrel::group {

// A caller's context bounded by the service's lifetime: it ends when either
// ends, and when the bound goes.
class BoundContext {
 public:
  BoundContext(const vask::ctx::Context& caller, const std::stop_token& lifetime);
  ~BoundContext();
  BoundContext(const BoundContext&) = delete;
  BoundContext& operator=(const BoundContext&) = delete;
  const vask::ctx::Context& ctx() const { return ctx_; }

 private:
  using Callback = std::stop_callback<std::function<void()>>;
  std::stop_source source_;
  vask::ctx::Context ctx_;
  std::optional<Callback> on_caller_;
  std::optional<Callback> on_lifetime_;
};

// "context canceled" or "context deadline exceeded" for an ended context.
vask::errors::Error ContextError(const vask::ctx::Context& ctx);

// Throws the errors of one operation as one, the first error's codes kept
// (a partial success stays recognisable); none: nothing is thrown.
void ThrowJoined(const std::vector<vask::errors::Error>& errors);

class ServiceImpl final : public Service {
 public:
  ServiceImpl(vask::logger::Logger logger, ServiceDeps deps, ServiceConfig cfg);
  ~ServiceImpl() override;

  // Lookups, sync and handlers (service.cpp).
  std::vector<model::Group> GetAllGroups(const vask::ctx::Context& ctx) override;
  model::Group GetGroup(const vask::ctx::Context& ctx, const model::Uuid& id) override;
  std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context& ctx, const std::string& user_id) override;
  grouptypes::UserGroupMap GetUserGroupMap(const vask::ctx::Context& ctx,
                                           const std::vector<std::string>& user_ids) override;
  std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context& ctx,
                                                const std::vector<std::string>& group_ids) override;
  void PostRestore() override;
  std::vector<model::Group> RefreshGroups(const vask::ctx::Context& ctx) override;
  void SyncGroups(const vask::ctx::Context& ctx) override;
  void UpdateGroupUsers(const vask::ctx::Context& ctx, const model::Uuid& id) override;
  grouptypes::GroupDriveRolesMap GetAllGroupDriveRolesMap(const vask::ctx::Context& ctx) override;
  grouptypes::GroupDriveRolesMap GetGroupDriveRolesMap(const vask::ctx::Context& ctx,
                                                       const std::vector<model::Uuid>& group_ids) override;
  grouptypes::DriveGroupRolesMap GetDriveGroupRolesMap(const vask::ctx::Context& ctx,
                                                       const std::vector<model::Uuid>& drive_ids) override;
  void Start() override;
  void Close() override;
  std::shared_ptr<GroupCacheManager> Cache() override { return cfg_.cache; }
  void OnSharedDriveChanged(vask::observer::subject::Observable& changes) override;
  void OnGroupAdded(const model::Uuid& group_id) override;
  void OnGroupUpdated(const model::Uuid& group_id) override;
  void OnGroupDeleted(const model::Uuid& group_id) override;
  void OnUserChanged(const std::any& body) override;

  // Role changes (role_propagation.cpp).
  void UpdateGroupDriveRoles(const vask::ctx::Context& ctx, const model::NosUser& admin, const model::Group& group,
                             const std::vector<grouptypes::UpdateDriveRole>& updates,
                             const std::vector<model::Uuid>& revoke_drive_ids) override;
  void UpdateDriveGroupRoles(const vask::ctx::Context& ctx, const model::NosUser& admin, const model::Uuid& drive_id,
                             const std::vector<grouptypes::UpdateGroupRole>& updates,
                             const std::vector<model::Uuid>& revoke_group_ids) override;
  vask::observer::subject::Observable& OnDriveGroupRolesChanged() override { return changes_; }

  // The weak self the subscriptions hold.
  std::weak_ptr<ServiceImpl> self;

 private:
  std::vector<model::Group> RefreshOn(const vask::ctx::Context& ctx);
  void CleanupOrphanedGroups(const std::vector<model::Uuid>& group_ids);
  // Rewrites the drive's SMB share from its row.
  void TriggerSambaConfigUpdate(const model::Uuid& drive_id);
  void ReportAssignments(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids);
  // Runs fn in a task of its own that Close waits for.
  void Spawn(std::function<void()> fn);

  void SendGroupDriveRolesNotifications(const UpdateGroupDriveRoleResult& result,
                                        const std::vector<std::string>& original_users);
  void SendDriveGroupRolesChangeEvents(const std::vector<model::Uuid>& drive_ids,
                                       const std::vector<std::string>& original_users);
  void SendGroupDriveRolesSystemLogs(const model::Group& group, const UpdateGroupDriveRoleResult& result,
                                     const model::NosUser& admin);
  void SendDriveGroupRolesSystemLogs(const std::map<model::Uuid, model::Group>& groups,
                                     const UpdateGroupDriveRoleResult& result, const model::NosUser& admin,
                                     const model::Uuid& drive_id);

  vask::logger::Logger logger_;
  ServiceDeps deps_;
  ServiceConfig cfg_;
  std::stop_source lifetime_;
  vask::observer::subject::Subject changes_;
  // Held for writing by the two role updates for their whole run.
  std::shared_mutex role_mu_;

  // Last: joined before the members its tasks use go.
  vask::workers::TaskGroup tasks_;
};

}  // namespace sundrel::group
