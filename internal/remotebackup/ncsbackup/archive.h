#pragma once

// Zip archives of backed-up items, built on the console in the background:
// a whole version, some of its drives or some items, each file checked
// against its SHA-256 before it goes in, staged at
// "<default pool's service path>/.ncsbackup-archives/<archive id>/<name>.zip"
// (written under a temporary name until complete) and downloaded once ready.
// Every archive builds at once, as a job of the archive job frame.
//
//   auto id = archives.CreateArchive(ctx, {task, snapshot, {}, {item}, "photos", user});
//   archives.DownloadArchive(ctx, id, req, w);   // 409 until ready
//   archives.CancelArchive(ctx, id);             // stops a build, or removes the archive

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/archive/jobs/job_table.h"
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
  struct Job : sundrel::archive::jobs::Job {
    explicit Job(const model::Uuid& id) : sundrel::archive::jobs::Job(id.String()) {}
    // The status text and progress live in `record`; the rest of `status`
    // is set before the job is admitted, but `failed` under `mu`.
    ArchiveStatus status;
    sundrel::archive::jobs::Record record;
    std::mutex mu;
    ArchiveRequest req;
    VersionRecord version;
    std::string folder;  // the staging folder of the archive
    std::string file;
  };
  void Build(Job& job);
  std::shared_ptr<Job> Find(const model::Uuid& id);

  ArchiveDeps d_;
  // Every archive builds at once; their threads are joined before the
  // members go.
  sundrel::archive::jobs::Table jobs_;
};

}  // namespace sundrel::remotebackup::ncsbackup
