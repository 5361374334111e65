/*
 * Turns a set of optional handler objects into the functions that fill the console API's route
 * groups. Registrars copies the guards and options into one immutable Table and binds the step
 * functions below to it; they do their work later, when called with the API and a root group. A
 * step asks the options whether its family's handler object exists: if so the routes run on it, if
 * not most steps put a named 501 placeholder on their paths. A chain built here lists its guards
 * first and the handler last. Steps share nothing but the Table, so a handler object has to be in
 * the options before Registrars is called.
 */
#include "internal/api/v2routes/v2routes.h"

#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/batchops/batchops.h"
#include "internal/api/drivesapi/dedup_estimation.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/events/handler.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/frame/placeholder.h"
#include "internal/api/instantsupportapi/instantsupportapi.h"
#include "internal/api/iscsiapi/iscsiapi.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/api/m365backupapi/onboarding_handlers.h"
#include "internal/api/ncsapi/backups.h"
#include "internal/api/ncsapi/inheritance.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/api/remotebackupapi/rsync_settings.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/api/systemhw/systemhw.h"
#include "internal/api/systeminfo/systeminfo.h"
#include "internal/api/systemlogs/systemlogs.h"
#include "internal/api/systemstats/systemstats.h"
#include "internal/api/groupsapi/groupsapi.h"
#include "internal/api/usersapi/routes.h"
#include "internal/model/basic.h"

namespace sundrel::api::v2routes {
namespace {

using vask::http::router::GroupChain;
using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
using vask::http::router::RouteGroup;

// The guards a route puts in front of its handler.
enum class Guard {
  // The row adds no guard of its own; the group it sits in may still carry one, as the OneDrive
  // browse group and the two iSCSI groups do with the manager guard.
  kNone,
  kManager,
  kOwner,
  kDriveView,
  kDriveUpload,
  kDriveDelete,
  kDriveMembers,
  // Formatting is tied to the permission to edit a drive's properties; Chain holds the mapping.
  kDriveFormat,
  kDriveGroupPermissions,
  kDriveViewLimited,  // view permission, then a concurrency limit of 50
};

// A route of a family not built yet.
struct Route {
  // The views point at string literals in the tables below, so rows can be copied freely. A row
  // built from a temporary string would dangle.
  std::string_view method;
  std::string_view path;  // "" is the group path itself
  Guard guard;
  std::string_view name;  // what its placeholder answers with
};

// A Microsoft 365 backup route, bound to the backup or onboarding handler
// that serves it.
struct M365Route {
  std::string_view method;
  std::string_view path;
  Guard guard;
  std::string_view name;  // what its placeholder answers with
  // The alternative held decides which overload of the API's Handler is asked, and only a
  // BackupMethod can ask for the task pool guard.
  std::variant<m365backupapi::BackupMethod, m365backupapi::OnboardingMethod> handler;
};

// A route bound to the method of `API` that serves it.
template <typename API>
struct MethodRoute {
  std::string_view method;
  std::string_view path;
  Guard guard;
  std::string_view name;  // what its placeholder answers with
  // A const member, because the steps hold their handler objects as shared pointers to const. A
  // handler that changes state has to do so behind a const method.
  void (API::*handler)(GroupContext&) const;
};

// `method` of `api`, which the handler keeps alive.
template <typename Ptr, typename API>
GroupHandler Bound(Ptr api, void (API::*method)(GroupContext&) const) {
  // shared_ptr has no ->* operator, hence the dereference before the member call. The pointer must
  // not be null: callers test the option first and choose a placeholder otherwise.
  return [api = std::move(api), method](GroupContext& c) { ((*api).*method)(c); };
}

// The limit on the item restore route. That route is registered under both drive prefixes and each
// registration builds its own limiter, so /v1/drives and /v2/drives count apart: 50 at once under
// each, up to 100 together.
constexpr int kRestoreConcurrency = 50;

// What the steps share: the error and placeholder base, the guards and the handler options. Bind
// holds it through a pointer to const and nothing changes it after construction, so the methods
// are const and the steps may run in any order as far as the Table is concerned.
class Table {
 public:
  Table(std::shared_ptr<const frame::ApiBase> base, guards::Guards guards, Options options)
      : base_(std::move(base)), guards_(std::move(guards)), options_(std::move(options)) {}

  const Options& Opts() const { return options_; }
  const std::shared_ptr<const frame::ApiBase>& Base() const { return base_; }

  // The lambda takes a copy of the guards rather than the Table's this pointer, so a chain stays
  // valid whatever happens to the Table. Owner does the same.
  GroupHandler Manager() const {
    return [g = guards_](GroupContext& c) { g.ManagerOnlyMiddleware(c); };
  }
  GroupHandler Owner() const {
    return [g = guards_](GroupContext& c) { g.OwnerOnlyMiddleware(c); };
  }
  GroupHandler IscsiOnly() const { return guards_.IscsiSupportedOnlyMiddleware(); }
  // Put on the whole /v2/remote-backup group, in addition to the manager guard that its rows name
  // themselves.
  GroupHandler RequireNCS() const { return guards::RequireServiceMiddleware(base_, options_.ncs_service_present); }

  // Every call builds new guard instances, so a concurrency limit counts the
  // requests of its one route only.
  GroupChain Chain(Guard guard) const {
    // Gives the guards only; the caller appends the handler, which must be the last element. In
    // the limited case the permission check stands before the limiter, so a request refused for
    // lack of permission takes none of the 50 places.
    switch (guard) {
      case Guard::kNone: return {};
      case Guard::kManager: return {Manager()};
      case Guard::kOwner: return {Owner()};
      case Guard::kDriveView: return {guards_.DriveViewPermissionMiddleware()};
      case Guard::kDriveUpload: return {guards_.DriveUploadPermissionMiddleware()};
      case Guard::kDriveDelete: return {guards_.DriveDeletePermissionMiddleware()};
      case Guard::kDriveMembers: return {guards_.DrivePermissionMiddleware(model::PermissionEditMembers)};
      case Guard::kDriveFormat: return {guards_.DrivePermissionMiddleware(model::PermissionEditProperties)};
      case Guard::kDriveGroupPermissions:
        return {guards_.DrivePermissionMiddleware(model::PermissionEditGroupPermissions)};
      case Guard::kDriveViewLimited:
        return {guards_.DriveViewPermissionMiddleware(), guards_.ConcurrencyLimit(kRestoreConcurrency)};
    }
    // Every enumerator returns above. A new one needs its own case, since a value without a case
    // ends here with an empty chain, which means no guard on its routes.
    return {};
  }

  // The Microsoft 365 backup routes: the handler where there is one,
  // behind the task guards its route needs (the task pool guard, and for
  // the OneDrive browse routes also the encryption lock), else the
  // placeholder behind the route's own guard.
  void AddM365(RouteGroup& group, std::initializer_list<M365Route> routes, bool browse = false) const {
    // Null when there are no backup handlers. Every row then becomes a placeholder, and the api
    // pointer is not touched again below, because built stays empty.
    const auto& api = options_.m365_backup;
    for (const auto& r : routes) {
      GroupChain chain = Chain(r.guard);
      std::optional<GroupHandler> built;
      if (api) {
        // The two alternatives are different member pointer types, so the generic lambda picks the
        // Handler overload for each. std::visit needs one result type for both, hence the
        // spelled-out optional, which also leaves room for a method without a handler.
        built = std::visit([&](auto method) -> std::optional<GroupHandler> { return api->Handler(method); },
                           r.handler);
      }
      if (built) {
        // Null for an onboarding method, so those routes get no task pool guard unless browse is
        // set.
        const auto* method = std::get_if<m365backupapi::BackupMethod>(&r.handler);
        // The guards go in after the route's own and before the handler. With browse both are
        // added without asking NeedsTaskPool: the OneDrive info route has kNone and ends up as
        // pool guard, encryption lock, handler. A plain CreateTask row gets the manager guard, the
        // pool guard only if NeedsTaskPool says so, then the handler.
        if (browse || (method && m365backupapi::M365BackupAPI::NeedsTaskPool(*method))) {
          chain.push_back(api->TaskPoolReady());
        }
        if (browse) chain.push_back(api->EncryptionLock());
      }
      // The handler closes the chain. Placeholders carry the prefix "m365BackupAPI." for the
      // onboarding rows too, so GetTenants answers as "m365BackupAPI.GetTenants".
      chain.push_back(built ? std::move(*built)
                            : frame::V2NotImplemented(base_, "m365BackupAPI." + std::string(r.name)));
      group.Handle(r.method, r.path, std::move(chain));
    }
  }

  // The routes of a family bound by method: the family's handler when it is
  // built, else the placeholder "<family>.<name>", behind the route's own
  // guard.
  template <typename API>
  void AddBound(RouteGroup& group, std::string_view family, const std::shared_ptr<const API>& api,
                std::initializer_list<MethodRoute<API>> routes) const {
    // API is deduced from the pointer alone, as a braced list takes no part in deduction. The
    // argument therefore has to be exactly a shared_ptr to const API; a pointer to a non-const
    // type does not compile here.
    for (const auto& r : routes) {
      GroupChain chain = Chain(r.guard);
      if (api) {
        // Each route copies the pointer, so all rows of a family run on the same handler object.
        chain.push_back(Bound(api, r.handler));
      } else {
        // For example "ncsbackupAPI.ListVersions" for the version listing.
        chain.push_back(frame::V2NotImplemented(base_, std::string(family) + "." + std::string(r.name)));
      }
      group.Handle(r.method, r.path, std::move(chain));
    }
  }

  // The routes of a handler family that is not built yet.
  void Add(RouteGroup& group, std::string_view family, std::initializer_list<Route> routes) const {
    // The placeholder stands behind the same guard the finished route will have, so a caller the
    // guard refuses gets the guard's answer and not the 501.
    for (const auto& r : routes) {
      GroupChain chain = Chain(r.guard);
      chain.push_back(frame::V2NotImplemented(base_, std::string(family) + "." + std::string(r.name)));
      group.Handle(r.method, r.path, std::move(chain));
    }
  }

 private:
  std::shared_ptr<const frame::ApiBase> base_;
  guards::Guards guards_;
  // Read by the steps when they run, not when they are bound. This is the Table's own copy:
  // changing the Options passed to Registrars afterwards has no effect on the routes.
  Options options_;
};

using Step = void (*)(const Table&, frame::API&, RouteGroup&);

constexpr Guard kN = Guard::kNone;
constexpr Guard kM = Guard::kManager;
constexpr Guard kO = Guard::kOwner;

// Handler families of this table.
constexpr std::string_view kNCSBackup = "ncsbackupAPI";
// A family is the part before the dot in a placeholder's answer, as in
// "testingAPI.PostSystemEvents". No path is built from it, so changing one alters only that text.
constexpr std::string_view kTesting = "testingAPI";
constexpr std::string_view kRestore = "restoreAPI";
constexpr std::string_view kDrives = "drivesAPI";
constexpr std::string_view kDriveFiles = "driveFilesAPI";
constexpr std::string_view kPhotoBackup = "photoBackupAPI";
constexpr std::string_view kRsync = "rsyncServiceAPI";
constexpr std::string_view kExpansion = "expansionAPI";
constexpr std::string_view kISCSI = "iscsiAPI";
// Families of the groups that other subsystems fill.
constexpr std::string_view kFileSharing = "fileSharingAPI";
constexpr std::string_view kStorage = "storageV2API";
constexpr std::string_view kSystem = "systemV2API";
constexpr std::string_view kAlarms = "alarmV2API";
constexpr std::string_view kSpeedTest = "speedTestAPI";

// The drive steps loop over both, so the two prefixes offer the same lists, drive routes and item
// routes. The deduplication estimates are the exception: the ZFS step registers them under
// /v2/drives only.
constexpr std::string_view kDrivePrefixes[] = {"/v1/drives", "/v2/drives"};

// Handed over as the separate testing registrar and not in the groups list, so whoever holds the
// registrars can leave it out.
void Testing(const Table& t, frame::API&, RouteGroup& root) {
  using HW = systemhw::SystemHardwareAPI;
  t.AddBound(root.Group("/testing"), kTesting, t.Opts().system_hardware,
             {{"GET", "/fake-system-events", kN, "GetAllFakeSystemEvents", &HW::GetAllFakeSystemEvents},
              {"POST", "/system-events", kN, "PostSystemEvents", &HW::PostSystemEvents}});
}

// The file-sharing group: the feature switch, link management and guest
// routes with the "fileSharing.feature.change" event type; without the
// handlers only the switch routes, answering 501.
void FileSharing(const Table& t, frame::API&, RouteGroup& root) {
  if (const auto& api = t.Opts().file_sharing) {
    // The callback makes a placeholder from a handler name, which lets the registration fill in
    // routes of its own that have no handler. It captures the base by value because it may be kept
    // after this step returns.
    filesharingapi::RegisterV1FileSharing(root, api, t.Owner(), [base = t.Base()](std::string_view handler) {
      return frame::V2NotImplemented(base, std::string(kFileSharing) + "." + std::string(handler));
    });
    // Leaving here keeps the fallback below from registering the switch routes a second time.
    return;
  }
  auto& g = root.Group("/v1/file-sharing");
  t.Add(g, kFileSharing, {{"GET", "/info", kN, "fileSharingInfo"}});
  // A group with an empty path keeps the parent's prefix and only adds a guard: enable and disable
  // are for the owner, while /info above stays outside that guard.
  t.Add(g.Group("", {t.Owner()}), kFileSharing,
        {{"POST", "/enable", kN, "enableFileSharing"}, {"DELETE", "/disable", kN, "disableFileSharing"}});
}

// Microsoft 365 backup and the cloud storage routes. The task guards of
// the backup handlers (pool ready, encryption lock) come with them.
void M365AndCloudStorage(const Table& t, frame::API&, RouteGroup& root) {
  using M365 = m365backupapi::M365BackupAPI;
  using Onboarding = m365backupapi::OnboardingAPI;
  using NCS = ncsapi::NCSBackupAPI;
  // Rows directly in this group and in the task group name the manager guard themselves, since
  // neither group carries it. A new row with kN would have none.
  auto& m365 = root.Group("/v2/m365-backup");
  t.AddM365(m365,
        {{"POST", "/applications", kM, "CreateApplication", &Onboarding::CreateApplication},
         {"POST", "/applications/device-code", kM, "CreateApplicationWithDeviceCode",
          &Onboarding::CreateApplicationWithDeviceCode},
         {"GET", "/applications/device-code/:flowId", kM, "GetDeviceCodeFlow", &Onboarding::GetDeviceCodeFlow},
         {"GET", "/applications", kM, "GetApplications", &Onboarding::GetApplications},
         {"POST", "/oauth2/initiate", kM, "InitiateEntraOAuth2", &Onboarding::InitiateEntraOAuth2},
         {"POST", "/tasks", kM, "CreateTask", &M365::CreateTask},
         {"GET", "/tasks", kM, "GetTasks", &M365::GetTasks},
         {"POST", "/tasks/encryption", kM, "UpdateTasksEncryption", &M365::UpdateTasksEncryption},
         {"GET", "/tenants", kM, "GetTenants", &Onboarding::GetTenants},
         {"GET", "/tenants/:tenantID/users", kM, "GetTenantUsers", &M365::GetTenantUsers},
         {"DELETE", "/tenants/:tenantID", kM, "DeleteTenant", &M365::DeleteTenant},
         {"GET", "/error-lists/*errorListPath", kM, "GetErrorList", &M365::GetErrorList},
         {"POST", "/debug/console-restore", kM, "TriggerConsoleRestore", &M365::TriggerConsoleRestore},
         {"GET", "/cloud-tasks", kM, "ListCloudTasks", &M365::ListCloudTasks},
         {"POST", "/tasks/import", kM, "ImportCloudTask", &M365::ImportCloudTask}});

  // An empty path in the rows means the task itself: GET, PATCH and DELETE on
  // /v2/m365-backup/tasks/:taskId.
  auto& task = m365.Group("/tasks/:taskId");
  t.AddM365(task,
        {{"GET", "", kM, "GetTask", &M365::GetTask},
         {"PATCH", "", kM, "UpdateTask", &M365::UpdateTask},
         {"DELETE", "", kM, "DeleteTask", &M365::DeleteTask},
         {"GET", "/users", kM, "GetTaskUsers", &M365::GetTaskUsers},
         {"PATCH", "/user-backups", kM, "UpdateTaskUserBackups", &M365::UpdateTaskUserBackups},
         {"POST", "/run-backup", kM, "TriggerTaskBackup", &M365::TriggerTaskBackup},
         {"DELETE", "/users/:userId/delete-data", kM, "DeleteTaskUserData", &M365::DeleteTaskUserData}});

  // DeleteProtectionLock serves both /locks/:lockId and the bare /locks, so it cannot count on a
  // lockId parameter being there.
  t.AddM365(task.Group("/protection"),
        {{"GET", "/time-points", kM, "GetProtectionTimePoints", &M365::GetProtectionTimePoints},
         {"GET", "/locks", kM, "GetProtectionLocks", &M365::GetProtectionLocks},
         {"GET", "/preview", kM, "PreviewProtectionLock", &M365::PreviewProtectionLock},
         {"POST", "/locks", kM, "CreateProtectionLock", &M365::CreateProtectionLock},
         {"DELETE", "/locks/:lockId", kM, "DeleteProtectionLock", &M365::DeleteProtectionLock},
         {"DELETE", "/locks", kM, "DeleteProtectionLock", &M365::DeleteProtectionLock},
         {"GET", "/ncs-versions", kM, "GetNCSVersions", &M365::GetNCSVersions},
         {"POST", "/ncs-versions", kM, "CreateNCSRestore", &M365::CreateNCSRestore},
         {"DELETE", "/ncs-versions", kM, "CancelNCSRestore", &M365::CancelNCSRestore}});

  // Here the manager guard belongs to the group, which is why its rows and those of the versions
  // group beneath it say kN. A row moved out of this group has to name kM itself.
  auto& onedrive = task.Group("/users/:userId/onedrive", {t.Manager()});
  // The browse flag is a property of the call, not of a row. Routes that read a user's backed-up
  // OneDrive need it, or they would be served without the encryption lock.
  t.AddM365(onedrive, {{"GET", "", kN, "GetOneDriveInfo", &M365::GetOneDriveInfo}}, /*browse=*/true);
  t.AddM365(onedrive.Group("/versions/:version"),
        {{"GET", "/files", kN, "ListOneDriveFiles", &M365::ListOneDriveFiles},
         {"GET", "/files/:itemId", kN, "GetOneDriveFileInfo", &M365::GetOneDriveFileInfo},
         {"GET", "/files/:itemId/content", kN, "DownloadOneDriveFile", &M365::DownloadOneDriveFile},
         {"GET", "/files/:itemId/thumbnail", kN, "DownloadOneDriveThumbnail", &M365::DownloadOneDriveThumbnail},
         {"GET", "/files/:itemId/preview", kN, "DownloadOneDrivePreview", &M365::DownloadOneDrivePreview},
         {"GET", "/files/:itemId/streaming/vod.m3u8", kN, "GetOneDriveStreamingManifest",
          &M365::GetOneDriveStreamingManifest},
         {"GET", "/files/:itemId/streaming/media.mp4", kN, "GetOneDriveStreamingMedia",
          &M365::GetOneDriveStreamingMedia},
         {"POST", "/archives", kN, "CreateOneDriveArchive", &M365::CreateOneDriveArchive}},
        /*browse=*/true);

  // Not browse routes: they get no encryption lock, and the pool guard only where NeedsTaskPool
  // asks for it. They also sit outside the onedrive group, so each row names the manager guard.
  t.AddM365(task.Group("/onedrive/restorations"),
        {{"POST", "", kM, "CreateOneDriveRestoration", &M365::CreateOneDriveRestoration},
         {"GET", "", kM, "ListOneDriveRestorations", &M365::ListOneDriveRestorations},
         {"PATCH", "/:restorationId", kM, "CancelOneDriveRestoration", &M365::CancelOneDriveRestoration},
         {"GET", "/:restorationId/errors", kM, "GetOneDriveRestorationErrors", &M365::GetOneDriveRestorationErrors}});

  // These paths share the /v2/norvi-cloud-storage prefix with the info route below but belong to
  // another handler object. The two can be present or missing independently, so they are added by
  // separate calls with full paths.
  t.AddBound(root, kNCSBackup, t.Opts().ncs_backup,
        {{"GET", "/v2/norvi-cloud-storage/offsite-notice", kM, "GetOffsiteNotice", &NCS::GetOffsiteNotice},
         {"POST", "/v2/norvi-cloud-storage/offsite-notice/dismiss", kM, "DismissOffsiteNotice",
          &NCS::DismissOffsiteNotice}});
  t.AddM365(root, {{"GET", "/v2/norvi-cloud-storage/:userId/info", kM, "GetNCSInfo", &M365::GetNCSInfo}});

  auto& ncs_backup = root.Group("/v2/remote-backup", {t.RequireNCS()});
  t.AddBound(ncs_backup, kNCSBackup, t.Opts().ncs_backup,
        {{"GET", "/tasks/:taskId/ncs/versions", kM, "ListVersions", &NCS::ListVersions},
         {"GET", "/tasks/:taskId/ncs/versions/:version/drives", kM, "ListDrivesInVersion", &NCS::ListDrivesInVersion},
         {"GET", "/tasks/:taskId/ncs/versions/:version/drives/:driveId/files", kM, "ListFiles", &NCS::ListFiles},
         {"GET", "/tasks/:taskId/ncs/versions/:version/drives/:driveId/files/:itemId", kM, "GetItem", &NCS::GetItem},
         {"GET", "/tasks/:taskId/ncs/versions/:version/drives/:driveId/files/:itemId/content", kM, "DownloadFile",
          &NCS::DownloadFile},
         {"POST", "/tasks/:taskId/ncs/versions/:version/archives", kM, "CreateArchive", &NCS::CreateArchive},
         {"DELETE", "/tasks/:taskId/ncs/data", kM, "DeleteAllData", &NCS::DeleteAllData},
         {"GET", "/archives/:archiveId/download", kM, "DownloadArchive", &NCS::DownloadArchive},
         {"DELETE", "/archives/:archiveId", kM, "DeleteArchive", &NCS::DeleteArchive},
         {"POST", "/tasks/:taskId/ncs/restorations", kM, "CreateRestoration", &NCS::CreateRestoration},
         {"DELETE", "/restorations/:restorationId", kM, "CancelRestoration", &NCS::CancelRestoration}});
  // Item ids hold paths: escaped ones ("%2F") reach their item through the
  // raw path.
  if (t.Opts().ncs_backup) {
    // AddBound would otherwise put a placeholder on the catch-all as well; the check above keeps
    // it unregistered when there are no handlers. It overlaps the :itemId rows, so those stay the
    // route for an item id that fits in one segment.
    t.AddBound(ncs_backup, kNCSBackup, t.Opts().ncs_backup,
               {{"GET", "/tasks/:taskId/ncs/versions/:version/drives/:driveId/files/*rest", kM, "ItemByEscapedPath",
                 &NCS::ItemByEscapedPath}});
  }

  // Two paths for one answer: /versions and /onedrive/versions under a user reach the same method.
  t.AddM365(m365.Group("/users/:userId"),
        {{"GET", "/versions", kM, "GetOneDriveUserVersions", &M365::GetOneDriveUserVersions},
         {"GET", "/onedrive/versions", kM, "GetOneDriveUserVersions", &M365::GetOneDriveUserVersions}});
  // An archive is addressed by its id alone here, although it is created under a task, a user and
  // a version.
  t.AddM365(m365.Group("/archives"),
        {{"GET", "/:archiveId", kM, "GetOneDriveArchiveStatus", &M365::GetOneDriveArchiveStatus},
         {"GET", "/:archiveId/download", kM, "DownloadOneDriveArchive", &M365::DownloadOneDriveArchive},
         {"DELETE", "/:archiveId", kM, "DeleteOneDriveArchive", &M365::DeleteOneDriveArchive}});
}

void RestoreMismatches(const Table& t, frame::API&, RouteGroup& root) {
  auto& g = root.Group("/v2/restore");
  // The same two paths and the same manager guard in both branches, so only the final handler
  // differs. The lambdas copy the shared pointer behind this reference, and so own a share of the
  // handlers.
  if (const auto& api = t.Opts().restore_mismatches) {
    g.GET("/mismatches", {t.Manager(), [api](GroupContext& c) { api->GetMismatches(c); }});
    g.POST("/mismatches/resolve", {t.Manager(), [api](GroupContext& c) { api->Resolve(c); }});
    return;
  }
  t.Add(g, kRestore, {{"GET", "/mismatches", kM, "GetMismatches"}, {"POST", "/mismatches/resolve", kM, "Resolve"}});
}

// The storage group: with the storage handlers every route of theirs (the
// owner routes, the cache routes in the form of this console's file system,
// the manager routes); without them the view and the cache routes answer
// 501.
void Storage(const Table& t, frame::API&, RouteGroup& root) {
  auto& g = root.Group("/v2/storage");
  // Opened before the branch because both forms need it: the registration takes it as an argument,
  // the fallback puts the cache routes in it.
  auto& owner = g.Group("", {t.Owner()});
  if (const auto& api = t.Opts().storage) {
    storagev2::RegisterV2Storage(g, owner, g.Group("", {t.Manager()}), api);
    return;
  }
  t.Add(g, kStorage, {{"GET", "", kN, "getStorage"}});
  // An exact comparison: any other value, an empty one included, takes the second form. The ZFS
  // paths name no pool (/zfs/pools/cache), while the others carry it as a parameter
  // (/pools/:poolId/cache).
  if (t.Opts().file_system_type == "ZFS") {
    t.Add(owner, kStorage,
          {{"POST", "/zfs/pools/cache", kN, "createCache"},
           {"PATCH", "/zfs/pools/cache", kN, "updateCache"},
           {"DELETE", "/zfs/pools/cache", kN, "removeCache"},
           {"POST", "/zfs/cache-slots/:slotId/erase", kN, "eraseCacheSlot"}});
  } else {
    t.Add(owner, kStorage,
          {{"POST", "/pools/:poolId/cache", kN, "createCache"},
           {"PATCH", "/pools/:poolId/cache", kN, "updateCache"},
           {"DELETE", "/pools/:poolId/cache", kN, "removeCache"},
           {"POST", "/cache-slots/:slotId/erase", kN, "eraseCacheSlot"}});
  }
}

// The system group: five routes for anyone, the fan change, the logs and
// the pools' IO behind the manager guard.
void System(const Table& t, frame::API&, RouteGroup& root) {
  using Info = systeminfo::SystemInfoAPI;
  using Stats = systemstats::SystemStatsAPI;
  using Logs = systemlogs::SystemLogsAPI;
  using HW = systemhw::SystemHardwareAPI;
  // Four handler objects serve this one group, and AddBound tests each on its own. If only the
  // logs object is missing, /logs and /log-definitions answer 501 and the other routes work.
  const Options& o = t.Opts();
  auto& g = root.Group("/v2/systems");
  t.AddBound(g, kSystem, o.system_info, {{"GET", "/device-info", kN, "getDeviceInfo", &Info::GetDeviceInfoV2}});
  t.AddBound(g, kSystem, o.system_stats,
             {{"GET", "/active-connections", kN, "getActiveConnections", &Stats::GetActiveConnections}});
  t.AddBound(g, kSystem, o.system_hardware, {{"GET", "/fan-control", kN, "getFanControl", &HW::GetFanControl}});
  t.AddBound(g, kSystem, o.system_stats,
             {{"GET", "/disk-stats", kN, "getDiskStats", &Stats::GetDiskStats},
              {"GET", "/network-io", kN, "getNetworkIO", &Stats::GetNetworkIO}});
  // Reading the fan setting above needs no manager; changing it does. The same path thus carries a
  // different guard for each method.
  t.AddBound(g, kSystem, o.system_hardware,
             {{"PUT", "/fan-control", kM, "updateFanControl", &HW::UpdateFanControl}});
  t.AddBound(g, kSystem, o.system_logs,
             {{"GET", "/logs", kM, "getLogs", &Logs::GetLogs},
              {"GET", "/log-definitions", kM, "getLogDefinitions", &Logs::GetLogDefinitions}});
  t.AddBound(g, kSystem, o.system_stats,
             {{"GET", "/storage-pool-io", kM, "getStoragePoolIO", &Stats::GetStoragePoolIO}});
}

void UserStates(const Table& t, frame::API&, RouteGroup& root) {
  // No placeholder branch: Registrars creates the users handlers when the options bring none.
  usersapi::RegisterV2States(root.Group("/v2/users/me/states"), t.Opts().users);
}

// The one step that uses its API argument, because the event routes register with the API itself
// and not through the Table.
void Events(const Table&, frame::API& api, RouteGroup& root) { events::RegisterV2Events(api, root); }

// The drive lists and the file batch routes. The file event types of the
// event websocket are registered by the drive files handlers once built.
void DriveListsAndBatches(const Table& t, frame::API&, RouteGroup& root) {
  for (auto prefix : kDrivePrefixes) {
    if (const auto& api = t.Opts().drives) {
      // GetDrives serves both prefixes with the same handler object, so a change to its answer
      // shows under v1 and v2 alike.
      root.Group(prefix).GET("", {[api](GroupContext& c) { api->GetDrives(c); }});
    } else {
      t.Add(root.Group(prefix), kDrives, {{"GET", "", kN, "GetDrives"}});
    }
  }
  if (const auto& ops = t.Opts().batch_ops) {
    root.POST("/v2/file-batch-operation", {[ops](GroupContext& c) { ops->FileBatchOperation(c); }});
    // Both paths cancel through the same method, which finds the operation by the asyncId
    // parameter. The name has to be spelled alike in the two.
    for (const char* path : {"/v2/file-batch-operation/:asyncId", "/v2/file-operation/:asyncId"}) {
      root.DELETE(path, {[ops](GroupContext& c) { ops->CancelFileOperation(c); }});
    }
    return;
  }
  t.Add(root, kDriveFiles,
        {{"POST", "/v2/file-batch-operation", kN, "FileBatchOperation"},
         {"DELETE", "/v2/file-batch-operation/:asyncId", kN, "CancelFileOperation"},
         {"DELETE", "/v2/file-operation/:asyncId", kN, "CancelFileOperation"}});
}

// Routes of one single drive, unrelated to the Microsoft OneDrive routes above.
void OneDrive(const Table& t, frame::API&, RouteGroup& root) {
  for (auto prefix : kDrivePrefixes) {
    auto& drive = root.Group(prefix).Group("/:driveId");
    if (const auto& api = t.Opts().drives) {
      drive.GET("", {[api](GroupContext& c) { api->GetDrive(c); }});
      drive.PATCH("", {[api](GroupContext& c) { api->PatchDrive(c); }});
      // Builds guard then handler, as AddBound does for its rows: /format becomes the
      // edit-properties check followed by FormatDrive. The lambda captures by reference, which
      // holds because it is used only within this pass of the loop.
      const auto guarded = [&](Guard g, void (drivesapi::DrivesAPI::*handler)(GroupContext&) const) {
        GroupChain chain = t.Chain(g);
        chain.push_back(Bound(api, handler));
        return chain;
      };
      drive.POST("/members", guarded(Guard::kDriveMembers, &drivesapi::DrivesAPI::UpdateDriveMembers));
      drive.POST("/group-permissions",
                 guarded(Guard::kDriveGroupPermissions, &drivesapi::DrivesAPI::UpdateGroupPermissions));
      // Ejecting asks for a manager and not for a permission on the drive, unlike the three routes
      // around it.
      drive.DELETE("/eject", guarded(kM, &drivesapi::DrivesAPI::EjectDrive));
      drive.POST("/format", guarded(Guard::kDriveFormat, &drivesapi::DrivesAPI::FormatDrive));
    } else {
      t.Add(drive, kDrives,
            {{"PATCH", "", kN, "PatchDrive"},
             {"POST", "/members", Guard::kDriveMembers, "UpdateDriveMembers"},
             {"GET", "", kN, "GetDrive"},
             {"POST", "/group-permissions", Guard::kDriveGroupPermissions, "UpdateGroupPermissions"},
             {"DELETE", "/eject", kM, "EjectDrive"},
             {"POST", "/format", Guard::kDriveFormat, "FormatDrive"}});
    }
  }
}

// The item routes, each bound to the drive files handler that serves it:
// it runs behind its drive guard and the handlers' request frame. The
// restore comes with the batch operations; without its handlers a route
// answers 501 under its name.
void DriveFiles(const Table& t, frame::API&, RouteGroup& root) {
  using API = drivefiles::DriveFilesAPI;
  using Method = void (API::*)(GroupContext&, const drives::Drive&, const std::string&) const;
  // These handlers take the drive and the file path besides the context, so they do not fit
  // MethodRoute and need Wrap to call them.
  struct ItemRoute {
    std::string_view method;
    std::string_view path;
    Guard guard;
    std::string_view name;  // what its placeholder answers with
    Method handler;         // null: the batch operations' restore
    // Passed on to Wrap. False unless a row sets it, so a new route keeps the NFS check by
    // default.
    bool skip_nfs_check = false;
  };
  // Paths are relative to /files/:filePath, and an empty one is the item itself. The 12 rows are
  // registered once per prefix, which makes 24 routes.
  static constexpr ItemRoute kItemRoutes[] = {
      {"GET", "", Guard::kDriveView, "GetFileInfo", &API::GetFileInfo},
      {"POST", "", Guard::kDriveUpload, "PostFile", &API::PostFile},
      {"DELETE", "", Guard::kDriveDelete, "DeleteFile", &API::DeleteFile},
      {"GET", "/thumbnail", Guard::kDriveView, "DownloadThumbnail", &API::DownloadThumbnail},
      {"POST", "/thumbnail", Guard::kDriveUpload, "UploadThumbnail", &API::UploadThumbnail},
      {"GET", "/content", Guard::kDriveView, "DownloadFiles", &API::DownloadFiles},
      {"GET", "/children", Guard::kDriveView, "ListChildren", &API::ListChildren},
      // The activity feed is read also on drives in NFS isolation.
      {"GET", "/activities", Guard::kDriveView, "ListFileActivities", &API::ListFileActivities, true},
      {"POST", "/check-filenames", Guard::kDriveView, "CheckFilenames", &API::CheckFilenames},
      {"GET", "/streaming/vod.m3u8", Guard::kDriveView, "GetStreamingVodM3u8", &API::GetStreamingVodM3u8},
      {"GET", "/streaming/media.mp4", Guard::kDriveView, "GetStreamingMediaMP4", &API::GetStreamingMediaMP4},
      {"POST", "/restore", Guard::kDriveViewLimited, "RestoreFile", nullptr},
  };
  const auto& api = t.Opts().drive_files;
  const auto& ops = t.Opts().batch_ops;
  for (auto prefix : kDrivePrefixes) {
    auto& item = root.Group(prefix).Group("/:driveId").Group("/files/:filePath");
    for (const ItemRoute& r : kItemRoutes) {
      GroupChain chain = t.Chain(r.guard);
      // Three outcomes. A row with a method needs the drive files handlers; the row without one
      // needs the batch operations; anything else gets the placeholder. With drive files but no
      // batch operations, only the restore answers 501, as "driveFilesAPI.RestoreFile".
      if (r.handler && api) {
        // Wrap supplies the drive and the path the method expects. The member pointer is copied
        // out of the row and the shared pointer is captured by value, so the stored handler refers
        // to nothing local.
        chain.push_back(api->Wrap(
            [api, handler = r.handler](GroupContext& c, const drives::Drive& d, const std::string& p) {
              ((*api).*handler)(c, d, p);
            },
            r.skip_nfs_check));
      } else if (!r.handler && ops) {
        chain.push_back(ops->RestoreHandler());
      } else {
        chain.push_back(frame::V2NotImplemented(t.Base(), std::string(kDriveFiles) + "." + std::string(r.name)));
      }
      item.Handle(r.method, r.path, std::move(chain));
    }
  }
}

void UsersAndGroups(const Table& t, frame::API&, RouteGroup& root) {
  // The users and groups objects are passed without a test, since Registrars has filled both in.
  // Each registration receives its own manager guard.
  usersapi::RegisterV2DrivePermissions(root.Group("/v2/users"), t.Manager(), t.Opts().users);
  groupsapi::RegisterV2(root.Group("/v2/groups"), t.Manager(), t.Opts().groups);
}

void Alarms(const Table& t, frame::API&, RouteGroup& root) {
  auto& g = root.Group("/v2/alarms");
  const Options& o = t.Opts();
  // Both callbacks or neither: if just one is set, both routes still answer 501.
  if (!o.alarm_reset || !o.alarm_action) {
    return t.Add(g, kAlarms, {{"GET", "/reset", kM, "reset"}, {"POST", "/actions/notify", kN, "notify"}});
  }
  GroupChain reset = t.Chain(kM);
  reset.push_back([base = t.Base(), fn = o.alarm_reset](GroupContext& c) {
    // Keeps an exception of the callback inside the route and turns it into a 500. Only types
    // derived from std::exception are caught; anything else passes through.
    try {
      fn(c.Context());
    } catch (const std::exception& e) {
      // The return matters: without it the 200 below would be written after the error answer.
      return base->AbortWithError(c, 500, "internal server error", &e);
    }
    // Success has no content, so the body is the JSON literal null.
    c.JSON(200, nlohmann::json(nullptr));
  });
  g.Handle("GET", "/reset", std::move(reset));
  // Only the local alarm service delivers actions, and it sends no user: a
  // console user's request relayed with "X-UserId" could otherwise mail any
  // template and content to the managers.
  g.Handle("POST", "/actions/notify", {[base = t.Base(), fn = o.alarm_action](GroupContext& c) {
             // Tested before the callback runs, so a refused request triggers no action. Only the
             // presence of a value counts; it is not looked up or compared.
             if (!c.GetHeader("X-UserId").empty()) return base->AbortWithError(c, 403, "forbidden", nullptr);
             try {
               // The body goes on unparsed. If the callback throws because it cannot read it, the
               // caller sees a 500 and not a 400.
               fn(c.Context(), c.Req().body);
             } catch (const std::exception& e) {
               return base->AbortWithError(c, 500, "internal server error", &e);
             }
             c.JSON(200, nlohmann::json(nullptr));
           }});
}

void SpeedTest(const Table& t, frame::API&, RouteGroup& root) {
  using HW = systemhw::SystemHardwareAPI;
  // Runs on the same object as the testing and fan routes, so all of them are served or answer 501
  // together.
  t.AddBound(root.Group("/v2/speed-test"), kSpeedTest, t.Opts().system_hardware,
             {{"POST", "/upload", kN, "upload", &HW::Upload}, {"GET", "/download", kN, "download", &HW::Download}});
}

// Registered only with an instant support manager, both routes behind the
// managers-only guard.
void InstantSupport(const Table& t, frame::API&, RouteGroup& root) {
  auto& g = root.Group("/v2/instant-support-issues");
  // There is no fallback table here: without the manager the paths stay unregistered and get the
  // router's no-route answer instead of a 501.
  if (const auto& api = t.Opts().instant_support) instantsupportapi::RegisterV2InstantSupport(g, t.Chain(kM), api);
}

// The photo backup device check belongs to the photo backup handlers and
// comes with them.
void PhotoBackup(const Table& t, frame::API&, RouteGroup& root) {
  auto& g = root.Group("/v2/photo-backup");
  if (const auto& api = t.Opts().photo_backup) return photobackup::RegisterV2PhotoBackup(g, api);
  // Stands in for 11 routes. The device check is not among them, so it has no placeholder.
  t.Add(g, kPhotoBackup,
        {{"GET", "/:deviceId/folder", kN, "getBackupFolder"},
         {"POST", "/:deviceId/folder", kN, "createBackupFolder"},
         {"PATCH", "/:deviceId/folder", kN, "changeBackupFolder"},
         {"GET", "/:deviceId/query-files", kN, "queryFiles"},
         {"POST", "/:deviceId/query-files", kN, "batchQueryFiles"},
         {"GET", "/:deviceId/scan-ready", kN, "isScanReady"},
         {"POST", "/:deviceId/organize", kN, "triggerOrganize"},
         {"GET", "/:deviceId/organize", kN, "getOrganizeProgress"},
         {"DELETE", "/:deviceId/organize", kN, "stopOrganize"},
         {"GET", "/:deviceId/preferences", kN, "getPreferences"},
         {"PUT", "/:deviceId/preferences", kN, "putPreferences"}});
}

void RsyncSettings(const Table& t, frame::API&, RouteGroup& root) {
  // The guard is handed over as a ready chain, to which the registration adds its handlers; the
  // placeholders below name the same manager guard row by row.
  if (const auto& api = t.Opts().rsync_settings) {
    return remotebackupapi::RegisterV2RsyncSettings(root.Group("/v2/services/rsync"), t.Chain(kM), api);
  }
  t.Add(root.Group("/v2/services/rsync"), kRsync,
        {{"GET", "/settings", kM, "getSettings"},
         {"PUT", "/settings", kM, "updateSettings"},
         {"PATCH", "/settings", kM, "patchSettings"}});
}

// Handed over as its own registrar beside the groups list, together with the file system type, so
// it can be applied separately.
void ZFS(const Table& t, frame::API&, RouteGroup& root) {
  auto& drives = root.Group("/v2/drives");
  if (const auto& api = t.Opts().dedup_estimation) {
    using Handler = void (drivesapi::DedupEstimationAPI::*)(GroupContext&) const;
    // The same pattern as the guarded helper of the drive step, with the guard fixed to the owner:
    // a chain of two, the owner check and the handler.
    const auto owner_only = [&](Handler handler) {
      GroupChain chain = t.Chain(kO);
      chain.push_back(Bound(api, handler));
      return chain;
    };
    // This fixed segment sits where GET /v2/drives/:driveId has its parameter. It relies on the
    // router preferring the literal; otherwise the request would be read as one for a drive with
    // this name as its id.
    drives.GET("/deduplication-ratio-estimations",
               owner_only(&drivesapi::DedupEstimationAPI::GetDeduplicationRatioEstimations));
    auto& drive = drives.Group("/:driveId");
    drive.POST("/deduplication-ratio-estimations",
               owner_only(&drivesapi::DedupEstimationAPI::CreateDeduplicationRatioEstimation));
    drive.GET("/deduplication-ratio-estimations",
              owner_only(&drivesapi::DedupEstimationAPI::GetDeduplicationRatioEstimationsByDriveID));
    drive.DELETE("/deduplication-ratio-estimations/:taskId",
                 owner_only(&drivesapi::DedupEstimationAPI::DeleteDeduplicationRatioEstimation));
  } else {
    t.Add(drives, kDrives, {{"GET", "/deduplication-ratio-estimations", kO, "GetDeduplicationRatioEstimations"}});
    t.Add(drives.Group("/:driveId"), kDrives,
          {{"POST", "/deduplication-ratio-estimations", kO, "CreateDeduplicationRatioEstimation"},
           {"GET", "/deduplication-ratio-estimations", kO, "GetDeduplicationRatioEstimationsByDriveID"},
           {"DELETE", "/deduplication-ratio-estimations/:taskId", kO, "DeleteDeduplicationRatioEstimation"}});
  }
  // The expansion routes depend on the storage handlers, the same option the storage step tests,
  // and not on the estimation handlers above. Either half can be real while the other answers 501.
  if (const auto& api = t.Opts().storage) {
    storagev2::RegisterExpansions(root.Group("/v2/expansions"), api);
  } else {
    t.Add(root.Group("/v2/expansions"), kExpansion, {{"GET", "/info", kN, "getExpansionsInfo"}});
  }
}

void ISCSI(const Table& t, frame::API&, RouteGroup& root) {
  // Two layers of guards: the iSCSI support check on the outer group, the manager check on each
  // inner one. That is why the placeholder rows below say kN.
  auto& iscsi = root.Group("/v2/iscsi", {t.IscsiOnly()});
  if (const auto& api = t.Opts().iscsi) {
    return iscsiapi::RegisterV2ISCSI(iscsi.Group("/luns", {t.Manager()}), iscsi.Group("/host-groups", {t.Manager()}),
                                     api);
  }
  t.Add(iscsi.Group("/luns", {t.Manager()}), kISCSI,
        {{"POST", "", kN, "createLUN"},
         {"GET", "", kN, "listLUNs"},
         {"GET", "/:lunId", kN, "getLUN"},
         {"PATCH", "/:lunId", kN, "updateLUN"},
         {"DELETE", "/:lunId", kN, "deleteLUN"}});
  t.Add(iscsi.Group("/host-groups", {t.Manager()}), kISCSI,
        {{"POST", "", kN, "createHostGroup"},
         {"GET", "", kN, "listHostGroups"},
         {"GET", "/:hostGroupId", kN, "getHostGroup"},
         {"PATCH", "/:hostGroupId", kN, "updateHostGroup"},
         {"DELETE", "/:hostGroupId", kN, "deleteHostGroup"}});
}

// The returned function owns a share of the Table, which therefore lives as long as any registrar
// made from it. The step is a plain function pointer without state and must not be null.
frame::RouteRegistrars::Fn Bind(std::shared_ptr<const Table> table, Step step) {
  return [table = std::move(table), step](frame::API& api, RouteGroup& root) { step(*table, api, root); };
}

}  // namespace

frame::RouteRegistrars Registrars(frame::API& api, const guards::Guards& guards, Options options) {
  // Done before the Table is made, because the Table keeps a copy of the options. The steps for
  // user states and for users and groups have no branch for a missing object and rely on these two
  // lines. An object the caller supplied is kept.
  if (!options.users) options.users = usersapi::NewUsersAPI(api);
  if (!options.groups) options.groups = groupsapi::NewGroupsAPI(api);
  // The options are copied and not moved, since the file system type is still read from them
  // below.
  auto table = std::make_shared<const Table>(api.Base(), guards, options);
  frame::RouteRegistrars r;
  r.file_system_type = options.file_system_type;
  r.testing = Bind(table, Testing);
  // The firmware hook routes are the frame's own.
  for (Step step : {FileSharing, M365AndCloudStorage, RestoreMismatches, Storage, System, UserStates, Events,
                    DriveListsAndBatches, OneDrive, DriveFiles, UsersAndGroups, Alarms, SpeedTest, InstantSupport,
                    PhotoBackup, RsyncSettings}) {
    // The list keeps the order of the steps above. These 16 and the three separate registrars make
    // 19 functions over one Table, so they all see the same handler objects.
    r.groups.push_back(Bind(table, step));
  }
  // This and the next are kept out of the groups list, because their routes apply to some consoles
  // only.
  r.zfs = Bind(table, ZFS);
  r.iscsi = Bind(table, ISCSI);
  return r;
}

// The route paths are asked for once, when this is called, and not per request. Call it after the
// routes are recorded in the API, so that the trace is given their paths.
analytics::NamedMiddleware OperationsMiddleware(const frame::API& api,
                                                std::shared_ptr<analytics::OperationsCollector> collector,
                                                std::string_view prefix) {
  return analytics::OperationTrace(std::move(collector), api.AllRoutePaths(), prefix);
}

}  // namespace sundrel::api::v2routes
