#pragma once

// The completion of resumable uploads: the check of the received bytes
// before they move into place, and what follows once they have (the
// uploader's notification, the file activity, the thumbnail, photo
// backup), with the upload's status for the status route.
//
//   auto uploads = std::make_shared<upload::UploadManager>(std::move(deps));
//   fileupload::NewFileStoreManager(log, db, {fileupload::WithVerifyFunc(uploads->VerifyFunc()),
//                                             fileupload::WithFinishFailedFunc(uploads->FinishFailedFunc()), ...});
//   uploader->SetCompleteUploadHandler(uploads->CompleteUploadHandler());
//
// The checksum is always verified: with the photo backup manager's checksum
// when there is one, else the CRC-32 of the file. A failed check throws
// from VerifyUpload, so the store removes the bin file and its row and any
// file at the destination stays as it was; the uploader gets
// "UPLOAD_FAILED" and the status "failed"; a passed check makes the status
// "processing" before the file moves, and a move that then fails makes it
// "failed" with the same notification (FinishFailed). Collaborators of subsystems that
// are not part of this build are null: their step is skipped with one debug
// line.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fileupload/metadata.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/upload/errors.h"
#include "internal/upload/status_store.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/tus/tus.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::upload {

// The checksum of a file as 8 lower-case hexadecimal digits.
using FileChecksumFn = std::function<std::string(const std::string& full_path)>;

struct UploadNotification {
  std::string user_id;
  std::string upload_id;
  std::string task_id;
  std::string error_code;  // empty: "UPLOAD_COMPLETED", else "UPLOAD_FAILED"
  std::string original_path;  // URL paths
  std::string actual_path;
};

// Client notifications (the notification manager and the handler base's
// resource notifications). Failures are the implementation's to log.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual void SendUploadNotification(const UploadNotification& n) = 0;
  virtual void SendResCreateNotification(const zdpath::DriveFilePath& path) = 0;
  virtual void SendStorageUpdateEvents(const zdpath::DriveFilePath& path) = 0;
  // A thumbnail of the file was made; its modification time when readable.
  virtual void SendThumbnailCreated(const zdpath::DriveFilePath& path,
                                    std::optional<std::chrono::system_clock::time_point> modify_time) = 0;
};

// The file activity journal; logs its own failures.
class FileActivities {
 public:
  virtual ~FileActivities() = default;
  virtual void ReportNoData(const std::string& user_id, const std::string& full_path, std::string_view kind,
                            std::string_view action) = 0;
};

// The thumbnail manager: makes a missing or outdated thumbnail, then runs
// the hook.
class Thumbnails {
 public:
  virtual ~Thumbnails() = default;
  virtual void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& path, std::function<void()> hook) = 0;
};

// The photo backup manager.
class PhotoBackup {
 public:
  virtual ~PhotoBackup() = default;
  // Also records the photo-backup file information on the file.
  virtual std::string UploadChecksum(const std::string& full_path) = 0;
  virtual void OnFileUpload(const std::string& full_path, const std::string& local_id,
                            const std::string& create_date) = 0;
};

struct Deps {
  vask::logger::Logger log;  // topic "api"
  std::shared_ptr<StatusStore> statuses;  // null: a store of its own
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<FileActivities> file_activities;
  std::shared_ptr<Thumbnails> thumbnails;
  std::shared_ptr<PhotoBackup> photo_backup;
  // The API URL form of a drive file path. Null: no URL paths in the
  // notifications.
  std::function<std::string(const zdpath::DriveFilePath&)> url_path;
  // The MIME type of a file's content. Null: libmagic.
  std::function<std::string(const std::string& full_path)> detect_mime;
  // Runs the thumbnail request, which outlives the completion. Null: a
  // task of the manager's own, asked to stop and waited for when the
  // manager goes.
  std::function<void(std::function<void()>)> spawn;
  // The pools' service folders the uploaded files lie in; required (the
  // manager refuses null), and they outlive the manager.
  const zdpath::ServicePaths* service_paths = nullptr;
};

// A check the received bytes failed: the log's text names the server's own
// files, the answer's names the file as the uploader knows it, or not at all.
struct CheckFailure {
  vask::errors::Kind kind;
  std::string code;
  std::string logged;
  std::string answered;
};

class UploadManager : public std::enable_shared_from_this<UploadManager> {
 public:
  explicit UploadManager(Deps deps);

  // The store's check of the bin file before it moves: the checksum, for a
  // thumbnail its destination and its JPEG content, and that an overwrite
  // does not land on a folder. Throws (kind invalid or conflict) with the
  // failure's code (kErrFailedChecksum, kErrInvalidThumbnailFormat,
  // kErrUnknown), after notifying the uploader and marking the upload
  // "failed". The thrown text reaches the uploader: it names the file by
  // its API URL path, or not at all; the log line has the server's paths.
  void VerifyUpload(const tus::FileInfo& info, const std::string& bin_path);
  fileupload::VerifyFn VerifyFunc();

  // The store's report of a finish that failed after VerifyUpload passed:
  // "UPLOAD_FAILED" with the error's code and the status "failed". The
  // upload stays in the store, so a retried finish may still complete it.
  void FinishFailed(const tus::FileInfo& info, const std::exception& err);
  fileupload::FinishFailedFn FinishFailedFunc();

  // The uploader's completion hook (see the header comment).
  void CompleteUpload(const std::string& upload_id, const fileupload::Metadata& meta, const std::exception* err);
  fileupload::CompleteUploadHandler CompleteUploadHandler();

  // The API URL path of a drive file's full path; empty for an empty path
  // or one that is no drive file path.
  std::string FullPathToURLPath(const std::string& full_path) const;

  const std::shared_ptr<StatusStore>& Statuses() const { return deps_.statuses; }

 private:
  using MetaFn = std::function<std::string(std::string_view key)>;
  // `shown` is the file's API URL path, or empty.
  std::optional<CheckFailure> CheckBytes(const MetaFn& get, const std::string& path, bool thumbnail,
                                         const std::string& shown) const;
  std::optional<CheckFailure> CheckThumbnailDestination(const MetaFn& get, const std::string& shown) const;
  void Notify(const std::string& owner_id, const std::string& upload_id, const std::string& task_id,
              std::string_view error_code, const std::string& original, const std::string& actual) const;
  void RemoveFile(const std::string& path) const;
  // "UPLOAD_FAILED" and the status "failed" for a finish that did not
  // reach the completion hook.
  void FailFinish(const tus::FileInfo& info, std::string_view code);
  void AfterFileUpload(const std::string& upload_id, const fileupload::Metadata& meta, const std::string& final_path,
                       const std::string& owner_id) const;

  Deps deps_;
  FileChecksumFn checksum_;
  std::mutex mu_;
  std::set<std::string> verified_;  // ids whose bin file passed VerifyUpload
  // The thumbnail requests without `spawn`; last, so they end first.
  mutable vask::workers::TaskGroup background_;
};

// The error code of a failed upload: "" for none, the error's own upload
// code when it carries one, else kErrUnknown.
std::string ToErrCode(const std::exception* err);

// RFC 3339 with or without fractional seconds; sets the file's access time
// to now and its modification time to the parsed time, without following a
// final link. Throws "parse modify time "<text>": ..." (kind invalid).
void ApplyMtimeFromString(const std::string& full_path, std::string_view text);

// Where a client-made thumbnail of the file `original_path` must go: its
// thumbnail path without suffix plus ".thumb.jpg".
std::string ThumbnailDestination(const zdpath::ServicePaths& paths, const std::string& original_path);

}  // namespace sundrel::upload
