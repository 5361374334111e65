#pragma once

// The items of one drive over HTTP: the request frame every item route runs
// first, the JSON item with its sync id, folder creation and upload start,
// item info and folder listing, downloads of files and folders, deletion
// (the trash, or removal on USB drives), thumbnails, streaming and the
// name check.
//
//   auto api = drivefiles::New({.base = base, .services = services, .files = fb, .service_paths = &paths,
//                               .uploader = uploader});
//   group.GET("", {view_guard, api->Wrap([api](auto& c, auto& d, auto& p) { api->GetFileInfo(c, d, p); })});
//
// Collaborators of subsystems that are not there yet are interfaces owned
// here; an absent one means: no pool is suspended, no snapshot exists,
// nothing needs unlocking, no photo backup folder exists, and nothing is
// journaled. Every drive file operation goes through the file service
// (internal/filebrowser: its listing, item and client calls), which resolves
// beneath the drive root: no ".." and no symbolic link leads out of it.
// Every member is safe to call from many requests at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/drivefiles/media.h"
#include "internal/api/drivefiles/worker_pool.h"
#include "internal/api/frame/base.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/items.h"
#include "internal/model/file_resource.h"
#include "internal/zdchelper/config.h"
#include "internal/zdpath/drive_path.h"
#include "vask/config/section.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::filebrowser {
class Client;
class ContentSniffer;
class Listing;
struct ArchiveOpt;
}
namespace sundrel::fileupload {
class Uploader;
}
namespace sundrel::fileactivity {
class Service;
}
namespace sundrel::api::shared {
class Services;
}
namespace sundrel::api::uploadapi {
class FilesAPIHandler;
}
namespace sundrel::userservice::userview {
class UserView;
}

namespace sundrel::api::drivefiles {

inline constexpr int kWorkerPoolSize = 50;
// The largest thumbnail upload (key "maxUploadSize" of section "thumbnail").
inline constexpr std::int64_t kDefaultMaxThumbnailUploadBytes = 16 * 1024 * 1024;
std::int64_t ReadMaxThumbnailUploadBytes(const vask::config::Section& thumbnail);

// The status of a storage pool ("suspended", ...). Failures are thrown and
// then ignored by the frame.
class PoolStatus {
 public:
  virtual ~PoolStatus() = default;
  virtual std::string GetStoragePoolStatus(const std::string& pool_id) = 0;
};

// Whether a snapshot id names a snapshot of the drive.
class Snapshots {
 public:
  virtual ~Snapshots() = default;
  virtual bool HasSnapshot(const drives::Drive& drive, const std::string& snapshot_id) = 0;
};

// Unlocks the snapshot of an encrypted drive when needed; throws on failure.
class DriveUnlocker {
 public:
  virtual ~DriveUnlocker() = default;
  virtual void CheckAndUnlockDriveV2(zdpath::DrivePath& drive) = 0;
};

struct PhotoXattrs {
  std::string hash;
  std::chrono::system_clock::time_point create_time{};  // epoch: none
};

// The phone photo backup folders and the photo attributes of their files.
class PhotoBackup {
 public:
  virtual ~PhotoBackup() = default;
  // The device ids of the backup folder containing the OS path; none when
  // it lies in no such folder.
  virtual std::vector<std::string> FolderDeviceIDs(const std::string& os_path) = 0;
  virtual PhotoXattrs GetFilePhotoXattrs(const std::string& os_path) = 0;
};

// The file activity journal; logs its own failures.
class FileActivityReporter {
 public:
  virtual ~FileActivityReporter() = default;
  virtual void ReportCreate(const std::string& user_id, const std::string& os_path) = 0;
  // Downloads of the named items of one folder (OS path).
  virtual void ReportDownloads(const std::string& user_id, const std::string& folder_os_path,
                               const std::vector<std::string>& names) = 0;
};

// The JSON item of one drive file or folder.
struct FileResponse {
  std::string name;
  std::string extension;
  bool is_dir = false;
  bool is_symlink = false;
  frame::JsonTime birth_time;
  frame::JsonTime modify_time;
  std::optional<frame::JsonTime> delete_time;
  std::int64_t size = 0;
  std::string type;
  model::UserFullName owner;
  std::optional<model::UserFullName> deleted_by;
  std::string sync_id;
  std::optional<std::string> photo_hash;
  std::optional<frame::JsonTime> photo_create_time;
};
void to_json(nlohmann::json& j, const FileResponse& f);

// The version-5 UUID of "<drive id>/<inode>" in kFileSyncIDNamespace.
std::string FileSyncID(std::string_view drive_id, std::uint64_t inode);
// The same text appended to `out`.
void AppendFileSyncID(std::string& out, std::string_view drive_id, std::uint64_t inode);

// The sync ids of many items of one drive: the namespace and the drive id
// are hashed once, and each item's digest goes on from there. One thread at
// a time. Throws vask::errors::Error of kind internal when the digest fails.
class FileSyncIDs {
 public:
  explicit FileSyncIDs(std::string_view drive_id);
  ~FileSyncIDs();
  FileSyncIDs(const FileSyncIDs&) = delete;
  FileSyncIDs& operator=(const FileSyncIDs&) = delete;

  // Appends FileSyncID(drive id, inode) to `out`.
  void Append(std::string& out, std::uint64_t inode) const;

 private:
  struct Digests;
  std::unique_ptr<Digests> digests_;
};

// The item of a file info: trash and photo fields stay absent.
FileResponse DriveFileResponse(const std::string& drive_id, const drives::FileInfo& fi,
                               const model::UserFullName& owner);
// The same item written over `r` (every field set, the optional ones
// cleared), so that one item can serve a long listing's entries in turn.
void FillDriveFileResponse(FileResponse& r, const std::string& drive_id, const drives::FileInfo& fi,
                           const model::UserFullName& owner);
// The same with the sync ids of the item's drive, and the file type of its
// name when the caller has it (null: found from the name).
void FillDriveFileResponse(FileResponse& r, const FileSyncIDs& sync_ids, const drives::FileInfo& fi,
                           const model::UserFullName& owner, const std::string* type = nullptr);

// The comparison of an "orderBy" text: negative, zero or positive. Unknown
// field names are logged and skipped; the names decide last.
using FileOrder = std::function<int(const FileResponse&, const FileResponse&)>;
FileOrder ParseFileInfoOrder(std::string_view order_by, const vask::logger::Logger& log = {});

// The path of a route's "filePath" segment: percent-decoded once more and
// lexically cleaned ("." for the drive root). Throws kind invalid for a bad
// escape or a NUL byte.
std::string ItemPathFromSegment(std::string_view segment);

struct Deps {
  vask::logger::Logger log;                      // topic "api"
  std::shared_ptr<const frame::ApiBase> base;    // aborts and JSON answers
  std::shared_ptr<shared::Services> services;    // drives, users, names, staging paths, notifications
  std::shared_ptr<const filebrowser::Client> files;  // null: no lock checks, USB folders fail
  // The pools' service folders the item work moves with. Required; they
  // outlive the API.
  const zdpath::ServicePaths* service_paths = nullptr;
  // Widens the NFS user's permissions where the item work meets them on a
  // shared drive open to NFS clients. Null: no repair.
  std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer;
  std::shared_ptr<fileupload::Uploader> uploader;  // null: uploads answer 500
  std::shared_ptr<uploadapi::FilesAPIHandler> files_api;  // the direct-upload offer; null: none
  std::shared_ptr<PoolStatus> pools;
  std::shared_ptr<Snapshots> snapshots;
  std::shared_ptr<DriveUnlocker> unlocker;
  std::shared_ptr<PhotoBackup> photo_backup;
  std::shared_ptr<FileActivityReporter> activities;
  // The journal the activity feed reads; null: the feed answers 500.
  std::shared_ptr<const fileactivity::Service> journal;
  std::shared_ptr<ThumbnailManager> thumbnails;      // null: thumbnail routes answer 503
  std::shared_ptr<StreamingManager> streaming;       // null: streaming routes answer 503
  std::shared_ptr<AttachmentNotifier> attachments;   // null: thumbnail events are not sent
  // Thumbnail uploads declare their length, at most this many bytes.
  std::int64_t max_thumbnail_upload_bytes = kDefaultMaxThumbnailUploadBytes;
  // The account name of a numeric user id (text). Null: the system's
  // account database.
  std::function<std::string(const std::string& uid)> lookup_username;
  // The owner and deleter names of answers, shared by the requests. Null:
  // one of the API's own over the services' full-name map and the account
  // look-up above, each kept for userview::kDefaultTTL.
  std::shared_ptr<userservice::userview::UserView> user_view;
  // Runs work the answer does not wait for. Null: a task of the API's own,
  // joined when the API goes.
  std::function<void(std::function<void()>)> spawn;
  // Large folders unchanged this long before a listing read them keep their
  // names for the pages in name order that follow (see
  // internal/filebrowser/folder_names.h), up
  // to this many names in all.
  std::chrono::nanoseconds listing_settle = std::chrono::seconds(2);
  std::size_t listing_kept_names = 200'000;
  // The drive-config account that owns what is written to a drive whose
  // file system keeps no owner.
  std::string drive_user = zdchelper::Config{}.drive_user;
};

class DriveFilesAPI {
 public:
  using Handler = std::function<void(vask::http::router::GroupContext&, const drives::Drive&, const std::string&)>;

  explicit DriveFilesAPI(Deps deps);

  // The request frame around a handler, which gets the drive and the
  // cleaned item path. `skip_nfs_check` leaves out the NFS isolation test.
  vask::http::router::GroupHandler Wrap(Handler handler, bool skip_nfs_check = false) const;

  // "POST" on an item: a folder ("newFolder=true") or an upload start.
  void PostFile(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path) const;
  void GetFileInfo(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path) const;
  // "GET …/children": a page of the folder's entries as the file browser's
  // listing reads and orders them ("orderBy", "limit", "types", the
  // "nextToken" of the last page), written with their owners' names.
  void ListChildren(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path) const;

  // "GET …/content": a file with ranges and date preconditions, a folder or
  // a selection of it ("files", one CSV record) as a streamed archive in the
  // format "algo". An item whose link leaves the drive answers 403.
  void DownloadFiles(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path) const;
  // "DELETE": the item moves to the drive's trash (200 {"path": {}}); on a USB
  // drive it is removed (200 null). The drive root answers 403 and stays.
  void DeleteFile(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path) const;
  // "POST …/thumbnail": a tus upload of a client-made thumbnail of a HEIC or
  // HEIF photo; its length is declared at creation (413 above the limit or
  // deferred).
  void UploadThumbnail(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path) const;
  void DownloadThumbnail(vask::http::router::GroupContext& c, const drives::Drive& drive,
                         const std::string& path) const;
  void GetStreamingVodM3u8(vask::http::router::GroupContext& c, const drives::Drive& drive,
                           const std::string& path) const;
  void GetStreamingMediaMP4(vask::http::router::GroupContext& c, const drives::Drive& drive,
                            const std::string& path) const;
  // "POST …/check-filenames": which of the names exist in the folder.
  void CheckFilenames(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path) const;
  // "GET …/activities": the item's journal rows, newest first, a page at a
  // time ("limit", "isDir", "rootType", or the "nextToken" of the last
  // page), runs of alike rows by one user folded into one entry.
  void ListFileActivities(vask::http::router::GroupContext& c, const drives::Drive& drive,
                          const std::string& path) const;

  WorkerPool& Workers() const { return *workers_; }
  // How many folder names listings keep now (see
  // internal/filebrowser/folder_names.h).
  std::size_t KeptListingNames() const;
  // The owner and deleter names its answers show, kept for a while.
  const std::shared_ptr<userservice::userview::UserView>& OwnerNames() const { return user_view_; }

 private:
  struct Owners;
  void RunFrame(vask::http::router::GroupContext& c, const Handler& handler, bool skip_nfs_check) const;
  void CreateFolder(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path,
                    const model::User& user) const;
  // Answers a new folder's refusals that are the caller's (its parent
  // missing or no folder: 404; a link out of the drive: 403); false for
  // any other error.
  bool AnswerNewFolderRefusal(vask::http::router::GroupContext& c, const std::exception& e) const;
  void UploadFile(vask::http::router::GroupContext& c, const drives::Drive& drive, const std::string& path,
                  const model::User& user) const;
  void RepairNFSParent(const drives::Drive& drive, const zdpath::DriveFilePath& item, const char* what) const;
  std::string OwnerName(const drives::Drive& drive, const model::User& user) const;
  std::string Username(const std::string& uid) const;
  // Deps::user_view, or one of the API's own.
  std::shared_ptr<userservice::userview::UserView> OwnUserView() const;
  // The record of the request's own user; nothing once 401 or the failed
  // look-up (as `failure`) is answered.
  std::optional<model::User> LoginUserRecord(vask::http::router::GroupContext& c, std::string_view failure) const;
  // The answer status of a file operation's failure.
  int StatusOf(const std::exception& e) const;
  bool InPhotoBackupFolder(const std::string& os_path) const;
  void MoveFileToTrashcan(vask::http::router::GroupContext& c, const drives::Drive& drive,
                          const std::string& path) const;
  void ReportDownloadActivity(vask::http::router::GroupContext& c, const std::string& user_id,
                              const std::string& os_path) const;
  // Serves a file or folder through the file browser and answers a failure
  // that happened before anything was written.
  void Serve(vask::http::router::GroupContext& c, const std::string& os_path,
             const filebrowser::ArchiveOpt& opt) const;
  ThumbnailHook ThumbnailNotificationHook(const zdpath::DriveFilePath& file) const;
  void RunSpawned(std::function<void()> work) const;
  void AddPhotoAttrs(FileResponse& item, const std::string& os_path, bool hash, bool create_time) const;

  Deps deps_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<filebrowser::ContentSniffer> sniffer_;
  std::shared_ptr<const filebrowser::Listing> listing_;
  std::shared_ptr<userservice::userview::UserView> user_view_{OwnUserView()};
  filebrowser::DriveItems items_{*deps_.service_paths, deps_.nfs_repairer};
  // The work an answer does not wait for while no spawner is given; last, so
  // that it is joined before anything it could read goes.
  mutable vask::workers::TaskGroup background_;
};

std::shared_ptr<DriveFilesAPI> New(Deps deps);

}  // namespace sundrel::api::drivefiles
