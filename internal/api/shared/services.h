#pragma once

// The services that handlers of many subsystems share: drive state and
// permission checks, user and group look-ups, file resources in their API
// form, client notifications, the move to a drive's trash, the quota check
// of copies and moves, rollbacks, string checks, the request's server
// address, feature and system-id look-ups of the hardware, upload temporary
// paths and the system events of drive permission changes.
//
//   auto svc = std::make_shared<shared::Services>(std::move(deps));
//   auto path = shared::ParseURLPath(svc->Paths(), user.username, body.path, svc->DrivePathByIDFn());
//   svc->CheckCopyMoveQuota(src, dst, "copy");          // throws ErrInsufficientDiskQuota
//   svc->ReportDrivePermUpdated(admin, member, drive, role);
//
// Look-ups throw vask::errors::Error (the sentinels of frame/errors.h where
// they have one); notifications, trash attributes, share-link clean-up, owner
// filling and group look-ups only log their failures. Every member is safe
// to call from many requests at once.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/daemon.h"
#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/api/shared/url_path.h"
#include "internal/drives/drive.h"
#include "internal/eventcenter/center.h"
#include "internal/features/features.h"
#include "internal/filebrowser/self_refs.h"
#include "internal/model/file_resource.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/strchecker/strchecker.h"
#include "internal/zdchelper/config.h"
#include "internal/zdpath/drive_path.h"
#include "internal/nlpgo/users_cache.h"
#include "vask/ctx/context.h"
#include "vask/database/database.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::shared {

// Trash attributes set on every item moved to a drive's trash.
inline constexpr std::string_view kXattrDeleteBy = "user.sundrel.delete.by";
inline constexpr std::string_view kXattrDeleteFrom = "user.sundrel.delete.from";
// The account NFS clients write as; shown as "NFS User".
inline constexpr std::string_view kNFSUsername = "sundrel-nfs";

// The file browser, as these services use it. Paths are full file-system
// paths that the caller built beneath a drive root.
class FileBrowser {
 public:
  virtual ~FileBrowser() = default;
  virtual model::Resource GetResource(const std::string& full_path) = 0;
  virtual model::Resource GetResourceNoExpand(const std::string& full_path) = 0;
  // Repairs owner and mode of NFS-created entries that deny access.
  virtual model::Resource GetResourceAndHandleNFSPermissionError(const std::string& full_path, bool nfs_isolated) = 0;
  struct MoveResult {
    std::string final_path;
    int status = 0;  // 200 on success
  };
  // Without overwrite a name that exists gets a version suffix.
  virtual MoveResult MoveResourceToOrFromTrashcan(const std::string& src_full_path, const std::string& dst_full_path,
                                                  bool overwrite) = 0;
};

// The file activity journal; logs its own failures.
class FileActivities {
 public:
  virtual ~FileActivities() = default;
  virtual void ReportMove(const std::string& user_id, const std::string& src_full_path,
                          const std::string& dst_full_path) = 0;
};

// One event pushed to connected clients.
struct ClientEvent {
  std::string name;
  std::string body;  // JSON
  std::vector<std::string> to;  // the recipients' user ids
  bool to_all = false;          // every connected client, `to` empty
};
using ClientEvents = std::vector<ClientEvent>;

// The notification manager's client events.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual ClientEvents NewResCreateEvents(const zdpath::DriveFilePath& path, const model::Resource* res) = 0;
  virtual ClientEvents NewResUpdateEvents(const std::string& old_url_path, const zdpath::DriveFilePath& path,
                                          const model::Resource* res) = 0;
  virtual ClientEvents NewResDeleteEvents(const zdpath::DriveFilePath& path, const std::string& url_path) = 0;
  virtual ClientEvents NewStorageUpdateEvents(const zdpath::DriveFilePath& path) = 0;
  virtual void NotifyClients(const ClientEvents& events) = 0;
  // An upload's end for its user ("UPLOAD_COMPLETED", or "UPLOAD_FAILED"
  // with an error code); none by default.
  virtual ClientEvents NewUploadEvents(const std::string& /*user_id*/, const std::string& /*upload_id*/,
                                       const std::string& /*task_id*/, const std::string& /*err_code*/,
                                       const std::string& /*original_path*/, const std::string& /*actual_path*/) {
    return {};
  }
  // A thumbnail or other attachment of a file was made; none by default.
  virtual ClientEvents NewResAttchCreateEvents(const zdpath::DriveFilePath& /*path*/, const std::string& /*url_path*/,
                                               std::string_view /*attachment_type*/, model::Time /*modify_time*/) {
    return {};
  }
};

// Moves a file's thumbnail along with the file.
class ThumbnailMover {
 public:
  virtual ~ThumbnailMover() = default;
  virtual void Move(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& src,
                    const zdpath::DriveFilePath& dst) = 0;
};

// Removes the share links of a path: the handler base's cleaner.
using TrashCleaner = frame::FileSharingTrashCleaner;

struct Deps {
  vask::logger::Logger log;                              // topic "api"
  std::shared_ptr<vask::database::Service> db_service;   // permission checks
  std::shared_ptr<vask::database::Executor> db;          // the main database handle
  std::shared_ptr<drives::Drives> drives;                // the drive registry
  // The pools' service paths, where the drives of URL paths lie; they
  // outlive the services. Paths() throws without them.
  const zdpath::ServicePaths* service_paths = nullptr;
  std::shared_ptr<::sundrel::access::DirectoryClient> directory;  // directory users by id
  std::shared_ptr<nlpgo::UserSource> directory_users;    // the directory's user list
  std::shared_ptr<drives::GroupLookup> groups;           // group ids of a user
  std::shared_ptr<FileBrowser> files;
  std::shared_ptr<FileActivities> file_activities;
  std::shared_ptr<Notifier> notifications;               // null: logged, nothing sent
  std::shared_ptr<ThumbnailMover> thumbnails;
  std::shared_ptr<TrashCleaner> trash_cleaner;           // null: no share links to remove
  client::Daemon* zdc = nullptr;                         // drive quotas; outlives the services
  std::shared_ptr<const strchecker::CheckerFactory> str_checkers;
  std::shared_ptr<const features::HardwareManager> hardware;
  std::shared_ptr<eventcenter::EventCenter> events;
  frame::FeatureFirmwareDep feature_fw_dep;
  // The numeric id of the operating-system account of that name, or none.
  // Null: the system's account database.
  std::function<std::optional<uid_t>(const std::string& name)> lookup_uid;
  // Runs work that outlives the request. Null: the services' own work runs
  // as their tasks, waited for when they go; Services::Spawn's on a detached
  // thread.
  std::function<void(std::function<void()>)> spawn;
  // The id of the account NFS clients write as (the drive-config setting
  // nfsUserId): the owner of the folders RepairNFSParentPermission widens.
  std::uint32_t nfs_user_id = zdchelper::Config{}.nfs_user_id;
};

class Services : public std::enable_shared_from_this<Services> {
 public:
  explicit Services(Deps deps);

  const Deps& deps() const { return deps_; }

  // The drive path of a registered drive, on the service paths of Deps (for
  // ParseURLPath).
  DrivePathByID DrivePathByIDFn() const;
  // The service paths of Deps; without them vask::errors::Error (kind internal).
  const zdpath::ServicePaths& Paths() const;

  // Drives. A missing row and database failures are thrown.
  bool IsDriveActive(const zdpath::DrivePath& drive) const;
  bool IsSharedDriveActive(const std::string& name) const;
  bool IsPersonalDriveActive(const std::string& username) const;
  // No row: the record-not-found error.
  bool CheckSharedDriveIsNFSIsolated(const std::string& name) const;
  // True only when the user holds every listed permission.
  bool CheckSharedDrivePermission(const std::string& name, const std::vector<model::Permission>& permission_ids,
                                  const model::Uuid& user_id) const;
  // Route parameter "driveId"; on failure it has answered (400, 404 or 500)
  // and returns none.
  std::optional<drives::Drive> MustGetDrive(vask::http::router::GroupContext& c,
                                            const std::vector<drives::DriveQueryOption>& options) const;

  // Users and groups.
  // "" and unknown ids: ErrAccess; a text that is no UUID: ErrInvalidUserID.
  model::User GetUserByID(const std::string& id) const;
  // The stored user merged with the directory's record.
  model::User GetUserDetails(const model::Uuid& id) const;
  // Every directory user by account name, plus "sundrel-nfs" as "NFS User".
  model::OwnerMap GetUserFullNameMap() const;
  // Never fails: failures are logged and give what could be read.
  std::vector<model::Uuid> GetGroupIDsByUserID(const model::Uuid& user_id) const;

  // File resources with owners filled and paths in their URL form.
  model::Resource GetResource(const zdpath::DriveFilePath& path) const;
  model::Resource GetResourceAndHandleNFSPermissionError(const zdpath::DriveFilePath& path) const;

  // Client notifications; failures are logged.
  void SendResCreateNotification(const zdpath::DriveFilePath& path) const;
  void SendResCopyNotification(const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst) const;
  void SendResUpdateNotification(const zdpath::DriveFilePath& old_path, const zdpath::DriveFilePath& new_path) const;
  void SendResDeleteNotification(const zdpath::DriveFilePath& path) const;

  // Trash. The final path (absent unless 200) and the HTTP status.
  std::pair<std::optional<zdpath::DriveFilePath>, int> MoveToTrashcan(const std::string& user_id,
                                                                      const std::string& username,
                                                                      const zdpath::DriveFilePath& src,
                                                                      const zdpath::DriveFilePath& dst);
  void CleanupFileSharingsForTrash(const zdpath::DriveFilePath& path) const;

  // ErrInvalidDestination, ErrInsufficientDiskQuota, or the daemon's and the
  // size walk's errors.
  void CheckCopyMoveQuota(const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst,
                          std::string_view operation) const;
  // Runs work that outlives the request with the spawner of Deps, else on a
  // thread of its own (the work may hold these services); what it throws is
  // dropped.
  void Spawn(std::function<void()> work) const;
  // Runs every step in order; failures are logged.
  void RunRollbacks(const std::vector<std::function<void()>>& undo) const;
  // The checker's errors, or ErrInvalidString when the value is refused.
  void CheckStr(std::string_view kind, std::string_view value) const;

  // The canonical address of a "X-Forwarded-Host" that is an IP address.
  static std::optional<std::string> GetServerIP(const vask::http::router::Context& c);

  // Decided once from the firmware version and kept; an unknown hardware
  // record or firmware version is thrown and not kept.
  bool IsFileSharingIPTrackingSupported() const;
  // 0 while the hardware record is unknown.
  std::int64_t GetSysID() const;

  // The temporary file of an upload. On USB drives the target folder comes
  // from the request: it is resolved beneath the drive, and one that leaves
  // it is refused (kind forbidden).
  std::string GenerateUploadTempPath(const zdpath::DrivePath& drive, const std::string& upload_id,
                                     const std::string& target_folder) const;

  // Gives the folder above an item the group and owner rights that an NFS
  // client's folder lacks (owner the NFS user, mode without 0770), so that
  // the item can be made in it; a failure is a warning naming `what`.
  void RepairNFSParentPermission(const zdpath::DriveFilePath& item, std::string_view what) const;

  // The system events of a role given or taken away; return at once.
  void ReportDrivePermUpdated(const model::NosUser& admin, const model::NosUser& user,
                              const model::SharedDrive& drive, const model::UserSharedDrive& role) const;
  void ReportDrivePermRevoked(const model::NosUser& admin, const model::NosUser& user,
                              const model::SharedDrive& drive, const model::UserSharedDrive& role) const;

 private:
  using Fetch = std::function<model::Resource(const std::string&)>;
  model::Resource GetResourceWith(const Fetch& fetch, const zdpath::DriveFilePath& path) const;
  void Notify(const char* what, const std::function<ClientEvents(Notifier&)>& build) const;
  void ReportDrivePermChange(bool granted, const model::NosUser& admin, const model::NosUser& user,
                             const model::SharedDrive& drive, const model::UserSharedDrive& role) const;
  // The services' own work after an answer: with the spawner of Deps, else
  // as a task of tasks_; what it throws is dropped.
  void RunOwn(std::function<void()> work) const;

  Deps deps_;
  frame::ApiBase base_;
  mutable std::atomic<frame::IPTrackingSupport> ip_tracking_{frame::IPTrackingSupport::kUnset};
  // Last, so that the services' own tasks end before anything they use goes.
  mutable vask::workers::TaskGroup tasks_;
};

// "Editor" of "editor"; the empty text stays empty.
std::string RoleText(std::string_view role);
// "an Editor", "a Viewer"; a single blank for the empty role.
std::string RoleWithArticle(std::string_view role);

// Semantic versions ("1.2.3", "v5.1.0-beta+7"): -1, 0 or 1. Throws kind
// invalid for a text that is not one.
int CompareSemver(std::string_view a, std::string_view b);

// Waits, polling from 5 ms with the delay doubled up to 1 s, until this
// process holds no descriptor and no memory map under the prefix. Throws
// "scan /proc/self for <prefix>: ..." when the scan fails and "fds still
// held under <prefix>: <context error> (fds=[...] maps=[...])" when the
// context ends first. It never closes anything.
void WaitForFDsReleased(const vask::ctx::Context& ctx, const std::string& prefix);
using filebrowser::SelfRefs;
using filebrowser::SelfRefsUnderPath;

namespace testing {
// Forgets the process-wide system id.
void ResetSysIDCache();
}  // namespace testing

}  // namespace sundrel::api::shared
