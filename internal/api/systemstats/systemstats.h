#pragma once

// The system routes that tell administrators how the console is used right
// now and how busy it has been: online users, the sign-ins of the last day,
// active connections, the pools' and disks' IO history, the network
// throughput and the snapshot overviews.
//
//   auto api = std::make_shared<systemstats::SystemStatsAPI>(base, std::move(deps));
//   v1routes::Options{.system_stats = api};  // the v1 table binds the methods
//   v2routes::Options{.system_stats = api};  // and so does the v2 group
//
// The v1 routes check their caller themselves: the console-wide views are
// for managers only, "mydrive" is the caller's own personal drive. A
// collaborator that is absent makes its routes answer 503 "<what> not
// available"; nothing here crashes without one (NewUnwired builds the
// handlers with none).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/frame/base.h"
#include "internal/connection/manager.h"
#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/model/uuid/uuid.h"
#include "internal/network/network.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "internal/storage/diskstat/manager.h"
#include "internal/storage/iostat/manager.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
}  // namespace vask::database

namespace sundrel::systemlog {
class LogQueryEngine;
}  // namespace sundrel::systemlog

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::api::systemstats {

using Clock = std::chrono::system_clock;

// The time window and bin width of an IO history query, from the query
// values "start" and "end" (RFC 3339 or Unix seconds; default: the last hour
// up to now) and "interval" (the bin width in whole seconds, at least 60, or
// a duration such as "5m"; default 60 s). A window of more than kMaxBins
// bins is refused.
struct HistoryWindow {
  Clock::time_point start{};
  Clock::time_point end{};
  std::chrono::seconds interval{60};
};
inline constexpr std::chrono::seconds kMinInterval{60};
inline constexpr std::chrono::hours kDefaultWindow{1};
inline constexpr long long kMaxBins = 10000;
// Throws vask::errors::Error (kind invalid) with a message naming the value.
HistoryWindow ParseHistoryWindow(const std::map<std::string, std::string>& query, Clock::time_point now);

// The sign-in platforms counted by the recent sign-ins, as the sign-in
// events name them.
inline constexpr std::string_view kSignInPlatforms[] = {"Windows", "macOS", "iOS", "Android", "Other OS"};
inline constexpr std::chrono::hours kSignInWindow{24};

struct Deps {
  vask::logger::Logger log;
  // Whether the user is in the built-in managers group; throws on failure.
  std::function<bool(const model::Uuid&)> check_manager;
  // The user name of a user id; throws (kind not found for none).
  std::function<std::string(const model::Uuid&)> username;

  // The online-users watcher's current list.
  std::function<std::vector<model::Uuid>()> online_users;
  // The system events, where the sign-ins are recorded ("SundrelAccessed",
  // over the last 24 hours), and the legacy system log, where a console may
  // still hold older ones; the sign-ins count both, and answer 503 with
  // neither.
  std::shared_ptr<vask::database::DB> events_db;
  std::shared_ptr<systemlog::LogQueryEngine> sys_log;
  // The connection counter.
  std::function<connection::ActiveConnections()> active_connections;
  // The pools' IO statistics: latest sample of every pool and the binned
  // history of one pool.
  std::function<std::vector<storage::iostat::IOStat>()> latest_io;
  std::function<std::vector<storage::iostat::IOStat>(const std::string& pool_id, std::chrono::nanoseconds interval,
                                                     Clock::time_point start, Clock::time_point end)>
      query_io;
  // The disks' binned history ("" for the disks of every pool).
  std::function<std::vector<storage::diskstat::DiskStat>(const std::string& pool_id,
                                                         std::chrono::nanoseconds interval, Clock::time_point start,
                                                         Clock::time_point end)>
      query_disks;
  // The network monitor's latest sample; throws when none comes in time.
  std::function<network::NetworkIOStat()> network_io;
  // The snapshot manager's overviews, and the summary of one personal
  // drive's snapshots; each throws the manager's errors.
  using ScheduleOptions = std::vector<snapshot::interfaces::ScheduleOverviewOption>;
  std::function<model::SnapshotOverview(const vask::ctx::Context&)> snapshot_overview;
  std::function<model::SnapshotScheduleOverview(const vask::ctx::Context&, const ScheduleOptions&)>
      schedule_overview;
  std::function<std::vector<model::SnapshotScheduleBusyDay>(const vask::ctx::Context&, const ScheduleOptions&)>
      busy_days;
  std::function<model::SnapshotSummary(const vask::ctx::Context&, const model::drivepath::PathHelper&)> drive_summary;
  // The path helper of a user's personal drive snapshots; absent: the
  // drive path module's.
  std::function<model::drivepath::PathHelper(const std::string& username)> my_drive_path;
  // Absent: the system clock.
  std::function<Clock::time_point()> now;
  // The configured drive root ("zdc" rootDir), the service path of the URL
  // paths that name no drive.
  std::string root_dir;
  // The pools' service paths the default drive-path hook resolves through.
  const zdpath::ServicePaths* service_paths = nullptr;
};

class SystemStatsAPI {
 public:
  // A null base works as an empty one.
  SystemStatsAPI(std::shared_ptr<const frame::ApiBase> base, Deps deps);

  // v1, managers only: {"users": [ids]}.
  void GetOnlineUsers(vask::http::router::Context& c) const;
  // v1, managers only: {"count", "statistics": [{"type", "total", "remote",
  // "local"}]} over the last 24 hours.
  void GetRecentSignIns(vask::http::router::Context& c) const;
  // v1, managers only: {"start", "end", "interval", "pools": [{"storagePoolID",
  // "latest": {...} or null, "stats": [{"timestamp", "readKBPS",
  // "writeKBPS"}]}]}; query "poolId" narrows to one pool.
  void GetStorageIOStats(vask::http::router::Context& c) const;
  // v1, managers only: the snapshot overview of every drive.
  void GetSnapshotOverview(vask::http::router::Context& c) const;
  // v1, any signed-in user: the snapshot summary of the caller's own
  // personal drive.
  void GetPersonalDriveSnapshotSummary(vask::http::router::Context& c) const;
  // v1, managers only; query "pastDays" and "futureDays".
  void GetSnapshotScheduleOverview(vask::http::router::Context& c) const;
  void GetSnapshotScheduleBusyDays(vask::http::router::Context& c) const;

  // v2: {"web", "identity", "fileServices"}.
  void GetActiveConnections(vask::http::router::GroupContext& c) const;
  // v2: {"start", "end", "interval", "stats": [disk rows]}; query "poolId".
  void GetDiskStats(vask::http::router::GroupContext& c) const;
  // v2: {"receiveKBPS", "transmitKBPS", "timestamp"}.
  void GetNetworkIO(vask::http::router::GroupContext& c) const;
  // v2 (behind the managers-only guard): the shape of GetStorageIOStats.
  void GetStoragePoolIO(vask::http::router::GroupContext& c) const;

 private:
  // The caller of a v1 request when it may see the route, else none (and
  // the answer is written).
  std::optional<model::Uuid> Caller(vask::http::router::Context& c, bool managers_only, std::string_view what) const;
  Clock::time_point Now() const;

  std::shared_ptr<const frame::ApiBase> base_;
  Deps deps_;
};

// The handlers with no collaborator at all: every route answers its
// caller check, then 503.
std::shared_ptr<const SystemStatsAPI> NewUnwired();

}  // namespace sundrel::api::systemstats
