/*
 * Builds the HTTP route table of the API and registers it on a public and an internal router. A
 * constexpr list of rows ties an HTTP method, a path, a caller rule and a name to one handler
 * method, while the handler objects are built at run time from the API record and the caller's
 * options. GetInternalHTTPAPIs builds those objects first, then turns the rows into routes that
 * share ownership of them, with a placeholder where an object is null. SetInternalHTTPApi runs
 * afterwards on the finished table and registers the routes in row order, adding the login guard
 * where a route asks for it.
 */
#include "internal/api/v1routes/v1routes.h"

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/analytics/routes.h"
#include "internal/api/frame/guarded.h"
#include "internal/api/frame/placeholder.h"
#include "internal/api/ncsapi/inheritance.h"
#include "internal/api/remotebackupapi/errors.h"
#include "internal/api/remotebackupapi/oauth2_handlers.h"
#include "internal/api/policyapi/policyapi.h"
#include "internal/api/usersapi/routes.h"
#include "internal/api/v1routes/options.h"
#include "vask/errors/error.h"

namespace sundrel::api::v1routes {
namespace {

using vask::http::router::Context;
using vask::http::router::HandlerFunc;

using Util = util::UtilAPI;
using Policies = policyapi::PolicyAPIHandler;
using QVAAuth = qvaauth::QVAAuthAPIHandler;
using Access = access::AccessAPIHandler;
using SharedDriveMgmt = shareddrivemgmt::SharedDriveMgmtAPIHandler;
using Uploads = uploadapi::FilesAPIHandler;
using Downloads = filedownload::DownloadAPIHandler;
using Trash = trashcan::TrashcanAPIHandler;
using Resources = resources::ResourcesAPIHandler;
using Archives = archives::ArchivesAPIHandler;
using Search = search::SearchHandler;
using Users = usersapi::UsersAPI;
using Identity = usersapi::IdentityAPI;
using Groups = groupsapi::GroupsAPI;
using Storage = storagev1::StorageAPIHandler;
using StorageResources = storagev1::ResourceAPIHandler;
using Snapshots = snapshotapi::SnapshotAPI;
using SnapshotSettings = snapshotapi::SnapshotSettingAPI;
using SnapshotResources = snapshotapi::SnapshotResourceAPI;
using Encryption = encryptionapi::EncryptionAPI;
using EncryptionMigration = encryptionapi::EncryptionMigrationAPI;
using Tasks = remotebackupapi::RemoteBackupAPI;
using Accounts = remotebackupapi::AccountAPI;
using Destinations = remotebackupapi::DestinationAPI;
using OAuth2 = remotebackupapi::OAuth2API;
using NCS = ncsapi::NCSAPIHandler;
using NCSInheritance = ncsapi::InheritanceAPI;
using SystemInfo = systeminfo::SystemInfoAPI;
using SystemStats = systemstats::SystemStatsAPI;
using ServiceSettings = servicesettings::ServiceSettingsAPI;
using SystemLogs = systemlogs::SystemLogsAPI;

// The handler objects of the families, one per class; the system families
// are handed in as const objects and held so.
using Families =
    std::tuple<std::shared_ptr<Util>, std::shared_ptr<Policies>, std::shared_ptr<QVAAuth>, std::shared_ptr<Access>,
               std::shared_ptr<SharedDriveMgmt>, std::shared_ptr<Uploads>, std::shared_ptr<Downloads>,
               std::shared_ptr<Trash>, std::shared_ptr<Resources>, std::shared_ptr<Archives>,
               std::shared_ptr<Search>, std::shared_ptr<Users>, std::shared_ptr<Identity>, std::shared_ptr<Groups>,
               std::shared_ptr<Storage>, std::shared_ptr<StorageResources>, std::shared_ptr<Snapshots>,
               std::shared_ptr<SnapshotSettings>, std::shared_ptr<SnapshotResources>, std::shared_ptr<Encryption>,
               std::shared_ptr<EncryptionMigration>, std::shared_ptr<Tasks>, std::shared_ptr<Accounts>,
               std::shared_ptr<Destinations>, std::shared_ptr<OAuth2>, std::shared_ptr<NCS>,
               std::shared_ptr<NCSInheritance>, std::shared_ptr<const SystemInfo>, std::shared_ptr<const SystemStats>,
               std::shared_ptr<const ServiceSettings>, std::shared_ptr<const SystemLogs>>;

// Tells at compile time whether a tuple type lists Element among its element types. The primary
// template is declared without a body, so using it on something that is not a std::tuple fails to
// compile instead of giving false.
template <class Element, class Tuple>
struct Holds;
// The fold compares Element with the tuple's types one after another, and const counts:
// shared_ptr<const SystemInfo> is found in Families, shared_ptr<SystemInfo> is not. Held relies on
// that difference.
template <class Element, class... Elements>
struct Holds<Element, std::tuple<Elements...>> : std::bool_constant<(std::is_same_v<Element, Elements> || ...)> {};

// T, or const T when the families hold the object of class T as const.
template <class T>
using Held = std::conditional_t<Holds<std::shared_ptr<const T>, Families>::value, const T, T>;

// The object of class T among the families.
template <class T>
std::shared_ptr<Held<T>>& Of(Families& f) {
  // std::get by type compiles only when the type occurs exactly once in the tuple, so a class may
  // have one slot in Families and no more. The result is a reference to the slot, which is how
  // BuildFamilies fills it by plain assignment. For Util the slot is shared_ptr<Util>, for
  // SystemInfo it is shared_ptr<const SystemInfo>; callers name the bare class in both cases.
  return std::get<std::shared_ptr<Held<T>>>(f);
}
// The read-only twin for a const Families, which is what Bind receives. The pointer in the slot
// can't be replaced through it, but the handler object behind it keeps the constness that Held
// gives.
template <class T>
const std::shared_ptr<Held<T>>& Of(const Families& f) {
  // An empty slot comes back as a null shared_ptr, not as an error; Bind tests for that.
  return std::get<std::shared_ptr<Held<T>>>(f);
}

// Takes the class out of a handler method's pointer type, so that a table row names the method
// only and Bind finds the object by itself. The primary template has no body: a method with
// another return type or parameter list than the two forms below stops the build at its row.
template <class Method>
struct MethodOf;
// Matches the non-const handler methods. For a method void Groups::GetGroups(Context&) the Class
// is Groups.
template <class T>
struct MethodOf<void (T::*)(Context&)> {
  using Class = T;
};
// A pointer to a const method is a type of its own and doesn't match the form above. The families
// held as const need this one, since only const methods can be called on their objects.
template <class T>
struct MethodOf<void (T::*)(Context&) const> {
  using Class = T;
};

// The handler method on its family's object; null while the family has none.
using Binding = HandlerFunc (*)(const Families&);
// One function is instantiated per handler method, with the method as template argument, so its
// address is a constant and can sit in the constexpr table. Nothing is bound while the table is
// compiled; the object is looked up when GetInternalHTTPAPIs calls this with the filled Families.
template <auto Method>
HandlerFunc Bind(const Families& f) {
  using Class = typename MethodOf<decltype(Method)>::Class;
  // This copies the shared_ptr out of the slot. The Families tuple is a local of
  // GetInternalHTTPAPIs and is gone when that returns, so the handler needs its own share of the
  // object.
  auto object = Of<Class>(f);
  // The null function is the signal for a family without an object. GetInternalHTTPAPIs reads it
  // twice: to leave out the login guard and to put the placeholder in.
  if (!object) return nullptr;
  // The capture is by value and keeps the object alive as long as any copy of this handler exists.
  // Handlers of the same family share one object, so state inside it is seen by all of that
  // family's routes. For a const family the call compiles only if Method is const too.
  return [object](Context& c) { ((*object).*Method)(c); };
}

// Who may call a route, and who checks the caller.
enum class Caller {
  // Sets is_public on the route, and this value alone sends a row to the public router. The same
  // path may have a second row for the internal router: rows 20 and 21 serve "/v1/systems/info"
  // with a different method on each side.
  kPublic,   // anyone, on the public router
  // The route goes to the internal router with the handler as its single step. Changing a row from
  // kLogin to this value removes the guard, so the bound method has to do the check by then.
  kHandler,  // the handler checks its caller itself
  // The guard is added in SetInternalHTTPApi, and only when the row has a real handler; a
  // placeholder is registered without it.
  kLogin,    // the login guard in front of the handler (frame::RequireLogin)
};
// These three constants let the rows of the table name a caller rule without the enum's scope.
constexpr Caller kPublic = Caller::kPublic;
constexpr Caller kHandler = Caller::kHandler;
constexpr Caller kLogin = Caller::kLogin;

// One row of the table. It holds only views of string literals, an enum value and a function
// pointer, which allows kEntries to be constexpr; the owned strings and real handlers come into
// being in Route.
struct Entry {
  // Must be spelled in capitals exactly as one of the methods SetInternalHTTPApi compares with:
  // GET, POST, PUT, PATCH, DELETE or HEAD.
  std::string_view method;
  // FormatPath expands the marker before the path is used. Row 78 carries two of them, one for
  // driveId and one for snapshotId, and both are replaced.
  std::string_view path;  // every "%s" stands for the UUID pattern
  Caller caller;
  // Text for the route's name only; it doesn't choose the object. Row 11 says "nlpAPI" yet is
  // bound to a Users method, and row 160 says "cleanupAPI" while its object is the ServiceSettings
  // one.
  std::string_view family;
  // May differ from the name of the bound method: row 130 says "getSnapshots" and calls
  // GetMyDriveSnapshots. It need not be unique either, as row 138 uses the same text under another
  // family.
  std::string_view handler;  // with the family, the placeholder's text
  // Called without a null test for each element of kEntries, so every element needs a Bind. The
  // array size is fixed by kRouteCount: with fewer rows than that, the remaining elements would be
  // value-initialised and hold a null pointer here, while more rows than that don't compile.
  // Adding or removing a row therefore goes together with a change of kRouteCount.
  Binding bound;
};

// The table, in serving order: entry 111 must stay before entry 112 so that
// a lone UUID after "/v1/files/" reaches the upload status.
constexpr std::array<Entry, kRouteCount> kEntries = {{
    {"GET", "/v1/health", kPublic, "apiBase", "healthCheck", Bind<&Util::HealthCheck>},  // 1
    {"GET", "/v1/groups", kLogin, "API", "getGroups", Bind<&Groups::GetGroups>},  // 2
    {"POST", "/v1/groups", kLogin, "API", "createGroup", Bind<&Groups::CreateGroup>},  // 3
    {"PATCH", "/v1/groups/{groupId:%s}", kLogin, "API", "editGroup", Bind<&Groups::EditGroup>},  // 4
    {"DELETE", "/v1/groups/{groupId:%s}", kLogin, "API", "deleteGroup", Bind<&Groups::DeleteGroup>},  // 5
    {"GET", "/v1/blacklist", kHandler, "API", "getBlacklist", Bind<&Util::GetBlacklist>},  // 6
    {"GET", "/v1/nid/info", kHandler, "nidAPI", "getKelvoInfo", Bind<&Identity::GetKelvoInfo>},  // 7
    {"GET", "/identity/global/credential", kHandler,  // 8
     "nidAPI", "getGlobalCredentials", Bind<&Identity::GetGlobalCredentials>},
    {"POST", "/identity/users/credential", kHandler,  // 9
     "nidAPI", "getUserCredentials", Bind<&Identity::GetUserCredentials>},
    {"POST", "/identity/users/credential/smb/rotate", kHandler,  // 10
     "nidAPI", "rotateSMBCredential", Bind<&Identity::RotateSMBCredential>},
    {"GET", "/v1/nlpgo/users/pending", kHandler, "nlpAPI", "getPendingUsers", Bind<&Users::GetPendingUsers>},  // 11
    {"POST", "/v1/access", kLogin, "accessAPI", "handleAccess", Bind<&Access::HandleAccess>},  // 12
    {"POST", "/v1/unauthenticated-access", kPublic,  // 13
     "accessAPI", "handleUnauthenticatedAccess", Bind<&Access::HandleUnauthenticatedAccess>},
    {"GET", "/v1/ncs/status", kPublic, "ncsAPI", "getStatus", Bind<&NCS::GetStatus>},  // 14
    {"GET", "/v1/ncs/status", kHandler, "ncsAPI", "getStatus", Bind<&NCS::GetStatus>},  // 15
    {"PUT", "/v1/ncs/adopt", kHandler, "ncsAPI", "adopt", Bind<&NCS::Adopt>},  // 16
    {"PUT", "/v1/ncs/unadopt", kHandler, "ncsAPI", "unadopt", Bind<&NCS::Unadopt>},  // 17
    {"PUT", "/v1/ncs/migration", kHandler, "ncsAPI", "setMigration", Bind<&NCS::SetMigration>},  // 18
    {"GET", "/v1/systems/device-info", kLogin, "systemAPI", "getDeviceInfo", Bind<&SystemInfo::GetDeviceInfo>},  // 19
    {"GET", "/v1/systems/info", kPublic,  // 20
     "systemAPI", "getPublicSystemInfo", Bind<&SystemInfo::GetPublicSystemInfo>},
    {"GET", "/v1/systems/info", kLogin, "systemAPI", "getSystemInfo", Bind<&SystemInfo::GetSystemInfo>},  // 21
    {"GET", "/v1/systems/performance/file-operations", kLogin,  // 22
     "systemAPI", "getFileOperationPerfStatus", Bind<&SystemInfo::GetFileOperationPerfStatus>},
    {"GET", "/v1/systems/assets/{assetName:.*}", kLogin,  // 23
     "systemAPI", "getSystemAssets", Bind<&SystemInfo::GetSystemAssets>},
    {"GET", "/v1/systems/identity", kLogin, "systemAPI", "getIdentityInfo", Bind<&SystemInfo::GetIdentityInfo>},  // 24
    {"GET", "/v1/systems/nid-enterprise", kLogin,  // 25
     "systemAPI", "getNidEnterpriseInfo", Bind<&SystemInfo::GetNidEnterpriseInfo>},
    {"GET", "/v1/systems/logs", kLogin, "systemAPI", "getSystemLogs", Bind<&SystemLogs::GetSystemLogs>},  // 26
    {"GET", "/v1/systems/logs/keyword-recommendations", kLogin,  // 27
     "systemAPI", "recommendSysLogKeywords", Bind<&SystemLogs::RecommendSysLogKeywords>},
    {"GET", "/v1/systems/online-users", kLogin,  // 28
     "systemAPI", "getOnlineUsers", Bind<&SystemStats::GetOnlineUsers>},
    {"GET", "/v1/systems/recent-signins", kLogin,  // 29
     "systemAPI", "getRecentSignIns", Bind<&SystemStats::GetRecentSignIns>},
    {"GET", "/v1/systems/storage-io-stats", kLogin,  // 30
     "systemAPI", "getStorageIOStats", Bind<&SystemStats::GetStorageIOStats>},
    {"GET", "/v1/systems/snapshot", kLogin,  // 31
     "systemAPI", "getSnapshotOverview", Bind<&SystemStats::GetSnapshotOverview>},
    {"GET", "/v1/systems/snapshot/mydrive", kLogin,  // 32
     "systemAPI", "getPersonalDriveSnapshotSummary", Bind<&SystemStats::GetPersonalDriveSnapshotSummary>},
    {"GET", "/v1/systems/snapshot/schedule-overview", kLogin,  // 33
     "systemAPI", "getSnapshotScheduleOverview", Bind<&SystemStats::GetSnapshotScheduleOverview>},
    {"GET", "/v1/systems/snapshot/schedule-overview/busy-days", kLogin,  // 34
     "systemAPI", "getSnapshotScheduleBusyDays", Bind<&SystemStats::GetSnapshotScheduleBusyDays>},
    {"POST", "/v1/systems/remote-backup/connect", kLogin,  // 35
     "systemAPI", "connectRemoteBackupServer", Bind<&Destinations::ConnectRemoteBackupServer>},
    {"GET", "/v1/systems/remote-backup/destinations/{remoteId}/{resourcePath:.*}", kLogin,  // 36
     "systemAPI", "listRemoteBackupServerDir", Bind<&Destinations::ListRemoteBackupServerDir>},
    {"POST", "/v1/systems/remote-backup/destinations/{remoteId}/buckets", kLogin,  // 37
     "systemAPI", "createRemoteBackupBucket", Bind<&Destinations::CreateRemoteBackupBucket>},
    {"GET", "/v1/systems/remote-backup/kelvo-list", kLogin,  // 38
     "systemAPI", "getRemoteBackupKELVOList", Bind<&Destinations::GetRemoteBackupKelvoList>},
    {"GET", "/v1/systems/remote-backup/region-list", kLogin,  // 39
     "systemAPI", "getRemoteBackupRegionList", Bind<&Destinations::GetRemoteBackupRegionList>},
    {"POST", "/v1/systems/remote-backup/device-auth-connect", kLogin,  // 40
     "oauth2API", "startRemoteBackupDeviceAuth", Bind<&OAuth2::StartRemoteBackupDeviceAuth>},
    {"GET", "/v1/systems/remote-backup/code-auth-url", kLogin,  // 41
     "oauth2API", "getRemoteBackupCodeAuthURL", Bind<&OAuth2::GetRemoteBackupCodeAuthURL>},
    {"POST", "/v1/systems/remote-backup/dropbox-code-auth-completion", kLogin,  // 42
     "oauth2API", "completeRemoteBackupDropboxCodeAuth", Bind<&OAuth2::CompleteRemoteBackupDropboxCodeAuth>},
    {"GET", "/v1/systems/remote-backup/schedule-overview", kLogin,  // 43
     "systemAPI", "getRemoteBackupScheduleOverview", Bind<&Destinations::GetRemoteBackupScheduleOverview>},
    {"GET", "/v1/settings/summary", kLogin,  // 44
     "systemAPI", "getSettingSummary", Bind<&SystemInfo::GetSettingSummary>},
    {"PUT", "/v1/settings/summary", kLogin,  // 45
     "systemAPI", "updateSettingSummary", Bind<&SystemInfo::UpdateSettingSummary>},
    {"GET", "/v1/settings/preference", kLogin,  // 46
     "systemAPI", "getPreferenceSetting", Bind<&SystemInfo::GetPreferenceSetting>},
    {"PUT", "/v1/settings/preference", kLogin,  // 47
     "systemAPI", "updatePreferenceSetting", Bind<&SystemInfo::UpdatePreferenceSetting>},
    {"GET", "/v1/services/settings", kLogin,  // 48
     "systemAPI", "getGlobalServiceSettings", Bind<&ServiceSettings::GetGlobalServiceSettings>},
    {"GET", "/v1/services/nfs/advanced-settings", kLogin,  // 49
     "systemAPI", "getNFSAdvancedSettings", Bind<&ServiceSettings::GetNFSAdvancedSettings>},
    {"PUT", "/v1/services/nfs/advanced-settings", kLogin,  // 50
     "systemAPI", "updateNFSAdvancedSettings", Bind<&ServiceSettings::UpdateNFSAdvancedSettings>},
    {"POST", "/v1/services/nfs/test-hostnames", kLogin,  // 51
     "systemAPI", "testNFSHostnames", Bind<&ServiceSettings::TestNFSHostnames>},
    {"GET", "/v1/services/smb/advanced-settings", kLogin,  // 52
     "systemAPI", "getSMBAdvancedSettings", Bind<&ServiceSettings::GetSMBAdvancedSettings>},
    {"PATCH", "/v1/services/smb/advanced-settings", kLogin,  // 53
     "systemAPI", "updateSMBAdvancedSettings", Bind<&ServiceSettings::UpdateSMBAdvancedSettings>},
    {"GET", "/v1/services/{serviceName}/settings", kLogin,  // 54
     "systemAPI", "getServiceSettings", Bind<&ServiceSettings::GetServiceSettings>},
    {"PUT", "/v1/services/{serviceName}/settings", kLogin,  // 55
     "systemAPI", "updateServiceSettings", Bind<&ServiceSettings::UpdateServiceSettings>},
    {"GET", "/v1/systems/storage", kLogin, "storageAPI", "getStorageInfo", Bind<&Storage::GetStorageInfo>},  // 56
    {"POST", "/v1/systems/storage", kHandler, "storageAPI", "setupStorage", Bind<&Storage::SetupStorage>},  // 57
    {"GET", "/v1/systems/storage/personal", kLogin,  // 58
     "storageAPI", "getPersonalDrives", Bind<&Storage::GetPersonalDrives>},
    {"POST", "/v1/systems/storage/personal", kLogin,  // 59
     "storageAPI", "createPersonalDrive", Bind<&Storage::CreatePersonalDrive>},
    {"PATCH", "/v1/systems/storage/personal", kLogin,  // 60
     "storageAPI", "updatePersonalDrive", Bind<&Storage::UpdatePersonalDrive>},
    {"POST", "/v1/systems/storage/personal/transfer", kLogin,  // 61
     "storageAPI", "transferPersonalDrive", Bind<&Storage::TransferPersonalDrive>},
    {"POST", "/v1/systems/storage/personal/batch-operation", kLogin,  // 62
     "storageAPI", "operateBatchPersonalDrives", Bind<&Storage::OperateBatchPersonalDrives>},
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}", kLogin,  // 63
     "storageAPI", "getPersonalDrive", Bind<&Storage::GetPersonalDrive>},
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}/files", kLogin,  // 64
     "storageAPI", "downloadPersonalDrive", Bind<&Storage::DownloadPersonalDrive>},
    {"POST", "/v1/systems/storage/personal/{storageProfileId:%s}/archives", kLogin,  // 65
     "storageAPI", "createPersonalDriveArchive", Bind<&Storage::CreatePersonalDriveArchive>},
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}/archives/{archivePath:.*}", kLogin,  // 66
     "storageAPI", "downloadPersonalDriveArchive", Bind<&Storage::DownloadPersonalDriveArchive>},
    {"DELETE", "/v1/systems/storage/personal/{storageProfileId:%s}/archives/{archivePath:.*}", kLogin,  // 67
     "storageAPI", "deletePersonalDriveArchive", Bind<&Storage::DeletePersonalDriveArchive>},
    {"GET", "/v1/systems/storage/shared", kLogin,  // 68
     "storageAPI", "getSharedDrives", Bind<&Storage::GetSharedDrives>},
    {"POST", "/v1/systems/storage/shared/batch-operation", kLogin,  // 69
     "storageAPI", "operateBatchSharedDrives", Bind<&Storage::OperateBatchSharedDrives>},
    {"GET", "/v1/systems/storage/shared/{sharedDriveName}/files", kLogin,  // 70
     "storageAPI", "downloadSharedDrive", Bind<&Storage::DownloadSharedDrive>},
    {"POST", "/v1/systems/storage/shared/{sharedDriveName}/archives", kLogin,  // 71
     "storageAPI", "createSharedDriveArchive", Bind<&Storage::CreateSharedDriveArchive>},
    {"GET", "/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}", kLogin,  // 72
     "storageAPI", "downloadSharedDriveArchive", Bind<&Storage::DownloadSharedDriveArchive>},
    {"DELETE", "/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}", kLogin,  // 73
     "storageAPI", "deleteSharedDriveArchive", Bind<&Storage::DeleteSharedDriveArchive>},
    {"GET", "/v1/systems/storage/snapshot", kLogin,  // 74
     "storageAPI", "getSnapshotStorageInfo", Bind<&Storage::GetSnapshotStorageInfo>},
    {"GET", "/v1/systems/storage/snapshot/mydrive", kLogin,  // 75
     "storageAPI", "getPersonalDriveSnapshotStorageInfo", Bind<&Storage::GetPersonalDriveSnapshotStorageInfo>},
    {"GET", "/v1/systems/storage/snapshot/personal/{userId:%s}", kLogin,  // 76
     "storageAPI", "getUserPersonalDriveSnapshotStorageInfo", Bind<&Storage::GetUserPersonalDriveSnapshotStorageInfo>},
    {"GET", "/v1/systems/storage/snapshot/shared/{sharedDriveName}", kLogin,  // 77
     "storageAPI", "getSharedDriveSnapshotStorageInfo", Bind<&Storage::GetSharedDriveSnapshotStorageInfo>},
    {"GET", "/v1/systems/storage/snapshot/drives/{driveId:%s}/{snapshotId:%s}", kLogin,  // 78
     "storageAPI", "getDriveSingleSnapshotStorageInfo", Bind<&Storage::GetDriveSingleSnapshotStorageInfo>},
    {"POST", "/v1/auth/qva-login-token", kLogin,  // 79
     "qvaAuthAPI", "createQVALoginToken", Bind<&QVAAuth::CreateQVALoginToken>},
    {"GET", "/v1/auth/qva-login-token", kPublic, "qvaAuthAPI", "getQVAAuthToken", Bind<&QVAAuth::GetQVAAuthToken>},  // 80
    {"GET", "/v1/users", kLogin, "usersAPI", "getUsers", Bind<&Users::GetUsers>},  // 81
    {"POST", "/v1/users", kHandler, "usersAPI", "createUser", Bind<&Users::CreateUser>},  // 82
    {"DELETE", "/v1/users/{userId:%s}", kLogin, "usersAPI", "removeUser", Bind<&Users::RemoveUser>},  // 83
    {"GET", "/v1/users/{userId:%s}", kLogin, "usersAPI", "getUser", Bind<&Users::GetUser>},  // 84
    {"PATCH", "/v1/users/{userId:%s}", kLogin, "usersAPI", "updateUser", Bind<&Users::UpdateUser>},  // 85
    {"PUT", "/v1/users/{userId:%s}/status", kLogin,  // 86
     "usersAPI", "updateUserStatus", Bind<&Users::UpdateUserStatus>},
    {"POST", "/v1/users/{userId:%s}/invitation", kLogin,  // 87
     "usersAPI", "sendUserInvitation", Bind<&Users::SendUserInvitation>},
    {"GET", "/v1/users/me", kLogin, "usersAPI", "getPersonalInfo", Bind<&Users::GetPersonalInfo>},  // 88
    {"POST", "/v1/users/me", kLogin, "usersAPI", "createPersonalInfo", Bind<&Users::CreatePersonalInfo>},  // 89
    {"PATCH", "/v1/users/me", kLogin, "usersAPI", "updatePersonalInfo", Bind<&Users::UpdatePersonalInfo>},  // 90
    {"PUT", "/v1/users/me/quickstart", kLogin,  // 91
     "usersAPI", "updatePersonalQuickStart", Bind<&Users::UpdatePersonalQuickStart>},
    {"PUT", "/v1/users/{userId:%s}/avatar", kLogin, "usersAPI", "updateAvatar", Bind<&Users::UpdateAvatar>},  // 92
    {"POST", "/v1/user-activation", kPublic, "usersAPI", "activateUser", Bind<&Users::ActivateUser>},  // 93
    {"POST", "/v1/user-activation-token-validation", kPublic,  // 94
     "usersAPI", "validateUserActivationToken", Bind<&Users::ValidateUserActivationToken>},
    {"GET", "/v1/users/{userId:%s}/shared-drives", kLogin,  // 95
     "userSharedDriveAPI", "getUserSharedDrives", Bind<&Users::GetUserSharedDrives>},
    {"POST", "/v1/users/{userId:%s}/shared-drives", kLogin,  // 96
     "userSharedDriveAPI", "addUserSharedDrives", Bind<&Users::AddUserSharedDrives>},
    {"PUT", "/v1/users/{userId:%s}/shared-drives", kLogin,  // 97
     "userSharedDriveAPI", "updateUserSharedDrives", Bind<&Users::UpdateUserSharedDrives>},
    {"GET", "/v1/users/me/notification-config", kLogin,  // 98
     "userNotificationAPI", "getNotificationConfig", Bind<&Users::GetNotificationConfig>},
    {"PUT", "/v1/users/me/notification-config", kLogin,  // 99
     "userNotificationAPI", "updateNotificationConfig", Bind<&Users::UpdateNotificationConfig>},
    {"GET", "/v1/storage-profiles", kLogin, "policyAPI", "getPolicies", Bind<&Policies::GetPolicies>},  // 100
    {"GET", "/v1/storage-profiles/{storageProfileId:%s}", kHandler,  // 101
     "policyAPI", "getPolicy", Bind<&Policies::GetPolicy>},
    {"POST", "/v1/shared", kLogin,  // 102
     "sharedDriveMgmtAPI", "createSharedDrive", Bind<&SharedDriveMgmt::CreateSharedDrive>},
    {"GET", "/v1/shared", kLogin,  // 103
     "sharedDriveMgmtAPI", "getSharedDrives", Bind<&SharedDriveMgmt::GetSharedDrives>},
    {"GET", "/v1/shared/{sharedDriveName}", kLogin,  // 104
     "sharedDriveMgmtAPI", "getSharedDrive", Bind<&SharedDriveMgmt::GetSharedDrive>},
    {"PATCH", "/v1/shared/{sharedDriveName}", kLogin,  // 105
     "sharedDriveMgmtAPI", "editSharedDrive", Bind<&SharedDriveMgmt::EditSharedDrive>},
    {"DELETE", "/v1/shared/{sharedDriveName}", kLogin,  // 106
     "sharedDriveMgmtAPI", "deleteSharedDrive", Bind<&SharedDriveMgmt::DeleteSharedDrive>},
    {"POST", "/v1/files", kHandler, "filesAPI", "uploadFile", Bind<&Uploads::UploadFile>},  // 107
    {"HEAD", "/v1/files/{uploadID:%s}", kLogin, "filesAPI", "checkFile", Bind<&Uploads::CheckFile>},  // 108
    {"PATCH", "/v1/files/{uploadID:%s}", kLogin, "filesAPI", "patchFile", Bind<&Uploads::PatchFile>},  // 109
    {"DELETE", "/v1/files/{uploadID:%s}", kLogin, "filesAPI", "deleteFile", Bind<&Uploads::DeleteFile>},  // 110
    {"GET", "/v1/files/{uploadID:%s}", kLogin, "filesAPI", "getUploadStatus", Bind<&Uploads::GetUploadStatus>},  // 111
    {"GET", "/v1/files/{urlPath:.*}", kHandler, "filesAPI", "downloadFiles", Bind<&Downloads::DownloadFiles>},  // 112
    {"GET", "/v1/search", kHandler, "searchAPI", "searchResources", Bind<&Search::SearchResources>},  // 113
    {"GET", "/v1/trash-resources/{urlPath:.*}", kHandler,  // 114
     "trashcanAPI", "getTrashResources", Bind<&Trash::GetTrashResources>},
    {"PUT", "/v1/trash-resources/{urlPath:.*}", kHandler,  // 115
     "trashcanAPI", "restoreTrashResources", Bind<&Trash::RestoreTrashResources>},
    {"DELETE", "/v1/trash-resources/{urlPath:.*}", kHandler,  // 116
     "trashcanAPI", "deleteTrashResources", Bind<&Trash::DeleteTrashResources>},
    {"GET", "/v1/streaming/{streamingPath:.*}", kHandler,  // 117
     "streamingAPI", "getStreaming", Bind<&Downloads::GetStreaming>},
    {"POST", "/v1/archives", kHandler, "archivesAPI", "createArchive", Bind<&Archives::CreateArchive>},  // 118
    {"DELETE", "/v1/archives/{archivePath:.*}", kHandler,  // 119
     "archivesAPI", "deleteArchive", Bind<&Archives::DeleteArchive>},
    {"GET", "/v1/archives/{archivePath:.*}", kHandler,  // 120
     "archivesAPI", "downloadArchive", Bind<&Archives::DownloadArchive>},
    {"GET", "/v1/resources/mydrive/{resourcePath:.*}", kHandler,  // 121
     "myDriveAPI", "getResources", Bind<&Resources::GetResources>},
    {"DELETE", "/v1/resources/mydrive/{resourcePath:.*}", kHandler,  // 122
     "myDriveAPI", "deleteResource", Bind<&Resources::DeleteResource>},
    {"POST", "/v1/resources/mydrive/{resourcePath:.*}", kHandler,  // 123
     "myDriveAPI", "createResource", Bind<&Resources::CreateResource>},
    {"GET", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", kHandler,  // 124
     "sharedDriveAPI", "getSharedResources", Bind<&Resources::GetSharedResources>},
    {"POST", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", kHandler,  // 125
     "sharedDriveAPI", "createSharedResource", Bind<&Resources::CreateSharedResource>},
    {"DELETE", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", kHandler,  // 126
     "sharedDriveAPI", "deleteSharedResource", Bind<&Resources::DeleteSharedResource>},
    {"PATCH", "/v1/resources/{urlPath:.*}", kHandler,  // 127
     "resourceAPI", "copyOrMoveResource", Bind<&StorageResources::CopyOrMoveResource>},
    {"POST", "/v1/resources/batch-operation", kHandler,  // 128
     "resourceAPI", "operateBatchResources", Bind<&StorageResources::OperateBatchResources>},
    {"DELETE", "/v1/resources/batch-operation/{asyncId:%s}", kHandler,  // 129
     "resourceAPI", "cancelResourceBatchOperation", Bind<&StorageResources::CancelResourceBatchOperation>},
    {"GET", "/v1/snapshots/mydrive", kLogin,  // 130
     "pdSnapshotAPI", "getSnapshots", Bind<&Snapshots::GetMyDriveSnapshots>},
    {"POST", "/v1/snapshots/mydrive", kHandler,  // 131
     "pdSnapshotAPI", "takeSnapshot", Bind<&Snapshots::TakeMyDriveSnapshot>},
    {"DELETE", "/v1/snapshots/mydrive", kLogin,  // 132
     "pdSnapshotAPI", "deleteSnapshots", Bind<&Snapshots::DeleteMyDriveSnapshots>},
    {"PATCH", "/v1/snapshots/mydrive/{snapshotId:%s}", kLogin,  // 133
     "pdSnapshotAPI", "updateSnapshot", Bind<&Snapshots::UpdateMyDriveSnapshot>},
    {"DELETE", "/v1/snapshots/mydrive/{snapshotId:%s}", kLogin,  // 134
     "pdSnapshotAPI", "deleteSnapshot", Bind<&Snapshots::DeleteMyDriveSnapshot>},
    {"PUT", "/v1/snapshots/mydrive/{snapshotId:%s}/lock", kLogin,  // 135
     "pdSnapshotAPI", "updateSnapshotLock", Bind<&Snapshots::UpdateMyDriveSnapshotLock>},
    {"POST", "/v1/snapshots/mydrive/{snapshotId:%s}/restorations", kLogin,  // 136
     "pdSnapshotAPI", "restoreSnapshot", Bind<&Snapshots::RestoreMyDriveSnapshot>},
    {"DELETE", "/v1/snapshots/personal/{userId:%s}", kLogin,  // 137
     "pdSnapshotAPI", "deleteUserSnapshots", Bind<&Snapshots::DeleteUserSnapshots>},
    {"GET", "/v1/snapshots/shared/{sharedDriveName}", kLogin,  // 138
     "sdSnapshotAPI", "getSnapshots", Bind<&Snapshots::GetSharedDriveSnapshots>},
    {"POST", "/v1/snapshots/shared/{sharedDriveName}", kHandler,  // 139
     "sdSnapshotAPI", "takeSnapshot", Bind<&Snapshots::TakeSharedDriveSnapshot>},
    {"DELETE", "/v1/snapshots/shared/{sharedDriveName}", kLogin,  // 140
     "sdSnapshotAPI", "deleteSnapshots", Bind<&Snapshots::DeleteSharedDriveSnapshots>},
    {"PATCH", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", kLogin,  // 141
     "sdSnapshotAPI", "updateSnapshot", Bind<&Snapshots::UpdateSharedDriveSnapshot>},
    {"DELETE", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", kLogin,  // 142
     "sdSnapshotAPI", "deleteSnapshot", Bind<&Snapshots::DeleteSharedDriveSnapshot>},
    {"PUT", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/lock", kLogin,  // 143
     "sdSnapshotAPI", "updateSnapshotLock", Bind<&Snapshots::UpdateSharedDriveSnapshotLock>},
    {"POST", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/restorations", kLogin,  // 144
     "sdSnapshotAPI", "restoreSnapshot", Bind<&Snapshots::RestoreSharedDriveSnapshot>},
    {"GET", "/v1/snapshot-settings/mydrive", kLogin,  // 145
     "pdSnapshotSettingAPI", "getSnapshotSetting", Bind<&SnapshotSettings::GetMyDriveSetting>},
    {"PATCH", "/v1/snapshot-settings/mydrive", kLogin,  // 146
     "pdSnapshotSettingAPI", "updateSnapshotSetting", Bind<&SnapshotSettings::UpdateMyDriveSetting>},
    {"GET", "/v1/snapshot-settings/personal", kLogin,  // 147
     "pdSnapshotSettingAPI", "getUsersSnapshotSettings", Bind<&SnapshotSettings::GetUsersSettings>},
    {"GET", "/v1/snapshot-settings/personal/{userId:%s}", kLogin,  // 148
     "pdSnapshotSettingAPI", "getUserSnapshotSetting", Bind<&SnapshotSettings::GetUserSetting>},
    {"PUT", "/v1/snapshot-settings/personal/{userId:%s}", kLogin,  // 149
     "pdSnapshotSettingAPI", "upsertUserSnapshotSetting", Bind<&SnapshotSettings::UpsertUserSetting>},
    {"PATCH", "/v1/snapshot-settings/personal/{userId:%s}", kLogin,  // 150
     "pdSnapshotSettingAPI", "updateUserSnapshotSetting", Bind<&SnapshotSettings::UpdateUserSetting>},
    {"DELETE", "/v1/snapshot-settings/personal/{userId:%s}", kLogin,  // 151
     "pdSnapshotSettingAPI", "deleteUserSnapshotSetting", Bind<&SnapshotSettings::DeleteUserSetting>},
    {"GET", "/v1/snapshot-settings/shared", kLogin,  // 152
     "sdSnapshotSettingAPI", "getSnapshotSettings", Bind<&SnapshotSettings::GetSharedSettings>},
    {"GET", "/v1/snapshot-settings/shared/{sharedDriveName}", kLogin,  // 153
     "sdSnapshotSettingAPI", "getSnapshotSetting", Bind<&SnapshotSettings::GetSharedSetting>},
    {"PUT", "/v1/snapshot-settings/shared/{sharedDriveName}", kLogin,  // 154
     "sdSnapshotSettingAPI", "upsertSnapshotSetting", Bind<&SnapshotSettings::UpsertSharedSetting>},
    {"PATCH", "/v1/snapshot-settings/shared/{sharedDriveName}", kLogin,  // 155
     "sdSnapshotSettingAPI", "updateSnapshotSetting", Bind<&SnapshotSettings::UpdateSharedSetting>},
    {"DELETE", "/v1/snapshot-settings/shared/{sharedDriveName}", kLogin,  // 156
     "sdSnapshotSettingAPI", "deleteSnapshotSetting", Bind<&SnapshotSettings::DeleteSharedSetting>},
    {"GET", "/v1/snapshot-resources/{urlPath:.*}", kHandler,  // 157
     "snapshotResourceAPI", "getResources", Bind<&SnapshotResources::GetResources>},
    {"POST", "/v1/snapshot-resource-restorations", kHandler,  // 158
     "snapshotResourceAPI", "restoreResource", Bind<&SnapshotResources::RestoreResource>},
    {"GET", "/v1/snapshot-deletion", kLogin,  // 159
     "snapshotDeletionAPI", "getDeletion", Bind<&Snapshots::GetDeletion>},
    {"POST", "/v1/cleanup", kLogin, "cleanupAPI", "startCleanup", Bind<&ServiceSettings::StartCleanup>},  // 160
    {"POST", "/v1/remote-backup/tasks", kLogin, "remoteBackupAPI", "createTask", Bind<&Tasks::CreateTask>},  // 161
    {"GET", "/v1/remote-backup/tasks", kLogin, "remoteBackupAPI", "getTasks", Bind<&Tasks::GetTasks>},  // 162
    {"GET", "/v1/remote-backup/tasks/{taskId:%s}", kLogin, "remoteBackupAPI", "getTask", Bind<&Tasks::GetTask>},  // 163
    {"POST", "/v1/remote-backup/check-task/{taskId:%s}", kLogin,  // 164
     "remoteBackupAPI", "checkTask", Bind<&Tasks::CheckTask>},
    {"POST", "/v1/remote-backup/run-task/{taskId:%s}", kLogin,  // 165
     "remoteBackupAPI", "runTask", Bind<&Tasks::RunTask>},
    {"POST", "/v1/remote-backup/stop-task/{taskId:%s}", kLogin,  // 166
     "remoteBackupAPI", "stopTask", Bind<&Tasks::StopTask>},
    {"PATCH", "/v1/remote-backup/tasks/{taskId:%s}", kLogin,  // 167
     "remoteBackupAPI", "patchTask", Bind<&Tasks::PatchTask>},
    {"DELETE", "/v1/remote-backup/tasks/{taskId:%s}", kLogin,  // 168
     "remoteBackupAPI", "deleteTask", Bind<&Tasks::DeleteTask>},
    {"POST", "/v1/remote-backup/tasks-batch-operation", kLogin,  // 169
     "remoteBackupAPI", "operateBatchTasks", Bind<&Tasks::OperateBatchTasks>},
    {"DELETE", "/v1/remote-backup/tasks/{taskId:%s}/dst-dir-rename-required-alert", kLogin,  // 170
     "remoteBackupAPI", "removeDstDirRenameRequiredAlert", Bind<&Tasks::RemoveDstDirRenameRequiredAlert>},
    {"GET", "/v1/remote-backup/error-lists/{taskRunId:%s}/{filename:.*}", kHandler,  // 171
     "remoteBackupAPI", "getErrorList", Bind<&Tasks::GetErrorList>},
    {"POST", "/v2/remote-backup/ncs/decide-inheritance-complete", kLogin,  // 172
     "remoteBackupAPI", "decideInheritanceComplete", Bind<&NCSInheritance::DecideInheritanceComplete>},
    {"GET", "/v2/remote-backup/ncs/inheritance-info", kLogin,  // 173
     "remoteBackupAPI", "inheritanceInfo", Bind<&NCSInheritance::InheritanceInfo>},
    {"GET", "/v1/remote-backup/accounts", kLogin,  // 174
     "remoteBackupAccountAPI", "listAccounts", Bind<&Accounts::ListAccounts>},
    {"DELETE", "/v1/remote-backup/accounts/{accountId:%s}", kLogin,  // 175
     "remoteBackupAccountAPI", "deleteAccount", Bind<&Accounts::DeleteAccount>},
    {"POST", "/v1/remote-backup/check-account/{accountId:%s}", kLogin,  // 176
     "remoteBackupAccountAPI", "checkAccountStatus", Bind<&Accounts::CheckAccountStatus>},
    {"POST", "/v1/encryption/password", kLogin,  // 177
     "encrptionAPI", "setupPassword", Bind<&Encryption::SetupPassword>},
    {"GET", "/v1/encryption/password", kLogin,  // 178
     "encrptionAPI", "getPasswordInfo", Bind<&Encryption::GetPasswordInfo>},
    {"PATCH", "/v1/encryption/password", kLogin,  // 179
     "encrptionAPI", "updatePassword", Bind<&Encryption::UpdatePassword>},
    {"DELETE", "/v1/encryption/password", kLogin,  // 180
     "encrptionAPI", "deletePassword", Bind<&Encryption::DeletePassword>},
    {"GET", "/v1/encryption/key", kLogin, "encrptionAPI", "downloadKey", Bind<&Encryption::DownloadKey>},  // 181
    {"POST", "/v1/encryption/drives", kLogin, "encrptionAPI", "encryptDrives", Bind<&Encryption::EncryptDrives>},  // 182
    {"POST", "/v1/encryption/drive-decryptions", kLogin,  // 183
     "encrptionAPI", "decryptDrives", Bind<&Encryption::DecryptDrives>},
    {"POST", "/v1/encryption/drive-error-deletions", kLogin,  // 184
     "encrptionAPI", "clearDriveEncryptionErrors", Bind<&Encryption::ClearDriveEncryptionErrors>},
    {"GET", "/v1/encryption/drives", kLogin,  // 185
     "encrptionAPI", "getStorageEncryption", Bind<&Encryption::GetStorageEncryption>},
    {"GET", "/v1/encryption/mydrive", kLogin,  // 186
     "encrptionAPI", "getMydriveEncryption", Bind<&Encryption::GetMydriveEncryption>},
    {"POST", "/v1/encryption/query", kLogin,  // 187
     "encrptionAPI", "queryStorageEncryption", Bind<&Encryption::QueryStorageEncryption>},
    {"POST", "/v1/encryption/time-estimation", kLogin,  // 188
     "encrptionAPI", "postTimeEstimation", Bind<&Encryption::PostTimeEstimation>},
    {"GET", "/v1/encryption/lock", kLogin, "encrptionAPI", "getLockInfo", Bind<&Encryption::GetLockInfo>},  // 189
    {"POST", "/v1/encryption/unlock", kLogin, "encrptionAPI", "unlock", Bind<&Encryption::Unlock>},  // 190
    {"POST", "/v1/encryption/auth", kLogin, "encrptionAPI", "auth", Bind<&Encryption::Auth>},  // 191
    {"GET", "/v1/encryption/passwords", kLogin,  // 192
     "encrptionAPI", "getAllPasswordInfo", Bind<&Encryption::GetAllPasswordInfo>},
    {"POST", "/v1/encryption/storage/pools/{poolId}/password", kLogin,  // 193
     "encrptionAPI", "setupPassword", Bind<&Encryption::SetupPassword>},
    {"GET", "/v1/encryption/storage/pools/{poolId}/password", kLogin,  // 194
     "encrptionAPI", "getPasswordInfo", Bind<&Encryption::GetPasswordInfo>},
    {"PATCH", "/v1/encryption/storage/pools/{poolId}/password", kLogin,  // 195
     "encrptionAPI", "updatePassword", Bind<&Encryption::UpdatePassword>},
    {"DELETE", "/v1/encryption/storage/pools/{poolId}/password", kLogin,  // 196
     "encrptionAPI", "deletePassword", Bind<&Encryption::DeletePassword>},
    {"GET", "/v1/encryption/storage/pools/{poolId}/key", kLogin,  // 197
     "encrptionAPI", "downloadKey", Bind<&Encryption::DownloadKey>},
    {"GET", "/v1/encryption/locks", kLogin, "encrptionAPI", "getAllLockInfo", Bind<&Encryption::GetAllLockInfo>},  // 198
    {"GET", "/v1/encryption/storage/pools/{poolId}/lock", kLogin,  // 199
     "encrptionAPI", "getLockInfo", Bind<&Encryption::GetLockInfo>},
    {"POST", "/v1/encryption/storage/pools/{poolId}/unlock", kLogin,  // 200
     "encrptionAPI", "unlock", Bind<&Encryption::Unlock>},
    {"POST", "/v1/encryption/storage/pools/{poolId}/auth", kLogin,  // 201
     "encrptionAPI", "auth", Bind<&Encryption::Auth>},
    {"GET", "/v1/encryption/personal-drive-err-list/{storageProfileId:%s}", kLogin,  // 202
     "encrptionAPI", "downloadPDEncryptionErrList", Bind<&Encryption::DownloadPDEncryptionErrList>},
    {"GET", "/v1/encryption/shared-drive-err-list/{sharedDriveId:%s}", kLogin,  // 203
     "encrptionAPI", "downloadSDEncryptionErrList", Bind<&Encryption::DownloadSDEncryptionErrList>},
    {"POST", "/v1/encryption/migration/drives", kLogin,  // 204
     "encrptionMigrationAPI", "startDriveMigration", Bind<&EncryptionMigration::StartDriveMigration>},
    {"GET", "/v1/encryption/migration/drives", kLogin,  // 205
     "encrptionMigrationAPI", "getDriveMigrationInfo", Bind<&EncryptionMigration::GetDriveMigrationInfo>},
    {"POST", "/v1/encryption/migration-restoration/snapshots/mydrive/{snapshotId:%s}", kLogin,  // 206
     "encrptionMigrationAPI", "startPDSnapshotMigrationAndRestoration",
     Bind<&EncryptionMigration::StartPDSnapshotMigrationAndRestoration>},
    {"GET", "/v1/encryption/migration/snapshots/mydrive/{snapshotId:%s}", kLogin,  // 207
     "encrptionMigrationAPI", "getPDSnapshotMigrationInfo", Bind<&EncryptionMigration::GetPDSnapshotMigrationInfo>},
    {"POST", "/v1/encryption/migration-restoration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", kLogin,  // 208
     "encrptionMigrationAPI", "startSDSnapshotMigrationAndRestoration",
     Bind<&EncryptionMigration::StartSDSnapshotMigrationAndRestoration>},
    {"GET", "/v1/encryption/migration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", kLogin,  // 209
     "encrptionMigrationAPI", "getSDSnapshotMigrationInfo", Bind<&EncryptionMigration::GetSDSnapshotMigrationInfo>},
    {"POST", "/v1/encryption/migration/drives/time-estimation", kLogin,  // 210
     "encrptionMigrationAPI", "getDriveMigrationEstimationTime",
     Bind<&EncryptionMigration::GetDriveMigrationEstimationTime>},
    {"POST", "/v1/encryption/migration/snapshots/mydrive/{snapshotId:%s}/time-estimation", kLogin,  // 211
     "encrptionMigrationAPI", "getPDSnapshotMigrationEstimationTime",
     Bind<&EncryptionMigration::GetPDSnapshotMigrationEstimationTime>},
    // 212
    {"POST", "/v1/encryption/migration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/time-estimation", kLogin,
     "encrptionMigrationAPI", "getSDSnapshotMigrationEstimationTime",
     Bind<&EncryptionMigration::GetSDSnapshotMigrationEstimationTime>},
    {"POST", "/v1/storage/drives/restore", kHandler,  // 213
     "utilAPI", "restoreDrivesAccess", Bind<&Util::RestoreDrivesAccess>},
}};

// Expands every "%s" to kUUIDPattern in a single pass from left to right and copies the other
// characters unchanged. "/v1/users/{userId:%s}/status" becomes "/v1/users/{userId:", then the
// pattern, then "}/status". A path without a marker comes back equal to the input, and an empty
// one gives an empty string.
std::string FormatPath(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The length test stands before the look at the next character, so a '%' at the very end is
    // never followed by a read past the view. Such a '%', or one followed by something other than
    // 's', is copied as an ordinary character.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      // The pattern goes straight to the output and isn't scanned again, so a "%s" inside it would
      // stay as it is.
      out += kUUIDPattern;
      // Steps over the 's'; the loop's own increment has only the '%' to pass. Without this line
      // the 's' would be copied after the pattern.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Reads an optional text setting from a JSON section. A section that isn't an object, a missing
// key and a value of another type all give the empty string, so a caller can't tell these cases
// apart and no exception comes from a badly typed value.
std::string SectionText(const nlohmann::json& section, const char* key) {
  // Done first because the lookup below is meant for objects; a null or array section ends here.
  if (!section.is_object()) return {};
  auto it = section.find(key);
  // The type test keeps get<std::string> from throwing on a number or a boolean, and the end test
  // comes before the iterator is dereferenced.
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The handler objects of the families; an entry whose family has none gets
// its placeholder.
void BuildFamilies(frame::API& api, Options& options, std::shared_ptr<search::SearchHandler>& search_handler,
                   std::function<void()>& stop, Families& families) {
  // A reference into the API record, not a copy. The raw_db lambda below holds on to it too, but
  // that lambda is used only inside this function.
  const auto& deps = api.Deps();
  // Gets a database pointer from the record's callback, or null when no callback is set, so a bare
  // record doesn't fail here. The callback runs at the moment of the call: families that take the
  // result hold the pointer obtained while the table was built, whereas Util and Policies are
  // given the callback itself.
  auto raw_db = [&deps]() -> std::shared_ptr<vask::database::DB> { return deps.raw_db ? deps.raw_db() : nullptr; };
  auto util_deps = std::make_shared<util::Deps>();
  util_deps->raw_db = deps.raw_db;
  // From here on options.pool_states is moved from. The families below that need a default take it
  // from util_deps->pool_states, so this line has to run before all of them.
  util_deps->pool_states = std::move(options.pool_states);
  // The blacklist path comes out empty when the section has no "path" text.
  util_deps->blacklist_path = SectionText(deps.blacklist.Json(), "path");
  util_deps->log = api.Base()->logger;
  // util_deps is passed as a copy of the pointer and not moved, because its pool_states is still
  // read further down.
  Of<Util>(families) = std::make_shared<util::UtilAPI>(util_deps);

  // The pattern for most families starts here: move their part out of the options, set the logger,
  // fill gaps from the record, build the object. Each part of the options can be used once, as it
  // is left moved from.
  auto qva = std::move(options.qva_auth);
  // The logger is overwritten without a test, here and in the blocks below. A log that the caller
  // put into these options has no effect; the record's logger wins.
  qva.log = api.Base()->logger;
  // The record's service is only the fallback. A db_service set in the options stays, which lets a
  // caller replace it for this one family.
  if (!qva.db_service) qva.db_service = deps.db_service;
  Of<QVAAuth>(families) = std::make_shared<qvaauth::QVAAuthAPIHandler>(std::move(qva));

  auto reports = std::move(options.access);
  reports.log = api.Base()->logger;
  // The callback isn't run at all when the options already bring a database.
  if (!reports.db) reports.db = raw_db();
  Of<Access>(families) = std::make_shared<access::AccessAPIHandler>(std::move(reports));

  auto mgmt_deps = std::move(options.shared_drive_mgmt);
  mgmt_deps.log = api.Base()->logger;
  if (!mgmt_deps.db_service) mgmt_deps.db_service = deps.db_service;
  // Each gap is filled on its own, so a caller may set db_service and still get the record's zdc,
  // or the other way round.
  if (!mgmt_deps.zdc) mgmt_deps.zdc = deps.zdc;
  Of<SharedDriveMgmt>(families) = std::make_shared<shareddrivemgmt::SharedDriveMgmtAPIHandler>(std::move(mgmt_deps));

  auto files_deps = std::move(options.files_upload);
  files_deps.log = api.Base()->logger;
  // Another separate call of the callback; whether the families end up with the same database
  // object is decided by the callback, not here.
  if (!files_deps.db) files_deps.db = raw_db();
  Of<Uploads>(families) = std::make_shared<uploadapi::FilesAPIHandler>(std::move(files_deps));

  auto archive_deps = std::move(options.archives);
  archive_deps.log = api.Base()->logger;
  // Families without pool states of their own share the ones given to Util. If the options had
  // none at all, this assigns an empty value and the field stays unset.
  if (!archive_deps.pool_states) archive_deps.pool_states = util_deps->pool_states;
  Of<Archives>(families) = std::make_shared<archives::ArchivesAPIHandler>(std::move(archive_deps));

  auto trash_deps = std::move(options.trashcan);
  trash_deps.log = api.Base()->logger;
  if (!trash_deps.pool_states) trash_deps.pool_states = util_deps->pool_states;
  Of<Trash>(families) = std::make_shared<trashcan::TrashcanAPIHandler>(std::move(trash_deps));

  auto resource_deps = std::move(options.resources);
  resource_deps.log = api.Base()->logger;
  if (!resource_deps.pool_states) resource_deps.pool_states = util_deps->pool_states;
  Of<Resources>(families) = std::make_shared<resources::ResourcesAPIHandler>(std::move(resource_deps));

  auto download_deps = std::move(options.downloads);
  download_deps.log = api.Base()->logger;
  if (!download_deps.pool_states) download_deps.pool_states = util_deps->pool_states;
  Of<Downloads>(families) = std::make_shared<filedownload::DownloadAPIHandler>(std::move(download_deps));

  auto search_deps = std::move(options.search);
  search_deps.log = api.Base()->logger;
  if (!search_deps.pool_states) search_deps.pool_states = util_deps->pool_states;
  Of<Search>(families) = std::make_shared<search::SearchHandler>(std::move(search_deps));
  // The table gets a second owner of the very object the search route is bound to, so what a
  // caller does through table.search acts on the handler that serves the requests.
  search_handler = Of<Search>(families);

  // Takes the API's base and the database callback directly; there is no part in the options for
  // this family.
  Of<Policies>(families) = std::make_shared<policyapi::PolicyAPIHandler>(api.Base(), deps.raw_db);

  auto storage_deps = std::move(options.storage);
  storage_deps.log = api.Base()->logger;
  if (!storage_deps.db_service) storage_deps.db_service = deps.db_service;
  // The resource operations' settings are nested in the storage ones and must be taken out before
  // storage_deps is moved into its handler below. In the other order this would read from a
  // moved-from object.
  auto resource_ops_deps = std::move(storage_deps.resources);
  resource_ops_deps.log = api.Base()->logger;
  if (!resource_ops_deps.pool_states) resource_ops_deps.pool_states = util_deps->pool_states;
  Of<Storage>(families) = std::make_shared<storagev1::StorageAPIHandler>(std::move(storage_deps));
  Of<StorageResources>(families) = std::make_shared<storagev1::ResourceAPIHandler>(std::move(resource_ops_deps));
  // The closure owns a share of the resource handler, so calling stop stays valid after the
  // Families tuple is gone and even if the routes have been dropped. The handler is not destroyed
  // before the last copy of this function is.
  stop = [resource_ops = Of<StorageResources>(families)] { resource_ops->Shutdown(); };

  auto snapshot_deps = std::move(options.snapshots);
  snapshot_deps.log = api.Base()->logger;
  if (!snapshot_deps.pool_states) snapshot_deps.pool_states = util_deps->pool_states;
  // Two handlers are built from one set of settings: this one gets a copy, the next line moves the
  // original. Swapping the two lines would give the settings handler an emptied set.
  Of<SnapshotSettings>(families) = std::make_shared<snapshotapi::SnapshotSettingAPI>(snapshot_deps);
  Of<Snapshots>(families) = std::make_shared<snapshotapi::SnapshotAPI>(std::move(snapshot_deps));
  auto snapshot_resource_deps = std::move(options.snapshot_resources);
  snapshot_resource_deps.log = api.Base()->logger;
  // The snapshot resource family has its own options, so it needs its own fallback; pool states
  // set for the snapshots are not passed on to it.
  if (!snapshot_resource_deps.pool_states) snapshot_resource_deps.pool_states = util_deps->pool_states;
  Of<SnapshotResources>(families) =
      std::make_shared<snapshotapi::SnapshotResourceAPI>(std::move(snapshot_resource_deps));

  auto encryption_deps = std::move(options.encryption);
  encryption_deps.log = api.Base()->logger;
  // Falls back to the record's str_checker_factory. It is set before both encryption handlers are
  // built, so the migration handler gets the same one.
  if (!encryption_deps.checkers) encryption_deps.checkers = api.Deps().str_checker_factory;
  // Copied here and moved in the statement after it, so the order of the two matters as with the
  // snapshot settings.
  Of<Encryption>(families) = std::make_shared<encryptionapi::EncryptionAPI>(encryption_deps);
  Of<EncryptionMigration>(families) =
      std::make_shared<encryptionapi::EncryptionMigrationAPI>(std::move(encryption_deps));

  auto remote_backup_deps = std::move(options.remote_backup);
  remote_backup_deps.log = api.Base()->logger;
  // The adapter around the record's task manager is made only if the options bring no task service
  // and the record has a manager. With neither, tasks stays null and the handler is built all the
  // same, so the task routes are bound to it and don't get the placeholder.
  if (!remote_backup_deps.tasks && deps.remote_backup_task_manager) {
    remote_backup_deps.tasks = std::make_shared<remotebackupapi::TaskManagerService>(deps.remote_backup_task_manager);
  }
  // Has to come before the NCSInheritance object below, which reads check_manager from this
  // handler and dereferences the slot without a null test.
  Of<Tasks>(families) = std::make_shared<remotebackupapi::RemoteBackupAPI>(std::move(remote_backup_deps));
  auto account_deps = std::move(options.remote_backup_accounts);
  account_deps.log = api.Base()->logger;
  // The accounts and the destinations take nothing but the logger from the record; whatever else
  // they use must already be in their options.
  Of<Accounts>(families) = std::make_shared<remotebackupapi::AccountAPI>(std::move(account_deps));
  auto destination_deps = std::move(options.remote_backup_destinations);
  destination_deps.log = api.Base()->logger;
  Of<Destinations>(families) =
      std::make_shared<remotebackupapi::DestinationAPI>(std::move(destination_deps));
  auto ncs_deps = std::move(options.ncs);
  ncs_deps.log = api.Base()->logger;
  // The database is fetched through the callback once more, unless the options have one.
  if (!ncs_deps.db) ncs_deps.db = raw_db();
  Of<NCS>(families) = std::make_shared<ncsapi::NCSAPIHandler>(std::move(ncs_deps));

  // The users and identity families are made by functions that get the whole API next to the
  // options, so no logger or fallback is set for them here.
  Of<Users>(families) = usersapi::NewUsersAPI(api, std::move(options.users));
  Of<Identity>(families) = usersapi::NewIdentityAPI(api, std::move(options.identity));
  // There is no default for this one. If the options leave it null, rows 40 to 42 get their
  // placeholders.
  Of<OAuth2>(families) = std::move(options.oauth2);
  // The cloud storage inheritance routes, with the task routes' manager check.
  Of<NCSInheritance>(families) = std::make_shared<ncsapi::InheritanceAPI>(
      ncsapi::InheritanceDeps{.log = api.Base()->logger,
                              .check_manager = Of<Tasks>(families)->deps().check_manager,
                              .complete_all =
                                  [tm = deps.remote_backup_task_manager](const vask::ctx::Context& ctx) {
                                    // The manager is captured by value and tested when a request
                                    // asks for the completion. Without a manager the route still
                                    // exists and keeps its login guard; the call ends in an
                                    // Unavailable error instead of the placeholder's answer.
                                    if (!tm) throw vask::errors::Unavailable("remote backup is not available");
                                    tm->CompleteAllNCSInheritance(ctx);
                                  },
                              .db = raw_db(),
                              .send_error = remotebackupapi::SendRemoteBackupError});
  // A ready object in the options is used as it is, otherwise one is built from the API. Either
  // way the slot is filled from one of the two sources, and the four group routes go to that
  // object.
  Of<Groups>(families) = options.groups ? options.groups : groupsapi::NewGroupsAPI(api);
  // The four system families come from the options alone. A null pointer is moved in as null, and
  // Bind then returns no handler for the rows of that family; the others are not affected.
  Of<SystemInfo>(families) = std::move(options.system_info);
  Of<SystemStats>(families) = std::move(options.system_stats);
  // Serves the service settings in rows 48 to 55 and also the cleanup in row 160, so leaving it
  // null turns that route into a placeholder as well.
  Of<ServiceSettings>(families) = std::move(options.service_settings);
  Of<SystemLogs>(families) = std::move(options.system_logs);
}

}  // namespace

// Builds the table with default options. Families that have a default come from the record, and
// those that only the options can supply get placeholders.
Table GetInternalHTTPAPIs(frame::API& api) { return GetInternalHTTPAPIs(api, Options{}); }

// Takes the options by value because BuildFamilies empties them part by part; a caller who wants
// to use the same options again passes a copy, one who doesn't can move them in. The result always
// has one route per element of kEntries in the same order, whatever was left out of the options.
Table GetInternalHTTPAPIs(frame::API& api, Options options) {
  Table table;
  Families families;
  // Must run before the loop, since each Bind looks its object up in families. The same call also
  // fills table.search and table.stop, which are passed as output arguments.
  BuildFamilies(api, options, table.search, table.stop, families);
  table.routes.reserve(kEntries.size());
  std::vector<std::string> paths;
  paths.reserve(kEntries.size());
  for (const auto& e : kEntries) {
    Route r;
    r.method = std::string(e.method);
    r.path = FormatPath(e.path);
    // Depends on the row only and not on whether a handler exists, so a placeholder sits on the
    // same router as the real handler would.
    r.is_public = e.caller == kPublic;
    // Row 81 gives "usersAPI.getUsers". The name is no unique key: rows 14 and 15 both give
    // "ncsAPI.getStatus", and rows 177 and 193 both give "encrptionAPI.setupPassword".
    r.handler_name = std::string(e.family) + "." + std::string(e.handler);
    // Yields a handler that shares ownership of its object, or a null function if the family's
    // slot is empty.
    r.handler = e.bound(families);
    // A family that is not built answers its placeholder to everyone.
    r.login_guard = e.caller == kLogin && r.handler;
    // After this line every route can be called, so SetInternalHTTPApi needs no null test.
    if (!r.handler) r.handler = frame::V1NotImplemented(r.handler_name);
    // Copies the path while r still has it; the next line moves r into the table.
    paths.push_back(r.path);
    table.routes.push_back(std::move(r));
  }
  // Passes on the expanded paths of all rows, placeholders included. A path occurs once per row,
  // so "/v1/groups" is in the list twice, for GET and for POST.
  api.AppendRoutePaths(analytics::NormalizeRestfulPaths(paths));
  // The resource handler's worker pool is the only background work of these
  // handler objects: the stop cancels its batches and waits for them.
  return table;
}

// Registers each route on one of the two routers and leaves the table as it is. It uses the routes
// only; table.search and table.stop remain the caller's business. Both routers receive their
// routes in table order, which keeps the order that kEntries asks for.
void SetInternalHTTPApi(const Table& table, vask::http::router::DocRouter& public_v1,
                        vask::http::router::DocRouter& internal_v1) {
  for (const auto& r : table.routes) {
    // A reference, so that the route is added to the caller's router and not to a copy.
    auto& router = r.is_public ? public_v1 : internal_v1;
    // Builds the steps for the current route. It captures r by reference, which is fine because it
    // is called in the same turn of the loop and not kept.
    auto steps = [&r] {
      // The guard is listed ahead of the handler, so it is the first step of the route. Both
      // branches name RouteSteps explicitly, since the two sides of the conditional must have a
      // common type.
      return r.login_guard ? vask::http::router::RouteSteps{frame::RequireLogin, r.handler}
                           : vask::http::router::RouteSteps(r.handler);
    };
    // The router has one function per HTTP method, so the text from the table is matched here. The
    // comparison is exact, and a method that none of the branches names registers no route and
    // reports nothing; a new method in kEntries needs a branch of its own.
    if (r.method == "GET") {
      router.GET(r.path, steps());
    } else if (r.method == "POST") {
      router.POST(r.path, steps());
    } else if (r.method == "PUT") {
      router.PUT(r.path, steps());
    } else if (r.method == "PATCH") {
      router.PATCH(r.path, steps());
    } else if (r.method == "DELETE") {
      router.DELETE(r.path, steps());
    } else if (r.method == "HEAD") {
      // Used by a single row, number 108, which checks an upload. The GET routes are not
      // registered for HEAD by this function.
      router.HEAD(r.path, steps());
    }
  }
}

}  // namespace sundrel::api::v1routes
