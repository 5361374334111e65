#pragma once

// What every snapshot operation core is built with. A core serves one
// operation on one drive; operations on one drive are serialised by the
// caller.

#include <chrono>
#include <functional>
#include <memory>

#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::snapshot::core {

// Moves a drive's scheduled job; both throw on failure.
class ScheduleManager {
 public:
  virtual ~ScheduleManager() = default;
  // The drive's job runs `job` on the schedule (replacing an earlier one).
  virtual void ApplySchedule(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                             std::function<void()> job) = 0;
  virtual void UnsetSchedule(const model::Uuid& drive_id) = 0;
};

struct Limits {
  // How long a take waits for the daemon.
  std::chrono::milliseconds daemon_take = std::chrono::seconds(600);
  // The deadline of a take's database transaction.
  std::chrono::milliseconds database = std::chrono::seconds(5);
};

// Runs a task in the background; the default starts a detached thread.
using Spawner = std::function<void(std::function<void()>)>;

struct CoreDeps {
  vask::ctx::Context ctx;  // the operation's statements run under it
  std::shared_ptr<vask::database::DB> db;
  client::Daemon* zdc = nullptr;  // outlives the cores and their background work
  vask::logger::Logger logger;
  std::shared_ptr<cleaner::ResourceCleaner> cleaner;
  Limits limits;
  Spawner spawn;  // empty: detached threads
  // The pools' service paths, which outlive the cores; required.
  const zdpath::ServicePaths* service_paths = nullptr;
};

}  // namespace sundrel::snapshot::core
