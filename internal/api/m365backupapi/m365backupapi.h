#pragma once

// The Microsoft 365 backup handlers under "/api/v2/m365-backup": the task
// guards (task pool ready, encryption lock), the mapping of task-open
// errors, and the task user handlers (users with their backup status, the
// choice of users, run now, delete a user's data, the error list of a
// user's last backup). Every route is also behind the manager guard, which
// the route table puts first.
//
//   auto api = m365backupapi::New({.base = base, .service = svc});
//   task.GET("/users", {manager, api->Handler("GetTaskUsers")});
//   task.POST("/run-backup", {manager, api->TaskPoolReady(), api->Handler("TriggerTaskBackup")});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/protect/m365backup/onboarding/signin.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::api::frame {
struct ApiBase;
}
namespace sundrel::model {
struct NosUser;
}
namespace sundrel::protect::m365backup::model {
struct M365BackupTask;
}
namespace sundrel::protect::m365backup::onboarding {
class Onboarding;
}
namespace sundrel::protect::m365backup::service {
class Service;
class Task;
struct UserWithStates;
}  // namespace sundrel::protect::m365backup::service

namespace sundrel::api::m365backupapi {

class OnboardingAPI;

inline constexpr std::string_view kStoragePoolLockedMessage =
    "Storage pool is locked. Please unlock it to access encrypted backup data.";
inline constexpr std::size_t kMaxErrorListPath = 256;

struct Deps {
  std::shared_ptr<const frame::ApiBase> base;
  std::shared_ptr<protect::m365backup::service::Service> service;
  // The provision state of a pool (0 none, 1 provisioning, 2 provisioned,
  // 3 failed); throws when the pool is unknown. Unset: the base's pool
  // manager.
  std::function<int(const std::string& pool_id)> provision_state;
  std::string cloud_auth_base_url;  // "m365backup"."qxCloudAuthBaseUrl"
  // The directory's record of a console user (the acting user's name in
  // task events, a task's creator); throws when it cannot be read. Unset:
  // the base's directory client.
  std::function<sundrel::model::NosUser(const std::string& user_id)> get_user;
  // The bytes used below a path, writes not yet committed included; throws
  // when the quota cannot be read. Unset: the base's configuration daemon.
  std::function<std::int64_t(const std::string& path)> path_usage;
  // Tenant onboarding (onboarding_handlers.h); unset: one over the
  // service. The console's cloud status, for the cloud sign-in.
  std::shared_ptr<protect::m365backup::onboarding::Onboarding> onboarding;
  protect::m365backup::onboarding::CloudStatusFunc cloud_status;
};

// Made by New: the route handlers it hands out keep it alive.
class M365BackupAPI : public std::enable_shared_from_this<M365BackupAPI> {
 public:
  explicit M365BackupAPI(Deps deps);

  // The handler of a route table name, or none when it is not built.
  std::optional<vask::http::router::GroupHandler> Handler(std::string_view name);
  // Whether the route of that name is behind the task pool guard.
  static bool NeedsTaskPool(std::string_view name);

  vask::http::router::GroupHandler TaskPoolReady();
  vask::http::router::GroupHandler EncryptionLock();

  void GetTaskUsers(vask::http::router::GroupContext& c);
  void UpdateTaskUserBackups(vask::http::router::GroupContext& c);
  void TriggerTaskBackup(vask::http::router::GroupContext& c);
  void DeleteTaskUserData(vask::http::router::GroupContext& c);
  void GetErrorList(vask::http::router::GroupContext& c);

  // Tasks and tenants.
  void CreateTask(vask::http::router::GroupContext& c);
  void GetTasks(vask::http::router::GroupContext& c);
  void GetTask(vask::http::router::GroupContext& c);
  void UpdateTask(vask::http::router::GroupContext& c);
  void DeleteTask(vask::http::router::GroupContext& c);
  void DeleteTenant(vask::http::router::GroupContext& c);

  // OneDrive browse (browse_handlers.cpp): the user's summary, listings,
  // one item with its breadcrumb, a user's versions across tasks.
  void GetOneDriveInfo(vask::http::router::GroupContext& c);
  void ListOneDriveFiles(vask::http::router::GroupContext& c);
  void GetOneDriveFileInfo(vask::http::router::GroupContext& c);
  void GetOneDriveUserVersions(vask::http::router::GroupContext& c);
  // The browse handler of a route table name, or none.
  std::optional<vask::http::router::GroupHandler> BrowseHandler(std::string_view name);
  // True when the user id can name files and is a user of the task's
  // tenant; otherwise it has answered (404 "user not found").
  bool RequireTaskUser(vask::http::router::GroupContext& c, const std::string& task_id, const std::string& user_id);
  // The bytes the task's directory uses on its pool; 0 when the quota
  // cannot be read.
  std::int64_t GetTaskUsage(const std::string& task_id, const std::string& pool_id);

  void TaskPoolReadyMiddleware(vask::http::router::GroupContext& c);
  void EncryptionLockMiddleware(vask::http::router::GroupContext& c);
  // True when the pool is provisioned; otherwise it has answered.
  bool RequireProvisionedStoragePool(vask::http::router::GroupContext& c, const std::string& pool_id,
                                     const std::string& context);
  // False without an error; otherwise it has answered.
  bool HandleOpenTaskError(vask::http::router::GroupContext& c, const std::exception* e);
  void AbortWithStoragePoolLocked(vask::http::router::GroupContext& c, const std::string& pool_id,
                                  std::string_view message);

 private:
  // The open task, or null after answering its open error.
  std::shared_ptr<protect::m365backup::service::Task> OpenTaskOrAnswer(vask::http::router::GroupContext& c,
                                                                       const std::string& task_id);
  // The task row named by the path, or none after answering 404 or 500.
  std::optional<protect::m365backup::model::M365BackupTask> TaskRowOrAnswer(vask::http::router::GroupContext& c);
  bool EncryptionLocked(const protect::m365backup::model::M365BackupTask& task);
  // The directory's record of the user, none when it cannot be read.
  std::optional<sundrel::model::NosUser> LookupUser(const std::string& user_id);
  // The authenticated user's id and display name when the directory knows
  // the user.
  std::optional<std::pair<std::string, std::string>> ActingUser(vask::http::router::GroupContext& c);

  std::shared_ptr<const frame::ApiBase> base_;
  std::shared_ptr<protect::m365backup::service::Service> service_;
  std::function<int(const std::string&)> provision_state_;
  std::string cloud_auth_base_url_;
  std::function<sundrel::model::NosUser(const std::string&)> get_user_;
  std::function<std::int64_t(const std::string&)> path_usage_;
  std::shared_ptr<OnboardingAPI> onboarding_api_;
};

std::shared_ptr<M365BackupAPI> New(Deps deps);

// The aggregated status of a user's states ("in-progress", "failed", ...).
std::string AggregateUserStatus(const protect::m365backup::service::UserWithStates& u);
// "M365_Backup_<name>_Mar-07-2025_14-03-09.log" (local time).
std::string ErrorListDownloadName(const std::string& user_name, std::chrono::system_clock::time_point at);
// Escapes a text as one URL path segment.
std::string PathSegmentEscape(std::string_view s);
// The recognised items of an "expand" list ("usage, createdBy"), each
// trimmed of surrounding spaces; others are dropped.
std::set<std::string> QueryExpands(const std::string& expand);

}  // namespace sundrel::api::m365backupapi
