#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "orvane/internal/status/manager.h"
#include "orvane/pkg/backup/backup.h"
#include "vask/logger/logger.h"
#include "vask/meta/meta.h"

namespace orvane::internal::backup {

using namespace orvane::backup;

struct BackupRequest {
  std::string dir;
  bool with_full_data = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("BackupRequest", F("Dir", "dir", &BackupRequest::dir),
                              F("WithFullData", "withFullData", &BackupRequest::with_full_data));
  }
};

struct RestoreRequest {
  std::string dir;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("RestoreRequest", F("Dir", "dir", &RestoreRequest::dir));
  }
};

// Forwards the console core's backup and restore requests to the registered
// service, and drives the restore status the service manager is told.
class Manager {
 public:
  Manager(vask::logger::Logger logger, orvane::status::Manager& status);

  void SetBackupService(std::shared_ptr<Service> service);
  void Backup(const BackupRequest& request);
  // Throws the service's refusal of a folder no restore can start from
  // (kind invalid), or the missing service's error.
  void CheckRestoreDir(const std::string& dir);
  // Restores run one at a time.
  void Restore(const RestoreRequest& request);

 private:
  std::shared_ptr<Service> ServiceOrNull();

  vask::logger::Logger logger_;
  orvane::status::Manager& status_;
  std::mutex service_mu_;
  std::shared_ptr<Service> service_;
  std::mutex mu_;
};

}  // namespace orvane::internal::backup
