#include "internal/api/v1routes/v1routes.h"

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/analytics/routes.h"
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

template <class Element, class Tuple>
struct Holds;
template <class Element, class... Elements>
struct Holds<Element, std::tuple<Elements...>> : std::bool_constant<(std::is_same_v<Element, Elements> || ...)> {};

// T, or const T when the families hold the object of class T as const.
template <class T>
using Held = std::conditional_t<Holds<std::shared_ptr<const T>, Families>::value, const T, T>;

// The object of class T among the families.
template <class T>
std::shared_ptr<Held<T>>& Of(Families& f) {
  return std::get<std::shared_ptr<Held<T>>>(f);
}
template <class T>
const std::shared_ptr<Held<T>>& Of(const Families& f) {
  return std::get<std::shared_ptr<Held<T>>>(f);
}

template <class Method>
struct MethodOf;
template <class T>
struct MethodOf<void (T::*)(Context&)> {
  using Class = T;
};
template <class T>
struct MethodOf<void (T::*)(Context&) const> {
  using Class = T;
};

// The handler method on its family's object; null while the family has none.
using Binding = HandlerFunc (*)(const Families&);
template <auto Method>
HandlerFunc Bind(const Families& f) {
  using Class = typename MethodOf<decltype(Method)>::Class;
  auto object = Of<Class>(f);
  if (!object) return nullptr;
  return [object](Context& c) { ((*object).*Method)(c); };
}

struct Entry {
  std::string_view method;
  std::string_view path;  // every "%s" stands for the UUID pattern
  bool is_public;
  std::string_view family;
  std::string_view handler;  // with the family, the placeholder's text
  Binding bound;
};

// The table, in serving order: entry 111 must stay before entry 112 so that
// a lone UUID after "/v1/files/" reaches the upload status.
constexpr std::array<Entry, kRouteCount> kEntries = {{
    {"GET", "/v1/health", true, "apiBase", "healthCheck", Bind<&Util::HealthCheck>},  // 1
    {"GET", "/v1/groups", false, "API", "getGroups", Bind<&Groups::GetGroups>},  // 2
    {"POST", "/v1/groups", false, "API", "createGroup", Bind<&Groups::CreateGroup>},  // 3
    {"PATCH", "/v1/groups/{groupId:%s}", false, "API", "editGroup", Bind<&Groups::EditGroup>},  // 4
    {"DELETE", "/v1/groups/{groupId:%s}", false, "API", "deleteGroup", Bind<&Groups::DeleteGroup>},  // 5
    {"GET", "/v1/blacklist", false, "API", "getBlacklist", Bind<&Util::GetBlacklist>},  // 6
    {"GET", "/v1/nid/info", false, "nidAPI", "getKelvoInfo", Bind<&Identity::GetKelvoInfo>},  // 7
    {"GET", "/identity/global/credential", false,  // 8
     "nidAPI", "getGlobalCredentials", Bind<&Identity::GetGlobalCredentials>},
    {"POST", "/identity/users/credential", false,  // 9
     "nidAPI", "getUserCredentials", Bind<&Identity::GetUserCredentials>},
    {"POST", "/identity/users/credential/smb/rotate", false,  // 10
     "nidAPI", "rotateSMBCredential", Bind<&Identity::RotateSMBCredential>},
    {"GET", "/v1/nlpgo/users/pending", false, "nlpAPI", "getPendingUsers", Bind<&Users::GetPendingUsers>},  // 11
    {"POST", "/v1/access", false, "accessAPI", "handleAccess", Bind<&Access::HandleAccess>},  // 12
    {"POST", "/v1/unauthenticated-access", true,  // 13
     "accessAPI", "handleUnauthenticatedAccess", Bind<&Access::HandleUnauthenticatedAccess>},
    {"GET", "/v1/ncs/status", true, "ncsAPI", "getStatus", Bind<&NCS::GetStatus>},  // 14
    {"GET", "/v1/ncs/status", false, "ncsAPI", "getStatus", Bind<&NCS::GetStatus>},  // 15
    {"PUT", "/v1/ncs/adopt", false, "ncsAPI", "adopt", Bind<&NCS::Adopt>},  // 16
    {"PUT", "/v1/ncs/unadopt", false, "ncsAPI", "unadopt", Bind<&NCS::Unadopt>},  // 17
    {"PUT", "/v1/ncs/migration", false, "ncsAPI", "setMigration", Bind<&NCS::SetMigration>},  // 18
    {"GET", "/v1/systems/device-info", false, "systemAPI", "getDeviceInfo", Bind<&SystemInfo::GetDeviceInfo>},  // 19
    {"GET", "/v1/systems/info", true,  // 20
     "systemAPI", "getPublicSystemInfo", Bind<&SystemInfo::GetPublicSystemInfo>},
    {"GET", "/v1/systems/info", false, "systemAPI", "getSystemInfo", Bind<&SystemInfo::GetSystemInfo>},  // 21
    {"GET", "/v1/systems/performance/file-operations", false,  // 22
     "systemAPI", "getFileOperationPerfStatus", Bind<&SystemInfo::GetFileOperationPerfStatus>},
    {"GET", "/v1/systems/assets/{assetName:.*}", false,  // 23
     "systemAPI", "getSystemAssets", Bind<&SystemInfo::GetSystemAssets>},
    {"GET", "/v1/systems/identity", false, "systemAPI", "getIdentityInfo", Bind<&SystemInfo::GetIdentityInfo>},  // 24
    {"GET", "/v1/systems/nid-enterprise", false,  // 25
     "systemAPI", "getNidEnterpriseInfo", Bind<&SystemInfo::GetNidEnterpriseInfo>},
    {"GET", "/v1/systems/logs", false, "systemAPI", "getSystemLogs", Bind<&SystemLogs::GetSystemLogs>},  // 26
    {"GET", "/v1/systems/logs/keyword-recommendations", false,  // 27
     "systemAPI", "recommendSysLogKeywords", Bind<&SystemLogs::RecommendSysLogKeywords>},
    {"GET", "/v1/systems/online-users", false,  // 28
     "systemAPI", "getOnlineUsers", Bind<&SystemStats::GetOnlineUsers>},
    {"GET", "/v1/systems/recent-signins", false,  // 29
     "systemAPI", "getRecentSignIns", Bind<&SystemStats::GetRecentSignIns>},
    {"GET", "/v1/systems/storage-io-stats", false,  // 30
     "systemAPI", "getStorageIOStats", Bind<&SystemStats::GetStorageIOStats>},
    {"GET", "/v1/systems/snapshot", false,  // 31
     "systemAPI", "getSnapshotOverview", Bind<&SystemStats::GetSnapshotOverview>},
    {"GET", "/v1/systems/snapshot/mydrive", false,  // 32
     "systemAPI", "getPersonalDriveSnapshotSummary", Bind<&SystemStats::GetPersonalDriveSnapshotSummary>},
    {"GET", "/v1/systems/snapshot/schedule-overview", false,  // 33
     "systemAPI", "getSnapshotScheduleOverview", Bind<&SystemStats::GetSnapshotScheduleOverview>},
    {"GET", "/v1/systems/snapshot/schedule-overview/busy-days", false,  // 34
     "systemAPI", "getSnapshotScheduleBusyDays", Bind<&SystemStats::GetSnapshotScheduleBusyDays>},
    {"POST", "/v1/systems/remote-backup/connect", false,  // 35
     "systemAPI", "connectRemoteBackupServer", Bind<&Destinations::ConnectRemoteBackupServer>},
    {"GET", "/v1/systems/remote-backup/destinations/{remoteId}/{resourcePath:.*}", false,  // 36
     "systemAPI", "listRemoteBackupServerDir", Bind<&Destinations::ListRemoteBackupServerDir>},
    {"POST", "/v1/systems/remote-backup/destinations/{remoteId}/buckets", false,  // 37
     "systemAPI", "createRemoteBackupBucket", Bind<&Destinations::CreateRemoteBackupBucket>},
    {"GET", "/v1/systems/remote-backup/kelvo-list", false,  // 38
     "systemAPI", "getRemoteBackupKELVOList", Bind<&Destinations::GetRemoteBackupKelvoList>},
    {"GET", "/v1/systems/remote-backup/region-list", false,  // 39
     "systemAPI", "getRemoteBackupRegionList", Bind<&Destinations::GetRemoteBackupRegionList>},
    {"POST", "/v1/systems/remote-backup/device-auth-connect", false,  // 40
     "oauth2API", "startRemoteBackupDeviceAuth", Bind<&OAuth2::StartRemoteBackupDeviceAuth>},
    {"GET", "/v1/systems/remote-backup/code-auth-url", false,  // 41
     "oauth2API", "getRemoteBackupCodeAuthURL", Bind<&OAuth2::GetRemoteBackupCodeAuthURL>},
    {"POST", "/v1/systems/remote-backup/dropbox-code-auth-completion", false,  // 42
     "oauth2API", "completeRemoteBackupDropboxCodeAuth", Bind<&OAuth2::CompleteRemoteBackupDropboxCodeAuth>},
    {"GET", "/v1/systems/remote-backup/schedule-overview", false,  // 43
     "systemAPI", "getRemoteBackupScheduleOverview", Bind<&Destinations::GetRemoteBackupScheduleOverview>},
    {"GET", "/v1/settings/summary", false,  // 44
     "systemAPI", "getSettingSummary", Bind<&SystemInfo::GetSettingSummary>},
    {"PUT", "/v1/settings/summary", false,  // 45
     "systemAPI", "updateSettingSummary", Bind<&SystemInfo::UpdateSettingSummary>},
    {"GET", "/v1/settings/preference", false,  // 46
     "systemAPI", "getPreferenceSetting", Bind<&SystemInfo::GetPreferenceSetting>},
    {"PUT", "/v1/settings/preference", false,  // 47
     "systemAPI", "updatePreferenceSetting", Bind<&SystemInfo::UpdatePreferenceSetting>},
    {"GET", "/v1/services/settings", false,  // 48
     "systemAPI", "getGlobalServiceSettings", Bind<&ServiceSettings::GetGlobalServiceSettings>},
    {"GET", "/v1/services/nfs/advanced-settings", false,  // 49
     "systemAPI", "getNFSAdvancedSettings", Bind<&ServiceSettings::GetNFSAdvancedSettings>},
    {"PUT", "/v1/services/nfs/advanced-settings", false,  // 50
     "systemAPI", "updateNFSAdvancedSettings", Bind<&ServiceSettings::UpdateNFSAdvancedSettings>},
    {"POST", "/v1/services/nfs/test-hostnames", false,  // 51
     "systemAPI", "testNFSHostnames", Bind<&ServiceSettings::TestNFSHostnames>},
    {"GET", "/v1/services/smb/advanced-settings", false,  // 52
     "systemAPI", "getSMBAdvancedSettings", Bind<&ServiceSettings::GetSMBAdvancedSettings>},
    {"PATCH", "/v1/services/smb/advanced-settings", false,  // 53
     "systemAPI", "updateSMBAdvancedSettings", Bind<&ServiceSettings::UpdateSMBAdvancedSettings>},
    {"GET", "/v1/services/{serviceName}/settings", false,  // 54
     "systemAPI", "getServiceSettings", Bind<&ServiceSettings::GetServiceSettings>},
    {"PUT", "/v1/services/{serviceName}/settings", false,  // 55
     "systemAPI", "updateServiceSettings", Bind<&ServiceSettings::UpdateServiceSettings>},
    {"GET", "/v1/systems/storage", false, "storageAPI", "getStorageInfo", Bind<&Storage::GetStorageInfo>},  // 56
    {"POST", "/v1/systems/storage", false, "storageAPI", "setupStorage", Bind<&Storage::SetupStorage>},  // 57
    {"GET", "/v1/systems/storage/personal", false,  // 58
     "storageAPI", "getPersonalDrives", Bind<&Storage::GetPersonalDrives>},
    {"POST", "/v1/systems/storage/personal", false,  // 59
     "storageAPI", "createPersonalDrive", Bind<&Storage::CreatePersonalDrive>},
    {"PATCH", "/v1/systems/storage/personal", false,  // 60
     "storageAPI", "updatePersonalDrive", Bind<&Storage::UpdatePersonalDrive>},
    {"POST", "/v1/systems/storage/personal/transfer", false,  // 61
     "storageAPI", "transferPersonalDrive", Bind<&Storage::TransferPersonalDrive>},
    {"POST", "/v1/systems/storage/personal/batch-operation", false,  // 62
     "storageAPI", "operateBatchPersonalDrives", Bind<&Storage::OperateBatchPersonalDrives>},
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}", false,  // 63
     "storageAPI", "getPersonalDrive", Bind<&Storage::GetPersonalDrive>},
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}/files", false,  // 64
     "storageAPI", "downloadPersonalDrive", Bind<&Storage::DownloadPersonalDrive>},
    {"POST", "/v1/systems/storage/personal/{storageProfileId:%s}/archives", false,  // 65
     "storageAPI", "createPersonalDriveArchive", Bind<&Storage::CreatePersonalDriveArchive>},
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}/archives/{archivePath:.*}", false,  // 66
     "storageAPI", "downloadPersonalDriveArchive", Bind<&Storage::DownloadPersonalDriveArchive>},
    {"DELETE", "/v1/systems/storage/personal/{storageProfileId:%s}/archives/{archivePath:.*}", false,  // 67
     "storageAPI", "deletePersonalDriveArchive", Bind<&Storage::DeletePersonalDriveArchive>},
    {"GET", "/v1/systems/storage/shared", false,  // 68
     "storageAPI", "getSharedDrives", Bind<&Storage::GetSharedDrives>},
    {"POST", "/v1/systems/storage/shared/batch-operation", false,  // 69
     "storageAPI", "operateBatchSharedDrives", Bind<&Storage::OperateBatchSharedDrives>},
    {"GET", "/v1/systems/storage/shared/{sharedDriveName}/files", false,  // 70
     "storageAPI", "downloadSharedDrive", Bind<&Storage::DownloadSharedDrive>},
    {"POST", "/v1/systems/storage/shared/{sharedDriveName}/archives", false,  // 71
     "storageAPI", "createSharedDriveArchive", Bind<&Storage::CreateSharedDriveArchive>},
    {"GET", "/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}", false,  // 72
     "storageAPI", "downloadSharedDriveArchive", Bind<&Storage::DownloadSharedDriveArchive>},
    {"DELETE", "/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}", false,  // 73
     "storageAPI", "deleteSharedDriveArchive", Bind<&Storage::DeleteSharedDriveArchive>},
    {"GET", "/v1/systems/storage/snapshot", false,  // 74
     "storageAPI", "getSnapshotStorageInfo", Bind<&Storage::GetSnapshotStorageInfo>},
    {"GET", "/v1/systems/storage/snapshot/mydrive", false,  // 75
     "storageAPI", "getPersonalDriveSnapshotStorageInfo", Bind<&Storage::GetPersonalDriveSnapshotStorageInfo>},
    {"GET", "/v1/systems/storage/snapshot/personal/{userId:%s}", false,  // 76
     "storageAPI", "getUserPersonalDriveSnapshotStorageInfo", Bind<&Storage::GetUserPersonalDriveSnapshotStorageInfo>},
    {"GET", "/v1/systems/storage/snapshot/shared/{sharedDriveName}", false,  // 77
     "storageAPI", "getSharedDriveSnapshotStorageInfo", Bind<&Storage::GetSharedDriveSnapshotStorageInfo>},
    {"GET", "/v1/systems/storage/snapshot/drives/{driveId:%s}/{snapshotId:%s}", false,  // 78
     "storageAPI", "getDriveSingleSnapshotStorageInfo", Bind<&Storage::GetDriveSingleSnapshotStorageInfo>},
    {"POST", "/v1/auth/qva-login-token", false,  // 79
     "qvaAuthAPI", "createQVALoginToken", Bind<&QVAAuth::CreateQVALoginToken>},
    {"GET", "/v1/auth/qva-login-token", true, "qvaAuthAPI", "getQVAAuthToken", Bind<&QVAAuth::GetQVAAuthToken>},  // 80
    {"GET", "/v1/users", false, "usersAPI", "getUsers", Bind<&Users::GetUsers>},  // 81
    {"POST", "/v1/users", false, "usersAPI", "createUser", Bind<&Users::CreateUser>},  // 82
    {"DELETE", "/v1/users/{userId:%s}", false, "usersAPI", "removeUser", Bind<&Users::RemoveUser>},  // 83
    {"GET", "/v1/users/{userId:%s}", false, "usersAPI", "getUser", Bind<&Users::GetUser>},  // 84
    {"PATCH", "/v1/users/{userId:%s}", false, "usersAPI", "updateUser", Bind<&Users::UpdateUser>},  // 85
    {"PUT", "/v1/users/{userId:%s}/status", false,  // 86
     "usersAPI", "updateUserStatus", Bind<&Users::UpdateUserStatus>},
    {"POST", "/v1/users/{userId:%s}/invitation", false,  // 87
     "usersAPI", "sendUserInvitation", Bind<&Users::SendUserInvitation>},
    {"GET", "/v1/users/me", false, "usersAPI", "getPersonalInfo", Bind<&Users::GetPersonalInfo>},  // 88
    {"POST", "/v1/users/me", false, "usersAPI", "createPersonalInfo", Bind<&Users::CreatePersonalInfo>},  // 89
    {"PATCH", "/v1/users/me", false, "usersAPI", "updatePersonalInfo", Bind<&Users::UpdatePersonalInfo>},  // 90
    {"PUT", "/v1/users/me/quickstart", false,  // 91
     "usersAPI", "updatePersonalQuickStart", Bind<&Users::UpdatePersonalQuickStart>},
    {"PUT", "/v1/users/{userId:%s}/avatar", false, "usersAPI", "updateAvatar", Bind<&Users::UpdateAvatar>},  // 92
    {"POST", "/v1/user-activation", true, "usersAPI", "activateUser", Bind<&Users::ActivateUser>},  // 93
    {"POST", "/v1/user-activation-token-validation", true,  // 94
     "usersAPI", "validateUserActivationToken", Bind<&Users::ValidateUserActivationToken>},
    {"GET", "/v1/users/{userId:%s}/shared-drives", false,  // 95
     "userSharedDriveAPI", "getUserSharedDrives", Bind<&Users::GetUserSharedDrives>},
    {"POST", "/v1/users/{userId:%s}/shared-drives", false,  // 96
     "userSharedDriveAPI", "addUserSharedDrives", Bind<&Users::AddUserSharedDrives>},
    {"PUT", "/v1/users/{userId:%s}/shared-drives", false,  // 97
     "userSharedDriveAPI", "updateUserSharedDrives", Bind<&Users::UpdateUserSharedDrives>},
    {"GET", "/v1/users/me/notification-config", false,  // 98
     "userNotificationAPI", "getNotificationConfig", Bind<&Users::GetNotificationConfig>},
    {"PUT", "/v1/users/me/notification-config", false,  // 99
     "userNotificationAPI", "updateNotificationConfig", Bind<&Users::UpdateNotificationConfig>},
    {"GET", "/v1/storage-profiles", false, "policyAPI", "getPolicies", Bind<&Policies::GetPolicies>},  // 100
    {"GET", "/v1/storage-profiles/{storageProfileId:%s}", false,  // 101
     "policyAPI", "getPolicy", Bind<&Policies::GetPolicy>},
    {"POST", "/v1/shared", false,  // 102
     "sharedDriveMgmtAPI", "createSharedDrive", Bind<&SharedDriveMgmt::CreateSharedDrive>},
    {"GET", "/v1/shared", false,  // 103
     "sharedDriveMgmtAPI", "getSharedDrives", Bind<&SharedDriveMgmt::GetSharedDrives>},
    {"GET", "/v1/shared/{sharedDriveName}", false,  // 104
     "sharedDriveMgmtAPI", "getSharedDrive", Bind<&SharedDriveMgmt::GetSharedDrive>},
    {"PATCH", "/v1/shared/{sharedDriveName}", false,  // 105
     "sharedDriveMgmtAPI", "editSharedDrive", Bind<&SharedDriveMgmt::EditSharedDrive>},
    {"DELETE", "/v1/shared/{sharedDriveName}", false,  // 106
     "sharedDriveMgmtAPI", "deleteSharedDrive", Bind<&SharedDriveMgmt::DeleteSharedDrive>},
    {"POST", "/v1/files", false, "filesAPI", "uploadFile", Bind<&Uploads::UploadFile>},  // 107
    {"HEAD", "/v1/files/{uploadID:%s}", false, "filesAPI", "checkFile", Bind<&Uploads::CheckFile>},  // 108
    {"PATCH", "/v1/files/{uploadID:%s}", false, "filesAPI", "patchFile", Bind<&Uploads::PatchFile>},  // 109
    {"DELETE", "/v1/files/{uploadID:%s}", false, "filesAPI", "deleteFile", Bind<&Uploads::DeleteFile>},  // 110
    {"GET", "/v1/files/{uploadID:%s}", false, "filesAPI", "getUploadStatus", Bind<&Uploads::GetUploadStatus>},  // 111
    {"GET", "/v1/files/{urlPath:.*}", false, "filesAPI", "downloadFiles", Bind<&Downloads::DownloadFiles>},  // 112
    {"GET", "/v1/search", false, "searchAPI", "searchResources", Bind<&Search::SearchResources>},  // 113
    {"GET", "/v1/trash-resources/{urlPath:.*}", false,  // 114
     "trashcanAPI", "getTrashResources", Bind<&Trash::GetTrashResources>},
    {"PUT", "/v1/trash-resources/{urlPath:.*}", false,  // 115
     "trashcanAPI", "restoreTrashResources", Bind<&Trash::RestoreTrashResources>},
    {"DELETE", "/v1/trash-resources/{urlPath:.*}", false,  // 116
     "trashcanAPI", "deleteTrashResources", Bind<&Trash::DeleteTrashResources>},
    {"GET", "/v1/streaming/{streamingPath:.*}", false,  // 117
     "streamingAPI", "getStreaming", Bind<&Downloads::GetStreaming>},
    {"POST", "/v1/archives", false, "archivesAPI", "createArchive", Bind<&Archives::CreateArchive>},  // 118
    {"DELETE", "/v1/archives/{archivePath:.*}", false,  // 119
     "archivesAPI", "deleteArchive", Bind<&Archives::DeleteArchive>},
    {"GET", "/v1/archives/{archivePath:.*}", false,  // 120
     "archivesAPI", "downloadArchive", Bind<&Archives::DownloadArchive>},
    {"GET", "/v1/resources/mydrive/{resourcePath:.*}", false,  // 121
     "myDriveAPI", "getResources", Bind<&Resources::GetResources>},
    {"DELETE", "/v1/resources/mydrive/{resourcePath:.*}", false,  // 122
     "myDriveAPI", "deleteResource", Bind<&Resources::DeleteResource>},
    {"POST", "/v1/resources/mydrive/{resourcePath:.*}", false,  // 123
     "myDriveAPI", "createResource", Bind<&Resources::CreateResource>},
    {"GET", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false,  // 124
     "sharedDriveAPI", "getSharedResources", Bind<&Resources::GetSharedResources>},
    {"POST", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false,  // 125
     "sharedDriveAPI", "createSharedResource", Bind<&Resources::CreateSharedResource>},
    {"DELETE", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false,  // 126
     "sharedDriveAPI", "deleteSharedResource", Bind<&Resources::DeleteSharedResource>},
    {"PATCH", "/v1/resources/{urlPath:.*}", false,  // 127
     "resourceAPI", "copyOrMoveResource", Bind<&StorageResources::CopyOrMoveResource>},
    {"POST", "/v1/resources/batch-operation", false,  // 128
     "resourceAPI", "operateBatchResources", Bind<&StorageResources::OperateBatchResources>},
    {"DELETE", "/v1/resources/batch-operation/{asyncId:%s}", false,  // 129
     "resourceAPI", "cancelResourceBatchOperation", Bind<&StorageResources::CancelResourceBatchOperation>},
    {"GET", "/v1/snapshots/mydrive", false,  // 130
     "pdSnapshotAPI", "getSnapshots", Bind<&Snapshots::GetMyDriveSnapshots>},
    {"POST", "/v1/snapshots/mydrive", false,  // 131
     "pdSnapshotAPI", "takeSnapshot", Bind<&Snapshots::TakeMyDriveSnapshot>},
    {"DELETE", "/v1/snapshots/mydrive", false,  // 132
     "pdSnapshotAPI", "deleteSnapshots", Bind<&Snapshots::DeleteMyDriveSnapshots>},
    {"PATCH", "/v1/snapshots/mydrive/{snapshotId:%s}", false,  // 133
     "pdSnapshotAPI", "updateSnapshot", Bind<&Snapshots::UpdateMyDriveSnapshot>},
    {"DELETE", "/v1/snapshots/mydrive/{snapshotId:%s}", false,  // 134
     "pdSnapshotAPI", "deleteSnapshot", Bind<&Snapshots::DeleteMyDriveSnapshot>},
    {"PUT", "/v1/snapshots/mydrive/{snapshotId:%s}/lock", false,  // 135
     "pdSnapshotAPI", "updateSnapshotLock", Bind<&Snapshots::UpdateMyDriveSnapshotLock>},
    {"POST", "/v1/snapshots/mydrive/{snapshotId:%s}/restorations", false,  // 136
     "pdSnapshotAPI", "restoreSnapshot", Bind<&Snapshots::RestoreMyDriveSnapshot>},
    {"DELETE", "/v1/snapshots/personal/{userId:%s}", false,  // 137
     "pdSnapshotAPI", "deleteUserSnapshots", Bind<&Snapshots::DeleteUserSnapshots>},
    {"GET", "/v1/snapshots/shared/{sharedDriveName}", false,  // 138
     "sdSnapshotAPI", "getSnapshots", Bind<&Snapshots::GetSharedDriveSnapshots>},
    {"POST", "/v1/snapshots/shared/{sharedDriveName}", false,  // 139
     "sdSnapshotAPI", "takeSnapshot", Bind<&Snapshots::TakeSharedDriveSnapshot>},
    {"DELETE", "/v1/snapshots/shared/{sharedDriveName}", false,  // 140
     "sdSnapshotAPI", "deleteSnapshots", Bind<&Snapshots::DeleteSharedDriveSnapshots>},
    {"PATCH", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", false,  // 141
     "sdSnapshotAPI", "updateSnapshot", Bind<&Snapshots::UpdateSharedDriveSnapshot>},
    {"DELETE", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", false,  // 142
     "sdSnapshotAPI", "deleteSnapshot", Bind<&Snapshots::DeleteSharedDriveSnapshot>},
    {"PUT", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/lock", false,  // 143
     "sdSnapshotAPI", "updateSnapshotLock", Bind<&Snapshots::UpdateSharedDriveSnapshotLock>},
    {"POST", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/restorations", false,  // 144
     "sdSnapshotAPI", "restoreSnapshot", Bind<&Snapshots::RestoreSharedDriveSnapshot>},
    {"GET", "/v1/snapshot-settings/mydrive", false,  // 145
     "pdSnapshotSettingAPI", "getSnapshotSetting", Bind<&SnapshotSettings::GetMyDriveSetting>},
    {"PATCH", "/v1/snapshot-settings/mydrive", false,  // 146
     "pdSnapshotSettingAPI", "updateSnapshotSetting", Bind<&SnapshotSettings::UpdateMyDriveSetting>},
    {"GET", "/v1/snapshot-settings/personal", false,  // 147
     "pdSnapshotSettingAPI", "getUsersSnapshotSettings", Bind<&SnapshotSettings::GetUsersSettings>},
    {"GET", "/v1/snapshot-settings/personal/{userId:%s}", false,  // 148
     "pdSnapshotSettingAPI", "getUserSnapshotSetting", Bind<&SnapshotSettings::GetUserSetting>},
    {"PUT", "/v1/snapshot-settings/personal/{userId:%s}", false,  // 149
     "pdSnapshotSettingAPI", "upsertUserSnapshotSetting", Bind<&SnapshotSettings::UpsertUserSetting>},
    {"PATCH", "/v1/snapshot-settings/personal/{userId:%s}", false,  // 150
     "pdSnapshotSettingAPI", "updateUserSnapshotSetting", Bind<&SnapshotSettings::UpdateUserSetting>},
    {"DELETE", "/v1/snapshot-settings/personal/{userId:%s}", false,  // 151
     "pdSnapshotSettingAPI", "deleteUserSnapshotSetting", Bind<&SnapshotSettings::DeleteUserSetting>},
    {"GET", "/v1/snapshot-settings/shared", false,  // 152
     "sdSnapshotSettingAPI", "getSnapshotSettings", Bind<&SnapshotSettings::GetSharedSettings>},
    {"GET", "/v1/snapshot-settings/shared/{sharedDriveName}", false,  // 153
     "sdSnapshotSettingAPI", "getSnapshotSetting", Bind<&SnapshotSettings::GetSharedSetting>},
    {"PUT", "/v1/snapshot-settings/shared/{sharedDriveName}", false,  // 154
     "sdSnapshotSettingAPI", "upsertSnapshotSetting", Bind<&SnapshotSettings::UpsertSharedSetting>},
    {"PATCH", "/v1/snapshot-settings/shared/{sharedDriveName}", false,  // 155
     "sdSnapshotSettingAPI", "updateSnapshotSetting", Bind<&SnapshotSettings::UpdateSharedSetting>},
    {"DELETE", "/v1/snapshot-settings/shared/{sharedDriveName}", false,  // 156
     "sdSnapshotSettingAPI", "deleteSnapshotSetting", Bind<&SnapshotSettings::DeleteSharedSetting>},
    {"GET", "/v1/snapshot-resources/{urlPath:.*}", false,  // 157
     "snapshotResourceAPI", "getResources", Bind<&SnapshotResources::GetResources>},
    {"POST", "/v1/snapshot-resource-restorations", false,  // 158
     "snapshotResourceAPI", "restoreResource", Bind<&SnapshotResources::RestoreResource>},
    {"GET", "/v1/snapshot-deletion", false,  // 159
     "snapshotDeletionAPI", "getDeletion", Bind<&Snapshots::GetDeletion>},
    {"POST", "/v1/cleanup", false, "cleanupAPI", "startCleanup", Bind<&ServiceSettings::StartCleanup>},  // 160
    {"POST", "/v1/remote-backup/tasks", false, "remoteBackupAPI", "createTask", Bind<&Tasks::CreateTask>},  // 161
    {"GET", "/v1/remote-backup/tasks", false, "remoteBackupAPI", "getTasks", Bind<&Tasks::GetTasks>},  // 162
    {"GET", "/v1/remote-backup/tasks/{taskId:%s}", false, "remoteBackupAPI", "getTask", Bind<&Tasks::GetTask>},  // 163
    {"POST", "/v1/remote-backup/check-task/{taskId:%s}", false,  // 164
     "remoteBackupAPI", "checkTask", Bind<&Tasks::CheckTask>},
    {"POST", "/v1/remote-backup/run-task/{taskId:%s}", false,  // 165
     "remoteBackupAPI", "runTask", Bind<&Tasks::RunTask>},
    {"POST", "/v1/remote-backup/stop-task/{taskId:%s}", false,  // 166
     "remoteBackupAPI", "stopTask", Bind<&Tasks::StopTask>},
    {"PATCH", "/v1/remote-backup/tasks/{taskId:%s}", false,  // 167
     "remoteBackupAPI", "patchTask", Bind<&Tasks::PatchTask>},
    {"DELETE", "/v1/remote-backup/tasks/{taskId:%s}", false,  // 168
     "remoteBackupAPI", "deleteTask", Bind<&Tasks::DeleteTask>},
    {"POST", "/v1/remote-backup/tasks-batch-operation", false,  // 169
     "remoteBackupAPI", "operateBatchTasks", Bind<&Tasks::OperateBatchTasks>},
    {"DELETE", "/v1/remote-backup/tasks/{taskId:%s}/dst-dir-rename-required-alert", false,  // 170
     "remoteBackupAPI", "removeDstDirRenameRequiredAlert", Bind<&Tasks::RemoveDstDirRenameRequiredAlert>},
    {"GET", "/v1/remote-backup/error-lists/{taskRunId:%s}/{filename:.*}", false,  // 171
     "remoteBackupAPI", "getErrorList", Bind<&Tasks::GetErrorList>},
    {"POST", "/v2/remote-backup/ncs/decide-inheritance-complete", false,  // 172
     "remoteBackupAPI", "decideInheritanceComplete", Bind<&NCSInheritance::DecideInheritanceComplete>},
    {"GET", "/v2/remote-backup/ncs/inheritance-info", false,  // 173
     "remoteBackupAPI", "inheritanceInfo", Bind<&NCSInheritance::InheritanceInfo>},
    {"GET", "/v1/remote-backup/accounts", false,  // 174
     "remoteBackupAccountAPI", "listAccounts", Bind<&Accounts::ListAccounts>},
    {"DELETE", "/v1/remote-backup/accounts/{accountId:%s}", false,  // 175
     "remoteBackupAccountAPI", "deleteAccount", Bind<&Accounts::DeleteAccount>},
    {"POST", "/v1/remote-backup/check-account/{accountId:%s}", false,  // 176
     "remoteBackupAccountAPI", "checkAccountStatus", Bind<&Accounts::CheckAccountStatus>},
    {"POST", "/v1/encryption/password", false,  // 177
     "encrptionAPI", "setupPassword", Bind<&Encryption::SetupPassword>},
    {"GET", "/v1/encryption/password", false,  // 178
     "encrptionAPI", "getPasswordInfo", Bind<&Encryption::GetPasswordInfo>},
    {"PATCH", "/v1/encryption/password", false,  // 179
     "encrptionAPI", "updatePassword", Bind<&Encryption::UpdatePassword>},
    {"DELETE", "/v1/encryption/password", false,  // 180
     "encrptionAPI", "deletePassword", Bind<&Encryption::DeletePassword>},
    {"GET", "/v1/encryption/key", false, "encrptionAPI", "downloadKey", Bind<&Encryption::DownloadKey>},  // 181
    {"POST", "/v1/encryption/drives", false, "encrptionAPI", "encryptDrives", Bind<&Encryption::EncryptDrives>},  // 182
    {"POST", "/v1/encryption/drive-decryptions", false,  // 183
     "encrptionAPI", "decryptDrives", Bind<&Encryption::DecryptDrives>},
    {"POST", "/v1/encryption/drive-error-deletions", false,  // 184
     "encrptionAPI", "clearDriveEncryptionErrors", Bind<&Encryption::ClearDriveEncryptionErrors>},
    {"GET", "/v1/encryption/drives", false,  // 185
     "encrptionAPI", "getStorageEncryption", Bind<&Encryption::GetStorageEncryption>},
    {"GET", "/v1/encryption/mydrive", false,  // 186
     "encrptionAPI", "getMydriveEncryption", Bind<&Encryption::GetMydriveEncryption>},
    {"POST", "/v1/encryption/query", false,  // 187
     "encrptionAPI", "queryStorageEncryption", Bind<&Encryption::QueryStorageEncryption>},
    {"POST", "/v1/encryption/time-estimation", false,  // 188
     "encrptionAPI", "postTimeEstimation", Bind<&Encryption::PostTimeEstimation>},
    {"GET", "/v1/encryption/lock", false, "encrptionAPI", "getLockInfo", Bind<&Encryption::GetLockInfo>},  // 189
    {"POST", "/v1/encryption/unlock", false, "encrptionAPI", "unlock", Bind<&Encryption::Unlock>},  // 190
    {"POST", "/v1/encryption/auth", false, "encrptionAPI", "auth", Bind<&Encryption::Auth>},  // 191
    {"GET", "/v1/encryption/passwords", false,  // 192
     "encrptionAPI", "getAllPasswordInfo", Bind<&Encryption::GetAllPasswordInfo>},
    {"POST", "/v1/encryption/storage/pools/{poolId}/password", false,  // 193
     "encrptionAPI", "setupPassword", Bind<&Encryption::SetupPassword>},
    {"GET", "/v1/encryption/storage/pools/{poolId}/password", false,  // 194
     "encrptionAPI", "getPasswordInfo", Bind<&Encryption::GetPasswordInfo>},
    {"PATCH", "/v1/encryption/storage/pools/{poolId}/password", false,  // 195
     "encrptionAPI", "updatePassword", Bind<&Encryption::UpdatePassword>},
    {"DELETE", "/v1/encryption/storage/pools/{poolId}/password", false,  // 196
     "encrptionAPI", "deletePassword", Bind<&Encryption::DeletePassword>},
    {"GET", "/v1/encryption/storage/pools/{poolId}/key", false,  // 197
     "encrptionAPI", "downloadKey", Bind<&Encryption::DownloadKey>},
    {"GET", "/v1/encryption/locks", false, "encrptionAPI", "getAllLockInfo", Bind<&Encryption::GetAllLockInfo>},  // 198
    {"GET", "/v1/encryption/storage/pools/{poolId}/lock", false,  // 199
     "encrptionAPI", "getLockInfo", Bind<&Encryption::GetLockInfo>},
    {"POST", "/v1/encryption/storage/pools/{poolId}/unlock", false,  // 200
     "encrptionAPI", "unlock", Bind<&Encryption::Unlock>},
    {"POST", "/v1/encryption/storage/pools/{poolId}/auth", false,  // 201
     "encrptionAPI", "auth", Bind<&Encryption::Auth>},
    {"GET", "/v1/encryption/personal-drive-err-list/{storageProfileId:%s}", false,  // 202
     "encrptionAPI", "downloadPDEncryptionErrList", Bind<&Encryption::DownloadPDEncryptionErrList>},
    {"GET", "/v1/encryption/shared-drive-err-list/{sharedDriveId:%s}", false,  // 203
     "encrptionAPI", "downloadSDEncryptionErrList", Bind<&Encryption::DownloadSDEncryptionErrList>},
    {"POST", "/v1/encryption/migration/drives", false,  // 204
     "encrptionMigrationAPI", "startDriveMigration", Bind<&EncryptionMigration::StartDriveMigration>},
    {"GET", "/v1/encryption/migration/drives", false,  // 205
     "encrptionMigrationAPI", "getDriveMigrationInfo", Bind<&EncryptionMigration::GetDriveMigrationInfo>},
    {"POST", "/v1/encryption/migration-restoration/snapshots/mydrive/{snapshotId:%s}", false,  // 206
     "encrptionMigrationAPI", "startPDSnapshotMigrationAndRestoration",
     Bind<&EncryptionMigration::StartPDSnapshotMigrationAndRestoration>},
    {"GET", "/v1/encryption/migration/snapshots/mydrive/{snapshotId:%s}", false,  // 207
     "encrptionMigrationAPI", "getPDSnapshotMigrationInfo", Bind<&EncryptionMigration::GetPDSnapshotMigrationInfo>},
    {"POST", "/v1/encryption/migration-restoration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", false,  // 208
     "encrptionMigrationAPI", "startSDSnapshotMigrationAndRestoration",
     Bind<&EncryptionMigration::StartSDSnapshotMigrationAndRestoration>},
    {"GET", "/v1/encryption/migration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", false,  // 209
     "encrptionMigrationAPI", "getSDSnapshotMigrationInfo", Bind<&EncryptionMigration::GetSDSnapshotMigrationInfo>},
    {"POST", "/v1/encryption/migration/drives/time-estimation", false,  // 210
     "encrptionMigrationAPI", "getDriveMigrationEstimationTime",
     Bind<&EncryptionMigration::GetDriveMigrationEstimationTime>},
    {"POST", "/v1/encryption/migration/snapshots/mydrive/{snapshotId:%s}/time-estimation", false,  // 211
     "encrptionMigrationAPI", "getPDSnapshotMigrationEstimationTime",
     Bind<&EncryptionMigration::GetPDSnapshotMigrationEstimationTime>},
    // 212
    {"POST", "/v1/encryption/migration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/time-estimation", false,
     "encrptionMigrationAPI", "getSDSnapshotMigrationEstimationTime",
     Bind<&EncryptionMigration::GetSDSnapshotMigrationEstimationTime>},
    {"POST", "/v1/storage/drives/restore", false,  // 213
     "utilAPI", "restoreDrivesAccess", Bind<&Util::RestoreDrivesAccess>},
}};

std::string FormatPath(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += kUUIDPattern;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string SectionText(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The handler objects of the families; an entry whose family has none gets
// its placeholder.
void BuildFamilies(frame::API& api, Options& options, std::shared_ptr<search::SearchHandler>& search_handler,
                   std::function<void()>& stop, Families& families) {
  const auto& deps = api.Deps();
  auto util_deps = std::make_shared<util::Deps>();
  util_deps->raw_db = deps.raw_db;
  util_deps->pool_states = std::move(options.pool_states);
  util_deps->blacklist_path = SectionText(deps.blacklist.Json(), "path");
  util_deps->log = api.Base()->logger;
  Of<Util>(families) = std::make_shared<util::UtilAPI>(util_deps);

  auto qva = std::move(options.qva_auth);
  qva.log = api.Base()->logger;
  if (!qva.db_service) qva.db_service = deps.db_service;
  Of<QVAAuth>(families) = std::make_shared<qvaauth::QVAAuthAPIHandler>(std::move(qva));

  auto reports = std::move(options.access);
  reports.log = api.Base()->logger;
  if (!reports.db) reports.db = api.Base()->RawDB();
  Of<Access>(families) = std::make_shared<access::AccessAPIHandler>(std::move(reports));

  auto mgmt_deps = std::move(options.shared_drive_mgmt);
  mgmt_deps.log = api.Base()->logger;
  if (!mgmt_deps.db_service) mgmt_deps.db_service = deps.db_service;
  if (!mgmt_deps.zdc) mgmt_deps.zdc = api.Base()->zdc;
  Of<SharedDriveMgmt>(families) = std::make_shared<shareddrivemgmt::SharedDriveMgmtAPIHandler>(std::move(mgmt_deps));

  auto files_deps = std::move(options.files_upload);
  files_deps.log = api.Base()->logger;
  if (!files_deps.db) files_deps.db = api.Base()->RawDB();
  Of<Uploads>(families) = std::make_shared<uploadapi::FilesAPIHandler>(std::move(files_deps));

  auto archive_deps = std::move(options.archives);
  archive_deps.log = api.Base()->logger;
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
  search_handler = Of<Search>(families);

  Of<Policies>(families) = std::make_shared<policyapi::PolicyAPIHandler>(api.Base());

  auto storage_deps = std::move(options.storage);
  storage_deps.log = api.Base()->logger;
  if (!storage_deps.db_service) storage_deps.db_service = deps.db_service;
  auto resource_ops_deps = std::move(storage_deps.resources);
  resource_ops_deps.log = api.Base()->logger;
  if (!resource_ops_deps.pool_states) resource_ops_deps.pool_states = util_deps->pool_states;
  Of<Storage>(families) = std::make_shared<storagev1::StorageAPIHandler>(api.Base(), std::move(storage_deps));
  Of<StorageResources>(families) = std::make_shared<storagev1::ResourceAPIHandler>(std::move(resource_ops_deps));
  stop = [resource_ops = Of<StorageResources>(families)] { resource_ops->Shutdown(); };

  auto snapshot_deps = std::move(options.snapshots);
  snapshot_deps.log = api.Base()->logger;
  if (!snapshot_deps.pool_states) snapshot_deps.pool_states = util_deps->pool_states;
  Of<SnapshotSettings>(families) = std::make_shared<snapshotapi::SnapshotSettingAPI>(api.Base(), snapshot_deps);
  Of<Snapshots>(families) = std::make_shared<snapshotapi::SnapshotAPI>(api.Base(), std::move(snapshot_deps));
  auto snapshot_resource_deps = std::move(options.snapshot_resources);
  snapshot_resource_deps.log = api.Base()->logger;
  if (!snapshot_resource_deps.pool_states) snapshot_resource_deps.pool_states = util_deps->pool_states;
  Of<SnapshotResources>(families) =
      std::make_shared<snapshotapi::SnapshotResourceAPI>(api.Base(), std::move(snapshot_resource_deps));

  auto encryption_deps = std::move(options.encryption);
  encryption_deps.log = api.Base()->logger;
  if (!encryption_deps.checkers) encryption_deps.checkers = api.Deps().str_checker_factory;
  Of<Encryption>(families) = std::make_shared<encryptionapi::EncryptionAPI>(api.Base(), encryption_deps);
  Of<EncryptionMigration>(families) =
      std::make_shared<encryptionapi::EncryptionMigrationAPI>(api.Base(), std::move(encryption_deps));

  auto remote_backup_deps = std::move(options.remote_backup);
  remote_backup_deps.log = api.Base()->logger;
  if (!remote_backup_deps.tasks && deps.remote_backup_task_manager) {
    remote_backup_deps.tasks = std::make_shared<remotebackupapi::TaskManagerService>(deps.remote_backup_task_manager);
  }
  Of<Tasks>(families) = std::make_shared<remotebackupapi::RemoteBackupAPI>(std::move(remote_backup_deps));
  auto account_deps = std::move(options.remote_backup_accounts);
  account_deps.log = api.Base()->logger;
  Of<Accounts>(families) = std::make_shared<remotebackupapi::AccountAPI>(std::move(account_deps));
  auto destination_deps = std::move(options.remote_backup_destinations);
  destination_deps.log = api.Base()->logger;
  Of<Destinations>(families) =
      std::make_shared<remotebackupapi::DestinationAPI>(std::move(destination_deps));
  auto ncs_deps = std::move(options.ncs);
  ncs_deps.log = api.Base()->logger;
  if (!ncs_deps.db) ncs_deps.db = api.Base()->RawDB();
  Of<NCS>(families) = std::make_shared<ncsapi::NCSAPIHandler>(std::move(ncs_deps));

  Of<Users>(families) = usersapi::NewUsersAPI(api, std::move(options.users));
  Of<Identity>(families) = usersapi::NewIdentityAPI(api, std::move(options.identity));
  Of<OAuth2>(families) = std::move(options.oauth2);
  // The cloud storage inheritance routes, with the task routes' manager check.
  Of<NCSInheritance>(families) = std::make_shared<ncsapi::InheritanceAPI>(
      ncsapi::InheritanceDeps{.log = api.Base()->logger,
                              .check_manager = Of<Tasks>(families)->deps().check_manager,
                              .complete_all =
                                  [tm = deps.remote_backup_task_manager](const vask::ctx::Context& ctx) {
                                    if (!tm) throw vask::errors::Unavailable("remote backup is not available");
                                    tm->CompleteAllNCSInheritance(ctx);
                                  },
                              .db = api.Base()->RawDB(),
                              .send_error = remotebackupapi::SendRemoteBackupError});
  Of<Groups>(families) = options.groups ? options.groups : groupsapi::NewGroupsAPI(api);
  Of<SystemInfo>(families) = std::move(options.system_info);
  Of<SystemStats>(families) = std::move(options.system_stats);
  Of<ServiceSettings>(families) = std::move(options.service_settings);
  Of<SystemLogs>(families) = std::move(options.system_logs);
}

}  // namespace

Table GetInternalHTTPAPIs(frame::API& api) { return GetInternalHTTPAPIs(api, Options{}); }

Table GetInternalHTTPAPIs(frame::API& api, Options options) {
  Table table;
  Families families;
  BuildFamilies(api, options, table.search, table.stop, families);
  table.routes.reserve(kEntries.size());
  std::vector<std::string> paths;
  paths.reserve(kEntries.size());
  for (const auto& e : kEntries) {
    Route r;
    r.method = std::string(e.method);
    r.path = FormatPath(e.path);
    r.is_public = e.is_public;
    r.handler_name = std::string(e.family) + "." + std::string(e.handler);
    r.handler = e.bound(families);
    if (!r.handler) r.handler = frame::V1NotImplemented(r.handler_name);
    paths.push_back(r.path);
    table.routes.push_back(std::move(r));
  }
  api.AppendRoutePaths(analytics::NormalizeRestfulPaths(paths));
  // The resource handler's worker pool is the only background work of these
  // handler objects: the stop cancels its batches and waits for them.
  return table;
}

void SetInternalHTTPApi(const Table& table, vask::http::router::DocRouter& public_v1,
                        vask::http::router::DocRouter& internal_v1) {
  for (const auto& r : table.routes) {
    auto& router = r.is_public ? public_v1 : internal_v1;
    if (r.method == "GET") {
      router.GET(r.path, r.handler);
    } else if (r.method == "POST") {
      router.POST(r.path, r.handler);
    } else if (r.method == "PUT") {
      router.PUT(r.path, r.handler);
    } else if (r.method == "PATCH") {
      router.PATCH(r.path, r.handler);
    } else if (r.method == "DELETE") {
      router.DELETE(r.path, r.handler);
    } else if (r.method == "HEAD") {
      router.HEAD(r.path, r.handler);
    }
  }
}

}  // namespace sundrel::api::v1routes
