#pragma once

// The migration of a drive's folders for the SMB recycle bin: the
// ".trashcan" folder (and, on encrypted Btrfs drives, ".encrypted" and
// ".unencrypted") opened to mode 0770. A failed migration leaves a failure
// row that the retry takes up again; the drive administrators hear of the
// first failures once, and once more when a drive has failed for a day.
//
// Folders are opened beneath the drive folder one element at a time with no
// link followed, and changed through their handles: a link in place of one
// of them is a failure, and its target is never touched.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/uuid/uuid.h"
#include "internal/notification/event/event.h"
#include "internal/recycle/failures.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::recycle {

// What started a migration (logs and the analytics text only).
inline constexpr std::string_view kTriggerOnPoolReady = "OnPoolReady";
inline constexpr std::string_view kTriggerSetSharedDrive = "SetSharedDrive";
inline constexpr std::string_view kTriggerBackgroundRetry = "BackgroundRetry";
inline constexpr std::string_view kTriggerUnlockDrive = "UnlockDrive";
inline constexpr std::string_view kTriggerSnapshotRestore = "SnapshotRestore";

// The statuses of a drive's recycle bin; the empty text when it is off or
// has none.
inline constexpr std::string_view kStatusOptimal = "optimal";
inline constexpr std::string_view kStatusMigrateFirstFailed = "migrateFirstFailed";
inline constexpr std::string_view kStatusMigrateFailed = "migrateFailed";

// The client events to the drive administrators.
inline constexpr std::string_view kEventMigrateFirstFailed = "SAMBA_RECYCLE_MIGRATE_FIRST_FAILED";
inline constexpr std::string_view kEventMigrateFailed = "SAMBA_RECYCLE_MIGRATE_FAILED";

// How long a drive fails before the second notification and the status
// "migrateFailed".
inline constexpr std::chrono::hours kStuckAfter{24};

// The push to connected clients.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void NotifyClients(const notification::event::Events& events) = 0;
};

// The analytics manager's general error report.
class AnalyticsReporter {
 public:
  virtual ~AnalyticsReporter() = default;
  virtual void SendGeneralError(std::string_view text) = 0;
};

using Clock = std::function<TimePoint()>;

struct MigratorDeps {
  vask::logger::Logger logger;
  std::shared_ptr<vask::database::DB> db;
  // The pools' service folders, where the drives' folders are; required,
  // outlives the migrator.
  const zdpath::ServicePaths* service_paths = nullptr;
  std::shared_ptr<Notifier> notifier;             // null: nothing is pushed
  std::shared_ptr<AnalyticsReporter> analytics;   // null: nothing is reported
  // "ZFS" or "Btrfs"; null: none (a migration fails, the type unknown).
  std::function<std::string()> file_system_type;
  Clock now;  // null: the system clock
};

class Migrator {
 public:
  explicit Migrator(MigratorDeps deps);

  // Migrates one drive ("shared": its id; "personal": the owner's applied
  // profile id). A drive that cannot be resolved, a USB drive and an
  // NFS-isolated drive succeed without work; a failure is recorded and
  // thrown.
  void Migrate(const model::Uuid& drive_id, std::string_view drive_type, std::string_view trigger);

  // One beat of the retry: orphan rows go, every recorded drive is migrated
  // again, and the notifications follow what is left.
  void TickOnce();

  std::string SharedDriveStatus(const model::Uuid& drive_id);
  // The personal drives together: the oldest failure decides.
  std::string PersonalDriveAggregateStatus();

  // Whether the personal drives' recycle bin is on (its services row; a
  // missing row is off).
  bool PersonalDriveEnabled();

 private:
  std::optional<std::string> ResolveDrivePath(const model::Uuid& drive_id, std::string_view drive_type);
  void MigrateBtrfs(const std::string& drive, const model::Uuid& drive_id, std::string_view drive_type);
  void MigrateZFS(const std::string& drive, const model::Uuid& drive_id, std::string_view drive_type);
  void EnsureLockedPlaceholder(int unencrypted_fd, const std::string& path, const model::Uuid& drive_id,
                               std::string_view drive_type);
  void ClearFailure(const model::Uuid& drive_id, std::string_view drive_type);
  void RecordFailure(const model::Uuid& drive_id, std::string_view drive_type, std::string_view trigger,
                     const std::exception& cause);
  bool RecycleEnabled(const model::Uuid& drive_id, std::string_view drive_type);
  std::string StatusOf(TimePoint first_failure) const;
  void NotifyFirstFailed();
  void NotifyFailed();
  void SendToAdmins(std::string_view event, std::string_view label);
  TimePoint Now() const { return deps_.now ? deps_.now() : std::chrono::system_clock::now(); }

  MigratorDeps deps_;
  Failures failures_;
  std::mutex mu_;  // the two flags
  bool first_failed_notified_ = false;
  bool failed_notified_ = false;
};

}  // namespace sundrel::recycle
