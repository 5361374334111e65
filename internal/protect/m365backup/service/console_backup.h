#pragma once

// The copy of each task's configuration in its pool's volume.db, from which
// a restored console rebuilds its task rows, and that rebuild.
//
//   ConsoleBackup cb(volumes, store, logger);
//   cb.StoreTaskConfig(task, pool_path);      // after every write of the row
//   cb.RestoreFromVolumeDB(pool_path);        // each time the pool is ready
//
// PostgreSQL stays the authority: the rebuild (recovery.cpp) brings back
// what the database lacks or holds older than the pool's copies, and never
// replaces newer rows by the copies, which lag the database by design.

#include <string>

#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/volumedb/volume_db.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::store {
class TaskStore;
}

namespace sundrel::protect::m365backup::service {

// The backup area of a pool inside its service folder, and its files.
std::string BackupsDir(const std::string& pool_path);
std::string VolumeDBPath(const std::string& pool_path);
// <pool>/.m365_backups/tasks/<task id>, the id as given.
std::string TaskDirOf(const std::string& pool_path, const std::string& task_id);

class ConsoleBackup {
 public:
  ConsoleBackup(volumedb::VolumeDBManager& volumes, store::TaskStore& store, vask::logger::Logger logger)
      : volumes_(volumes), store_(store), logger_(std::move(logger)) {}

  // Inserts or overwrites the task's row ("open volume service db: ...").
  void StoreTaskConfig(const model::M365BackupTask& task, const std::string& pool_path);
  // Nothing to do when the pool has no volume database.
  void DeleteTaskConfig(const std::string& pool_path, const std::string& task_id);

  // Writes the configuration copy of a task whose directory exists on the
  // pool; logs, and reports nothing.
  void MigrateOneTask(const std::string& pool_path, const model::M365BackupTask& task);

  // Rebuilds the PostgreSQL rows of every task copied on the pool: the task
  // row, its backup states and its snapshots. Logs, and reports nothing.
  void RestoreFromVolumeDB(const std::string& pool_path);

 private:
  void RestoreOneTask(const std::string& pool_path, const model::M365BackupTask& copy);

  volumedb::VolumeDBManager& volumes_;
  store::TaskStore& store_;
  vask::logger::Logger logger_;
};

}  // namespace sundrel::protect::m365backup::service
