// The v2 routes of the start-up: drive files, batch operations, share links
// and storage on the v2 engine, then the router's latency and request-log
// middleware.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/iscsi_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/photo_backup_family.h"
#include "cmd/sundrel/pool_jobs_family.h"
#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/sharing_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/upload_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/operations.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/drivesapi/dedup_estimation.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/events/file_events.h"
#include "internal/api/events/session.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/api/filesharingapi/adapters.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/firmwarehooks/firmwarehooks.h"
#include "internal/api/frame/api.h"
#include "internal/api/guards/guards.h"
#include "internal/api/instantsupportapi/instantsupportapi.h"
#include "internal/api/iscsiapi/iscsiapi.h"
#include "internal/api/middleware/request_logger.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/api/shared/services.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/api/v2routes/v2routes.h"
#include "internal/archive/manager.h"
#include "internal/drives/drive.h"
#include "internal/drives/usb.h"
#include "internal/eventcenter/center.h"
#include "internal/fileactivity/service.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/search/search.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/attempt_guard.h"
#include "internal/filesharing/manager.h"
#include "internal/fileupload/uploader.h"
#include "internal/group/service.h"
#include "internal/log/log.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/userview/userview.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "orvane/internal/event/manager.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"
#include "internal/storage/lvm_service.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {

void WireV2Routes(orvane::application::Application& app, const V2RoutesInputs& in, const Handoff& handoff) {
  const auto& upload_services = handoff.services;
  const MediaViews media = NewMediaViews(in.media);
  HTTPAPIFamily& family = in.http_api;
  sundrel::api::frame::API& api = *family.API();
  // The v2 drive files and the batch operations, which share the drive
  // files' frame and worker pool.
  auto drive_files = sundrel::api::drivefiles::New(
      {.log = app.Logger("api"),
       .base = api.Base(),
       .services = upload_services,
       .files = in.files.Files(),
       .service_paths = &in.console.service_paths,
       .nfs_repairer = in.files.NFSRepairer(),
       .uploader = in.uploads.SharedUploader(),
       .snapshots = sundrel::api::batchops::NewDBSnapshots(app.RawDB()),
       .unlocker = in.encryption ? in.encryption->UnlockerForDriveFiles() : nullptr,
       .photo_backup = sundrel::api::photobackup::DriveFilesPhotos(in.photo_backup.SharedManager()),
       .activities = std::make_shared<sundrel::api::fileactivities::DriveFilesJournal>(in.events.Journal()),
       .journal = in.events.Journal(),
       .thumbnails = media.drive_files_thumbnails,
       .streaming = media.drive_files_streaming,
       .attachments = in.alarms ? in.alarms->DriveFilesAttachments() : nullptr,
       .max_thumbnail_upload_bytes =
           sundrel::api::drivefiles::ReadMaxThumbnailUploadBytes(Section(app, "thumbnail")),
       .drive_user = in.console.zdc.drive_user});
  // The owner names of its answers are forgotten as soon as the directory
  // announces a changed user.
  family.FollowUserChanges(app.Events(), drive_files->OwnerNames());
  // The file event types of the event websocket: file changes and the
  // share-link changes that the link routes publish.
  auto link_events = std::make_shared<sundrel::api::frame::FileSharingEventBroker>();
  sundrel::api::events::RegisterFileEvents(
      sundrel::api::events::DefaultRegistry(),
      {.log = app.Logger("api"),
       .drives = family.SharedDrives(),
       .watcher = api.Deps().fs_watcher,
       .services = upload_services,
       .link_changes = sundrel::api::events::LinkChangesOf(link_events)});
  auto batch_ops = sundrel::api::batchops::New({.log = app.Logger("api"),
                                                .base = api.Base(),
                                                .services = upload_services,
                                                .files = in.files.Files(),
                                                .drive_files = drive_files,
                                                .notifier = in.alarms ? in.alarms->ClientNotifier() : nullptr,
                                                .activities = std::make_shared<sundrel::api::fileactivities::BatchOpsJournal>(in.events.Journal()),
                                                .thumbnails = media.batch_ops,
                                                .attachments = in.alarms ? in.alarms->BatchOpsAttachments() : nullptr,
                                                .pool_states =
                                                    PoolProvisionStates(in.storage ? in.storage->Pools() : nullptr),
                                                .nfs_repairer = in.files.NFSRepairer(),
                                                .drive_user = in.console.zdc.drive_user});
  // The share links' routes: the feature switch, link management and the
  // guests' pages.
  auto file_sharing_api = sundrel::api::filesharingapi::New(
      {.log = app.Logger("api"),
       .base = api.Base(),
       .raw_db = api.Deps().raw_db,
       .services = upload_services,
       .links = in.sharing.SharedLinks(),
       .service_paths = &in.console.service_paths,
       .access = in.sharing.SharedAccessTokens(),
       .attempts = in.sharing.SharedAttemptGuard(),
       .archives = in.files.Archives(),
       .files = in.files.Files(),
       .searcher = std::make_shared<sundrel::filebrowser::search::Searcher>(in.console.service_paths, app.Logger("api")),
       .thumbnails = media.drive_files_thumbnails,
       .streaming = media.drive_files_streaming,
       .attachments = in.alarms ? in.alarms->DriveFilesAttachments() : nullptr,
       .notifier = in.alarms ? in.alarms->ClientNotifier() : nullptr,
       .events = in.events.SharedCenter(),
       .activities = sundrel::api::filesharingapi::FileActivityLinks(in.events.Journal()),
       .link_events = link_events,
       .ip_tracking_supported =
           [svc = upload_services] {
             try {
               return svc->IsFileSharingIPTrackingSupported();
             } catch (const std::exception&) {
               return false;
             }
           },
       .manifest_version = Section(app, "manifest").Text("version"),
       .trusted_proxies = sundrel::api::filesharingapi::ParseTrustedProxies(
           Section(app, "fileSharing").Raw().value("trustedProxies", nlohmann::json::array()))});
  sundrel::api::guards::Guards& guards = family.BuildGuards(in.directory);
  // The storage view and the pool changes. The hardware record is the
  // console core's latest; before its first answer there is none.
  auto storage_api = sundrel::api::storagev2::New(
      {.base = api.Base(),
       .storage = in.storage ? in.storage->Service() : nullptr,
       .pool_states = sundrel::api::storagev2::MultipoolStates(in.storage ? in.storage->Pools() : nullptr),
       .data_scrubbing = in.pool_jobs.ScrubbingRoutes(),
       .usage_quotas = sundrel::api::storagev2::DaemonUsageQuotas(api.Deps().zdc),
       .pool_drives = sundrel::api::storagev2::QueryPoolDrives(app.RawDB()),
       .service_paths = &in.console.service_paths,
       .hardware = sundrel::api::storagev2::HardwareLookup(
           [ncore = &app.NCore()]() -> std::optional<orvane::hardware::Hardware> {
             auto hw = ncore->SysInfoSnapshot().hardware;
             if (hw == orvane::hardware::Hardware{}) return std::nullopt;
             return hw;
           }),
       .kelvo2_system_ids = sundrel::api::storagev2::ReadKelvo2SystemIDs(Section(app, "storage")),
       .file_system_type = in.console.file_system_type,
       .user_full_name = [svc = upload_services](const std::string& id) {
         auto uuid = sundrel::model::Uuid::Parse(id);
         if (!uuid) throw vask::errors::Invalid("user id " + id);
         return svc->GetUserDetails(*uuid).full_name;
       },
       .user_name = [svc = upload_services](const std::string& id) {
         auto uuid = sundrel::model::Uuid::Parse(id);
         if (!uuid) throw vask::errors::Invalid("user id " + id);
         const auto user = svc->GetUserDetails(*uuid);
         return user.full_name.empty() ? user.Name() : user.full_name;
       }});
  // The USB drives of the drives handlers, over section "usb".
  auto usb = std::make_shared<sundrel::drives::USBDrives>(
      app.RawDB(), sundrel::drives::USBDrivesOptionsFromConfig(Section(app, "usb").Raw()));
  // The shared-drive update operations behind the drives handlers' update
  // and members routes, with the collaborators of the v1 edit.
  auto shared_drive_deps = SharedDriveMgmtDeps(in.shared_drives, in.directory, in.group_lookups, handoff, &in.events,
                                               in.encryption, in.recycle, in.console);
  shared_drive_deps.log = app.Logger("api");
  shared_drive_deps.db_service = api.Deps().db_service;
  shared_drive_deps.zdc = api.Deps().zdc;
  auto shared_drive_ops = std::make_shared<sundrel::api::shareddrivemgmt::SharedDriveMgmtAPIHandler>(
      std::move(shared_drive_deps));
  sundrel::api::frame::RegisterV2Handlers(
      api, app.InternalRouter(), app.Core().Config(),
      sundrel::api::v2routes::Registrars(
          api, guards,
          {.file_system_type = in.console.file_system_type,
           .ncs_service_present = NCSServicePresent(in.ncs),
           .instant_support = in.instant_support ? std::make_shared<sundrel::api::instantsupportapi::InstantSupportAPI>(
                                                      app.Logger("api"), in.instant_support)
                                                : nullptr,
           .drive_files = drive_files,
           .batch_ops = batch_ops,
           .file_sharing = file_sharing_api,
           .storage = storage_api,
           .photo_backup = NewPhotoBackupAPI(app, in.photo_backup, &in.http_api, in.files, in.console),
           .drives = sundrel::api::drivesapi::New(
               {.log = app.Logger("api"),
                .base = api.Base(),
                .drives = family.SharedDrives(),
                .db_service = api.Deps().db_service,
                .zdc = api.Deps().zdc,
                .get_user = [dir = in.directory](const std::string& id) { return dir->GetUser(id); },
                .groups = in.groups.SharedService(),
                .db = app.RawDB(),
                .get_users = [dir = in.directory] { return dir->GetUsers(""); },
                .usb_info = [usb] { return usb->GetUSBDriveInfoMap(); },
                .samba_recycle_status = in.recycle.SambaStatus(),
                .file_system_type = in.console.file_system_type,
                .restoring_drive = SnapshotRestoringDrive(in.late_snapshots),
                .usb = usb,
                // The eject handler's synchronisations get the hooks' notices.
                .on_usb_sync =
                    [hooks = std::dynamic_pointer_cast<sundrel::api::firmwarehooks::Hooks>(
                         api.Deps().firmware_hooks)](const sundrel::drives::SyncUSBDriveStatusResult& r) {
                      if (hooks) hooks->HandleUSBDriveSyncResultEvents(r);
                    },
                .report_event =
                    SystemEventReport(&in.events),
                .shared_drives = shared_drive_ops,
                .service_paths = &in.console.service_paths}),
           .dedup_estimation = in.storage && in.storage->Deduplication()
                                   ? std::make_shared<sundrel::api::drivesapi::DedupEstimationAPI>(
                                         api.Base(), family.SharedDrives(), in.storage->Deduplication(),
                                         in.console.service_paths)
                                   : nullptr,
           .iscsi = sundrel::api::iscsiapi::New(
               {.base = api.Base(),
                .service = in.iscsi ? in.iscsi->SharedService() : nullptr,
                .user_details = [svc = upload_services](const sundrel::model::Uuid& id) {
                  return svc->GetUserDetails(id);
                }}),
           .alarm_reset = in.alarms ? in.alarms->ResetRoute() : nullptr,
           .alarm_action = in.alarms ? in.alarms->ActionRoute() : nullptr,
           .users = UsersAPIOf(app, in.users_api, &in.http_api),
           .groups = GroupsAPIOf(app, &in.http_api, handoff, in.zdc, in.console, in.groups, in.directory),
           .rsync_settings = RsyncSettingsAPIOf(app, in.system_services, in.directory),
           .m365_backup = NewM365BackupAPI(app, {.http_api = &in.http_api,
                                                  .m365 = in.m365,
                                                  .storage = in.storage,
                                                  .alarms = in.alarms,
                                                  .events = &in.events,
                                                  .ncs = in.ncs,
                                                  .directory = in.directory,
                                                  .console = in.console}),
           .ncs_backup = NCSBackupAPIOf(app, in.ncs),
           .restore_mismatches = RestoreMismatchAPIOf(app, in.snapshot),
           .system_info = SystemInfoV2API(app, in.system_info),
           .system_stats = SystemStatsRoutes(app, in.http_api, in.console, in.housekeeping, in.io_stats,
                                            in.snapshot),
           .system_logs = SystemLogRoutes(&in.http_api, in.housekeeping),
           .system_hardware = SystemHardwareV2API(app, &in.http_api, in.directory, in.events)}));
  // Latency per route, once both tables are registered.
  family.MeasureOperations(app);
  // One structured line per request on "shttp", warnings on "http".
  auto shttp = sundrel::log::NewStructuredLogger(app.Core().Config("log"))
                   ->Logger("shttp", {sundrel::log::WithFieldMap(sundrel::api::middleware::RequestLoggerFieldMap())});
  app.InternalRouter().Use(sundrel::api::middleware::RequestLoggerMiddleware(app.Logger("http"), shttp));
}

sundrel::api::guards::Guards& HTTPAPIFamily::BuildGuards(std::shared_ptr<sundrel::nlpgo::Client> directory) {
  guards_ = std::make_unique<sundrel::api::guards::Guards>(
      api_->Base(), sundrel::api::guards::Collaborators{.directory = std::move(directory),
                                                        .drives = drives_,
                                                        .db_service = api_->Deps().db_service});
  return *guards_;
}

void HTTPAPIFamily::FollowUserChanges(orvane::event::Manager& events,
                                      std::shared_ptr<sundrel::userservice::userview::UserView> owner_names) {
  events_ = &events;
  user_changed_ = vask::observer::subscriber::New(
      [names = std::move(owner_names)](const std::any&) { names->Invalidate(); });
  events.Subscribe(orvane::event::kUserChanged, user_changed_);
}

void HTTPAPIFamily::MeasureOperations(orvane::application::Application& app) {
  operations_ = std::make_shared<sundrel::analytics::OperationsCollector>();
  app.InternalRouter().Use(sundrel::api::v2routes::OperationsMiddleware(*api_, operations_).middleware);
}

// The event types' sources sit in the process's registry, which outlives
// the wiring: the teardown takes them back, and with them the API frame, the
// services and the share-link routes they hold.
void ReleaseEventSources() {
  namespace events = sundrel::api::events;
  auto& registry = events::DefaultRegistry();
  registry.RegisterSubscriptionManager(std::string(events::kFileChangeEventType), nullptr);
  registry.RegisterSubscribeFunc(std::string(events::kFileShareLinkChangeEventType), nullptr);
  registry.RegisterSubscribeFunc(std::string(sundrel::api::filesharingapi::kFeatureEventType), nullptr);
}

}  // namespace sundrel::cmd
