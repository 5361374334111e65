#include "internal/protect/m365backup/service/console_backup.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

std::shared_ptr<volumedb::VolumeServiceDB> OpenVolume(volumedb::VolumeDBManager& volumes,
                                                      const std::string& pool_path) {
  try {
    return volumes.Open(VolumeDBPath(pool_path));
  } catch (const std::exception& e) {
    throw vask::errors::Error("open volume service db", e);
  }
}

}  // namespace

std::string BackupsDir(const std::string& pool_path) { return pool_path + "/.m365_backups"; }
std::string VolumeDBPath(const std::string& pool_path) { return BackupsDir(pool_path) + "/volume.db"; }
std::string TaskDirOf(const std::string& pool_path, const std::string& task_id) {
  return BackupsDir(pool_path) + "/tasks/" + task_id;
}

void ConsoleBackup::StoreTaskConfig(const model::M365BackupTask& task, const std::string& pool_path) {
  OpenVolume(volumes_, pool_path)->WriteTask(task);
}

void ConsoleBackup::DeleteTaskConfig(const std::string& pool_path, const std::string& task_id) {
  // A pool without a volume database holds no copy to remove; opening it
  // would create one (or fail on a pool whose backup area never existed).
  std::error_code ec;
  if (!std::filesystem::exists(VolumeDBPath(pool_path), ec) && !ec) return;
  OpenVolume(volumes_, pool_path)->DeleteTask(task_id);
}

}  // namespace sundrel::protect::m365backup::service
