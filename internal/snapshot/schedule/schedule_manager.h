#pragma once

// A drive whose snapshot schedule is on owns one job of the snapshot cron
// manager, named by the drive's key (the owner's user id or the shared
// drive's id). The schedule manager turns a schedule into that job and sets,
// removes or queries it; it holds nothing itself.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/cron/manager.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/core/core.h"
#include "vask/logger/logger.h"

namespace sundrel::snapshot::schedule {

class ScheduleManager final : public core::ScheduleManager {
 public:
  ScheduleManager(std::shared_ptr<cron::Manager> cron, vask::logger::Logger logger);

  // On: replaces the drive's job by one running `job` ("failed to get
  // cronjob for <id>: ..." for bad day lists, "failed to set cronjob for
  // <id>: ..." when the cron manager refuses it). Off: removes the job.
  void ApplySchedule(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                     std::function<void()> job) override;
  void UnsetSchedule(const model::Uuid& drive_id) override;
  // The next run as the cron manager sees it; "snapshot schedule not
  // enabled" for a schedule that is off.
  model::Time GetNextScheduledTime(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule);
  // The runs of the day of `t` from `t` on, in the cron manager's zone,
  // computed without it; "snapshot schedule not enabled" when off.
  std::vector<model::Time> ScheduleOfDay(const model::Uuid& drive_id, model::Time t,
                                         const model::SnapshotSchedule& schedule);
  void UnsetAll();
  // The cron manager's "timezone already set" means nothing changed.
  void ChangeTimezone(std::string_view zone);
  // The zone the jobs run in.
  const date::time_zone* Zone() const;

 private:
  cron::Job BuildJob(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                     std::function<void()> job) const;

  std::shared_ptr<cron::Manager> cron_;
  vask::logger::Logger logger_;
};

}  // namespace sundrel::snapshot::schedule
