#pragma once

// How the rest of the program reaches drive snapshots: the manager (with
// narrower views for narrower callers) hands out per-drive controllers, and
// every operation on the snapshots of one drive passes through them.
// Operations take options; those that run as tasks report their outcome
// through a completion callback.
//
//   auto ctl = manager->DriveController(helper);
//   ctl->TakeSnapshot(ctx, model::kTriggerManual, snapshot,
//                     {WithCallback([](const std::exception_ptr& err, const auto& snapshots) { ... })});

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "internal/consolebackup/mismatch_entry.h"
#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot.h"
#include "vask/ctx/context.h"

namespace sundrel::snapshot::interfaces {

using Ctx = vask::ctx::Context;

// Called once when an operation has finished, with its error (null on
// success) and copies of the snapshots it operated on. What it throws is
// ignored.
using Callback = std::function<void(const std::exception_ptr& err, const std::vector<model::Snapshot>& snapshots)>;

// The options of one controller operation; every operation starts from a
// zeroed record (a listing from limit 256) and applies its options in order.
struct Config {
  int offset = 0;
  int limit = 0;
  bool force = false;        // delete-all: locked snapshots too
  Callback callback;         // completion of the operation's task
  bool prioritized = false;  // delete: the deferred deletion goes first
};
using Option = std::function<void(Config*)>;
using Options = std::vector<Option>;

inline constexpr int kDefaultListLimit = 256;

// Sets the offset when it is 0 or more and the limit when it is above 0.
inline Option WithPagination(int offset, int limit) {
  return [offset, limit](Config* c) {
    if (c == nullptr) return;
    if (offset >= 0) c->offset = offset;
    if (limit > 0) c->limit = limit;
  };
}
inline Option WithCallback(Callback cb) {
  return [cb = std::move(cb)](Config* c) {
    if (c != nullptr) c->callback = cb;
  };
}
inline Option WithForce() {
  return [](Config* c) {
    if (c != nullptr) c->force = true;
  };
}
inline Option WithPrioritized() {
  return [](Config* c) {
    if (c != nullptr) c->prioritized = true;
  };
}
inline Config Apply(const Options& options, Config c = {}) {
  for (const auto& o : options) {
    if (o) o(&c);
  }
  return c;
}

struct Pagination {
  int offset = 0;
  int limit = 0;
  std::int64_t total = 0;
};

// The operations on the snapshots of one drive. Task-carrying operations
// throw what the scheduler throws: a refusal ("concurrent snapshot
// operation"), nothing for a task started in the background, or the task's
// own error for one run in the caller's thread.
class DriveController {
 public:
  virtual ~DriveController() = default;
  virtual void DeleteSnapshot(const Ctx& ctx, const model::Uuid& snapshot_id, const Options& options = {}) = 0;
  virtual void DeleteSnapshots(const Ctx& ctx, const Options& options = {}) = 0;
  // One page, newest first, with the drive's total.
  virtual std::vector<model::Snapshot> GetSnapshots(const Ctx& ctx, Pagination* page, const Options& options = {}) = 0;
  virtual void RestoreSnapshot(const Ctx& ctx, const model::Uuid& snapshot_id, const Options& options = {}) = 0;
  // `snapshot` is the row to create (id, name, description, locked).
  // Needs WithCallback: the outcome arrives there.
  virtual void TakeSnapshot(const Ctx& ctx, std::string_view trigger, model::Snapshot& snapshot,
                            const Options& options = {}) = 0;
  // Throws "not found" when no snapshot of this drive has the id.
  virtual void UpdateSnapshot(const Ctx& ctx, const model::Uuid& snapshot_id, const model::SnapshotUpdate& update,
                              const Options& options = {}) = 0;
};

class DriveSettingController {
 public:
  virtual ~DriveSettingController() = default;
  virtual void DeleteSnapshotSetting(const Ctx& ctx) = 0;
  // "snapshot setting: not found" without a setting row.
  virtual model::SnapshotSetting GetSnapshotSetting(const Ctx& ctx) = 0;
  virtual void UpsertSnapshotSetting(const Ctx& ctx, model::SnapshotSetting& setting, const Options& options = {}) = 0;
};

// Personal drives only.
class DriveSummaryController {
 public:
  virtual ~DriveSummaryController() = default;
  virtual model::SnapshotSummary GetSnapshotSummary(const Ctx& ctx) = 0;
};

// The window of one schedule-overview call.
struct ScheduleOverviewConfig {
  int past_days = 0;
  int future_days = 0;
};
using ScheduleOverviewOption = std::function<void(ScheduleOverviewConfig*)>;
inline ScheduleOverviewOption WithPastDays(int n) {
  return [n](ScheduleOverviewConfig* c) {
    if (c != nullptr) c->past_days = n;
  };
}
inline ScheduleOverviewOption WithFutureDays(int n) {
  return [n](ScheduleOverviewConfig* c) {
    if (c != nullptr) c->future_days = n;
  };
}

// Held by every controller: the limits of a take read it.
class OverviewManager {
 public:
  virtual ~OverviewManager() = default;
  virtual std::vector<model::PersonalDriveSnapshotSummary> GetPersonalDriveSnapshotOverview(const Ctx& ctx) = 0;
  virtual std::vector<model::SharedDriveSnapshotSummary> GetSharedDriveSnapshotOverview(const Ctx& ctx) = 0;
  virtual model::SnapshotOverview GetSnapshotOverview(const Ctx& ctx) = 0;
};

class DriveControllerFactory {
 public:
  virtual ~DriveControllerFactory() = default;
  // "invalid drive path" for a helper of neither drive kind; "user: not
  // found" or "shared drive: not found" for a drive that does not exist.
  virtual std::shared_ptr<interfaces::DriveController> DriveController(const model::drivepath::PathHelper& ph) = 0;
};

class SettingControllerFactory {
 public:
  virtual ~SettingControllerFactory() = default;
  virtual std::shared_ptr<interfaces::DriveSettingController> DriveSettingController(
      const model::drivepath::PathHelper& ph) = 0;
};

class PersonalDriveSettingManager : public virtual SettingControllerFactory {
 public:
  virtual std::vector<model::PersonalDriveSnapshotSetting> GetPersonalDriveSnapshotSettings(const Ctx& ctx) = 0;
};

class SharedDriveSettingManager : public virtual SettingControllerFactory {
 public:
  virtual std::vector<model::SharedDriveSnapshotSetting> GetSharedDriveSnapshotSettings(const Ctx& ctx) = 0;
};

using MismatchEntry = consolebackup::MismatchEntry<model::SnapshotMismatchDetails>;

// Called by the pool manager with the pool id, its mount point and status.
using PoolReadyHook = std::function<void(const Ctx& ctx, const std::string& pool_id, const std::string& mount_point,
                                         const std::string& status)>;

class Manager : public virtual DriveControllerFactory,
                public virtual OverviewManager,
                public virtual PersonalDriveSettingManager,
                public virtual SharedDriveSettingManager {
 public:
  // Rows of every pool's snapshots against the disk; combined errors.
  virtual void Cleanup() = 0;
  virtual std::size_t DismissMismatches() = 0;
  virtual std::shared_ptr<interfaces::DriveSummaryController> DriveSummaryController(
      const model::drivepath::PathHelper& ph) = 0;
  virtual std::vector<MismatchEntry> GetMismatches() = 0;
  virtual std::vector<model::PersonalDriveSnapshot> GetPersonalDriveSnapshots(const Ctx& ctx,
                                                                              const std::vector<model::Uuid>& users) = 0;
  virtual std::vector<model::SharedDriveSnapshot> GetSharedDriveSnapshots(const Ctx& ctx,
                                                                          const std::vector<model::Uuid>& drives) = 0;
  virtual std::vector<model::SnapshotScheduleBusyDay> GetScheduleBusyDays(
      const Ctx& ctx, const std::vector<ScheduleOverviewOption>& options = {}) = 0;
  virtual model::SnapshotScheduleOverview GetScheduleOverview(
      const Ctx& ctx, const std::vector<ScheduleOverviewOption>& options = {}) = 0;
  // `name` is the name of a deferred deletion that has finished.
  virtual void OnSnapshotDeletionComplete(const std::string& name) = 0;
  virtual PoolReadyHook OnStoragePoolReady() = 0;
  virtual void OnTimezoneChanged() = 0;
  virtual void PostRestore() = 0;
  virtual std::vector<model::SnapshotMismatchDetails> Recover(const std::string& pool_id) = 0;
  virtual void Reset() = 0;
  virtual void Routine() = 0;
  // The drive being restored: a personal drive by its storage profile id, a
  // shared drive by its id; nil when none.
  virtual model::Uuid WhoIsBeingRestored() = 0;
};

}  // namespace sundrel::snapshot::interfaces
