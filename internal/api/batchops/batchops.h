#pragma once

// Batch operations on drive items and the restore of an item from a
// snapshot, over the v2 API:
//
//   POST   /api/v2/file-batch-operation?action=copy|move|rename|delete|delete-trash[&asyncId=..]
//   DELETE /api/v2/file-batch-operation/:asyncId   (and /api/v2/file-operation/:asyncId)
//   POST   /api/v{1,2}/drives/:driveId/files/:filePath/restore?snapshotId=..[&asyncId=..]
//
//   auto ops = batchops::New({.base = base, .services = services, .files = fb, .drive_files = drive_files,
//                             .notifier = notifier});
//   root.POST("/v2/file-batch-operation", {[ops](auto& c) { ops->FileBatchOperation(c); }});
//   item.POST("/restore", {view_guard, limit, ops->RestoreHandler()});
//
// A batch runs inside the request, or, with an async id, in the drive files
// worker pool (shared with restores, 50 places), after which the user who
// started it gets one client notification. An async id belongs to the user
// who started it: a cancel from anyone else answers 404 and cancels nothing.
// Permissions are tested on every drive before anything is touched; a move
// out of a drive that is not the caller's own personal drive needs view and
// delete there, and every destination of another drive needs upload (USB
// drives included). Items are resolved beneath their drive roots by the file
// browser: a source link leaving its drive fails the item (403), a
// destination link is replaced and never written through, a copy onto the
// item itself changes nothing, and a drive root is never deleted. Every
// member is safe to call from many requests at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/frame/base.h"
#include "internal/drives/drive.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdchelper/config.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::filebrowser {
class Client;
}
namespace sundrel::api::shared {
class Services;
class ClientNotifier;
class FileBrowser;
}  // namespace sundrel::api::shared

namespace sundrel::api::batchops {

// The file activity journal, as batches and restores report to it. Reports
// never fail their callers; an absent journal is skipped with a debug line.
class FileActivityJournal {
 public:
  virtual ~FileActivityJournal() = default;
  virtual void ReportCopy(const std::string& user_id, const std::string& src_full_path,
                          const std::string& dst_full_path) = 0;
  virtual void ReportMove(const std::string& user_id, const std::string& src_full_path,
                          const std::string& dst_full_path) = 0;
  virtual void ReportDelete(const std::string& user_id, const std::string& full_path, bool is_dir) = 0;
  virtual void ReportSnapshotRestoreFile(const std::string& user_id, const std::string& snapshot_id,
                                         const std::string& full_path) = 0;
};

// Runs after a thumbnail was made or moved.
using ThumbnailHook = std::function<void()>;

// The thumbnail manager; absent: no thumbnail work.
class Thumbnails {
 public:
  virtual ~Thumbnails() = default;
  // Makes a missing or outdated thumbnail, then runs the hook.
  virtual void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& path, ThumbnailHook hook) = 0;
  virtual void Move(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst,
                    ThumbnailHook hook) = 0;
  virtual void Delete(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& path) = 0;
};

// The "RESOURCE_ATTACHMENT_CREATED" events of a new thumbnail, pushed to the
// users of the item's drive; absent: not sent.
class AttachmentNotifier {
 public:
  virtual ~AttachmentNotifier() = default;
  virtual void NotifyAttachmentCreated(const zdpath::DriveFilePath& path, const std::string& url_path,
                                       std::string_view type, std::chrono::system_clock::time_point modify_time) = 0;
};

// Announces a newly made or moved thumbnail of the item to its drive's
// users, stamped with the thumbnail's modification time; a null notifier
// sends nothing.
ThumbnailHook NewThumbnailNotificationHook(std::shared_ptr<AttachmentNotifier> attachments,
                                           const zdpath::DriveFilePath& path);

struct Deps {
  vask::logger::Logger log;                              // topic "api"
  std::shared_ptr<const frame::ApiBase> base;            // aborts and JSON answers, the signed-in user
  std::shared_ptr<shared::Services> services;            // drives, users, permissions, trash, notifications, quota
  std::shared_ptr<const filebrowser::Client> files;      // null: every item fails with 500
  // The item frame and the worker pool; required, and kept alive by its
  // owner (the route table) as long as this object serves.
  std::shared_ptr<drivefiles::DriveFilesAPI> drive_files;
  std::shared_ptr<shared::ClientNotifier> notifier;      // null: completion notifications are skipped
  std::shared_ptr<FileActivityJournal> activities;
  std::shared_ptr<Thumbnails> thumbnails;
  std::shared_ptr<AttachmentNotifier> attachments;
  // The provision state of every storage pool (2: provisioned); null reads
  // as no pool, and every batch delete answers 503.
  std::function<std::vector<int>()> pool_states;
  // The account name of a numeric user id (text); throws when there is none.
  // Null: the system's account database.
  std::function<std::string(const std::string& uid)> lookup_username;
  // Runs work the answer does not wait for. Null: the handler's own tasks,
  // waited for when it goes.
  std::function<void(std::function<void()>)> spawn;
  // Called with the item's source path before each item of a batch runs.
  std::function<void(const std::string& path)> before_item;
  // The permission repair of shared drives that NFS clients write to, run
  // on an item before it is copied, moved or moved to the trash; null: none.
  std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer;
  // The drive-config account that owns what is written to a drive whose
  // file system keeps no owner.
  std::string drive_user = zdchelper::Config{}.drive_user;
};

// An async id in canonical lower-case form: 36 characters with hyphens, in
// braces, with "urn:uuid:" in front, or 32 hexadecimal digits; none when the
// text is not a UUID.
std::optional<std::string> ParseAsyncID(std::string_view text);

// The code of a failed item's error: "E_NOT_FOUND", "E_FILE_NAME_TOO_LONG",
// "E_SRC_NFS_ISOLATED", "E_DST_NFS_ISOLATED", else "E_UNKNOWN".
std::string ToErrCode(const std::exception* err);

// The live counterpart of an item inside a snapshot; the live data root
// joined with its base name when its folder no longer exists there.
zdpath::DriveFilePath GetRestorePath(const zdpath::DriveFilePath& snapshot_item);

// The copy that takes an item back from a snapshot: `item` copied to
// `target` as `owner` (over what is there when `in_place`, else under a free
// name: "plan (1).txt"), then, for the item as it was finally written, the
// clients told in the background (updated in place, else created) and the
// file activity journal given the restore. The copy's HTTP status; a copy
// that reports success with an error is 500. Nothing is reported for a
// failed copy.
struct SnapshotCopy {
  vask::logger::Logger log;
  std::shared_ptr<const filebrowser::Client> files;    // null: 500
  std::shared_ptr<shared::Services> services;          // notifications
  std::shared_ptr<FileActivityJournal> activities;     // null: not reported
  std::function<void(std::function<void()>)> spawn;    // null: a detached thread
};
int CopyFromSnapshot(const SnapshotCopy& deps, const vask::ctx::Context& ctx, const std::string& owner,
                     const zdpath::DriveFilePath& item, const zdpath::DriveFilePath& target, bool in_place,
                     const std::string& user_id, const std::string& snapshot_id);

// The named async operations of one worker pool, each remembering the user
// who started it.
class AsyncOps {
 public:
  enum class Start { kStarted, kExists, kBusy };
  AsyncOps(drivefiles::WorkerPool& pool, int size);
  Start Run(const std::string& id, const std::string& user_id, std::function<void(std::stop_token)> work);
  // False (nothing cancelled) unless an operation of that id started by
  // that user is still running.
  bool Cancel(const std::string& id, const std::string& user_id);

 private:
  struct State;
  drivefiles::WorkerPool& pool_;
  int size_;
  std::shared_ptr<State> state_;
};

class BatchOpsAPI : public std::enable_shared_from_this<BatchOpsAPI> {
 public:
  explicit BatchOpsAPI(Deps deps);

  void FileBatchOperation(vask::http::router::GroupContext& c);
  void CancelFileOperation(vask::http::router::GroupContext& c);
  // The restore, run inside the drive files frame.
  void RestoreFile(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path);
  // RestoreFile inside the drive files frame, for the item route.
  vask::http::router::GroupHandler RestoreHandler();

  // Whether the user holds every permission on the drive: a personal drive
  // only for its owner, any other drive by its shared-drive roles. Throws
  // when the test cannot be made.
  bool CheckDrivePermissions(const drives::Drive& drive, const std::string& user_id,
                             const std::vector<model::Permission>& permissions) const;

 private:
  struct Query;
  struct Item;
  struct Failure;
  struct Outcome;
  using ItemLoop = std::function<Outcome(const vask::ctx::Context& ctx)>;

  void BatchTransfer(vask::http::router::GroupContext& c, const Query& q, const std::string& fb_action);
  void BatchDelete(vask::http::router::GroupContext& c, const Query& q, bool trash_mode);
  void RunAsync(vask::http::router::GroupContext& c, const std::string& async_id, const std::string& user_id,
                std::int64_t total, ItemLoop loop);
  void AnswerSync(vask::http::router::GroupContext& c, const Outcome& out, std::int64_t total,
                  std::string_view message);
  std::pair<std::string, int> HandleCopyOrMove(const vask::ctx::Context& ctx, const std::string& fb_action,
                                               const std::string& user_id, const std::string& owner,
                                               const drives::Drive& src_drive, const drives::Drive& dst_drive,
                                               const std::string& src_path, const std::string& dst_path,
                                               bool override, bool rename, std::exception_ptr& err);
  void ChangePermissionForCopyMove(const drives::Drive& src_drive, const drives::Drive& dst_drive,
                                   const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst) const;
  bool CheckQuota(const drives::Drive& drive, std::int64_t size) const;
  int DeleteOne(const std::string& user_id, const std::string& username, const drives::Drive& drive,
                const zdpath::DriveFilePath& path, bool trash_mode, std::exception_ptr& err);
  int RestoreJob(const vask::ctx::Context& ctx, const std::string& owner, const zdpath::DriveFilePath& item,
                 const zdpath::DriveFilePath& target, bool in_place, const std::string& user_id,
                 const std::string& snapshot_id);
  ThumbnailHook ThumbnailNotificationHook(const zdpath::DriveFilePath& path) const;
  std::string Username(const std::string& uid) const;
  int StatusOf(const std::exception& e) const;
  void Spawn(std::function<void(std::stop_token)> work) const;

  Deps deps_;
  std::weak_ptr<drivefiles::DriveFilesAPI> drive_files_;
  AsyncOps ops_;
  // The work an answer does not wait for while no spawner is given; last, so
  // that it ends before anything it uses goes.
  mutable vask::workers::TaskGroup background_;
};

std::shared_ptr<BatchOpsAPI> New(Deps deps);

// The file browser as the shared services use it (trash moves, resources),
// over the file browser client.
std::shared_ptr<shared::FileBrowser> NewServicesFileBrowser(std::shared_ptr<const filebrowser::Client> files);

// Whether a snapshot id names a stored snapshot of the drive (a row of
// shared_drive_snapshots or personal_drive_snapshots), for the item frame.
std::shared_ptr<drivefiles::Snapshots> NewDBSnapshots(std::shared_ptr<vask::database::Executor> db);

}  // namespace sundrel::api::batchops
