// Who uses the console right now and how busy it has been: the online-users
// watcher and the connection counter over the websocket hub's clients and
// the file-service watcher's SMB sessions and NFS connections, the network
// monitor, and the system routes that read them, the IO histories and the
// snapshot overviews.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/io_stats_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/frame/api.h"
#include "internal/api/systemstats/systemstats.h"
#include "internal/connection/manager.h"
#include "internal/connection/sources.h"
#include "internal/fileservice/manager.h"
#include "internal/network/network.h"
#include "internal/onlineusers/manager.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/storage/diskstat/manager.h"
#include "internal/storage/iostat/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "orvane/pkg/notification/ws_key.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

namespace {

namespace stats = sundrel::api::systemstats;

// The web clients of the framework's internal websocket server, by the keys
// they registered under.
class HubClients final : public sundrel::connection::WebClients {
 public:
  // The server is kept by reference, so it has to outlive the connection and online-users managers
  // that share this object.
  explicit HubClients(orvane::notification::WebsocketServer& server) : server_(server) {}
  std::vector<std::string> Clients() const override { return server_.Clients(); }
  sundrel::connection::ClientInfo GetClientInfoFromKey(std::string_view key) const override {
    const auto info = orvane::notification::GetClientInfoFromKey(key);
    // The fields go into ClientInfo by position, so their order here has to follow that struct's
    // declaration.
    return {info.user_id, info.forwarded_for, info.platform};
  }
  std::string GetUserIDFromKey(std::string_view key) const override {
    return orvane::notification::ParseWSKey(key).user_id;
  }

 private:
  orvane::notification::WebsocketServer& server_;
};

}  // namespace

// Builds the API once and keeps it in the watchers' state. A source that is absent leaves its
// function in Deps unset, so optional families narrow what the routes can read instead of stopping
// the start-up.
std::shared_ptr<const stats::SystemStatsAPI> SystemStatsRoutes(orvane::application::Application& app,
                                                               HTTPAPIFamily& http_api,
                                                               const sundrel::consolecontext::ConsoleContext& console,
                                                               const HousekeepingFamily& housekeeping,
                                                               const IOStatsFamily* io_stats,
                                                               const SnapshotFamily* snapshot) {
  auto& w = http_api.Watchers();
  // A later call gets the first API back and its arguments are ignored. StartSystemWatchers
  // therefore has to run first: an API built before it would stay without online users,
  // connections and network figures.
  if (w.api) return w.api;

  stats::Deps d;
  d.log = app.Logger("api");
  d.root_dir = console.zdc.root_dir;
  // Only the address is stored, so the console context has to live as long as the API does.
  d.service_paths = &console.service_paths;
  if (auto service = app.DatabaseService()) {
    d.check_manager = [service](const sundrel::model::Uuid& id) { return sundrel::access::CheckManager(*service, id); };
  }
  if (auto db = app.RawDB()) {
    // The lambda holds its own handle to the database, so the lookup does not depend on this
    // function's locals.
    d.username = [db](const sundrel::model::Uuid& id) {
      auto user = sundrel::access::GetUserByID(*db, id);
      // An unknown user shows up here as a record with an empty name. Turning it into a not-found
      // error keeps a blank name from passing as an answer.
      if (user.username.empty()) throw vask::errors::Error(vask::errors::Kind::kNotFound, "user: not found");
      return user.username;
    };
  }
  if (auto m = w.online_users) d.online_users = [m] { return m->OnlineUsers(); };
  d.events_db = app.RawDB();
  d.sys_log = housekeeping.LogQueries();
  if (auto m = w.connections) d.active_connections = [m] { return m->GetActiveConnections(); };
  // With no IO family the conditional gives null and both IO functions stay unset. Otherwise each
  // lambda keeps its own copy of the manager handle.
  if (auto m = io_stats ? io_stats->SharedIOStats() : nullptr) {
    d.latest_io = [m] { return m->LatestIOStats(); };
    d.query_io = [m](const std::string& pool, std::chrono::nanoseconds interval, stats::Clock::time_point start,
                     stats::Clock::time_point end) { return m->QueryIOStats(pool, interval, start, end); };
  }
  if (auto m = io_stats ? io_stats->SharedDiskStats() : nullptr) {
    d.query_disks = [m](const std::string& pool, std::chrono::nanoseconds interval, stats::Clock::time_point start,
                        stats::Clock::time_point end) { return m->QueryDiskStats(pool, interval, start, end); };
  }
  if (auto m = w.network) d.network_io = [m] { return m->GetLatestStats(); };
  if (auto m = snapshot ? snapshot->Snapshots() : nullptr) {
    d.snapshot_overview = [m](const vask::ctx::Context& ctx) { return m->GetSnapshotOverview(ctx); };
    d.schedule_overview = [m](const vask::ctx::Context& ctx, const stats::Deps::ScheduleOptions& options) {
      return m->GetScheduleOverview(ctx, options);
    };
    d.busy_days = [m](const vask::ctx::Context& ctx, const stats::Deps::ScheduleOptions& options) {
      return m->GetScheduleBusyDays(ctx, options);
    };
    d.drive_summary = [m](const vask::ctx::Context& ctx, const sundrel::model::drivepath::PathHelper& ph) {
      // The controller is looked up per call, because it depends on the drive path. When there is
      // none for that path, the caller gets an unavailable error rather than an empty summary.
      auto controller = m->DriveSummaryController(ph);
      if (!controller) throw vask::errors::Unavailable("snapshot summary not available");
      return controller->GetSnapshotSummary(ctx);
    };
  }
  // The dependencies are complete before the move and the API is const afterwards, so nothing can
  // be plugged in later.
  w.api = std::make_shared<const stats::SystemStatsAPI>(http_api.API() ? http_api.API()->Base() : nullptr, std::move(d));
  return w.api;
}

// Creates the holder on first use, so both the start-up and the routes can ask for it in either
// order. A fresh holder has empty pointers, which SystemStatsRoutes takes as missing sources.
HTTPAPIFamily::SystemWatchers& HTTPAPIFamily::Watchers() {
  if (!watchers_) watchers_ = std::make_unique<SystemWatchers>();
  return *watchers_;
}

// Fills the holder that SystemStatsRoutes reads. Of the three objects made here, only the
// online-users manager is started and given a teardown.
void HTTPAPIFamily::StartSystemWatchers(orvane::application::Application& app, const WatcherPeers& peers,
                                        Teardowns& teardowns) {
  auto& w = Watchers();
  // One adapter serves both managers, so they see the same set of web clients.
  auto hub = std::make_shared<HubClients>(app.InternalWebsocketServer());
  w.connections =
      std::make_shared<sundrel::connection::Manager>(app.Logger("connectionManager"), hub, peers.sessions, peers.nfs);
  w.online_users =
      std::make_shared<sundrel::onlineusers::Manager>(app.Logger("onlineUsers"), hub, peers.sessions, app.RawDB());
  w.online_users->Start();
  // The teardown holds a share of the manager, so Stop still has an object to work on even if this
  // family has let go of it.
  teardowns.Add("stopping online users manager...", [m = w.online_users] { m->Stop(); });

  // Samples only while the network-io route is asked, and stops by itself.
  w.network = std::make_shared<sundrel::network::Monitor>(app.Logger("network-monitor"));
}

// Gives weak references under readable names. A caller can drop the families and then see which
// objects are still held by someone, without this list keeping them alive.
std::vector<std::pair<const char*, std::weak_ptr<const void>>> HTTPAPIFamily::Lifetimes() const {
  std::vector<std::pair<const char*, std::weak_ptr<const void>>> out;
  const auto add = [&out](const char* name, std::shared_ptr<const void> p) {
    // Parts that were not built are left out, so an expired entry means an object that did exist
    // and is gone.
    if (p) out.emplace_back(name, p);
  };
  add("cloud api", cloud_api_);
  add("drives", drives_);
  add("operations", operations_);
  if (api_) add("api base", api_->Base());
  // Tests the pointer instead of calling Watchers(), which would create an empty holder just by
  // asking.
  if (watchers_) {
    add("online users", watchers_->online_users);
    add("connections", watchers_->connections);
    add("network monitor", watchers_->network);
    add("system stats api", watchers_->api);
  }
  return out;
}


}  // namespace sundrel::cmd
