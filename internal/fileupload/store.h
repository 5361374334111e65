#pragma once

// The store of resumable uploads: one row of file_upload_infos per upload in
// progress, the bytes in a "bin" file at the path the handler chose, and the
// finish that moves the bin file to its final path, with a version suffix
// when the name is taken (ignoring case) unless the client asked to
// overwrite.
//
//   auto uploads = fileupload::NewFileStoreManager(log, db, {fileupload::WithServicePaths(paths),
//                                                            fileupload::WithUploadMoveFunc(move)});
//   tus::Handler tus({.base_path = "/api/v1/files", .store = uploads->Composer()});
//   uploads->HouseKeeper()->CleanupExpiredUploads();
//
// Errors are vask::errors::Error; the protocol's not-found code for an
// unknown upload (or one whose finished record expired); for a creation (or a declared length) larger than the
// room left, E_INSUFFICIENT_DISK_QUOTA when the drive's quota is short and
// E_INSUFFICIENT_SPACE when the pool's free space is; the same two codes for
// a chunk the kernel refuses. Answers name no server path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/filestore/filestore.h"
#include "internal/fileupload/errors.h"
#include "pkg/tus/tus.h"
#include "vask/database/db.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::fileupload {

// Metadata keys.
inline constexpr std::string_view kUploadName = "upload-name";
inline constexpr std::string_view kUploadBinPath = "upload-bin-path";
inline constexpr std::string_view kUploadFinalPath = "upload-final-path";
// The root folder of the drive the final path lies in: the finish opens the
// target's folder beneath it. Uploads without it (made before it was kept)
// take the root of the drive their final path names.
inline constexpr std::string_view kUploadFinalRoot = "upload-final-root";
inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kPhotoBackupLocalID = "photo-backup-local-id";
inline constexpr std::string_view kConflictHandling = "conflict-handling";
inline constexpr std::string_view kIsThumbnail = "is-thumbnail";
inline constexpr std::string_view kModifyTime = "modify-time";

using filestore::UploadMoveFn;

// A finished upload keeps its row, marked, until its expiry (24 hours from
// the finish), so that a client that lost the answer of its last chunk
// learns that the upload is done instead of starting it again: the upload
// then reads complete (offset == size), takes no more bytes and finishes no
// second time. The mark is part of the stored record and survives restarts.
inline constexpr std::string_view kFinishedAt = "finishedAt";  // storage key: seconds since the epoch
// Whether the record is that of an upload that finished before this
// request.
bool FinishedBefore(const tus::FileInfo& info);

// Runs on the bin file before it moves (the upload's checksum, for
// example); throwing fails the finish: bin file and row are removed and an
// existing target stays as it was.
using VerifyFn = std::function<void(const tus::FileInfo& info, const std::string& bin_path)>;

// Told when a finish whose check passed fails afterwards (the move, most
// often): the row and the bin file stay for a retried finish or the
// house-keeping, and whoever marked the upload as going ahead learns that
// it did not. Runs before the error reaches the tus server; throws nothing.
using FinishFailedFn = std::function<void(const tus::FileInfo& info, const std::exception& error)>;

// The bytes an upload may still take in its drive's quota; none when the
// drive has no quota or it is unknown. The pool's free space is checked
// apart from it.
using RoomFn = std::function<std::optional<std::int64_t>(const tus::FileInfo& info)>;

struct StoreOptions {
  // The pools' service folders: the drive of a final path, the unencrypted
  // view of a target. Required; they outlive the store.
  const zdpath::ServicePaths* service_paths = nullptr;
  UploadMoveFn upload_move;
  UploadMoveFn thumbnail_move;
  VerifyFn verify;
  FinishFailedFn finish_failed;
  // Null: no quota check. The pool's free space is that of the file system
  // holding the bin file, which lies in the drive's staging folder.
  RoomFn room;
  // The clock of the house-keeping.
  std::function<std::chrono::system_clock::time_point()> now;
};
using Option = std::function<void(StoreOptions&)>;
Option WithServicePaths(const zdpath::ServicePaths& paths);
Option WithUploadMoveFunc(UploadMoveFn fn);
Option WithUploadThumbnailMoveFunc(UploadMoveFn fn);
Option WithVerifyFunc(VerifyFn fn);
Option WithFinishFailedFunc(FinishFailedFn fn);
Option WithRoomFunc(RoomFn fn);
Option WithClock(std::function<std::chrono::system_clock::time_point()> now);

// The inode of the bin file a creation made, for the handler that created it.
struct UploadContextValue {
  std::uint64_t file_inode = 0;
};
inline constexpr std::string_view kUploadContextKey = "uploadContext";
// Puts a fresh value into the request's context; read it after the creation.
std::shared_ptr<UploadContextValue> WrapRequestContext(vask::http::server::Request& r);

// The house-keeping of stale uploads, as the data-retention cleanup calls it.
class FileStoreHouseKeeper {
 public:
  virtual ~FileStoreHouseKeeper() = default;
  // Rows older than 24 hours whose bin file is missing or untouched for 24
  // hours go, with their bin files and what an interrupted copy of the
  // finish left beside the target; the records of finished uploads go 24
  // hours after their finish. Throws only when the query fails.
  virtual void CleanupExpiredUploads() = 0;
};

// The cleanup's view of the house-keeper: name "upload", nothing to prune
// or measure.
class DatabaseHouseKeeper {
 public:
  explicit DatabaseHouseKeeper(std::shared_ptr<FileStoreHouseKeeper> keeper) : keeper_(std::move(keeper)) {}
  std::map<std::string, std::int64_t> Clean() {
    keeper_->CleanupExpiredUploads();
    return {};
  }
  std::string Name() const { return "upload"; }
  std::vector<std::string> Prune(const std::string& /*pool*/) const { return {}; }
  std::map<std::string, std::int64_t> Usage() const { return {}; }

 private:
  std::shared_ptr<FileStoreHouseKeeper> keeper_;
};

class FileStoreManager {
 public:
  virtual ~FileStoreManager() = default;
  virtual std::shared_ptr<tus::DataStore> Composer() = 0;
  virtual std::shared_ptr<FileStoreHouseKeeper> HouseKeeper() = 0;
  DatabaseHouseKeeper CleanService() { return DatabaseHouseKeeper(HouseKeeper()); }
};

// Throws (kind internal) without the service paths.
std::unique_ptr<FileStoreManager> NewFileStoreManager(vask::logger::Logger logger,
                                                      std::shared_ptr<vask::database::DB> db,
                                                      const std::vector<Option>& options = {});

}  // namespace sundrel::fileupload
