#pragma once

// What remote backup leaves behind and its removal: stale rclone remotes
// (temporary remotes of the connect and browse flows past their lifetime,
// remotes of tasks that no longer exist, remotes of no known name), old run
// records, and the export log folders of runs that are neither their
// task's newest nor in progress (the "remote backup" house keeper of the
// data-retention cleanup).
//
//   CleanManager clean(log, db, oauth2_adapter, CleanSettingsFrom(section));  // throws on a bad setting
//   cron->Add(schedule, [&] { clean.Cleanup(); }, ...);
//   auto keeper = NewExportLogHouseKeeper({...});
//
// Temporary remote names are "tmp-<unix seconds>-<8 hex digits>".

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/cleanup/housekeeper/housekeeper.h"
#include "internal/remotebackup/remote_config.h"
#include "pkg/rclone/client.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

inline constexpr int kConfigLifetimeOther = 0;
inline constexpr int kConfigLifetimeStatic = 1;  // "task-<uuid>"
inline constexpr int kConfigLifetimeTemp = 2;    // "tmp-…" or "rsync-tmp-…"
int GetConfigLifetime(std::string_view name);

struct TempConfigName {
  std::chrono::system_clock::time_point time;
  std::array<std::uint8_t, 4> nonce{};
  std::string String() const;
};
// Now, with a nonce from the system's secure random source.
TempConfigName GenTempConfigName();
// The time and nonce of a temporary name: "not a temp config name",
// "parse time: …", "parse nonce: …".
std::pair<std::chrono::system_clock::time_point, std::vector<std::uint8_t>> ParseTempConfigName(std::string_view name);

struct CleanSettings {
  std::chrono::nanoseconds rclone_op_timeout{0};  // zero: unbounded
  std::chrono::nanoseconds temp_config_lifetime{0};
  std::chrono::nanoseconds task_run_max_history{0};
};
// remoteBackup.clean: durations as texts ("24h"). A number for
// taskRunMaxHistory is refused: it would be read as nanoseconds and leave
// only each task's newest run.
CleanSettings CleanSettingsFrom(const nlohmann::json& clean);

class CleanManager {
 public:
  using Clock = std::chrono::system_clock;
  CleanManager(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db,
               std::shared_ptr<rclone::RcloneClient> rclone, CleanSettings settings);

  // Never throws: each step logs its own failure.
  void Cleanup();
  void CleanRcloneConfigs(const Ctx& ctx);
  void CleanTaskRuns(const Ctx& ctx);

  // For tests: the clock temporary names are aged by.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  vask::logger::Logger log_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<rclone::RcloneClient> rclone_;
  CleanSettings settings_;
  std::function<Clock::time_point()> now_;
};

struct ExportLogKeeperDeps {
  vask::logger::Logger log;
  std::shared_ptr<vask::database::DB> db;
  std::string export_log_dir;
  // Holds the executor still and gives the ids of the runs inside it;
  // `unfreeze` lets it go on.
  std::function<std::set<std::string>()> freeze;
  std::function<void()> unfreeze;
  // The storage pool whose service folder holds a resolved path; throws
  // for a path outside every pool.
  std::function<std::string(const std::string& path)> pool_of;
};
// The "remote backup" house keeper: the newest run's folder of each task
// is kept, every other entry of the export log folder (except the runs in
// progress) is removed.
std::unique_ptr<cleanup::housekeeper::HouseKeeper> NewExportLogHouseKeeper(ExportLogKeeperDeps deps,
                                                                           std::vector<std::string> pool_ids);
// Its size of an entry: regular files below it, no link followed.
std::int64_t ExportLogEntrySize(const std::string& path, const vask::logger::Logger& log);

}  // namespace sundrel::remotebackup
