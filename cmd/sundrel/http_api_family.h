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
//   WireHttpApi(app, {.http_api = *s.http_api, ..., .uploads = s.uploads}, handoff);
//     (http_api.BuildCloudAPI(app, late_cloud_api);
//      http_api.StartRPC(app, teardowns);
//      http_api.BuildDrives(app, group_lookups);
//      http_api.BuildAPI(std::move(collaborators));
//      uploads = WireUploads(...);
//      http_api.RouteV1(app, std::move(table), teardowns))
//   s.http_api->BuildGuards(directory);
//   s.http_api->FollowUserChanges(app.Events(), owner_names);
//   s.http_api->MeasureOperations(app);
//   WireAnalyticsStatistics(app, s.http_api.get(), s.uploads.get(), s.teardowns);
//     (http_api->RecordConnections(app, teardowns))

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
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
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::api::systemstats {
class SystemStatsAPI;
}  // namespace sundrel::api::systemstats
namespace sundrel::connection {
class Manager;
class SambaSessionService;
class NFSConnectionService;
}  // namespace sundrel::connection
namespace sundrel::drives {
class Drives;
class GroupLookup;
}  // namespace sundrel::drives
namespace sundrel::group {
class HelperSlot;
}  // namespace sundrel::group
namespace sundrel::network {
class Manager;
class Monitor;
}  // namespace sundrel::network
namespace sundrel::onlineusers {
class Manager;
}  // namespace sundrel::onlineusers
namespace sundrel::system {
class Manager;
}  // namespace sundrel::system
namespace sundrel::userservice::userview {
class UserView;
}  // namespace sundrel::userservice::userview
namespace sundrel::wss {
class Router;
}  // namespace sundrel::wss

namespace sundrel::cmd {

class CronJobs;
class Teardowns;
struct SystemInfoInputs;
struct UsersAPIInputs;
class AlarmsFamily;
class EncryptionFamily;
class EventsFamily;
class FilesFamily;
class GroupsFamily;
class HousekeepingFamily;
class IOStatsFamily;
class ISCSIFamily;
class M365Family;
class MediaFamily;
class NCSFamily;
class NFSFamily;
class NIDFamily;
class PhotoBackupFamily;
class PoolJobsFamily;
class RecycleFamily;
class RemoteBackupFamily;
class SharedDrivesFamily;
class SharingFamily;
class SnapshotFamily;
class StorageFamily;
class SystemServicesFamily;
class UploadFamily;
class UsersFamily;
struct Handoff;

class HTTPAPIFamily {
 public:
  // What the system routes start and read besides the managers of other
  // families; the handlers are built once for both route tables. Each is
  // shared with the routes and the teardowns that call it.
  struct SystemWatchers {
    std::shared_ptr<sundrel::onlineusers::Manager> online_users;
    std::shared_ptr<sundrel::connection::Manager> connections;
    std::shared_ptr<sundrel::network::Monitor> network;
    std::shared_ptr<const sundrel::api::systemstats::SystemStatsAPI> api;
  };
  // The file-service watcher's SMB sessions and NFS connections; each may
  // be null. The connection counter and the online-users watcher keep them.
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

  // Each null before its step. Shared with the routes and the managers
  // that call them.
  const std::shared_ptr<orvane::cloudapi::Manager>& SharedCloudAPI() const { return cloud_api_; }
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
  // The v1 routes, the identity facts and the service settings keep it.
  std::shared_ptr<orvane::cloudapi::Manager> cloud_api_;
  // Null before its step and after its teardown.
  std::unique_ptr<sundrel::wss::Router> rpc_;
  // The routes and the firmware hooks keep it.
  std::shared_ptr<sundrel::drives::Drives> drives_;
  // The analytics report and the routes' latency middleware keep it.
  std::shared_ptr<sundrel::analytics::OperationsCollector> operations_;
  // Its teardown and the connection middleware keep it.
  std::shared_ptr<sundrel::analytics::ConnectionRecorder> connections_;
  // The analytics report's cron job keeps it.
  std::shared_ptr<sundrel::analytics::Reporter> reporter_;
  std::unique_ptr<SystemWatchers> watchers_;
  std::function<void()> analytics_report_;
  // After the managers above, so that they go first: the hook server calls
  // them.
  std::unique_ptr<sundrel::api::frame::API> api_;
  std::unique_ptr<sundrel::api::guards::Guards> guards_;
  std::unique_ptr<sundrel::api::v1routes::Table> v1_table_;
  // The subscription in the console core's user changes, which outlive the
  // family and keep it until it is taken back; last, so taken back first.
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
// What the HTTP API reads: a reference where it needs the family or member,
// a pointer (may be null) where it does without it; and the slot of the
// upload family it builds.
struct HttpApiInputs {
  HTTPAPIFamily& http_api;
  Late<orvane::cloudapi::Manager>& late_cloud_api;
  Teardowns& teardowns;
  sundrel::client::Daemon* zdc = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const std::shared_ptr<sundrel::group::HelperSlot>& group_lookups;
  const sundrel::consolecontext::ConsoleContext& console;
  sundrel::network::Manager& network;
  const std::shared_ptr<const sundrel::features::HardwareManager>& hardware;
  const sundrel::system::Manager* system_manager = nullptr;
  // The clock of the upload statuses; empty: the system clock.
  const std::function<std::chrono::system_clock::time_point()>& upload_status_clock;
  const std::map<std::string, std::string>& remote_backup_test_endpoints;
  // The event center (the journal and analytics are read without a check).
  const EventsFamily* events = nullptr;
  const AlarmsFamily* alarms = nullptr;
  const HousekeepingFamily& housekeeping;
  const UsersFamily* users = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  const PhotoBackupFamily& photo_backup;
  const MediaFamily* media = nullptr;
  const StorageFamily* storage = nullptr;
  const ISCSIFamily* iscsi = nullptr;
  const RemoteBackupFamily* remote_backup = nullptr;
  const M365Family* m365 = nullptr;
  const FilesFamily& files;
  const SharingFamily& sharing;
  const SharedDrivesFamily* shared_drives = nullptr;
  const RecycleFamily& recycle;
  // The drive locks and pool encryption (the snapshot routes read it
  // without a check).
  const EncryptionFamily* encryption = nullptr;
  const NIDFamily& nid;
  const GroupsFamily& groups;
  const SnapshotFamily* snapshot = nullptr;
  const NCSFamily* ncs = nullptr;
  const IOStatsFamily* io_stats = nullptr;
  const NFSFamily* nfs = nullptr;
  const PoolJobsFamily* pool_jobs = nullptr;
  // Filled with the upload family.
  std::unique_ptr<UploadFamily>& uploads;
  // What the system information and the users routes read, as the v2
  // table's.
  const SystemInfoInputs& system_info;
  const UsersAPIInputs& users_api;
};
// The HTTP API, last: the family's cloud account, websocket RPC, drive
// registry, API object and v1 routes, with the upload family and the upload
// server between them (wiring_http_api.cpp); the handler services go into
// `handoff` for the v2 routes.
void WireHttpApi(orvane::application::Application& app, const HttpApiInputs& in, Handoff& handoff);
// The client connections recorded for the analytics report and the routes'
// latency sent as traces on the report's schedule, also on the upload
// server when there is one (wiring_analytics_statistics.cpp). After the
// route tables; nothing without the family's API object.
void WireAnalyticsStatistics(orvane::application::Application& app, HTTPAPIFamily* http_api,
                             const UploadFamily* uploads, Teardowns& teardowns);

}  // namespace sundrel::cmd
