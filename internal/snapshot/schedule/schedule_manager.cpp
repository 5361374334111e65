/*
 * Translates snapshot schedules into cron jobs named by the drive's id and hands them to the cron
 * manager. BuildJob is the common step: setting a schedule gives it the real function, while the
 * two time queries give it none and use the job just to work out times. A schedule that is off
 * never reaches it. Errors from building and from setting a job are told apart by the prefix they
 * are wrapped in.
 */
#include "internal/snapshot/schedule/schedule_manager.h"

#include <date/tz.h>
#include <fmt/format.h>

#include "internal/snapshot/errors/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/zone.h"

namespace sundrel::snapshot::schedule {

namespace {
// Doubled braces print as single ones, so a log line reads like "{Interval:60 Weekdays:1,3
// Monthdays: FirstRunTime:08:00 ...}".
std::string Describe(const model::SnapshotSchedule& s) {
  return fmt::format("{{Interval:{} Weekdays:{} Monthdays:{} FirstRunTime:{} LastRunTime:{} Enable:{}}}", s.interval,
                     s.weekdays, s.monthdays, s.first_run_time, s.last_run_time, s.enable);
}
}  // namespace

ScheduleManager::ScheduleManager(std::shared_ptr<cron::Manager> cron, vask::logger::Logger logger)
    : cron_(std::move(cron)), logger_(std::move(logger)) {}

cron::Job ScheduleManager::BuildJob(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                                    std::function<void()> job) const {
  cron::Job j;
  j.name = drive_id.String();
  j.interval = std::chrono::minutes(schedule.interval);
  j.first_run_time = schedule.first_run_time;
  j.last_run_time = schedule.last_run_time;
  j.periodic_config = cron::GenPeriodicConfig(schedule);
  // The time queries pass nullptr. Calling an empty std::function throws, so a function that does
  // nothing takes its place.
  j.do_fn = job ? std::move(job) : [] {};
  return j;
}

void ScheduleManager::ApplySchedule(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                                    std::function<void()> job) {
  logger_.Infof("apply schedule to {}: {}", drive_id.String(), Describe(schedule));
  // Comes before BuildJob, so a schedule with bad day lists can still be switched off.
  if (!schedule.enable) {
    cron_->Unset(drive_id.String());
    return;
  }
  cron::Job j;
  try {
    j = BuildJob(drive_id, schedule, std::move(job));
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "failed to get cronjob for {}", drive_id.String());
  }
  try {
    cron_->Set(j);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "failed to set cronjob for {}", drive_id.String());
  }
}

void ScheduleManager::UnsetSchedule(const model::Uuid& drive_id) {
  logger_.Infof("unset schedule to {}", drive_id.String());
  cron_->Unset(drive_id.String());
}

model::Time ScheduleManager::GetNextScheduledTime(const model::Uuid& drive_id,
                                                  const model::SnapshotSchedule& schedule) {
  if (!schedule.enable) throw errors::ErrScheduleNotEnabled();
  // Also throws when the drive has no job set, even if `schedule` itself is on.
  return cron_->GetNextRunTime(BuildJob(drive_id, schedule, nullptr));
}

std::vector<model::Time> ScheduleManager::ScheduleOfDay(const model::Uuid& drive_id, model::Time t,
                                                        const model::SnapshotSchedule& schedule) {
  if (!schedule.enable) throw errors::ErrScheduleNotEnabled();
  return BuildJob(drive_id, schedule, nullptr).ScheduleOfDay(t, Zone());
}

void ScheduleManager::UnsetAll() { cron_->UnsetAll(); }

void ScheduleManager::ChangeTimezone(std::string_view zone) { cron_->ChangeTimezone(zone); }

const date::time_zone* ScheduleManager::Zone() const {
  // The zone is read from CronManager and not through the interface, hence the cast; with another
  // implementation the local zone is used.
  if (auto* c = dynamic_cast<const cron::CronManager*>(cron_.get())) return c->Zone();
  return vask::timeutil::LocalZone();
}

}  // namespace sundrel::snapshot::schedule
