#pragma once

// The file activity journal: every operation that changes or exposes an item
// of a drive is recorded as one or two rows of `file_activities`, written in
// batches by one writer task; rows of shared drives also become system
// events.
//
//   auto journal = fileactivity::Service::New(app.RawDB(), app.Logger("fileActivity"), 5000000, directory);
//   journal->ReportMove(user_id, "/volume/P/.srv/.sundrel/docs/.data/a.txt", ".../docs/.data/b.txt");
//   journal->Stop();  // writes what is queued, then returns
//
// Reports never fail towards their callers: they resolve the item (drive
// registry, file status), log their own failures at error level and write
// no row for an item they cannot resolve. A full queue (1024 rows) makes a
// reporter wait for the writer at most `queue_full_wait`; the row is then
// dropped and counted, so a stuck database never holds a request thread.
// A batch whose insert fails is dropped, its row count logged. The queries throw
// vask::errors::Error with the database's error; Retention and
// MigrateSystemEvents log their failures.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/access/lookups.h"
#include "internal/drives/drive.h"
#include "internal/fileactivity/activity.h"
#include "internal/fileactivity/expiring_lru.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace google::protobuf {
class Message;
}

namespace sundrel::sysevent {
class Reporter;
}  // namespace sundrel::sysevent

namespace sundrel::fileactivity {

inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::size_t kBatchSize = 200;
inline constexpr std::chrono::seconds kBatchWaitDuration{2};
inline constexpr std::chrono::seconds kQueueFullWait{2};
inline constexpr std::int64_t kRetentionChunk = 2000;
inline constexpr std::int64_t kDefaultActivityCountLimit = 5'000'000;
inline constexpr std::size_t kNameCacheSize = 32;
inline constexpr std::chrono::seconds kNameCacheTTL{10};
inline constexpr int kMigrationPageSize = 100;
// The key-value entry of the system event migration's progress.
inline constexpr std::string_view kMigrationKey = "file_activity_system_event_migration";

// The clock of the batch timer and the name caches; tests move it by hand.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits on `cv`, whose mutex `lock` holds, until `ready` is true or this
  // clock has reached `deadline`.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                         const std::function<bool()>& ready) = 0;
};
std::shared_ptr<Clock> SteadyClock();

struct Options {
  std::shared_ptr<Clock> clock;           // null: SteadyClock()
  std::function<Time()> now;              // the time of each report; null: the system clock
  std::chrono::milliseconds batch_wait = kBatchWaitDuration;
  // How long a reporter waits for room in a full queue, on `clock`.
  std::chrono::milliseconds queue_full_wait = kQueueFullWait;
  std::string time_zone;                  // of snapshot labels; empty: the console's
  std::string file_system_type;           // "ZFS" or "Btrfs": the form of unnamed snapshots' labels
  // The system event service the rows of shared drives are reported to;
  // null: none are.
  std::shared_ptr<sysevent::Reporter> events;
  // The pools' service folders the reported paths lie in; they outlive the
  // service; required.
  const zdpath::ServicePaths* service_paths = nullptr;
};

// The system event migration's stored progress. `IDBefore` (0: none) is the
// id of the last converted row, so that rows sharing its time are neither
// skipped nor converted twice.
struct Migration {
  bool Finished = false;
  // None while no row has been converted; stored then as the zero time
  // "0001-01-01T00:00:00Z", which a time point of the system clock cannot hold.
  std::optional<Time> FileActivityCreatedBefore;
  std::int64_t IDBefore = 0;
};
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

class Service {
 public:
  // The running journal over the shared database handle; `directory` may be
  // null (every user is then shown as "Removed User").
  static std::shared_ptr<Service> New(std::shared_ptr<vask::database::DB> db, vask::logger::Logger logger,
                                      std::int64_t activity_count_limit,
                                      std::shared_ptr<access::DirectoryClient> directory, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reports; "user" is the acting user's id as UUID text, paths are full
  // operating-system paths of items in drives.
  void ReportCreate(const std::string& user, const std::string& path);
  void ReportUpload(const std::string& user, const std::string& path);
  void ReportCreateShareLink(const std::string& user, const std::string& path);
  void ReportUpdateShareLink(const std::string& user, const std::string& path);
  void ReportRemoveShareLink(const std::string& user, const std::string& path);
  // One row without payload for the item, with that action and sub-action.
  void ReportNoData(const std::string& user, const std::string& path, Action action, std::int32_t sub_action);
  // One INFO / DOWNLOAD row per item of `folder` named in `names`.
  void ReportDownloads(const std::string& user, const std::string& folder, const std::vector<std::string>& names);
  // After the move: one MOVE row within a drive, two rows across drives.
  void ReportMove(const std::string& user, const std::string& src, const std::string& dst);
  void ReportCopy(const std::string& user, const std::string& src, const std::string& dst);
  // After the deletion; `is_dir` tells what the item was.
  void ReportDelete(const std::string& user, const std::string& path, bool is_dir);
  void ReportSnapshotRestoreFile(const std::string& user, const std::string& snapshot_id, const std::string& dst);
  void ReportTakeSnapshot(const std::string& user, const std::string& drive_id, const std::string& snapshot_id,
                          Time snapshot_time, bool is_shared_drive);
  void ReportSystemUserTakeSnapshot(const std::string& drive_id, const std::string& snapshot_id, Time snapshot_time,
                                    bool is_shared_drive);
  void ReportRestoreSnapshot(const std::string& user, const std::string& drive_id, const std::string& snapshot_id,
                             bool is_shared_drive);

  // The cron job: deletes the oldest rows beyond the limit, 2000 at a time.
  void Retention();
  // Ends the writer after it has written its batch and everything queued.
  // Reports made afterwards are logged and dropped.
  void Stop();
  // Rows dropped so far because the queue stayed full or their batch's
  // insert failed.
  std::uint64_t DroppedRows() const;

  // Queries (Part of the drive files API and of the system log view).
  std::vector<FileActivity> ListActivitiesForFile(const FileQueryOptions& options) const;
  std::vector<FileActivity> ListActivitiesForSysLog(const vask::ctx::Context& ctx,
                                                    const SysLogQueryOptions& options) const;
  std::vector<FileActivity> ListFileActivities(const std::string& drive_id, std::uint64_t ino) const;
  std::vector<FileActivity> ListDirActivities(const std::string& drive_id, std::uint64_t dir_ino) const;

  // The system event of a row, or null when it gives none.
  std::unique_ptr<google::protobuf::Message> ToSystemEvent(const FileActivity& row);
  std::string GetUserFullName(const std::string& user_id);
  struct DriveName {
    std::string name;
    bool isPersonal = false;  // its paths are left out of events of other drives
  };
  DriveName GetDriveName(const std::string& drive_id);
  // Converts the rows stored before the conversion existed, newest first,
  // resuming from the stored progress; ends early when `ctx` is done.
  void MigrateSystemEvents(const vask::ctx::Context& ctx);

 private:
  struct DriveFile;
  struct DriveFileWithInfo;

  Service(std::shared_ptr<vask::database::DB> db, vask::logger::Logger logger, std::int64_t limit,
          std::shared_ptr<access::DirectoryClient> directory, Options options);

  Time ReportTime() const;
  DriveFile NewDriveFile(const std::string& path) const;
  DriveFileWithInfo NewDriveFileWithInfo(const std::string& path) const;
  std::uint64_t DirInodeNumber(const DriveFile& file) const;
  void Push(FileActivity row);

  void Run();
  void HandleBatch(std::vector<FileActivity>& batch);
  // Adds `rows` to the dropped count; gives `rows`.
  std::size_t CountDropped(std::size_t rows);
  void Insert(const std::vector<FileActivity>& rows);
  void RetentionOrThrow(const vask::ctx::Context& ctx);

  std::unique_ptr<google::protobuf::Message> CopiedOrDuplicatedEvent(
      const std::string& user_id, const std::string& user_name, const std::string& src_drive_id,
      const std::string& dst_drive_id, const std::string& src_drive_name, const std::string& dst_drive_name,
      const std::string& src_path, const std::string& dst_path) const;

  std::shared_ptr<vask::database::DB> db_;
  vask::logger::Logger logger_;
  drives::Drives drives_;
  std::int64_t activity_count_limit_;
  std::shared_ptr<access::DirectoryClient> nlpgo_;
  Options options_;

  ExpiringLRU<std::string, std::string> user_full_names_;
  ExpiringLRU<std::string, DriveName> drive_infos_;

  mutable std::mutex mu_;
  std::uint64_t dropped_ = 0;
  std::condition_variable changed_;    // a row was queued, or stop
  std::condition_variable not_full_;   // the writer took a row
  struct Queued {
    FileActivity row;
    Clock::TimePoint at;  // when it was queued: the batch timer counts from there
  };
  std::deque<Queued> activities_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::mutex stop_mu_;
  std::thread writer_;
};

// Whether the parents of the two drive paths are equal.
bool SameDir(std::string_view a, std::string_view b);

}  // namespace sundrel::fileactivity
