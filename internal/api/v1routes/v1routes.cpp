#include "internal/api/v1routes/v1routes.h"

#include <map>
#include <memory>
#include <tuple>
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

// The handler objects of the families whose entries name their handler
// method, one per class; the other entries find their handler by name.
using Families =
    std::tuple<std::shared_ptr<Groups>, std::shared_ptr<Storage>, std::shared_ptr<StorageResources>,
               std::shared_ptr<Snapshots>, std::shared_ptr<SnapshotSettings>, std::shared_ptr<SnapshotResources>,
               std::shared_ptr<Encryption>, std::shared_ptr<EncryptionMigration>, std::shared_ptr<Tasks>,
               std::shared_ptr<Accounts>, std::shared_ptr<Destinations>, std::shared_ptr<OAuth2>,
               std::shared_ptr<NCS>, std::shared_ptr<NCSInheritance>>;

// The object of class T among the families.
template <class T>
std::shared_ptr<T>& Of(Families& f) {
  return std::get<std::shared_ptr<T>>(f);
}
template <class T>
const std::shared_ptr<T>& Of(const Families& f) {
  return std::get<std::shared_ptr<T>>(f);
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
  std::string_view handler;  // the placeholder's text, and the lookup of entries without a binding
  Binding bound = nullptr;
};

// The table, in serving order: entry 111 must stay before entry 112 so that
// a lone UUID after "/v1/files/" reaches the upload status.
constexpr std::array<Entry, kRouteCount> kEntries = {{
    {"GET", "/v1/health", true, "apiBase", "healthCheck"},  // 1
    {"GET", "/v1/groups", false, "API", "getGroups", Bind<&Groups::GetGroups>},  // 2
    {"POST", "/v1/groups", false, "API", "createGroup", Bind<&Groups::CreateGroup>},  // 3
    {"PATCH", "/v1/groups/{groupId:%s}", false, "API", "editGroup", Bind<&Groups::EditGroup>},  // 4
    {"DELETE", "/v1/groups/{groupId:%s}", false, "API", "deleteGroup", Bind<&Groups::DeleteGroup>},  // 5
    {"GET", "/v1/blacklist", false, "API", "getBlacklist"},  // 6
    {"GET", "/v1/nid/info", false, "nidAPI", "getKelvoInfo"},  // 7
    {"GET", "/identity/global/credential", false, "nidAPI", "getGlobalCredentials"},  // 8
    {"POST", "/identity/users/credential", false, "nidAPI", "getUserCredentials"},  // 9
    {"POST", "/identity/users/credential/smb/rotate", false, "nidAPI", "rotateSMBCredential"},  // 10
    {"GET", "/v1/nlpgo/users/pending", false, "nlpAPI", "getPendingUsers"},  // 11
    {"POST", "/v1/access", false, "accessAPI", "handleAccess"},  // 12
    {"POST", "/v1/unauthenticated-access", true, "accessAPI", "handleUnauthenticatedAccess"},  // 13
    {"GET", "/v1/ncs/status", true, "ncsAPI", "getStatus", Bind<&NCS::GetStatus>},  // 14
    {"GET", "/v1/ncs/status", false, "ncsAPI", "getStatus", Bind<&NCS::GetStatus>},  // 15
    {"PUT", "/v1/ncs/adopt", false, "ncsAPI", "adopt", Bind<&NCS::Adopt>},  // 16
    {"PUT", "/v1/ncs/unadopt", false, "ncsAPI", "unadopt", Bind<&NCS::Unadopt>},  // 17
    {"PUT", "/v1/ncs/migration", false, "ncsAPI", "setMigration", Bind<&NCS::SetMigration>},  // 18
    {"GET", "/v1/systems/device-info", false, "systemAPI", "getDeviceInfo"},  // 19
    {"GET", "/v1/systems/info", true, "systemAPI", "getPublicSystemInfo"},  // 20
    {"GET", "/v1/systems/info", false, "systemAPI", "getSystemInfo"},  // 21
    {"GET", "/v1/systems/performance/file-operations", false, "systemAPI", "getFileOperationPerfStatus"},  // 22
    {"GET", "/v1/systems/assets/{assetName:.*}", false, "systemAPI", "getSystemAssets"},  // 23
    {"GET", "/v1/systems/identity", false, "systemAPI", "getIdentityInfo"},  // 24
    {"GET", "/v1/systems/nid-enterprise", false, "systemAPI", "getNidEnterpriseInfo"},  // 25
    {"GET", "/v1/systems/logs", false, "systemAPI", "getSystemLogs"},  // 26
    {"GET", "/v1/systems/logs/keyword-recommendations", false, "systemAPI", "recommendSysLogKeywords"},  // 27
    {"GET", "/v1/systems/online-users", false, "systemAPI", "getOnlineUsers"},  // 28
    {"GET", "/v1/systems/recent-signins", false, "systemAPI", "getRecentSignIns"},  // 29
    {"GET", "/v1/systems/storage-io-stats", false, "systemAPI", "getStorageIOStats"},  // 30
    {"GET", "/v1/systems/snapshot", false, "systemAPI", "getSnapshotOverview"},  // 31
    {"GET", "/v1/systems/snapshot/mydrive", false, "systemAPI", "getPersonalDriveSnapshotSummary"},  // 32
    {"GET", "/v1/systems/snapshot/schedule-overview", false, "systemAPI", "getSnapshotScheduleOverview"},  // 33
    {"GET", "/v1/systems/snapshot/schedule-overview/busy-days", false,  // 34
     "systemAPI", "getSnapshotScheduleBusyDays"},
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
    {"GET", "/v1/settings/summary", false, "systemAPI", "getSettingSummary"},  // 44
    {"PUT", "/v1/settings/summary", false, "systemAPI", "updateSettingSummary"},  // 45
    {"GET", "/v1/settings/preference", false, "systemAPI", "getPreferenceSetting"},  // 46
    {"PUT", "/v1/settings/preference", false, "systemAPI", "updatePreferenceSetting"},  // 47
    {"GET", "/v1/services/settings", false, "systemAPI", "getGlobalServiceSettings"},  // 48
    {"GET", "/v1/services/nfs/advanced-settings", false, "systemAPI", "getNFSAdvancedSettings"},  // 49
    {"PUT", "/v1/services/nfs/advanced-settings", false, "systemAPI", "updateNFSAdvancedSettings"},  // 50
    {"POST", "/v1/services/nfs/test-hostnames", false, "systemAPI", "testNFSHostnames"},  // 51
    {"GET", "/v1/services/smb/advanced-settings", false, "systemAPI", "getSMBAdvancedSettings"},  // 52
    {"PATCH", "/v1/services/smb/advanced-settings", false, "systemAPI", "updateSMBAdvancedSettings"},  // 53
    {"GET", "/v1/services/{serviceName}/settings", false, "systemAPI", "getServiceSettings"},  // 54
    {"PUT", "/v1/services/{serviceName}/settings", false, "systemAPI", "updateServiceSettings"},  // 55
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
    {"POST", "/v1/auth/qva-login-token", false, "qvaAuthAPI", "createQVALoginToken"},  // 79
    {"GET", "/v1/auth/qva-login-token", true, "qvaAuthAPI", "getQVAAuthToken"},  // 80
    {"GET", "/v1/users", false, "usersAPI", "getUsers"},  // 81
    {"POST", "/v1/users", false, "usersAPI", "createUser"},  // 82
    {"DELETE", "/v1/users/{userId:%s}", false, "usersAPI", "removeUser"},  // 83
    {"GET", "/v1/users/{userId:%s}", false, "usersAPI", "getUser"},  // 84
    {"PATCH", "/v1/users/{userId:%s}", false, "usersAPI", "updateUser"},  // 85
    {"PUT", "/v1/users/{userId:%s}/status", false, "usersAPI", "updateUserStatus"},  // 86
    {"POST", "/v1/users/{userId:%s}/invitation", false, "usersAPI", "sendUserInvitation"},  // 87
    {"GET", "/v1/users/me", false, "usersAPI", "getPersonalInfo"},  // 88
    {"POST", "/v1/users/me", false, "usersAPI", "createPersonalInfo"},  // 89
    {"PATCH", "/v1/users/me", false, "usersAPI", "updatePersonalInfo"},  // 90
    {"PUT", "/v1/users/me/quickstart", false, "usersAPI", "updatePersonalQuickStart"},  // 91
    {"PUT", "/v1/users/{userId:%s}/avatar", false, "usersAPI", "updateAvatar"},  // 92
    {"POST", "/v1/user-activation", true, "usersAPI", "activateUser"},  // 93
    {"POST", "/v1/user-activation-token-validation", true, "usersAPI", "validateUserActivationToken"},  // 94
    {"GET", "/v1/users/{userId:%s}/shared-drives", false, "userSharedDriveAPI", "getUserSharedDrives"},  // 95
    {"POST", "/v1/users/{userId:%s}/shared-drives", false, "userSharedDriveAPI", "addUserSharedDrives"},  // 96
    {"PUT", "/v1/users/{userId:%s}/shared-drives", false, "userSharedDriveAPI", "updateUserSharedDrives"},  // 97
    {"GET", "/v1/users/me/notification-config", false, "userNotificationAPI", "getNotificationConfig"},  // 98
    {"PUT", "/v1/users/me/notification-config", false, "userNotificationAPI", "updateNotificationConfig"},  // 99
    {"GET", "/v1/storage-profiles", false, "policyAPI", "getPolicies"},  // 100
    {"GET", "/v1/storage-profiles/{storageProfileId:%s}", false, "policyAPI", "getPolicy"},  // 101
    {"POST", "/v1/shared", false, "sharedDriveMgmtAPI", "createSharedDrive"},  // 102
    {"GET", "/v1/shared", false, "sharedDriveMgmtAPI", "getSharedDrives"},  // 103
    {"GET", "/v1/shared/{sharedDriveName}", false, "sharedDriveMgmtAPI", "getSharedDrive"},  // 104
    {"PATCH", "/v1/shared/{sharedDriveName}", false, "sharedDriveMgmtAPI", "editSharedDrive"},  // 105
    {"DELETE", "/v1/shared/{sharedDriveName}", false, "sharedDriveMgmtAPI", "deleteSharedDrive"},  // 106
    {"POST", "/v1/files", false, "filesAPI", "uploadFile"},  // 107
    {"HEAD", "/v1/files/{uploadID:%s}", false, "filesAPI", "checkFile"},  // 108
    {"PATCH", "/v1/files/{uploadID:%s}", false, "filesAPI", "patchFile"},  // 109
    {"DELETE", "/v1/files/{uploadID:%s}", false, "filesAPI", "deleteFile"},  // 110
    {"GET", "/v1/files/{uploadID:%s}", false, "filesAPI", "getUploadStatus"},  // 111
    {"GET", "/v1/files/{urlPath:.*}", false, "filesAPI", "downloadFiles"},  // 112
    {"GET", "/v1/search", false, "searchAPI", "searchResources"},  // 113
    {"GET", "/v1/trash-resources/{urlPath:.*}", false, "trashcanAPI", "getTrashResources"},  // 114
    {"PUT", "/v1/trash-resources/{urlPath:.*}", false, "trashcanAPI", "restoreTrashResources"},  // 115
    {"DELETE", "/v1/trash-resources/{urlPath:.*}", false, "trashcanAPI", "deleteTrashResources"},  // 116
    {"GET", "/v1/streaming/{streamingPath:.*}", false, "streamingAPI", "getStreaming"},  // 117
    {"POST", "/v1/archives", false, "archivesAPI", "createArchive"},  // 118
    {"DELETE", "/v1/archives/{archivePath:.*}", false, "archivesAPI", "deleteArchive"},  // 119
    {"GET", "/v1/archives/{archivePath:.*}", false, "archivesAPI", "downloadArchive"},  // 120
    {"GET", "/v1/resources/mydrive/{resourcePath:.*}", false, "myDriveAPI", "getResources"},  // 121
    {"DELETE", "/v1/resources/mydrive/{resourcePath:.*}", false, "myDriveAPI", "deleteResource"},  // 122
    {"POST", "/v1/resources/mydrive/{resourcePath:.*}", false, "myDriveAPI", "createResource"},  // 123
    {"GET", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false,  // 124
     "sharedDriveAPI", "getSharedResources"},
    {"POST", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false,  // 125
     "sharedDriveAPI", "createSharedResource"},
    {"DELETE", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false,  // 126
     "sharedDriveAPI", "deleteSharedResource"},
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
    {"POST", "/v1/cleanup", false, "cleanupAPI", "startCleanup"},  // 160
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
    {"POST", "/v1/storage/drives/restore", false, "utilAPI", "restoreDrivesAccess"},  // 213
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

// The handlers built so far, by "<family>.<method>", and the objects of the
// families bound by method; every other entry gets its placeholder.
std::map<std::string, HandlerFunc, std::less<>> BuiltHandlers(frame::API& api, Options& options,
                                                             std::shared_ptr<search::SearchHandler>& search_handler,
                                                             std::function<void()>& stop, Families& families) {
  const auto& deps = api.Deps();
  auto util_deps = std::make_shared<util::Deps>();
  util_deps->raw_db = deps.raw_db;
  util_deps->pool_states = std::move(options.pool_states);
  util_deps->blacklist_path = SectionText(deps.blacklist.Json(), "path");
  util_deps->log = api.Base()->logger;

  auto qva = std::move(options.qva_auth);
  qva.log = api.Base()->logger;
  if (!qva.db_service) qva.db_service = deps.db_service;
  auto qva_auth = std::make_shared<qvaauth::QVAAuthAPIHandler>(std::move(qva));

  auto reports = std::move(options.access);
  reports.log = api.Base()->logger;
  if (!reports.db) reports.db = api.Base()->RawDB();
  auto access_api = std::make_shared<access::AccessAPIHandler>(std::move(reports));

  auto mgmt_deps = std::move(options.shared_drive_mgmt);
  mgmt_deps.log = api.Base()->logger;
  if (!mgmt_deps.db_service) mgmt_deps.db_service = deps.db_service;
  if (!mgmt_deps.zdc) mgmt_deps.zdc = api.Base()->zdc;
  auto mgmt = std::make_shared<shareddrivemgmt::SharedDriveMgmtAPIHandler>(std::move(mgmt_deps));

  auto files_deps = std::move(options.files_upload);
  files_deps.log = api.Base()->logger;
  if (!files_deps.db) files_deps.db = api.Base()->RawDB();
  auto files = std::make_shared<uploadapi::FilesAPIHandler>(std::move(files_deps));

  auto archive_deps = std::move(options.archives);
  archive_deps.log = api.Base()->logger;
  if (!archive_deps.pool_states) archive_deps.pool_states = util_deps->pool_states;
  auto archives_api = std::make_shared<archives::ArchivesAPIHandler>(std::move(archive_deps));

  auto trash_deps = std::move(options.trashcan);
  trash_deps.log = api.Base()->logger;
  if (!trash_deps.pool_states) trash_deps.pool_states = util_deps->pool_states;
  auto trash = std::make_shared<trashcan::TrashcanAPIHandler>(std::move(trash_deps));

  auto resource_deps = std::move(options.resources);
  resource_deps.log = api.Base()->logger;
  if (!resource_deps.pool_states) resource_deps.pool_states = util_deps->pool_states;
  auto res = std::make_shared<resources::ResourcesAPIHandler>(std::move(resource_deps));

  auto download_deps = std::move(options.downloads);
  download_deps.log = api.Base()->logger;
  if (!download_deps.pool_states) download_deps.pool_states = util_deps->pool_states;
  auto downloads = std::make_shared<filedownload::DownloadAPIHandler>(std::move(download_deps));

  auto search_deps = std::move(options.search);
  search_deps.log = api.Base()->logger;
  if (!search_deps.pool_states) search_deps.pool_states = util_deps->pool_states;
  auto search_api = std::make_shared<search::SearchHandler>(std::move(search_deps));
  search_handler = search_api;

  auto policies = std::make_shared<policyapi::PolicyAPIHandler>(api.Base());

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
  if (!encryption_deps.checkers) encryption_deps.checkers = api.Base()->str_checker_factory;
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

  std::map<std::string, HandlerFunc, std::less<>> out;
  out["policyAPI.getPolicies"] = [policies](Context& c) { policies->GetPolicies(c); };
  out["policyAPI.getPolicy"] = [policies](Context& c) { policies->GetPolicy(c); };
  out["apiBase.healthCheck"] = [util_deps](Context& c) { util::HealthCheck(c, *util_deps); };
  out["API.getBlacklist"] = [util_deps](Context& c) { util::GetBlacklist(c, *util_deps); };
  out["utilAPI.restoreDrivesAccess"] = [](Context& c) { util::RestoreDrivesAccess(c); };
  out["qvaAuthAPI.createQVALoginToken"] = [qva_auth](Context& c) { qva_auth->CreateQVALoginToken(c); };
  out["qvaAuthAPI.getQVAAuthToken"] = [qva_auth](Context& c) { qva_auth->GetQVAAuthToken(c); };
  out["accessAPI.handleAccess"] = [access_api](Context& c) { access_api->HandleAccess(c); };
  out["accessAPI.handleUnauthenticatedAccess"] = [access_api](Context& c) {
    access_api->HandleUnauthenticatedAccess(c);
  };
  out["sharedDriveMgmtAPI.createSharedDrive"] = [mgmt](Context& c) { mgmt->CreateSharedDrive(c); };
  out["sharedDriveMgmtAPI.getSharedDrives"] = [mgmt](Context& c) { mgmt->GetSharedDrives(c); };
  out["sharedDriveMgmtAPI.getSharedDrive"] = [mgmt](Context& c) { mgmt->GetSharedDrive(c); };
  out["sharedDriveMgmtAPI.deleteSharedDrive"] = [mgmt](Context& c) { mgmt->DeleteSharedDrive(c); };
  out["sharedDriveMgmtAPI.editSharedDrive"] = [mgmt](Context& c) { mgmt->EditSharedDrive(c); };
  out["filesAPI.uploadFile"] = [files](Context& c) { files->UploadFile(c); };
  out["filesAPI.checkFile"] = [files](Context& c) { files->CheckFile(c); };
  out["filesAPI.patchFile"] = [files](Context& c) { files->PatchFile(c); };
  out["filesAPI.deleteFile"] = [files](Context& c) { files->DeleteFile(c); };
  out["filesAPI.getUploadStatus"] = [files](Context& c) { files->GetUploadStatus(c); };
  out["filesAPI.downloadFiles"] = [downloads](Context& c) { downloads->DownloadFiles(c); };
  out["streamingAPI.getStreaming"] = [downloads](Context& c) { downloads->GetStreaming(c); };
  out["trashcanAPI.getTrashResources"] = [trash](Context& c) { trash->GetTrashResources(c); };
  out["trashcanAPI.restoreTrashResources"] = [trash](Context& c) { trash->RestoreTrashResources(c); };
  out["trashcanAPI.deleteTrashResources"] = [trash](Context& c) { trash->DeleteTrashResources(c); };
  out["myDriveAPI.getResources"] = [res](Context& c) { res->GetResources(c); };
  out["myDriveAPI.deleteResource"] = [res](Context& c) { res->DeleteResource(c); };
  out["myDriveAPI.createResource"] = [res](Context& c) { res->CreateResource(c); };
  out["sharedDriveAPI.getSharedResources"] = [res](Context& c) { res->GetSharedResources(c); };
  out["sharedDriveAPI.createSharedResource"] = [res](Context& c) { res->CreateSharedResource(c); };
  out["sharedDriveAPI.deleteSharedResource"] = [res](Context& c) { res->DeleteSharedResource(c); };
  out["archivesAPI.createArchive"] = [archives_api](Context& c) { archives_api->CreateArchive(c); };
  out["archivesAPI.deleteArchive"] = [archives_api](Context& c) { archives_api->DeleteArchive(c); };
  out["archivesAPI.downloadArchive"] = [archives_api](Context& c) { archives_api->DownloadArchive(c); };
  out["searchAPI.searchResources"] = [search_api](Context& c) { search_api->SearchResources(c); };
  for (auto& [key, handler] : usersapi::V1Handlers(usersapi::NewUsersAPI(api, std::move(options.users)))) {
    out[key] = std::move(handler);
  }
  for (auto& [key, handler] : usersapi::IdentityHandlers(usersapi::NewIdentityAPI(api, std::move(options.identity)))) {
    out[key] = std::move(handler);
  }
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
  for (auto& [key, handler] : options.system) out[key] = std::move(handler);
  return out;
}

}  // namespace

Table GetInternalHTTPAPIs(frame::API& api) { return GetInternalHTTPAPIs(api, Options{}); }

Table GetInternalHTTPAPIs(frame::API& api, Options options) {
  Table table;
  Families families;
  auto built = BuiltHandlers(api, options, table.search, table.stop, families);
  table.routes.reserve(kEntries.size());
  std::vector<std::string> paths;
  paths.reserve(kEntries.size());
  for (const auto& e : kEntries) {
    Route r;
    r.method = std::string(e.method);
    r.path = FormatPath(e.path);
    r.is_public = e.is_public;
    r.handler_name = std::string(e.family) + "." + std::string(e.handler);
    if (e.bound) {
      r.handler = e.bound(families);
    } else if (auto it = built.find(r.handler_name); it != built.end()) {
      r.handler = it->second;
    }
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
