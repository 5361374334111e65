#pragma once

// Zip archives of backed-up items, built on the console in the background:
// a whole version, some of its drives or some items, each file checked
// against its SHA-256 before it goes in, staged at
// "<default pool's service path>/.ncsbackup-archives/<archive id>/<name>.zip"
// and downloaded once ready.
//
//   auto id = archives.CreateArchive(ctx, {task, snapshot, {}, {item}, "photos", user});
//   archives.DownloadArchive(ctx, id, req, w);   // 409 until ready
//   archives.CancelArchive(ctx, id);             // stops a build, or removes the archive

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/browse.h"
#include "internal/remotebackup/ncsbackup/notifiers.h"

namespace sundrel::remotebackup::ncsbackup {

inline constexpr std::string_view kArchiveWaiting = "waiting";
inline constexpr std::string_view kArchiveBuilding = "building";
inline constexpr std::string_view kArchiveReady = "ready";
inline constexpr std::string_view kArchiveFailed = "failed";
inline constexpr std::string_view kArchiveCancelled = "cancelled";

struct ArchiveRequest {
  model::Uuid task_id;
  model::Uuid snapshot_id;
  std::vector<model::Uuid> drive_ids;  // with item_ids empty: these drives (none: the whole version)
  std::vector<std::string> item_ids;
  std::string name;  // empty: a default name
  std::string user_id;
};

struct ArchiveStatus {
  model::Uuid id;
  model::Uuid task_id;
  std::string name;    // the file's base name
  std::string status;
  int progress = 0;
  std::vector<FailedItem> failed;
};

struct ArchiveDeps {
  vask::logger::Logger log;  // topic "ncsBackupArchive"
  std::shared_ptr<Writer> writer;
  std::shared_ptr<BrowseService> browse;
  // The default pool's service path; empty or a throw: none is ready.
  std::function<std::string()> staging_root;
  std::shared_ptr<ArchiveNotifier> notifier;  // none: no notifications
};

class ArchiveManager {
 public:
  explicit ArchiveManager(ArchiveDeps deps);
  ~ArchiveManager();
  ArchiveManager(const ArchiveManager&) = delete;
  ArchiveManager& operator=(const ArchiveManager&) = delete;

  model::Uuid CreateArchive(const Ctx& ctx, const ArchiveRequest& req);
  void CancelArchive(const Ctx& ctx, const model::Uuid& id);
  // A ready archive as "application/zip", an attachment named by its file.
  void DownloadArchive(const Ctx& ctx, const model::Uuid& id, vask::http::server::Request& req,
                       vask::http::server::ResponseWriter& w);
  ArchiveStatus GetArchive(const model::Uuid& id);
  // Whether an archive of the task is being built.
  bool IsArchiving(const model::Uuid& task_id);
  // Until no archive is being built.
  void Wait();

 private:
  struct Job {
    ArchiveStatus status;
    ArchiveRequest req;
    VersionRecord version;
    std::string folder;  // the staging folder of the archive
    std::string file;
    std::stop_source stop;
    std::thread thread;
    bool running = true;
  };
  void Build(const std::shared_ptr<Job>& job);
  std::shared_ptr<Job> Find(const model::Uuid& id);

  ArchiveDeps d_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<model::Uuid, std::shared_ptr<Job>> jobs_;
};

}  // namespace sundrel::remotebackup::ncsbackup
