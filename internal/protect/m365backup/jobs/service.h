#pragma once

// What the backup scheduler and the retention worker ask of the Microsoft
// 365 backup service: its task manager opens the runtime of a task, which
// queues backups, hands out the data deletion of one backup target and
// keeps PostgreSQL and the pool's task database in step. The service's task
// manager implements these; tests use their own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/protect/m365backup/model/enums.h"
#include "vask/ctx/context.h"

namespace sundrel::protect::m365backup::jobs {

// Removes the data of dropped versions from one backup target.
class DataDeletion {
 public:
  virtual ~DataDeletion() = default;
  // Deletes what only the versions strictly between `low` and `high` need.
  // Data already gone is not an error, so an interrupted deletion can be
  // repeated.
  virtual void DeleteDataInVersionRange(const vask::ctx::Context& ctx, std::uint64_t low, std::uint64_t high) = 0;
  virtual std::int64_t GetTotalSize(const vask::ctx::Context& ctx) = 0;
  virtual void Close() = 0;
};

// The open runtime of one backup task.
class ServiceTask {
 public:
  virtual ~ServiceTask() = default;
  // Queues a backup of every enabled user at `priority` (1 scheduled,
  // 10 on demand).
  virtual void TriggerBackup(int priority) = 0;
  virtual std::unique_ptr<DataDeletion> GetServiceRetentionManager(const std::string& entity_id,
                                                                   model::M365Service service) = 0;
  virtual void DeleteSnapshotsByVersions(model::EntityType type, const std::string& entity_id,
                                         model::M365Service service, const std::vector<std::uint64_t>& versions) = 0;
  virtual void UpdateTotalSize(model::EntityType type, const std::string& entity_id, model::M365Service service,
                               std::int64_t size) = 0;
};

class TaskManager {
 public:
  virtual ~TaskManager() = default;
  // The open task (opened when it is not yet).
  virtual std::shared_ptr<ServiceTask> OpenTask(const std::string& task_id) = 0;
};

}  // namespace sundrel::protect::m365backup::jobs
