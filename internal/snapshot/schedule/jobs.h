#pragma once

// The job functions of scheduled snapshots: each run prepares a snapshot,
// takes it through the drive's controller and, once the take has finished,
// tells clients, the file activity journal and the system events.
//
//   auto pd = NewPersonalDriveScheduleJobGetter(deps);
//   schedules->ApplySchedule(user_id, setting.schedule, pd->GetScheduleJobFn(user_id));

#include <functional>
#include <memory>
#include <string>

#include "internal/eventcenter/center.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/model/user.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "internal/snapshot/schedule/schedule_manager.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::snapshot::schedule {

inline constexpr std::string_view kScheduledSnapshotDescription = "Scheduled Snapshot";
// The acting user of the activity entry of a scheduled take.
inline constexpr std::string_view kSystemUserID = "00000000-0000-0000-0000-000000000000";

class ScheduleJobGetter {
 public:
  virtual ~ScheduleJobGetter() = default;
  virtual std::function<void()> GetScheduleJobFn(const model::Uuid& drive_id) = 0;
  // One scheduled run; throws what stopped it before the take was queued.
  virtual void CronMain(const model::Uuid& drive_id) = 0;
};

// What scheduled runs report to; the start-up wiring fills these from the
// notification manager, the file activity journal and the directory. An
// empty function is skipped.
struct Reports {
  // The snapshot-create notification to every client; a nil acting user.
  std::function<void(const model::PersonalDriveSnapshot&, const std::string& err_code)> notify_personal;
  std::function<void(const model::SharedDriveSnapshot&, const std::string& err_code)> notify_shared;
  // The "take snapshot" entry by the system user.
  std::function<void(const std::string& drive_id, const std::string& snapshot_id, model::Time taken,
                     bool is_shared_drive)>
      journal;
  // The directory's record of a user; throws when it cannot be read.
  std::function<model::NosUser(const std::string& user_id)> directory_user;
};

struct JobDeps : Reports {
  std::shared_ptr<interfaces::DriveControllerFactory> controllers;
  std::shared_ptr<ScheduleManager> schedules;
  std::shared_ptr<vask::database::Executor> db;
  std::shared_ptr<eventcenter::EventCenter> events;
  vask::logger::Logger logger;
  // "ZFS" or "Btrfs": the label of an unnamed snapshot in the events.
  std::string file_system_type;
  // The pools' service paths, which outlive the getters; required.
  const zdpath::ServicePaths* service_paths = nullptr;
};

std::shared_ptr<ScheduleJobGetter> NewPersonalDriveScheduleJobGetter(JobDeps deps);
std::shared_ptr<ScheduleJobGetter> NewSharedDriveScheduleJobGetter(JobDeps deps);

}  // namespace sundrel::snapshot::schedule
