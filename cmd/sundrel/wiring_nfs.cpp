// The NFS service with its exports and settings, and the file-service
// watcher with its access events.

#include <chrono>
#include <memory>
#include <string>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/nfs_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/manager.h"
#include "internal/fileservice/event_handler.h"
#include "internal/fileservice/manager.h"
#include "internal/notification/manager.h"
#include "internal/service/manager.h"
#include "internal/service/nfs/service.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "internal/nlpgo/client.h"
#include "vask/errors/error.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::cmd {

NFSFamily::NFSFamily(orvane::application::Application& app, const Peers& peers) {
  namespace nfs = sundrel::service::nfs;
  namespace multipool = sundrel::storage::multipool;
  auto nfs_log = app.Logger("nfsService");
  exports_ = std::make_shared<nfs::Exports>(app.RawDB(), peers.zdc, *peers.service_paths, peers.event_center, nfs_log,
                                            nfs::SquashIDsOf(peers.zdc_config));
  service_ = std::make_shared<nfs::NFSService>(nfs::Deps{
      .db = app.RawDB(),
      .zdc = peers.zdc,
      .center = peers.event_center,
      // The administrators' clients learn that NFS is on.
      .notify_enabled =
          [n = peers.notifications] {
            if (n) n->NotifyClients(n->NewNFSEnabledNotification()->Events());
          },
      .exports = exports_,
      .logger = app.Logger("service")});
  peers.services.RegisterService(service_);
  // The drives the settings show: every shared drive with its encryption
  // status, the NFS-isolated ones included.
  service_->SetSharedDriveGetter([drives = peers.shared_drives] {
    return drives->GetSharedDrives({sundrel::shareddrive::WithEncryption(), sundrel::shareddrive::WithNFSIsolated(true)});
  });
  // The exports are rebuilt last among the provisioning hooks of a pool, and
  // whenever a shared drive is renamed, changes status or members, or goes.
  pool_hooks_ = peers.pools.AddOnProvisioningCallback(
      [rebuild = nfs::EnsureNFSConfig(exports_, nfs_log)](const multipool::Context&,
                                                          const multipool::ProvisionDetail&) { rebuild(); });
  drive_changes_ = std::make_unique<vask::observer::subject::Registrations>(peers.shared_drives->OnChanged());
  nfs::OnSharedDriveChanged(nfs_log, exports_, *drive_changes_);
  // The nightly permission repair of the drives NFS clients write to.
  const auto section = Section(app, "nfs");
  const auto limit = section.Duration("chmodTimeout", std::chrono::minutes(10));
  peers.cron.Add(
      section.Text("ensurePermSchedule", "0 30 2 * * *"),
      [db = app.RawDB(), log = app.Logger("app"), paths = peers.service_paths, limit,
       nfs_uid = peers.zdc_config.nfs_user_id] {
        nfs::EnsurePermissions(log, *db, *paths, limit, nfs_uid);
      },
      "add nfs ensure permission cronjob err: {}");
}

NFSFamily::~NFSFamily() = default;

void NFSFamily::StartFileService(orvane::application::Application& app, const FileServicePeers& peers,
                                 Teardowns& teardowns) {
  namespace fileservice = sundrel::fileservice;
  file_service_ = std::make_shared<fileservice::Manager>(app.Logger("filesvcManager"), Section(app, "fileservice"));
  auto handler = std::make_shared<fileservice::EventHandler>(fileservice::EventHandlerDeps{
      .logger = app.Logger("fileSvcEventHandler"),
      .db = app.RawDB(),
      .get_user =
          [directory = peers.directory](const std::string& id) {
            if (!directory) throw vask::errors::Unavailable("no identity directory");
            return directory->GetUser(id);
          },
      .center = peers.event_center,
      .send_trace =
          [analytics = peers.analytics](std::string_view ns, const nlohmann::json& value) {
            if (analytics) analytics->SendTrace(ns, value);
          }});
  file_service_->SubscribeSambaEvent([handler](const sundrel::model::SambaEvent& e) { handler->SambaEventHandler(e); });
  file_service_->Connect();
  // Nothing to disconnect once the family is gone (the watcher disconnects
  // as it goes).
  teardowns.Add("disconnecting file service...", [weak = std::weak_ptr(file_service_)] {
    if (auto fs = weak.lock()) fs->Disconnect();
  });
}

std::shared_ptr<sundrel::connection::SambaSessionService> NFSFamily::SambaSessions() const { return file_service_; }

std::shared_ptr<sundrel::connection::NFSConnectionService> NFSFamily::NFSConnections() const { return file_service_; }

std::unique_ptr<NFSFamily> WireNFS(orvane::application::Application& app, const NFSInputs& in) {
  return std::make_unique<NFSFamily>(
      app, NFSFamily::Peers{.zdc = in.zdc,
                            .zdc_config = in.console.zdc,
                            .event_center = in.events ? in.events->SharedCenter() : nullptr,
                            .notifications = in.alarms ? in.alarms->Notifications() : nullptr,
                            .services = in.system_services.Services(),
                            .shared_drives = in.shared_drives ? in.shared_drives->SharedManager() : nullptr,
                            .pools = *in.storage.Pools(),
                            .cron = in.cron,
                            .service_paths = &in.console.service_paths});
}

void WireFileService(orvane::application::Application& app, NFSFamily& nfs,
                     const std::shared_ptr<sundrel::nlpgo::Client>& directory, const EventsFamily& events,
                     Teardowns& teardowns) {
  nfs.StartFileService(
      app, {.directory = directory, .event_center = events.SharedCenter(), .analytics = events.Analytics()}, teardowns);
}

}  // namespace sundrel::cmd
