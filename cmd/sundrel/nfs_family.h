#pragma once

// The NFS family of the start-up: the exports, the NFS service with its
// settings, the exports' shared-drive subscriber and pool hook, then the
// file-service watcher with its access events. Built in that order and
// destroyed in reverse; the subscriber and the pool hook are taken back
// before the exports go.
//
//   s.nfs = WireNFS(app, {.zdc = *s.zdc, ...});
//   WireFileService(app, *s.nfs, s.directory, *s.events, s.teardowns);
//   d.nfs = nfs.SharedService();

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::zdchelper {
struct Config;
}  // namespace sundrel::zdchelper
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::service::nfs {
class Exports;
class NFSService;
}  // namespace sundrel::service::nfs
namespace sundrel::analytics {
class Manager;
}  // namespace sundrel::analytics
namespace sundrel::fileservice {
class Manager;
}  // namespace sundrel::fileservice
namespace sundrel::connection {
class SambaSessionService;
class NFSConnectionService;
}  // namespace sundrel::connection
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class AlarmsFamily;
class CronJobs;
class EventsFamily;
class SharedDrivesFamily;
class StorageFamily;
class SystemServicesFamily;
class Teardowns;

class NFSFamily {
 public:
  // The managers of the families built before this one that the NFS
  // service registers with or calls. They must outlive the family.
  struct Peers {
    sundrel::client::Daemon& zdc;
    // The NFS accounts: the squashed clients' ids, the owner the nightly
    // permission repair widens.
    const sundrel::zdchelper::Config& zdc_config;
    // May be null: nothing is reported.
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
    // The administrators' clients learn that NFS is on; may be null.
    std::shared_ptr<sundrel::notification::Manager> notifications;
    sundrel::service::Manager& services;
    // The settings list its drives; its changes rebuild the exports.
    std::shared_ptr<sundrel::shareddrive::Manager> shared_drives;
    sundrel::storage::multipool::Manager& pools;
    CronJobs& cron;
    // The pools' service folders; never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };
  // What the file-service watcher's access events are completed with; each
  // may be null.
  struct FileServicePeers {
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
    std::shared_ptr<sundrel::analytics::Manager> analytics;
  };

  // Builds the exports and the NFS service (registered as "nfs"), the
  // exports' rebuilds and the nightly permission repair from section "nfs".
  NFSFamily(orvane::application::Application& app, const Peers& peers);
  ~NFSFamily();
  NFSFamily(const NFSFamily&) = delete;
  NFSFamily& operator=(const NFSFamily&) = delete;

  // The next step: the file-service watcher from section "fileservice",
  // connected, with its teardown.
  void StartFileService(orvane::application::Application& app, const FileServicePeers& peers, Teardowns& teardowns);

  sundrel::service::nfs::NFSService& Service() const { return *service_; }
  // Shared with the service manager and the service settings routes.
  const std::shared_ptr<sundrel::service::nfs::NFSService>& SharedService() const { return service_; }
  const sundrel::service::nfs::Exports& Exports() const { return *exports_; }
  std::weak_ptr<const sundrel::service::nfs::Exports> ExportsLifetime() const { return exports_; }
  // The watcher's views for the connection and online-user managers; null
  // before it is started.
  std::shared_ptr<sundrel::connection::SambaSessionService> SambaSessions() const;
  std::shared_ptr<sundrel::connection::NFSConnectionService> NFSConnections() const;
  std::weak_ptr<const sundrel::fileservice::Manager> FileServiceLifetime() const { return file_service_; }

 private:
  // The NFS service, its pool rebuild and its shared-drive subscriber keep it.
  std::shared_ptr<sundrel::service::nfs::Exports> exports_;
  // The service manager and the service settings routes keep it.
  std::shared_ptr<sundrel::service::nfs::NFSService> service_;
  // The exports' subscriber in the shared drives' change subject, which
  // holds it until the family takes it back.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
  // The exports' rebuild in the pools' provisioning list; after the
  // exports, so taken back before them.
  vask::observer::hooks::Handle pool_hooks_;
  // The connection manager keeps its views; its teardown holds it weakly.
  std::shared_ptr<sundrel::fileservice::Manager> file_service_;
};

// The family's steps (wiring_nfs.cpp): the NFS service (registered as "nfs"
// with the system services), its export rebuilds and permission repair,
// reporting to the event center and notifying the clients where those are
// built (the events, the alarms and the shared drives may be absent); then
// its file-service watcher.
struct NFSInputs {
  sundrel::client::Daemon& zdc;
  const sundrel::consolecontext::ConsoleContext& console;
  const EventsFamily* events = nullptr;
  const AlarmsFamily* alarms = nullptr;
  const SystemServicesFamily& system_services;
  const SharedDrivesFamily* shared_drives = nullptr;
  const StorageFamily& storage;
  CronJobs& cron;
};
std::unique_ptr<NFSFamily> WireNFS(orvane::application::Application& app, const NFSInputs& in);
void WireFileService(orvane::application::Application& app, NFSFamily& nfs,
                     const std::shared_ptr<sundrel::nlpgo::Client>& directory, const EventsFamily& events,
                     Teardowns& teardowns);

}  // namespace sundrel::cmd
