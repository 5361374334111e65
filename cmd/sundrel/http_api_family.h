#pragma once

// The HTTP API family of the start-up: the system routes' watchers (online
// users, connections, the network monitor), the periodic analytics report,
// the console's cloud account, the websocket RPC, the drive registry, the
// API object, the v1 route table, the v2 routes' guards and the routes'
// latency counts. Built in steps at the end of the start-up, each once the
// families it reads exist; the members go in reverse, the v1 table, the
// guards and the API first. Its subscription in the console core's user
// changes is taken back before any member goes, and the late slot of the
// cloud account is cleared. The teardowns its steps register run before it
// goes.
//
//   s.http_api = WireSystemWatchers(app, s.nfs.get(), s.teardowns);
//     (family->StartSystemWatchers(app, {.sessions = ..., .nfs = ...}, teardowns))
//   WireAnalyticsReport(app, *s.http_api, *s.events, *s.cron);
//     (http_api.ScheduleAnalyticsReport(app, events.Analytics(), cron))
//   s.http_api->BuildCloudAPI(app, s.late_cloud_api);
//   s.http_api->StartRPC(app, s.teardowns);
//   s.http_api->BuildDrives(app, s.group_lookups);
//   s.http_api->BuildAPI(std::move(collaborators));
//   s.http_api->RouteV1(app, std::move(table), s.teardowns);
//   s.http_api->BuildGuards(directory);
//   s.http_api->FollowUserChanges(app.Events(), owner_names);
//   s.http_api->MeasureOperations(app);
//   WireAnalyticsStatistics(app, s.http_api.get(), s.uploads.get(), s.teardowns);
//     (http_api->RecordConnections(app, teardowns))

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/late.h"

namespace sundrel::analytics {
class ConnectionRecorder;
class Manager;
class OperationsCollector;
class Reporter;
}  // namespace sundrel::analytics
namespace sundrel::api::frame {
class API;
struct Collaborators;
}  // namespace sundrel::api::frame
namespace sundrel::api::guards {
class Guards;
}  // namespace sundrel::api::guards
namespace sundrel::api::v1routes {
struct Table;
}  // namespace sundrel::api::v1routes
namespace sundrel::connection {
class SambaSessionService;
class NFSConnectionService;
}  // namespace sundrel::connection
namespace sundrel::drives {
class Drives;
class GroupLookup;
}  // namespace sundrel::drives
namespace sundrel::userservice::userview {
class UserView;
}  // namespace sundrel::userservice::userview
namespace sundrel::wss {
class Router;
}  // namespace sundrel::wss

namespace sundrel::cmd {

class CronJobs;
class Teardowns;
class EventsFamily;
class NFSFamily;
class UploadFamily;

class HTTPAPIFamily {
 public:
  // What the system routes start and read besides the managers of other
  // families (defined in wiring_system_stats.cpp).
  struct SystemWatchers;
  // The file-service watcher's SMB sessions and NFS connections; each may
  // be null.
  struct WatcherPeers {
    std::shared_ptr<sundrel::connection::SambaSessionService> sessions;
    std::shared_ptr<sundrel::connection::NFSConnectionService> nfs;
  };

  // Nothing is built until the steps below.
  HTTPAPIFamily();
  ~HTTPAPIFamily();
  HTTPAPIFamily(const HTTPAPIFamily&) = delete;
  HTTPAPIFamily& operator=(const HTTPAPIFamily&) = delete;

  // The connection counter, the online-users watcher (started, with its
  // teardown) and the network monitor (wiring_system_stats.cpp).
  void StartSystemWatchers(orvane::application::Application& app, const WatcherPeers& peers, Teardowns& teardowns);
  // The periodic report of the analytics (not null) on the cron, at the
  // schedule of its configuration (wiring_analytics_report.cpp).
  void ScheduleAnalyticsReport(orvane::application::Application& app,
                               std::shared_ptr<sundrel::analytics::Manager> analytics, CronJobs& cron);
  // The console's cloud account through the console core's proxy, set in
  // `late` (which must outlive the family) for the callers built before it.
  void BuildCloudAPI(orvane::application::Application& app, Late<orvane::cloudapi::Manager>& late);
  // The websocket RPC calls of the web clients, with their teardown.
  void StartRPC(orvane::application::Application& app, Teardowns& teardowns);
  // The drive registry over the database, with the users' groups from
  // `groups` (the group service's, which holds the directory's groups, as
  // the SMB share files do), so a group's drive role counts over HTTP too.
  void BuildDrives(orvane::application::Application& app, std::shared_ptr<sundrel::drives::GroupLookup> groups);
  // The API object over the collaborators given, with the drive registry.
  void BuildAPI(sundrel::api::frame::Collaborators collaborators);
  // The v1 route table: its search on the websocket RPC, its routes in the
  // framework's routers and its teardown.
  void RouteV1(orvane::application::Application& app, sundrel::api::v1routes::Table table, Teardowns& teardowns);
  // The v2 routes' guards over the API's frame.
  sundrel::api::guards::Guards& BuildGuards(std::shared_ptr<sundrel::nlpgo::Client> directory);
  // The owner names of the file answers are forgotten as soon as the
  // directory announces a changed user; `events` must outlive the family.
  void FollowUserChanges(orvane::event::Manager& events,
                         std::shared_ptr<sundrel::userservice::userview::UserView> owner_names);
  // The latency counts of the routes, measured by the internal router.
  void MeasureOperations(orvane::application::Application& app);
  // The client connections of the analytics report, counted by the internal
  // router and the upload server and stored by a task stopped at teardown
  // (wiring_analytics_statistics.cpp).
  void RecordConnections(orvane::application::Application& app, Teardowns& teardowns);

  // Each null before its step (the RPC also after its teardown). Shared
  // with the routes and the managers that call them.
  const std::shared_ptr<orvane::cloudapi::Manager>& SharedCloudAPI() const { return cloud_api_; }
  const std::shared_ptr<sundrel::wss::Router>& SharedRPC() const { return rpc_; }
  const std::shared_ptr<sundrel::drives::Drives>& SharedDrives() const { return drives_; }
  const std::shared_ptr<sundrel::analytics::OperationsCollector>& Operations() const { return operations_; }
  const std::shared_ptr<sundrel::analytics::ConnectionRecorder>& Connections() const { return connections_; }
  // The analytics report's job, which also sends the operations counts.
  const std::shared_ptr<sundrel::analytics::Reporter>& SharedReporter() const { return reporter_; }
  // Made on first use: the system routes read them also where the watchers
  // were not started.
  SystemWatchers& Watchers();
  // One run of the analytics report; empty before its step.
  const std::function<void()>& AnalyticsReport() const { return analytics_report_; }
  sundrel::api::frame::API* API() const { return api_.get(); }
  sundrel::api::guards::Guards* Guards() const { return guards_.get(); }
  sundrel::api::v1routes::Table* V1Table() const { return v1_table_.get(); }
  // Every shared manager's lifetime by name, for the checks that they go
  // with the family.
  std::vector<std::pair<const char*, std::weak_ptr<const void>>> Lifetimes() const;

 private:
  Late<orvane::cloudapi::Manager>* late_cloud_api_ = nullptr;
  std::shared_ptr<orvane::cloudapi::Manager> cloud_api_;
  std::shared_ptr<sundrel::wss::Router> rpc_;
  std::shared_ptr<sundrel::drives::Drives> drives_;
  std::shared_ptr<sundrel::analytics::OperationsCollector> operations_;
  std::shared_ptr<sundrel::analytics::ConnectionRecorder> connections_;
  std::shared_ptr<sundrel::analytics::Reporter> reporter_;
  std::shared_ptr<SystemWatchers> watchers_;
  std::function<void()> analytics_report_;
  // After the managers above, so that they go first: the hook server calls
  // them.
  std::unique_ptr<sundrel::api::frame::API> api_;
  std::unique_ptr<sundrel::api::guards::Guards> guards_;
  std::unique_ptr<sundrel::api::v1routes::Table> v1_table_;
  // The subscription in the console core's user changes, which outlive the
  // family; last, so taken back first.
  orvane::event::Manager* events_ = nullptr;
  std::shared_ptr<vask::observer::subscriber::Subscriber> user_changed_;
};

// The family's first step: the family itself, with the system routes'
// watchers over the NFS family's SMB sessions and NFS connections (each null
// without it), started before the HTTP API (wiring_http_api.cpp,
// wiring_system_stats.cpp).
std::unique_ptr<HTTPAPIFamily> WireSystemWatchers(orvane::application::Application& app, const NFSFamily* nfs,
                                                  Teardowns& teardowns);
// The periodic analytics report of the events family's analytics on its
// schedule; nothing without the analytics (wiring_analytics_report.cpp).
void WireAnalyticsReport(orvane::application::Application& app, HTTPAPIFamily& http_api, const EventsFamily& events,
                         CronJobs& cron);
// The client connections recorded for the analytics report and the routes'
// latency sent as traces on the report's schedule, also on the upload
// server when there is one (wiring_analytics_statistics.cpp). After the
// route tables; nothing without the family's API object.
void WireAnalyticsStatistics(orvane::application::Application& app, HTTPAPIFamily* http_api,
                             const UploadFamily* uploads, Teardowns& teardowns);

}  // namespace sundrel::cmd
