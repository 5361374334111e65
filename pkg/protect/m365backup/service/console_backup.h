#pragma once

// The copy of each task's configuration in its pool's volume.db, from which
// a restored console rebuilds its task rows.

#include <string>

#include "pkg/protect/m365backup/model/records.h"
#include "pkg/protect/m365backup/volumedb/volume_db.h"

namespace sundrel::protect::m365backup::service {

// The backup area of a pool inside its service folder, and its files.
std::string BackupsDir(const std::string& pool_path);
std::string VolumeDBPath(const std::string& pool_path);

class ConsoleBackup {
 public:
  explicit ConsoleBackup(volumedb::VolumeDBManager& volumes) : volumes_(volumes) {}

  // Inserts or overwrites the task's row ("open volume service db: ...").
  void StoreTaskConfig(const model::M365BackupTask& task, const std::string& pool_path);
  // Nothing to do when the pool has no volume database.
  void DeleteTaskConfig(const std::string& pool_path, const std::string& task_id);

 private:
  volumedb::VolumeDBManager& volumes_;
};

}  // namespace sundrel::protect::m365backup::service
