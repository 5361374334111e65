#pragma once

// The incremental backup of one user's OneDrive into the task's repository,
// one numbered version per run. It follows the drive with the Graph delta
// query: the first run (and any run whose saved delta position Graph
// declares expired) walks the whole drive, later runs fetch only what
// changed since the saved link. Each changed item becomes one object
// "/items/{id}:{version}" of the user's bucket (content: the file's bytes,
// empty for folders and OneNote packages; metadata: the item's Graph JSON
// without its download URL), and the user's database records which object
// belongs to which item and version.
//
//   auto m = OpenBackupManager(db_path, log_path, msgraph::UserDrive(*client, user_id),
//                              repo->GetOrCreateBucket("/users/" + user_id + "/drive"), 4, log);
//   m->Run(progress, next_version);  // throws on failure
//   m->Close();
//
// Items Graph refuses as malware, and files that changed while they were
// downloaded, are counted as errors, written to the user's error log and
// retried by later runs (three retries, then a permanent failure); entries
// of a kind it cannot back up are counted and logged; any other item failure
// fails the run, and the next run repeats the page that failed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/protect/m365backup/backup/backup_context.h"
#include "internal/protect/m365backup/onedrive/database.h"
#include "internal/protect/m365backup/onedrive/errors.h"
#include "internal/protect/msgraph/drive.h"
#include "internal/protect/repository/v2/repository.h"
#include "pkg/util/errorlog/errorlog.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::onedrive {

inline constexpr std::string_view kDeltaPrefer = "hierarchicalsharing,deltaExcludeParent";
inline constexpr int kMaxRetryCount = 3;
inline constexpr int kRetryBatch = 100;
inline constexpr int kStaleBatch = 1000;
inline constexpr int kDownloadRetries = 5;

// "/items/{id}:{version}".
std::string ObjectName(std::string_view item_id, std::uint64_t version);

// The item's Graph JSON as it is stored: byte for byte, but without the
// top-level members "@microsoft.graph.downloadUrl" and
// "@content.downloadUrl" (pre-authorised links to the content).
std::string StoredMetadata(std::string_view raw_json);

// The path shown in error log lines: the parent path without its leading
// "/drive/root:", then "/" and the name.
std::string ErrorLogItemPath(std::string_view parent_path, std::string_view name);

// 410 or 400 with one of Graph's resynchronisation codes.
bool IsResyncRequiredError(const std::exception& e);
// 404 with "itemNotFound", "notFound" or "resourceNotFound".
bool IsItemNotFoundError(const std::exception& e);

struct BackupManagerOptions {
  // Waits between download retries; the system clock when null.
  std::shared_ptr<msgraph::Clock> clock;
};

class BackupManager;

// Opens the user's database ("open database: ...") and prepares the error
// log at `error_log_path` (created with its first line; none when empty).
// `item_worker_concurrency` is kept when 1 to 4, else 4 (as the service reads its setting).
std::unique_ptr<BackupManager> OpenBackupManager(const std::string& db_path, const std::string& error_log_path,
                                                 msgraph::DriveClient drive, repository::v2::Bucket bucket,
                                                 int item_worker_concurrency, vask::logger::Logger log,
                                                 BackupManagerOptions options = {});

class BackupManager {
 public:
  ~BackupManager();
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // Runs backup version `version`. Throws vask::errors::Error: kErrVersionBehind
  // (nothing read or written) when the database holds a later version, else
  // "backup failed: ..." and the other failures of the run.
  void Run(backup::BackupContext& ctx, std::uint64_t version);
  // Closes the error log, then the database; throws both failures joined.
  void Close();
  // The error log's path once a line was written by this manager, else "".
  std::string GetErrorLogPath() const;
  std::int64_t GetVersionSize(std::uint64_t version);

 private:
  using Item = msgraph::GraphItem<msgraph::DriveItem>;
  enum class Outcome { kRecorded, kUnchanged, kSkipped };

  friend std::unique_ptr<BackupManager> OpenBackupManager(const std::string&, const std::string&,
                                                          msgraph::DriveClient, repository::v2::Bucket, int,
                                                          vask::logger::Logger, BackupManagerOptions);
  BackupManager(std::unique_ptr<Database> db, std::string error_log_path, msgraph::DriveClient drive,
                repository::v2::Bucket bucket, int concurrency, vask::logger::Logger log,
                BackupManagerOptions options);

  void RunPass(backup::BackupContext& ctx, std::uint64_t version);
  void ProcessPage(backup::BackupContext& ctx, std::vector<Item>& items, std::uint64_t version);
  void ItemTask(backup::BackupContext& progress, const vask::ctx::Context& ctx, const Item& item,
                std::uint64_t version);
  Outcome ProcessItem(const vask::ctx::Context& ctx, Item item, std::uint64_t version);
  void StoreFile(const vask::ctx::Context& ctx, const Item& item, const std::string& name,
                 const std::string& metadata);
  void ProcessDeleted(const std::string& item_id, const std::string& parent_id, std::uint64_t version);
  void CleanupStale(std::uint64_t cleanup_version, std::uint64_t version);
  void RetryFailedItems(const vask::ctx::Context& ctx, std::uint64_t version);
  void LogItemError(const msgraph::DriveItem& item, const std::exception& e);
  void LogError(const std::string& path, const std::string& id, const std::string& text);

  std::unique_ptr<Database> db_;
  std::string error_log_path_;
  msgraph::DriveClient drive_;
  repository::v2::Bucket bucket_;
  int concurrency_;
  vask::logger::Logger log_;
  std::shared_ptr<msgraph::Clock> clock_;
  std::unique_ptr<errorlog::Logger> error_log_;
  BackupState state_;
};

}  // namespace sundrel::protect::m365backup::onedrive
