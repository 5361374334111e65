#pragma once

// The download-archive manager: the archive directory (kept encrypted with a
// throw-away password, re-created when pools come or go), the stored
// archives built in the background, their readiness, and their retention.
//
//   auto archives = archive::Manager::New(log.Topic("archive"), config.Section("archive"), encryptor, zdc,
//                                         {.service_paths = &service_paths});
//   pools.AddOnStoragePoolReady(archives->OnStoragePoolReady());
//   auto path = archives->CreateArchive(param);          // written in the background
//   auto state = archives->CheckArchiveReadiness(path, user_id);
//
// Archives belong to their creator: for anyone else status, download and
// delete fail as kErrArchiveUnavailable (kind not found), as for a missing
// archive. An archive is served only once its task has ended well: it is
// written under a temporary name in its directory and takes its own name
// only once complete, so a build cut short (a crash included) leaves
// nothing to serve. The running archives are jobs of the archive job frame
// (internal/archive/jobs), capped per creator.
// Errors are vask::errors::Error with the codes of errors.h.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/archive/archive_path.h"
#include "internal/archive/encryptor.h"
#include "internal/archive/jobs/job_table.h"
#include "internal/archive/task.h"
#include "internal/archive/writer.h"
#include "internal/zdchelper/config.h"
#include "vask/config/section.h"
#include "vask/files/fd.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::archive {

// Items of the data-retention cleanup, by state: 0 kept, 1 removable (the
// clean pass deletes them), 2 prunable.
struct RetentionItem {
  std::string name;
  std::int64_t size = 0;
  bool operator==(const RetentionItem&) const = default;
};
inline constexpr int kItemKept = 0;
inline constexpr int kItemRemovable = 1;
using RetentionList = std::map<std::string, std::map<int, std::vector<RetentionItem>>>;

// What the data-retention cleanup needs of a clean service.
struct HouseKeeper {
  std::string name;
  std::vector<std::string> pool_ids;
  std::function<RetentionList(const std::vector<std::string>& pool_ids)> list;
  std::function<void(const RetentionItem& item)> remove;
};

// Archive notifications of the notification manager; absent: none are sent.
class ArchiveNotifier {
 public:
  virtual ~ArchiveNotifier() = default;
  // `location` is the relative archive path ("id/name").
  virtual void ArchiveProgress(const std::string& creator, const std::string& location, const Progress& progress) = 0;
  // `err_code` is ToErrCode of the result: empty when the archive is complete.
  virtual void ArchiveCreated(const std::string& creator, const std::string& location, const std::string& err_code) = 0;
};

struct Readiness {
  bool ready = false;
  std::optional<Progress> progress;
};

struct ManagerOptions {
  // "ZFS" or "Btrfs"; default: none (empty).
  std::function<std::string()> file_system_type;
  // The service folders of the pools; required (the manager refuses to be
  // made without them), and they must outlive the manager.
  const zdpath::ServicePaths* service_paths = nullptr;
  // The storage pool holding a path; default: its pool in `service_paths`.
  std::function<std::string(const std::string& path)> pool_of_path;
  std::function<std::chrono::system_clock::time_point()> now;
  // The legacy service path under which the dataset variant makes ".archives".
  std::string legacy_service_path;
  TaskTiming timing;
  // The account that owns the encrypted archive folder (section "zdc").
  std::string drive_user = zdchelper::Config{}.drive_user;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static constexpr auto kRetention = std::chrono::hours(72);

  // Reads "dir", "encryptedDir" and "maxRunningPerCreator" (default 4); touches no file.
  // `zdc` outlives the manager; it may be null where the ZFS archive dataset
  // is never set up. Throws (kind internal) without `options.service_paths`.
  static std::shared_ptr<Manager> New(vask::logger::Logger logger, const vask::config::Section& section,
                                      std::shared_ptr<SystemDirEncryptor> encryptor,
                                      client::Daemon* zdc, ManagerOptions options = {});
  // Cancels the running archives and waits for their tasks.
  ~Manager();

  // The functions for the pool manager's ready and not-ready hook lists;
  // both set the archive directory up.
  std::function<void()> OnStoragePoolReady();
  std::function<void()> OnStoragePoolNotReady();
  // Sets the archive directory up; failures are logged, never thrown.
  void CreateArchiveDir();

  // Creates the archive's directory, file, ".metadata" and ".creator" and
  // starts its task; the task also ends when `stop` is requested.
  ArchivePath CreateArchive(CreateArchiveParam param, std::stop_token stop = {});
  // Writes an archive synchronously into `out` (streamed downloads).
  void WriteArchive(const WriteArchiveParam& param, Output& out);

  Readiness CheckArchiveReadiness(const ArchivePath& path, const std::string& creator);
  // A relative archive path from a request ("id/name"); kErrInvalidResourcePath otherwise.
  ArchivePath VerifyArchivePath(const std::string& text) const;
  // The complete archive file for download: kErrArchiveNotReady while its
  // task runs, kErrArchiveUnavailable when absent or another creator's.
  vask::files::UniqueFd OpenArchive(const ArchivePath& path, const std::string& creator);
  // Removes the archive's own directory (a running task is cancelled first).
  void DeleteArchive(const ArchivePath& path, const std::string& creator);

  HouseKeeper MakeHouseKeeper(const std::vector<std::string>& pool_ids);
  RetentionList CollectRetentionList(const std::vector<std::string>& pool_ids);
  void DeleteRetention(const RetentionItem& item);

  std::string EncryptedDirRealPath();
  // Replaces the system-folder encryptor (start-up hands over the
  // encryption engine once it exists).
  void SetEncryptor(std::shared_ptr<SystemDirEncryptor> encryptor);
  std::size_t MaxRunningPerCreator() const { return max_running_per_creator_; }

 private:
  // A running archive, under its relative path and for its creator.
  struct Running : jobs::Job {
    Running(const ArchivePath& path, std::string creator) : jobs::Job(path.RelativePath(), std::move(creator)) {}
    std::shared_ptr<ArchiveCreateTask> task;  // set before the table holds it
  };

  Manager(vask::logger::Logger logger, std::string dir, std::string encrypted_dir, std::size_t max_running,
          std::shared_ptr<SystemDirEncryptor> encryptor, client::Daemon* zdc, ManagerOptions options);
  void EnsureEncryptedArchiveDir();
  // True when the recorded directory still stands; otherwise logs what the
  // variant (eCryptfs or dataset) logs, and the eCryptfs one forgets it.
  // Called under real_path_lock_.
  bool RecordedDirStands(bool ecryptfs);
  void EnsureEncryptedArchiveDirZFS();
  void WaitTask(Running& running, std::stop_token caller);
  // Throws kErrArchiveUnavailable unless `creator` made the archive.
  void CheckCreator(const ArchivePath& path, const std::string& creator);
  std::int64_t CalculateItemSize(const std::string& name);

  std::string dir_;
  std::string encrypted_dir_;
  vask::logger::Logger logger_;
  std::size_t max_running_per_creator_;
  std::shared_ptr<SystemDirEncryptor> encryptor_;
  client::Daemon* zdc_;
  ManagerOptions options_;

  // The running archives, each dropped as its task ends; their waiters
  // are joined by the destructor before the members go.
  jobs::Table tasks_;

  std::mutex real_path_lock_;
  std::string encrypted_dir_real_path_;
};

// Random password of `length` characters out of [A-Za-z0-9], each drawn
// uniformly from the system's random source.
std::string GenRandomPassword(std::size_t length);

// Sets the callbacks of `param` to notify `notifier`; nothing when it is null.
void AttachNotifier(CreateArchiveParam& param, std::shared_ptr<ArchiveNotifier> notifier);

}  // namespace sundrel::archive
