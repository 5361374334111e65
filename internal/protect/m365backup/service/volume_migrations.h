#pragma once

// The numbered layout migrations of the pools' backup areas: they fill the
// pool copies (volume.db, each task's task.db) once from PostgreSQL for the
// tasks that existed before the copies did.
//
//   1  task configurations   -> <pool>/.m365_backups/volume.db, table tasks
//   2  backup states         -> <task dir>/task.db, table backup_states
//   3  snapshots             -> <task dir>/task.db, table snapshots
//
// The last completed number is kept as JSON under the key-value key
// "m365.backup.volume_migration_version" (missing: 0). Start runs them in the
// background; a failed attempt is logged and retried after 2 s, the wait
// doubling up to 30 s, until all have completed or Stop is called (an
// attempt that runs is not interrupted). Every migration only inserts,
// replaces or keeps rows, so running one again is harmless. Tasks whose
// directory does not exist (a pool that is not mounted) are skipped.

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/protect/m365backup/service/console_backup.h"
#include "internal/protect/m365backup/service/types.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
}
namespace sundrel::protect::m365backup::store {
class TaskStore;
}

namespace sundrel::protect::m365backup::service {

inline constexpr std::string_view kVolumeMigrationVersionKey = "m365.backup.volume_migration_version";
inline constexpr int kLatestVolumeMigration = 3;

// A duration as "2s", "1m30s", "250ms" or "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

class VolumeMigrator {
 public:
  struct Deps {
    store::TaskStore* store = nullptr;
    StoragePoolPathFunc resolve_pool_path;
    ConsoleBackup* console_backup = nullptr;
    std::shared_ptr<vask::database::DB> db;  // the key-value store's
    vask::logger::Logger logger;
    std::chrono::milliseconds first_retry = std::chrono::seconds(2);
    std::chrono::milliseconds max_retry = std::chrono::seconds(30);
  };

  explicit VolumeMigrator(Deps deps);
  ~VolumeMigrator();
  VolumeMigrator(const VolumeMigrator&) = delete;
  VolumeMigrator& operator=(const VolumeMigrator&) = delete;

  // Starts the worker unless one was started; returns at once.
  void Start();
  // Ends the wait between attempts and waits for the worker to end.
  void Stop();

  // The stored version; 0 when the key is missing.
  int GetVersion();
  // One attempt: every migration above the stored version, each stored
  // as it completes.
  void Apply();
  void RunV1();
  void RunV2();
  void RunV3();

 private:
  void RunWithRetry(std::stop_token stop);

  Deps deps_;
  std::mutex mu_;
  std::jthread worker_;
};

}  // namespace sundrel::protect::m365backup::service
