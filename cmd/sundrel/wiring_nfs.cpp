// The NFS service with its exports and settings, and the file-service
// watcher with its access events.

#include <chrono>
#include <memory>
#include <string>

#include "client/daemon.h"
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

namespace sundrel::cmd {

void WireNFS(orvane::application::Application& app, Sundrel& s) {
  namespace nfs = sundrel::service::nfs;
  namespace multipool = sundrel::storage::multipool;
  auto nfs_log = app.Logger("nfsService");
  s.nfs_exports = std::make_shared<nfs::Exports>(app.RawDB(), *s.zdc, s.event_center, nfs_log,
                                                 nfs::SquashIDsOf(s.console.zdc));
  s.nfs = std::make_shared<nfs::NFSService>(nfs::Deps{
      .db = app.RawDB(),
      .zdc = *s.zdc,
      .center = s.event_center,
      // The administrators' clients learn that NFS is on.
      .notify_enabled =
          [n = ClientNotifications(s)] {
            if (n) n->NotifyClients(n->NewNFSEnabledNotification()->Events());
          },
      .exports = s.nfs_exports,
      .logger = app.Logger("service")});
  s.services->RegisterService(s.nfs);
  // The drives the settings show: every shared drive with its encryption
  // status, the NFS-isolated ones included.
  s.nfs->SetSharedDriveGetter([drives = s.shared_drives] {
    return drives->GetSharedDrives({sundrel::shareddrive::WithEncryption(), sundrel::shareddrive::WithNFSIsolated(true)});
  });
  // The exports are rebuilt last among the provisioning hooks of a pool, and
  // whenever a shared drive is renamed, changes status or members, or goes.
  s.hook_registrations.Adopt(s.pools->AddOnProvisioningCallback(
      [rebuild = nfs::EnsureNFSConfig(s.nfs_exports, nfs_log)](const multipool::Context&,
                                                               const multipool::ProvisionDetail&) { rebuild(); }));
  s.nfs_drive_changes = nfs::OnSharedDriveChanged(nfs_log, s.nfs_exports, s.shared_drives->OnChanged());
  // The nightly permission repair of the drives NFS clients write to.
  const auto section = Section(app, "nfs");
  const auto limit = section.Duration("chmodTimeout", std::chrono::minutes(10));
  s.cron->Add(
      section.Text("ensurePermSchedule", "0 30 2 * * *"),
      [db = app.RawDB(), log = app.Logger("app"), limit, nfs_uid = s.console.zdc.nfs_user_id] {
        nfs::EnsurePermissions(log, *db, limit, nfs_uid);
      },
      "add nfs ensure permission cronjob err: {}");
}

void WireFileService(orvane::application::Application& app, Sundrel& s) {
  namespace fileservice = sundrel::fileservice;
  s.file_service = std::make_shared<fileservice::Manager>(app.Logger("filesvcManager"), Section(app, "fileservice"));
  auto handler = std::make_shared<fileservice::EventHandler>(fileservice::EventHandlerDeps{
      .logger = app.Logger("fileSvcEventHandler"),
      .db = app.RawDB(),
      .get_user =
          [directory = s.directory](const std::string& id) {
            if (!directory) throw vask::errors::Unavailable("no identity directory");
            return directory->GetUser(id);
          },
      .center = s.event_center,
      .send_trace =
          [analytics = s.analytics](std::string_view ns, const nlohmann::json& value) {
            if (analytics) analytics->SendTrace(ns, value);
          }});
  s.file_service->SubscribeSambaEvent([handler](const sundrel::model::SambaEvent& e) { handler->SambaEventHandler(e); });
  s.file_service->Connect();
  s.teardowns.Add("disconnecting file service...", [fs = s.file_service.get()] { fs->Disconnect(); });
}

}  // namespace sundrel::cmd
