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

sundrel::api::shareddrivemgmt::Deps SharedDriveMgmtDeps(const SharedDrivesFamily* shared_drives,
                                                        const std::shared_ptr<sundrel::nlpgo::Client>& directory,
                                                        const std::shared_ptr<sundrel::group::HelperSlot>& groups,
                                                        const Handoff& handoff, const EventsFamily* events,
                                                        const EncryptionFamily* encryption,
                                                        const RecycleFamily& recycle,
                                                        const sundrel::consolecontext::ConsoleContext& console) {
  return {.manager = shared_drives ? shared_drives->SharedManager() : nullptr,
          .directory = NewDirectoryUsers(directory),
          .directory_users = directory,
          .groups = groups,
          .str_checkers = handoff.name_checkers,
          .events = events ? events->SharedCenter() : nullptr,
          .storage_encrypt_mgr = encryption ? encryption->PoolEncryptionForSharedDrives() : nullptr,
          .recycle_mgr = recycle.Bins(),
          .service_paths = &console.service_paths};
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
  rpc_ = std::make_unique<sundrel::wss::Router>(app.Logger("rpc"), app.InternalWebsocketServer());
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

void WireHttpApi(orvane::application::Application& app, const HttpApiInputs& in, Handoff& handoff) {
  auto log = app.Logger("app");

  // Last: the HTTP API. The console's cloud account goes through the console
  // core's proxy.
  HTTPAPIFamily& family = in.http_api;
  family.BuildCloudAPI(app, in.late_cloud_api);
  // Not built yet: the gRPC service.

  family.StartRPC(app, in.teardowns);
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
  c.zdc = in.zdc;
  c.nlpgo = in.directory;
  c.sys_event_center = in.events ? in.events->SharedCenter() : nullptr;
  c.sys_log_query_engine = in.housekeeping.LogQueries();
  c.nid_drive_list_mgr = in.users ? in.users->DriveList() : nullptr;
  c.service_manager = in.system_services ? in.system_services->SharedServices() : nullptr;
  c.photo_backup_mgr = in.photo_backup.SharedManager();
  c.manifest_config = app.Core().Config("manifest");
  c.mobile_config = app.Core().Config("mobile");
  c.desktop_config = app.Core().Config("desktop");
  c.blacklist = app.Core().Config("nameBlacklist");
  c.cloud_storage_config = app.Core().Config("cloudStorage");
  if (in.media) {
    c.streaming_manager = in.media->SharedStreaming();
  }
  // The pools, for the routes that check a named pool before they make anything.
  c.storage_mgr = in.storage ? in.storage->Pools() : nullptr;
  // The file-system watcher behind the "file.change" subscriptions.
  auto fs_watcher = sundrel::fswatcher::NewWatcher(app.Logger("app"));
  c.fs_watcher = fs_watcher;
  in.teardowns.Add("closing file-system watcher...", [fs_watcher] { fs_watcher->Close(); });
  family.BuildDrives(app, in.group_lookups);
  WireFirmwareHooks(app,
                    {.http_api = &in.http_api,
                     .notifications = in.alarms ? in.alarms->Notifications() : nullptr,
                     .iscsi = in.iscsi,
                     .usb_drive_ejected = RemoteBackupUSBEjected(in.remote_backup),
                     .m365 = in.m365,
                     .events = in.events,
                     .report_event = SystemEventReport(in.events),
                     .users = in.users,
                     .system_services = in.system_services,
                     .storage = in.storage},
                    c);
  if (in.remote_backup) c.remote_backup_task_manager = in.remote_backup->SharedTasks();
  family.BuildAPI(std::move(c));
  sundrel::api::frame::API& api = *family.API();

  // Resumable uploads: the store of uploads in progress behind the tus
  // server, the completion that checks and places them, and their status.
  // Chunks of "/api/v1/files/" reach the store as they arrive.
  const MediaViews media = NewMediaViews(in.media);
  auto upload_services = std::make_shared<sundrel::api::shared::Services>(sundrel::api::shared::Deps{
      .log = app.Logger("api"),
      .db_service = app.DatabaseService(),
      .db = app.RawDB(),
      .drives = family.SharedDrives(),
      .service_paths = &in.console.service_paths,
      .directory = NewDirectoryUsers(in.directory),
      .directory_users = in.directory,
      .groups = in.group_lookups,
      .files = sundrel::api::batchops::NewServicesFileBrowser(in.files.Files()),
      .file_activities = std::make_shared<sundrel::api::fileactivities::SharedServicesJournal>(in.events->Journal()),
      .notifications = in.alarms ? in.alarms->HandlerNotifier() : nullptr,
      .thumbnails = media.moves,
      .trash_cleaner = std::make_shared<ShareLinkTrashCleaner>(in.sharing.SharedLinks()),
      .zdc = in.zdc,
      .str_checkers = handoff.name_checkers,
      .events = in.events ? in.events->SharedCenter() : nullptr,
      .feature_fw_dep = feature_fw_dep,
      .nfs_user_id = in.console.zdc.nfs_user_id});
  in.uploads = WireUploads(app, {.services = upload_services,
                                 .thumbnails = media.uploads,
                                 .status_clock = in.upload_status_clock,
                                 .events = *in.events,
                                 .photo_backup = in.photo_backup,
                                 .files = in.files,
                                 .dir_notifier = in.alarms ? in.alarms->DirNotifier() : nullptr,
                                 .console = in.console});
  const DirectUpload direct_upload = WireUploadServer(app, *in.uploads, &in.network);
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
      api, {.pool_states = PoolProvisionStates(in.storage ? in.storage->Pools() : nullptr),
               .qva_auth = {.get_user = [dir = in.directory](const std::string& id) { return dir->GetUser(id); },
                            .cloud_api = family.SharedCloudAPI(),
                            .device_id = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().device_id; }},
               .access = {.directory = NewDirectoryUsers(in.directory),
                          .events = in.events ? in.events->SharedCenter() : nullptr,
                          .analytics = in.events->Analytics(),
                          .failed_reports_per_minute = sundrel::api::access::ReadFailedReportsPerMinute(
                              app.Core().Config("accessReport"))},
               .shared_drive_mgmt = SharedDriveMgmtDeps(in.shared_drives, in.directory, in.group_lookups, handoff,
                                                        in.events, in.encryption, in.recycle, in.console),
               .files_upload = {.services = upload_services,
                                .uploader = in.uploads->SharedUploader(),
                                .statuses = in.uploads->SharedStatuses(),
                                .upload_server = direct_upload.server,
                                .support_user_agents = direct_upload.support_user_agents,
                                .is_local_network = direct_upload.is_local_network},
               .archives = {.services = upload_services,
                            .archives = in.files.Archives(),
                            .files = in.files.Files(),
                            .notifier = in.alarms ? in.alarms->ClientNotifier() : nullptr,
                            .journal = std::make_shared<sundrel::api::fileactivities::ArchivesJournal>(in.events->Journal())},
               .trashcan = {.services = upload_services,
                            .files = in.files.Files(),
                            .shared_drives = in.shared_drives ? in.shared_drives->SharedManager() : nullptr,
                            .pool_statuses =
                                [manager = std::weak_ptr(in.storage ? in.storage->Pools() : nullptr)] {
                                  std::map<std::string, std::string> out;
                                  for (const auto& pool : Need(manager.lock(), "storage pool manager").GetAllStoragePools()) {
                                    out[pool.id] = pool.status;
                                  }
                                  return out;
                                },
                            .locks = in.encryption ? in.encryption->DriveLocks() : nullptr,
                            .thumbnails = media.trashcan,
                            .activities =
                                std::make_shared<sundrel::api::fileactivities::TrashcanJournal>(in.events->Journal())},
               .resources = {.services = upload_services,
                             .files = in.files.Files(),
                             .report_create =
                                 [activities = std::weak_ptr(in.events->Journal())](const std::string& user_id,
                                                                                   const std::string& path) {
                                   if (auto journal = activities.lock()) journal->ReportCreate(user_id, path);
                                 },
                             .nfs_user_id = in.console.zdc.nfs_user_id},
               .downloads = {.services = upload_services,
                             .files = in.files.Files(),
                             .thumbnails = media.drive_files_thumbnails,
                             .streaming = media.drive_files_streaming,
                             .attachments = in.alarms ? in.alarms->DriveFilesAttachments() : nullptr,
                             .activities = std::make_shared<sundrel::api::fileactivities::DriveFilesJournal>(
                                 in.events->Journal()),
                             .root_dir = in.console.zdc.root_dir},
               .search = {.services = upload_services},
               .storage = StorageAPIDeps(app, {.services = upload_services,
                                             .storage = in.storage,
                                             .zdc = in.zdc,
                                             .console = in.console,
                                             .users = in.users,
                                             .shared_drives = in.shared_drives,
                                             .recycle = in.recycle,
                                             .directory = in.directory,
                                             .events = *in.events,
                                             .alarms = in.alarms,
                                             .files = in.files,
                                             .http_api = &in.http_api,
                                             .media = in.media}),
               .users = UsersAPIDeps(app, in.users_api),
               .identity = IdentityAPIDeps(app, {.directory = in.directory,
                                                 .users = in.users,
                                                 .network = in.network,
                                                 .http_api = &in.http_api,
                                                 .storage = in.storage,
                                                 .system_services = in.system_services,
                                                 .hardware = in.hardware,
                                                 .nid = in.nid}),
               .groups = GroupsAPIOf(app, &in.http_api, handoff, in.zdc, in.console, in.groups, in.directory),
               .snapshots = SnapshotAPIDeps(app, {.services = upload_services,
                                                .snapshot = in.snapshot,
                                                .http_api = &in.http_api,
                                                .alarms = in.alarms,
                                                .events = *in.events,
                                                .encryption = *in.encryption,
                                                .directory = in.directory,
                                                .console = in.console,
                                                .teardowns = in.teardowns}),
               .snapshot_resources = SnapshotResourceDeps(app, upload_services, in.encryption, in.files,
                                                          *in.events, in.console),
               .encryption = EncryptionAPIDeps(app, {.handoff = handoff,
                                                   .services = upload_services,
                                                   .storage = in.storage,
                                                   .encryption = in.encryption,
                                                   .users = in.users,
                                                   .alarms = in.alarms,
                                                   .m365 = in.m365,
                                                   .snapshot = in.snapshot,
                                                   .zdc = in.zdc,
                                                   .directory = in.directory,
                                                   .console = in.console}),
               .remote_backup = RemoteBackupAPIDeps(app, in.remote_backup, in.ncs, in.directory, in.console,
                                                    &in.http_api, in.events, upload_services),
               .remote_backup_accounts =
                   RemoteBackupAccountDeps(app, in.remote_backup, in.ncs, in.directory),
               .remote_backup_destinations = RemoteBackupDestinationDeps(
                   app, in.remote_backup, in.remote_backup_test_endpoints, upload_services),
               .ncs = NCSAPIDeps(app),
               .oauth2 = OAuth2APIOf(app, in.remote_backup, in.remote_backup_test_endpoints, in.alarms,
                                     in.teardowns),
               .system_info = SystemInfoV1API(app, in.system_info),
               .system_stats = SystemStatsRoutes(app, in.http_api, in.console, in.housekeeping, in.io_stats,
                                                in.snapshot),
               .service_settings = ServiceSettingsV1API(app, {.directory = in.directory,
                                                              .http_api = &in.http_api,
                                                              .network = &in.network,
                                                              .hardware = in.hardware,
                                                              .system_services = in.system_services,
                                                              .nfs = in.nfs,
                                                              .shared_drives = in.shared_drives,
                                                              .recycle = in.recycle,
                                                              .pool_jobs = in.pool_jobs}),
               .system_logs = SystemLogRoutes(&in.http_api, in.housekeeping)}),
                 in.teardowns);
  handoff.services = upload_services;
}

}  // namespace sundrel::cmd
