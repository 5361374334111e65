#pragma once

// The Microsoft 365 backup handlers under "/api/v2/m365-backup": the task
// guards (task pool ready, encryption lock), the mapping of task-open
// errors, and the task user handlers (users with their backup status, the
// choice of users, run now, delete a user's data, the error list of a
// user's last backup). Every route is also behind the manager guard, which
// the route table puts first.
//
//   auto api = m365backupapi::New({.base = base, .service = svc});
//   task.GET("/users", {manager, api->Handler(&M365BackupAPI::GetTaskUsers)});
//   task.POST("/run-backup", {manager, api->TaskPoolReady(), api->Handler(&M365BackupAPI::TriggerTaskBackup)});

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/protect/m365backup/onboarding/signin.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::frame {
struct ApiBase;
}
namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::storage::multipool {
class Manager;
}  // namespace sundrel::storage::multipool
// Content.
namespace sundrel::filebrowser {
class ContentSniffer;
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
// Tenant users.
namespace sundrel::protect::m365backup::store {
struct TenantUser;
}
namespace sundrel::protect::m365backup::model {
struct CloudBackupState;
}
// Archives.
namespace sundrel::protect::m365backup::archive {
class ArchiveManager;
}
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter
namespace sundrel::notification {
class Manager;
}  // namespace sundrel::notification
// Cloud storage.
namespace sundrel::ncs {
class CloudAPIClient;
}
namespace sundrel::protect::m365backup::service {
class Service;
class Task;
// Encryption.
struct BatchQueues;
struct UserWithStates;
}  // namespace sundrel::protect::m365backup::service

namespace sundrel::api::m365backupapi {

class OnboardingAPI;
// Content: the previews' type detector (content_handlers.cpp).
std::shared_ptr<filebrowser::ContentSniffer> NewContentSniffer();

class M365BackupAPI;
// A route's handler: a method of the backup handlers, or of the tenant
// onboarding ones (onboarding_handlers.h).
using BackupMethod = void (M365BackupAPI::*)(vask::http::router::GroupContext&);
using OnboardingMethod = void (OnboardingAPI::*)(vask::http::router::GroupContext&);

inline constexpr std::string_view kStoragePoolLockedMessage =
    "Storage pool is locked. Please unlock it to access encrypted backup data.";
inline constexpr std::size_t kMaxErrorListPath = 256;

struct Deps {
  std::shared_ptr<const frame::ApiBase> base;
  std::shared_ptr<protect::m365backup::service::Service> service;
  // The client notifications of restores, archives and encryption
  // migrations; null: none are sent.
  std::shared_ptr<notification::Manager> notifications;
  // The system events of finished encryption batches; null: none are sent.
  std::shared_ptr<eventcenter::EventCenter> events;
  // The provision state of a pool (0 none, 1 provisioning, 2 provisioned,
  // 3 failed); throws when the pool is unknown. Unset: the pool manager
  // below.
  std::function<int(const std::string& pool_id)> provision_state;
  // The pools of an unset `provision_state`; null: every read throws
  // Unavailable.
  std::shared_ptr<storage::multipool::Manager> storage_mgr;
  std::string cloud_auth_base_url;  // "m365backup"."qxCloudAuthBaseUrl"
  // The directory's record of a console user (the acting user's name in
  // task events, a task's creator); throws when it cannot be read. Unset:
  // every read throws Unavailable.
  std::function<sundrel::model::NosUser(const std::string& user_id)> get_user;
  // The bytes used below a path, writes not yet committed included; throws
  // when the quota cannot be read. Unset: the configuration daemon below.
  std::function<std::int64_t(const std::string& path)> path_usage;
  // The quotas of an unset `path_usage`; null: every read throws
  // Unavailable. Outlives the API.
  ::sundrel::client::Daemon* zdc = nullptr;
  // Tenant onboarding (onboarding_handlers.h); unset: one over the
  // service. The console's cloud status, for the cloud sign-in.
  std::shared_ptr<protect::m365backup::onboarding::Onboarding> onboarding;
  protect::m365backup::onboarding::CloudStatusFunc cloud_status;
  // Tenant users and the console restore: the service folders of every
  // pool; throws when they cannot be listed. Unset: none can be listed (the
  // console restore answers 500).
  std::function<std::vector<std::string>()> service_paths;
  // Archives: the zip archive jobs; unset: the archive routes answer 500.
  std::function<protect::m365backup::archive::ArchiveManager&()> archives;
  // Cloud storage: the account API client of the cloud information route;
  // null without one.
  std::shared_ptr<ncs::CloudAPIClient> cloud_api;
  // Set when the backup cannot run on this console (no service): every
  // route and guard then answers 503 with this text, and nothing but `base`
  // is used.
  std::string unavailable;
};

// Made by New: the route handlers it hands out keep it alive.
class M365BackupAPI : public std::enable_shared_from_this<M365BackupAPI> {
 public:
  explicit M365BackupAPI(Deps deps);

  // A route's handler bound to this API, which it keeps alive; on an
  // unavailable backup it answers 503 instead.
  vask::http::router::GroupHandler Handler(BackupMethod method);
  // An onboarding route's handler (503 on an unavailable backup), or none
  // without onboarding.
  std::optional<vask::http::router::GroupHandler> Handler(OnboardingMethod method);
  // Whether the route of that handler is behind the task pool guard.
  static bool NeedsTaskPool(BackupMethod method);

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
  // True when the user id can name files and is a user of the task's
  // tenant; otherwise it has answered (404 "user not found").
  bool RequireTaskUser(vask::http::router::GroupContext& c, const std::string& task_id, const std::string& user_id);
  // The bytes the task's directory uses on its pool; 0 when the quota
  // cannot be read.
  std::int64_t GetTaskUsage(const std::string& task_id, const std::string& pool_id);

  // Restorations (restoration_handlers.cpp): start, list, cancel, and the
  // error log of one.
  void CreateOneDriveRestoration(vask::http::router::GroupContext& c);
  void ListOneDriveRestorations(vask::http::router::GroupContext& c);
  void CancelOneDriveRestoration(vask::http::router::GroupContext& c);
  void GetOneDriveRestorationErrors(vask::http::router::GroupContext& c);
  // True after answering a task-open failure (missing task, locked or
  // unready pool) found in `e`.
  bool HandleRestorationTaskError(vask::http::router::GroupContext& c, const std::exception& e);

  // Content (content_handlers.cpp): a file's bytes as a download, its
  // preview, its thumbnail, and the HLS manifest and media of a video.
  void DownloadOneDriveFile(vask::http::router::GroupContext& c);
  void DownloadOneDriveThumbnail(vask::http::router::GroupContext& c);
  void DownloadOneDrivePreview(vask::http::router::GroupContext& c);
  void GetOneDriveStreamingManifest(vask::http::router::GroupContext& c);
  void GetOneDriveStreamingMedia(vask::http::router::GroupContext& c);

  // Tenant users (tenant_users_handlers.cpp): the tenant's users with
  // their states per task, filtered, ordered, paged and as a change feed;
  // and the console-restore rebuild of every pool's task rows.
  void GetTenantUsers(vask::http::router::GroupContext& c);
  void TriggerConsoleRestore(vask::http::router::GroupContext& c);
  // The cloud copy states of the listed users by "<task id>:<user id>",
  // one query per task; a failing task is logged and left out.
  std::map<std::string, protect::m365backup::model::CloudBackupState> BatchCloudBackupStates(
      const std::vector<protect::m365backup::store::TenantUser>& users);
  nlohmann::ordered_json BuildTenantUserResult(
      const std::map<std::string, protect::m365backup::model::CloudBackupState>& cloud,
      const protect::m365backup::store::TenantUser& user);

  // Archives (archive_handlers.cpp): start a zip of items of a version,
  // its status, its download and its deletion.
  void CreateOneDriveArchive(vask::http::router::GroupContext& c);
  void GetOneDriveArchiveStatus(vask::http::router::GroupContext& c);
  void DownloadOneDriveArchive(vask::http::router::GroupContext& c);
  void DeleteOneDriveArchive(vask::http::router::GroupContext& c);

  // Protection (protection_handlers.cpp): the snapshot time line with the
  // task's protection locks, and the locks' list, preview, creation and
  // deletion.
  void GetProtectionTimePoints(vask::http::router::GroupContext& c);
  void GetProtectionLocks(vask::http::router::GroupContext& c);
  void PreviewProtectionLock(vask::http::router::GroupContext& c);
  void CreateProtectionLock(vask::http::router::GroupContext& c);
  void DeleteProtectionLock(vask::http::router::GroupContext& c);
  // The canonical id of the path's task, or none after answering 404 "Not
  // Found" for any failure to read its row.
  std::optional<std::string> ProtectionTaskOrAnswer(vask::http::router::GroupContext& c);

  // Encryption (encryption_handlers.cpp): the batch switch of tasks'
  // encryption; the client notifications of every migration, installed on
  // the service when the API is made; a task's migration state for its
  // answer, none when it has none.
  void UpdateTasksEncryption(vask::http::router::GroupContext& c);
  void RegisterEncryptionMigrationCallbacks();
  std::optional<nlohmann::ordered_json> GetMigrationState(const std::string& task_id);
  // Records the batch's system events once it has ended (nothing without
  // the acting user).
  void WatchEncryptionBatch(const protect::m365backup::service::BatchQueues& q, bool encrypt,
                            std::optional<sundrel::model::NosUser> user);

  // Cloud storage (cloud_handlers.cpp): the state of the cloud account, a
  // task's cloud versions with the start and cancel of a whole-task restore
  // from them, the cloud tasks that can be imported, and the import of one.
  void GetNCSInfo(vask::http::router::GroupContext& c);
  void GetNCSVersions(vask::http::router::GroupContext& c);
  void CreateNCSRestore(vask::http::router::GroupContext& c);
  void CancelNCSRestore(vask::http::router::GroupContext& c);
  void ListCloudTasks(vask::http::router::GroupContext& c);
  void ImportCloudTask(vask::http::router::GroupContext& c);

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
  // The path's task id in canonical form, or none after answering 404 with
  // `msg`: text that is no UUID names no task.
  std::optional<std::string> TaskIDOrAnswer(vask::http::router::GroupContext& c,
                                            std::string_view msg = "task not found");
  bool EncryptionLocked(const protect::m365backup::model::M365BackupTask& task);
  // The directory's record of the user, none when it cannot be read.
  std::optional<sundrel::model::NosUser> LookupUser(const std::string& user_id);
  // The authenticated user's id and display name when the directory knows
  // the user.
  std::optional<std::pair<std::string, std::string>> ActingUser(vask::http::router::GroupContext& c);

  // The 503 answer of every route of an unavailable backup.
  vask::http::router::GroupHandler UnavailableHandler() const;

  std::shared_ptr<const frame::ApiBase> base_;
  std::shared_ptr<notification::Manager> notifications_;
  std::shared_ptr<eventcenter::EventCenter> events_;
  std::string unavailable_;
  std::shared_ptr<protect::m365backup::service::Service> service_;
  std::function<int(const std::string&)> provision_state_;
  std::string cloud_auth_base_url_;
  std::function<sundrel::model::NosUser(const std::string&)> get_user_;
  std::function<std::int64_t(const std::string&)> path_usage_;
  std::shared_ptr<OnboardingAPI> onboarding_api_;
  // Content.
  // Answers 500 for a failure before the answer started; a later one
  // is logged and rethrown, which drops the connection.
  void ServeContentOrAnswer(vask::http::router::GroupContext& c, std::string_view failure,
                            const std::function<void()>& serve);
  std::shared_ptr<filebrowser::ContentSniffer> content_sniffer_ = NewContentSniffer();
  // Tenant users.
  std::function<std::vector<std::string>()> service_paths_;
  // Archives.
  protect::m365backup::archive::ArchiveManager& Archives();
  // The archive id of the path, or none after answering 400.
  std::optional<std::string> ArchiveIDOrAnswer(vask::http::router::GroupContext& c);
  std::function<protect::m365backup::archive::ArchiveManager&()> archives_;
  // Cloud storage.
  std::shared_ptr<ncs::CloudAPIClient> cloud_api_;
  // The watches of encryption batches, which wait for their results; last,
  // so that they end before the rest goes.
  vask::workers::TaskGroup encryption_watches_;
};

std::shared_ptr<M365BackupAPI> New(Deps deps);
// The group of a console whose backup service could not be built: every
// route answers 503 {reason}.
std::shared_ptr<M365BackupAPI> NewUnavailable(std::shared_ptr<const frame::ApiBase> base, std::string reason);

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
