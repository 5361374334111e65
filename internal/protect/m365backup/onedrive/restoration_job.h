#pragma once

// Restores items of one backed-up OneDrive, as of one version, into the
// OneDrive of a target user through Graph. Pass 1 recreates the folders on
// the calling thread, depth first; pass 2 hands one task per file to the
// service's restore workers, which call ProcessFileTask. Item failures are
// counted and written to the restoration's error log; only failures to read
// the backup or to create the custom path or a selected file's parents end
// the job.
//
//   auto job = NewRestorationJob(log_path, target_user, 7, {"id1"}, "skip", "/Restored", true,
//                                reader, *client, queue, log);
//   job->Execute(rctx);   // the workers call job->ProcessFileTask(rctx, task)
//
// Stored names are not trusted: a name that is empty, "." or "..", or holds
// "/", "\", NUL or a control byte fails its item before any Graph call.
// Folders are always created with conflict behaviour "fail" and a taken
// name is looked up through every page of the parent's children; files
// follow the mode ("replace" for overwrite, "fail" for skip). Only direct
// grants without "owner" are ever deleted from a target item.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/protect/m365backup/onedrive/errors.h"
#include "internal/protect/m365backup/onedrive/reader.h"
#include "internal/protect/msgraph/drive.h"
#include "pkg/util/errorlog/errorlog.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::onedrive {

// The progress sink of one restoration, implemented by the service; its
// counters are called from several workers at once.
class RestorationContext {
 public:
  virtual ~RestorationContext() = default;
  virtual const vask::ctx::Context& Context() const = 0;
  virtual void AddTask(std::int64_t n) = 0;
  virtual void TaskDone() = 0;
  // Returns once every queued task is done, or earlier when the context ends.
  virtual void WaitForCompletion() = 0;
  virtual void IncrementProcessed() = 0;
  virtual void IncrementFailed() = 0;
  virtual void AddFailed(std::int64_t n) = 0;
  virtual void SetTotalItems(std::int64_t n) = 0;
};

class RestorationJob;

struct RestoreTask {
  RestorationJob* job = nullptr;
  std::string item_id;
  std::uint64_t version = 0;
  RestorationContext* ctx = nullptr;
};

// The send side of the service's restore task queue.
class RestoreTaskQueue {
 public:
  virtual ~RestoreTaskQueue() = default;
  // Blocks while the workers are busy; false when `ctx` ended first.
  virtual bool Send(const vask::ctx::Context& ctx, RestoreTask task) = 0;
};

inline constexpr std::int64_t kSmallUploadLimit = 4 << 20;

// Name budgets for a parent path of `parent_len` bytes.
int NameBudget(std::size_t parent_len);
std::string CutFolderName(std::string_view name, int budget);
std::string CutFileName(std::string_view name, int budget);
// Length of `s` percent-encoded as a URL path segment.
std::size_t EncodedSegmentLength(std::string_view s);

// Refuses a conflict mode other than "overwrite" and "skip", and a restore
// path with an empty, "." or ".." segment inside it (a leading or trailing
// "/" is fine).
std::unique_ptr<RestorationJob> NewRestorationJob(const std::string& error_log_path, std::string target_user_id,
                                                  std::uint64_t version, std::vector<std::string> item_ids,
                                                  std::string conflict_resolution, std::string restore_path,
                                                  bool restore_permissions, BackupReader& reader,
                                                  const msgraph::Client& graph, RestoreTaskQueue& queue,
                                                  vask::logger::Logger logger);

class RestorationJob {
 public:
  RestorationJob(const std::string& error_log_path, std::string target_user_id, std::uint64_t version,
                 std::vector<std::string> item_ids, std::string conflict_resolution, std::string restore_path,
                 bool restore_permissions, BackupReader& reader, const msgraph::Client& graph,
                 RestoreTaskQueue& queue, vask::logger::Logger logger);
  ~RestorationJob();

  // Runs both passes; throws the infrastructure error that ends the job.
  void Execute(RestorationContext& ctx);
  // Restores one file (on a worker); throws its failure after counting it.
  // Tasks point at their job: the service keeps the job alive until every
  // task it queued has been run, also after a cancelled Execute returned.
  void ProcessFileTask(RestorationContext& ctx, const RestoreTask& task);
  // The error log's path once a line was written, else "".
  std::string GetErrorLogPath() const;
  const std::string& RestorePath() const { return restore_path_; }

  // Direct grants of a target item brought to the wanted ones; throws the
  // joined failures.
  void RestoreItemPermissions(const vask::ctx::Context& ctx, const std::string& target_id,
                              std::vector<Permission> wanted);
  static bool PermissionsMatch(const msgraph::Permission& existing, const Permission& wanted);

 private:
  struct Target {
    std::string id;
    std::size_t path_len = 0;
  };

  void MakeRestorePathUnique(const vask::ctx::Context& ctx);
  void Pass1(RestorationContext& rctx);
  void Pass2(RestorationContext& rctx);
  void WalkFolders(RestorationContext& rctx, const std::string& item_id, std::unordered_set<std::string>& walked);
  Target EnsureCustomPath(const vask::ctx::Context& ctx);
  Target EnsureParentFolder(const vask::ctx::Context& ctx, const ItemDetail& item);
  Target GetOrCreateTargetFolder(const vask::ctx::Context& ctx, const ItemDetail& folder);
  Target CreateOneFolder(const vask::ctx::Context& ctx, const ItemDetail& folder);
  std::optional<msgraph::DriveItem> FindChild(const vask::ctx::Context& ctx, const std::string& parent_id,
                                              const std::string& name);
  void Map(const std::string& source_id, Target t);
  void LogItemError(RestorationContext& rctx, const std::string& parent_path, const std::string& name,
                    const std::string& error);
  void CreatePermission(const vask::ctx::Context& ctx, const std::string& target_id, const Permission& wanted);
  std::string Conflict() const { return conflict_resolution_ == "overwrite" ? "replace" : "fail"; }

  std::string target_user_id_;
  std::uint64_t version_;
  std::vector<std::string> item_ids_;
  std::string conflict_resolution_;
  std::string restore_path_;
  bool restore_permissions_;
  BackupReader& reader_;
  msgraph::DriveClient graph_;
  RestoreTaskQueue& queue_;
  vask::logger::Logger log_;
  std::map<std::string, Target> folder_map_;  // source folder id, or "root"
  std::optional<Target> custom_path_;
  std::unique_ptr<errorlog::Logger> error_log_;
};

}  // namespace sundrel::protect::m365backup::onedrive
