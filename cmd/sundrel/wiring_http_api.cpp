// The HTTP API of the start-up, last: the console's cloud account, the
// websocket RPC, the API object, the resumable uploads and the v1 routes.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/ad_family.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/io_stats_family.h"
#include "cmd/sundrel/iscsi_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/nfs_family.h"
#include "cmd/sundrel/nid_family.h"
#include "cmd/sundrel/photo_backup_family.h"
#include "cmd/sundrel/pool_jobs_family.h"
#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/sharing_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/upload_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/analytics/manager.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/api/frame/api.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/guards/guards.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/api/shared/services.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/api/v1routes/options.h"
#include "internal/api/v1routes/v1routes.h"
#include "internal/archive/manager.h"
#include "internal/drives/drive.h"
#include "internal/eventcenter/center.h"
#include "internal/fileactivity/service.h"
#include "internal/filebrowser/client.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/attempt_guard.h"
#include "internal/filesharing/manager.h"
#include "internal/filestore/filestore.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/fswatcher/fswatcher.h"
#include "internal/group/helper.h"
#include "internal/instantsupport/manager.h"
#include "internal/network/manager.h"
#include "internal/service/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/syseventservice/service.h"
#include "internal/system/manager.h"
#include "internal/upload/manager.h"
#include "internal/upload/status_store.h"
#include "internal/wss/router.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/cloudapi/manager.h"
#include "orvane/internal/event/manager.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"

namespace sundrel::cmd {

namespace {

// An item moved to the trash loses the share links on it and below it.
class ShareLinkTrashCleaner final : public sundrel::api::shared::TrashCleaner {
 public:
  explicit ShareLinkTrashCleaner(std::shared_ptr<sundrel::filesharing::Manager> links) : links_(std::move(links)) {}
  void DeleteFileSharingsByDriveFilePath(const sundrel::zdpath::DriveFilePath& path) override {
    links_->DeleteFileSharingsByDriveFilePath(path);
  }

 private:
  std::shared_ptr<sundrel::filesharing::Manager> links_;
};

}  // namespace

sundrel::api::shareddrivemgmt::Deps SharedDriveMgmtDeps(const Sundrel& s, const Handoff& handoff) {
  return {.manager = SharedDrivesOf(s),
          .directory = NewDirectoryUsers(s.directory),
          .directory_users = s.directory,
          .groups = s.group_lookups,
          .str_checkers = handoff.name_checkers,
          .events = EventCenterOf(s),
          .storage_encrypt_mgr = SharedDrivePoolEncryptionOf(s),
          .recycle_mgr = s.recycle->Bins(),
          .service_paths = &s.console.service_paths};
}

// The family's first step: the family itself, with the system routes'
// watchers (wiring_system_stats.cpp).
std::unique_ptr<HTTPAPIFamily> WireSystemWatchers(orvane::application::Application& app, const NFSFamily* nfs,
                                                  Teardowns& teardowns) {
  auto family = std::make_unique<HTTPAPIFamily>();
  family->StartSystemWatchers(app,
                              {.sessions = nfs ? nfs->SambaSessions() : nullptr,
                               .nfs = nfs ? nfs->NFSConnections() : nullptr},
                              teardowns);
  return family;
}

HTTPAPIFamily::HTTPAPIFamily() = default;

HTTPAPIFamily::~HTTPAPIFamily() {
  if (user_changed_) events_->Unsubscribe(orvane::event::kUserChanged, user_changed_);
  if (late_cloud_api_) late_cloud_api_->Clear();
}

void HTTPAPIFamily::BuildCloudAPI(orvane::application::Application& app, Late<orvane::cloudapi::Manager>& late) {
  cloud_api_ = std::make_shared<orvane::internal::cloudapi::Manager>(app.Logger("cloudapi"), app.NCore());
  late_cloud_api_ = &late;
  late.Set(cloud_api_.get());
}

void HTTPAPIFamily::StartRPC(orvane::application::Application& app, Teardowns& teardowns) {
  // The websocket RPC calls of the web clients on "/api/ws"; "search" is
  // registered with the v1 table.
  rpc_ = std::make_shared<sundrel::wss::Router>(app.Logger("rpc"), app.InternalWebsocketServer());
  teardowns.Add("stopping websocket rpc router...", [rpc = &rpc_] { rpc->reset(); });
}

void HTTPAPIFamily::BuildDrives(orvane::application::Application& app,
                                std::shared_ptr<sundrel::drives::GroupLookup> groups) {
  drives_ = std::make_shared<sundrel::drives::Drives>(app.RawDB(), std::move(groups));
}

void HTTPAPIFamily::BuildAPI(sundrel::api::frame::Collaborators collaborators) {
  api_ = sundrel::api::frame::New(std::move(collaborators));
}

void HTTPAPIFamily::RouteV1(orvane::application::Application& app, sundrel::api::v1routes::Table table,
                            Teardowns& teardowns) {
  v1_table_ = std::make_unique<sundrel::api::v1routes::Table>(std::move(table));
  rpc_->HandleStreaming("search", [h = v1_table_->search](const vask::ctx::Context& ctx,
                                                         const nlohmann::json& params, sundrel::wss::Stream& stream) {
    h->Search(ctx, params, stream);
  });
  sundrel::api::v1routes::SetInternalHTTPApi(*v1_table_, app.PublicRouter(), app.InternalRouter());
  teardowns.Add(std::string(sundrel::api::v1routes::kStopTeardown), [table = v1_table_.get()] {
    if (table->stop) table->stop();
    ReleaseEventSources();
  });
}

std::shared_ptr<orvane::cloudapi::Manager> CloudAPIOf(const Sundrel& s) {
  return s.http_api ? s.http_api->SharedCloudAPI() : nullptr;
}

std::shared_ptr<sundrel::drives::Drives> DriveRegistryOf(const Sundrel& s) {
  return s.http_api ? s.http_api->SharedDrives() : nullptr;
}

std::shared_ptr<sundrel::api::frame::ApiBase> APIBaseOf(const Sundrel& s) {
  return s.http_api && s.http_api->API() ? s.http_api->API()->Base() : nullptr;
}

const sundrel::api::frame::Collaborators* APIDepsOf(const Sundrel& s) {
  return s.http_api && s.http_api->API() ? &s.http_api->API()->Deps() : nullptr;
}

void WireHttpApi(orvane::application::Application& app, Sundrel& s, Handoff& handoff) {
  auto log = app.Logger("app");

  // Last: the HTTP API. The console's cloud account goes through the console
  // core's proxy.
  HTTPAPIFamily& family = *s.http_api;
  family.BuildCloudAPI(app, s.late_cloud_api);
  // Not built yet: the gRPC service.

  family.StartRPC(app, s.teardowns);
  // Not built yet: the upload server.

  // The HTTP API object with the managers that exist; the others stay
  // absent and their handlers answer errors. Its v2 engine takes every path
  // under "/api" that no v1 route took, so it is mounted after them.
  sundrel::api::frame::FeatureFirmwareDep feature_fw_dep;
  try {
    sundrel::api::frame::ReadFeatureFirmwareDep(app.Core().Config("featureFirmwareDep"), feature_fw_dep);
  } catch (const std::exception& e) {
    log.Errorf("init feature firmware dep err: {}", e.what());
  }
  sundrel::api::frame::Collaborators c;
  c.api_logger = app.Logger("api");
  c.rpc_logger = app.Logger("rpc");
  c.db_service = app.DatabaseService();
  c.raw_db = [db = app.RawDB()] { return db; };
  c.zdc = s.zdc.get();
  c.nlpgo = s.directory;
  c.sys_event_center = EventCenterOf(s);
  c.sys_log_query_engine = s.housekeeping->LogQueries();
  c.nid_drive_list_mgr = NIDDriveListOf(s);
  c.service_manager = ServicesOf(s);
  c.photo_backup_mgr = s.photo_backup->SharedManager();
  c.manifest_config = app.Core().Config("manifest");
  c.mobile_config = app.Core().Config("mobile");
  c.desktop_config = app.Core().Config("desktop");
  c.blacklist = app.Core().Config("nameBlacklist");
  c.cloud_storage_config = app.Core().Config("cloudStorage");
  if (s.media) {
    c.streaming_manager = s.media->SharedStreaming();
  }
  // The pools, for the routes that check a named pool before they make anything.
  c.storage_mgr = StoragePoolsOf(s);
  // The file-system watcher behind the "file.change" subscriptions.
  auto fs_watcher = sundrel::fswatcher::NewWatcher(app.Logger("app"));
  c.fs_watcher = fs_watcher;
  s.teardowns.Add("closing file-system watcher...", [fs_watcher] { fs_watcher->Close(); });
  family.BuildDrives(app, s.group_lookups);
  WireFirmwareHooks(app,
                    {.http_api = s.http_api.get(),
                     .notifications = ClientNotifications(s),
                     .iscsi = s.iscsi.get(),
                     .usb_drive_ejected = RemoteBackupUSBEjected(s),
                     .m365 = s.m365.get(),
                     .events = s.events.get(),
                     .report_event = SystemEventReport(s),
                     .users = s.users.get(),
                     .system_services = s.system_services.get(),
                     .storage = s.storage.get()},
                    c);
  if (s.remote_backup) c.remote_backup_task_manager = s.remote_backup->SharedTasks();
  family.BuildAPI(std::move(c));
  sundrel::api::frame::API& api = *family.API();

  // Resumable uploads: the store of uploads in progress behind the tus
  // server, the completion that checks and places them, and their status.
  // Chunks of "/api/v1/files/" reach the store as they arrive.
  const MediaViews media = NewMediaViews(s);
  auto upload_services = std::make_shared<sundrel::api::shared::Services>(sundrel::api::shared::Deps{
      .log = app.Logger("api"),
      .db_service = app.DatabaseService(),
      .db = app.RawDB(),
      .drives = family.SharedDrives(),
      .service_paths = &s.console.service_paths,
      .directory = NewDirectoryUsers(s.directory),
      .directory_users = s.directory,
      .groups = s.group_lookups,
      .files = sundrel::api::batchops::NewServicesFileBrowser(s.files->Files()),
      .file_activities = std::make_shared<sundrel::api::fileactivities::SharedServicesJournal>(s.events->Journal()),
      .notifications = HandlerNotifierOf(s),
      .thumbnails = media.moves,
      .trash_cleaner = std::make_shared<ShareLinkTrashCleaner>(s.sharing->SharedLinks()),
      .zdc = s.zdc.get(),
      .str_checkers = handoff.name_checkers,
      .events = EventCenterOf(s),
      .feature_fw_dep = feature_fw_dep,
      .nfs_user_id = s.console.zdc.nfs_user_id});
  s.uploads = WireUploads(app, {.services = upload_services,
                                .thumbnails = media.uploads,
                                .status_clock = s.upload_status_clock,
                                .events = *s.events,
                                .photo_backup = *s.photo_backup,
                                .files = *s.files,
                                .dir_notifier = DirNotifierOf(s),
                                .console = s.console});
  const DirectUpload direct_upload = WireUploadServer(app, *s.uploads, s.network.get());
  app.SetOverloadAnswer(
      sundrel::api::frame::ErrorResponse("server busy", sundrel::api::frame::kErrServiceUnavailable, std::nullopt)
          .dump(),
      "application/json; charset=utf-8");
  app.SetInternalStreamBody([](const vask::http::server::Request& r) {
    return (r.method == "PATCH" && r.path.rfind("/api/v1/files/", 0) == 0) ||
           (r.method == "POST" && r.path == "/api/v2/speed-test/upload");
  });
  // The v1 table first: the v2 engine takes every path under "/api" that
  // no v1 route took. The health check reads the pools' provision states.
  family.RouteV1(app, sundrel::api::v1routes::GetInternalHTTPAPIs(
      api, {.pool_states = PoolProvisionStates(StoragePoolsOf(s)),
               .qva_auth = {.get_user = [dir = s.directory](const std::string& id) { return dir->GetUser(id); },
                            .cloud_api = family.SharedCloudAPI(),
                            .device_id = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().device_id; }},
               .access = {.directory = NewDirectoryUsers(s.directory),
                          .events = EventCenterOf(s),
                          .analytics = s.events->Analytics(),
                          .failed_reports_per_minute = sundrel::api::access::ReadFailedReportsPerMinute(
                              app.Core().Config("accessReport"))},
               .shared_drive_mgmt = SharedDriveMgmtDeps(s, handoff),
               .files_upload = {.services = upload_services,
                                .uploader = s.uploads->SharedUploader(),
                                .statuses = s.uploads->SharedStatuses(),
                                .upload_server = direct_upload.server,
                                .support_user_agents = direct_upload.support_user_agents,
                                .is_local_network = direct_upload.is_local_network},
               .archives = {.services = upload_services,
                            .archives = s.files->Archives(),
                            .files = s.files->Files(),
                            .notifier = ClientNotifierOf(s),
                            .journal = std::make_shared<sundrel::api::fileactivities::ArchivesJournal>(s.events->Journal())},
               .trashcan = {.services = upload_services,
                            .files = s.files->Files(),
                            .shared_drives = SharedDrivesOf(s),
                            .pool_statuses =
                                [manager = std::weak_ptr(StoragePoolsOf(s))] {
                                  std::map<std::string, std::string> out;
                                  for (const auto& pool : Need(manager.lock(), "storage pool manager").GetAllStoragePools()) {
                                    out[pool.id] = pool.status;
                                  }
                                  return out;
                                },
                            .locks = DriveLocksOf(s),
                            .thumbnails = media.trashcan,
                            .activities =
                                std::make_shared<sundrel::api::fileactivities::TrashcanJournal>(s.events->Journal())},
               .resources = {.services = upload_services,
                             .files = s.files->Files(),
                             .report_create =
                                 [activities = std::weak_ptr(s.events->Journal())](const std::string& user_id,
                                                                                   const std::string& path) {
                                   if (auto journal = activities.lock()) journal->ReportCreate(user_id, path);
                                 },
                             .nfs_user_id = s.console.zdc.nfs_user_id},
               .downloads = {.services = upload_services,
                             .files = s.files->Files(),
                             .thumbnails = media.drive_files_thumbnails,
                             .streaming = media.drive_files_streaming,
                             .attachments = DriveFilesAttachmentsOf(s),
                             .activities =
                                 std::make_shared<sundrel::api::fileactivities::DriveFilesJournal>(s.events->Journal()),
                             .root_dir = s.console.zdc.root_dir},
               .search = {.services = upload_services},
               .storage = StorageAPIDeps(app, s, upload_services),
               .users = UsersAPIDeps(app, s, handoff),
               .identity = IdentityAPIDeps(app, s),
               .groups = GroupsAPIOf(app, s, handoff),
               .snapshots = SnapshotAPIDeps(app, s, upload_services),
               .snapshot_resources = SnapshotResourceDeps(app, s, upload_services),
               .encryption = EncryptionAPIDeps(app, s, handoff, upload_services),
               .remote_backup = RemoteBackupAPIDeps(app, s, upload_services),
               .remote_backup_accounts = RemoteBackupAccountDeps(app, s),
               .remote_backup_destinations = RemoteBackupDestinationDeps(app, s, upload_services),
               .ncs = NCSAPIDeps(app, s),
               .oauth2 = OAuth2APIOf(app, s),
               .system_info = SystemInfoV1API(app, {.http_api = s.http_api.get(),
                                                    .system_manager = s.system_manager.get(),
                                                    .io_stats = s.io_stats.get(),
                                                    .housekeeping = *s.housekeeping,
                                                    .network = s.network.get(),
                                                    .snapshot = s.snapshot.get(),
                                                    .directory = s.directory,
                                                    .hardware = s.hardware,
                                                    .m365 = s.m365.get(),
                                                    .ncs = s.ncs.get(),
                                                    .photo_backup = s.photo_backup.get(),
                                                    .media = s.media.get(),
                                                    .console = s.console}),
               .system_stats = SystemStatsV1API(app, *s.http_api, s.console, *s.housekeeping, s.io_stats.get(),
                                                s.snapshot.get()),
               .service_settings = ServiceSettingsV1API(app, {.directory = s.directory,
                                                              .http_api = s.http_api.get(),
                                                              .network = s.network.get(),
                                                              .hardware = s.hardware,
                                                              .system_services = s.system_services.get(),
                                                              .nfs = s.nfs.get(),
                                                              .shared_drives = s.shared_drives.get(),
                                                              .recycle = *s.recycle,
                                                              .pool_jobs = s.pool_jobs.get()}),
               .system_logs = SystemLogV1API(s.http_api.get(), *s.housekeeping)}),
                 s.teardowns);
  handoff.services = upload_services;
}

}  // namespace sundrel::cmd
