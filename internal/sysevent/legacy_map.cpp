/*
 * Turns a fixed table of legacy keys into event definitions once, on first use, and answers each
 * query from that result. The definitions are reachable in two ways: by key for the single lookup,
 * and in table order for the filters. A filter first resolves its input texts into a set, then
 * makes one pass over the ordered entries and tests each definition against that set. The category
 * is not written in the table but derived from the type through the catalog's own category tables.
 * After the build nothing writes to the map; a key it lacks gets a separate definition that is not
 * added to it.
 */
#include "internal/sysevent/legacy_map.h"

#include <set>
#include <unordered_map>

#include "internal/sysevent/tables.h"
#include "proto/sysevent/sysevent.pb.h"

#include "vask/strings/strings.h"

namespace sundrel::sysevent {
namespace {

// One table row, made only of enums and pointers to string literals so that the table can be
// constexpr. The literals last for the whole run of the program, which lets the map keep plain
// views of the keys instead of copies.
struct LegacyRow {
  // Must be unique in the table. With a duplicate, the ordered entries would hold both rows and a
  // filter could return the key twice, while the lookup by key would keep just one of them.
  const char* key;
  // Also decides the category, through CategoryOf, so a changed type may move the key to another
  // category.
  Type type;
  Severity severity;
  const char* general_name;  // null: the key has none
  // Unlike the general name this must not be null: Map() hands it to set_title without a check.
  const char* title;
};

// Grouped by type; the category follows from the type. The filters answer in
// this order.
constexpr LegacyRow kLegacyRows[] = {
    // user_access
    {"webAccessSucceeded", TYPE_USER_ACCESS, SEVERITY_LOW, "SundrelAccessed", "Sundrel Accessed"},
    {"webAccessUnauthenticated", TYPE_USER_ACCESS, SEVERITY_MEDIUM, "SundrelAccessFailed", "Sundrel Access Failed"},
    {"smbAccessSucceeded", TYPE_USER_ACCESS, SEVERITY_LOW, "SundrelAccessed", "Sundrel Accessed"},
    {"sharedLinkAccessed", TYPE_USER_ACCESS, SEVERITY_LOW, "SharedLinkAccessSuccessful",
     "Shared Link Access Successful"},
    {"sharedLinkAccessFailed", TYPE_USER_ACCESS, SEVERITY_MEDIUM, "SharedLinkAccessFailed",
     "Shared Link Access Failed"},
    {"sharedLinkRemovedDueToTooManyFailedAttempts", TYPE_USER_ACCESS, SEVERITY_HIGH,
     "SharedLinkRemovedAfterFailedAttempts",
     "Shared Link Removed After Failed Attempts"},
    // user_and_drive_management
    {"adminAdded", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "AdminAdded", "Admin Added"},
    {"adminAddedWithPersonalDrive", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "AdminAdded", "Admin Added"},
    {"userAdded", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "UserAdded", "User Added"},
    {"userAddedWithPersonalDrive", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "UserAdded", "User Added"},
    {"userActivated", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "UserReactivated", "User Reactivated"},
    {"userActivatedWithPersonalDrive", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "UserReactivated",
     "User Reactivated"},
    {"userDeactivated", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "UserDeactivated", "User Deactivated"},
    {"userDeactivatedWithPersonalDrive", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "UserDeactivated",
     "User Deactivated"},
    {"userDeleted", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "UserDeleted", "User Deleted"},
    {"userDeletedWithPersonalDrive", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "UserDeleted", "User Deleted"},
    {"adminDeactivatedWithPersonalDrive", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "AdminDeactivated",
     "Admin Deactivated"},
    {"adminActivatedWithPersonalDrive", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "AdminReactivated",
     "Admin Reactivated"},
    {"adminDeleted", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "AdminRemoved", "Admin Removed"},
    {"adminDeletedWithPersonalDrive", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "AdminRemoved", "Admin Removed"},
    {"resetPassword", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "FileServicesPasswordReset",
     "File Services Password Reset"},
    {"personalDriveTransferred", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "PersonalDriveTransferred",
     "Personal Drive Transferred"},
    {"myDriveActivated", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "PersonalDriveActivated",
     "Personal Drive Activated"},
    {"myDriveDeactivated", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "PersonalDriveDeactivated",
     "Personal Drive Deactivated"},
    {"myDriveDeleted", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "PersonalDriveDeleted", "Personal Drive Deleted"},
    {"myDriveLimitChanged", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "PersonalDriveStorageSizeChanged",
     "Personal Drive Storage Size Changed"},
    {"myDriveStorageUsageApproachingLimit", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "PersonalDriveAlmostFull",
     "Personal Drive Almost Full"},
    {"myDriveStorageUsageLimitReached", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "PersonalDriveFull",
     "Personal Drive Full"},
    {"sharedDriveAdded", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "SharedDriveCreated", "Shared Drive Created"},
    {"sharedDriveActivated", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "SharedDriveReactivated",
     "Shared Drive Reactivated"},
    {"sharedDriveDeactivated", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "SharedDriveDeactivated",
     "Shared Drive Deactivated"},
    {"sharedDriveDeleted", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_HIGH, "SharedDriveDeleted", "Shared Drive Deleted"},
    {"sharedDriveLimitChanged", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "SharedDriveStorageSizeChanged",
     "Shared Drive Storage Size Changed"},
    {"sharedDriveRenamed", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "SharedDriveRenamed", "Shared Drive Renamed"},
    {"sharedDrivePermissionAdded", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "SharedDrivePermissionUpdated",
     "Shared Drive Permission Updated"},
    {"sharedDrivePermissionDeleted", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "SharedDrivePermissionUpdated",
     "Shared Drive Permission Updated"},
    {"sharedDriveStorageUsageApproachingLimit", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM,
     "SharedDriveAlmostFull",
     "Shared Drive Almost Full"},
    {"sharedDriveStorageUsageLimitReached", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM, "SharedDriveFull",
     "Shared Drive Full"},
    {"sharedDriveUserGroupPermissionAdded", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "SharedDriveAddedToUserGroup",
     "Shared Drive Added to User Group"},
    {"sharedDriveUserGroupPermissionDeleted", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_MEDIUM,
     "SharedDriveRemovedFromUserGroup",
     "Shared Drive Removed from User Group"},
    {"myDriveRevoked", TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, nullptr, "Personal Drive Revoked"},
    // usb_activity
    {"usbDriveMounted", TYPE_USB_ACTIVITY, SEVERITY_LOW, "UsbDriveMounted", "USB Drive Mounted"},
    {"usbDriveEjected", TYPE_USB_ACTIVITY, SEVERITY_LOW, "UsbDriveEjected", "USB Drive Ejected"},
    {"usbDriveRemovedUnsafely", TYPE_USB_ACTIVITY, SEVERITY_MEDIUM, "UsbDriveRemovedUnsafely",
     "USB Drive Removed Unsafely"},
    {"usbDriveNotRecognized", TYPE_USB_ACTIVITY, SEVERITY_LOW, "UsbDriveNotRecognized", "USB Drive Not Recognized"},
    // file_activity
    {"sharedLinkCreated", TYPE_FILE_ACTIVITY, SEVERITY_LOW, "SharedLinkCreated", "Shared Link Created"},
    {"sharedLinkCreatedWithExpiration", TYPE_FILE_ACTIVITY, SEVERITY_LOW, "SharedLinkCreated", "Shared Link Created"},
    {"sharedLinkRemoved", TYPE_FILE_ACTIVITY, SEVERITY_LOW, "SharedLinkRemoved", "Shared Link Removed"},
    // storage_pool
    {"storageFailed", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayFailed", "Storage Pool Array Failed"},
    {"storageAtRisk", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayAtRisk", "Storage Pool Array at Risk"},
    {"storagePoolFailed", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayFailed", "Storage Pool Array Failed"},
    {"storagePoolAtRisk", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayAtRisk",
     "Storage Pool Array at Risk"},
    {"storagePoolUsageApproachingLimit", TYPE_STORAGE_POOL, SEVERITY_MEDIUM, "StoragePoolAlmostFull",
     "Storage Pool Almost Full"},
    {"storagePoolUsageLimitReached", TYPE_STORAGE_POOL, SEVERITY_HIGH, "StoragePoolFull", "Storage Pool Full"},
    {"storagePoolStorageFound", TYPE_STORAGE_POOL, SEVERITY_MEDIUM, "NorviStoragePoolFound",
     "Norvi Storage Pool Found"},
    {"storagePoolNoDataProtection", TYPE_STORAGE_POOL, SEVERITY_MEDIUM, "StoragePoolLacksDataProtection",
     "Storage Pool Lacks Data Protection"},
    {"storagePoolCreated", TYPE_STORAGE_POOL, SEVERITY_LOW, "StoragePoolCreated", "Storage Pool Created"},
    {"storagePoolSynced", TYPE_STORAGE_POOL, SEVERITY_LOW, "StoragePoolSynced", "Storage Pool Synced"},
    {"storagePoolExpanded", TYPE_STORAGE_POOL, SEVERITY_LOW, "StoragePoolExpanded", "Storage Pool Expanded"},
    {"storagePoolRepaired", TYPE_STORAGE_POOL, SEVERITY_MEDIUM, "StoragePoolRepaired", "Storage Pool Repaired"},
    {"storagePoolRAIDTypeUpdated", TYPE_STORAGE_POOL, SEVERITY_LOW, "StoragePoolUpdatedRaidType",
     "Storage Pool Updated RAID Type"},
    {"storagePoolNotFound", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolNotFound", "Storage Pool Not Found"},
    {"storagePoolRemoved", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolRemoved", "Storage Pool Removed"},
    {"storagePoolCacheRemoved", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolAndSsdCacheRemoved",
     "Storage Pool and SSD Cache Removed"},
    {"consoleStorageUsageApproachingLimit", TYPE_STORAGE_POOL, SEVERITY_MEDIUM, "StoragePoolAlmostFull",
     "Storage Pool Almost Full"},
    {"consoleStorageUsageLimitReached", TYPE_STORAGE_POOL, SEVERITY_HIGH, "StoragePoolFull", "Storage Pool Full"},
    // drive
    {"storageDriveInsertedOptimal", TYPE_DRIVE, SEVERITY_LOW, "DriveInserted", "Drive Inserted"},
    {"storageDriveInsertedHasErrors", TYPE_DRIVE, SEVERITY_MEDIUM, "DriveInserted", "Drive Inserted"},
    {"storageDriveInsertedSmaller", TYPE_DRIVE, SEVERITY_MEDIUM, "DriveInserted", "Drive Inserted"},
    {"storageDriveAtRisk", TYPE_DRIVE, SEVERITY_VERY_HIGH, "DriveAtRisk", "Drive at Risk"},
    {"storageDriveFailed", TYPE_DRIVE, SEVERITY_VERY_HIGH, "DriveFailed", "Drive Failed"},
    {"storageDriveRemoved", TYPE_DRIVE, SEVERITY_VERY_HIGH, "DriveEjected", "Drive Ejected"},
    // hot_spare
    {"storageGlobalSpareAssigned", TYPE_HOT_SPARE, SEVERITY_LOW, "GlobalHotSpareAssignedForRepair",
     "Global Hot Spare Assigned for Repair"},
    {"storageGlobalSpareSmaller", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "LimitedHotSpareCompatibility",
     "Limited Hot Spare Compatibility"},
    {"storageGlobalSpareSlower", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "LimitedHotSpareCompatibility",
     "Limited Hot Spare Compatibility"},
    {"storageGlobalSpareSmallerSlower", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "LimitedHotSpareCompatibility",
     "Limited Hot Spare Compatibility"},
    {"storageGlobalSpareSectorNotSupported", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "LimitedHotSpareCompatibility",
     "Limited Hot Spare Compatibility"},
    {"storageGlobalSpareAtRisk", TYPE_HOT_SPARE, SEVERITY_VERY_HIGH, "GlobalHotSpareAtRisk",
     "Global Hot Spare at Risk"},
    {"storageGlobalSpareFailed", TYPE_HOT_SPARE, SEVERITY_VERY_HIGH, "GlobalHotSpareFailed", "Global Hot Spare Failed"},
    {"storageGlobalSpareSwipedIn", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "GlobalHotSpareAssignedForRepair",
     "Global Hot Spare Assigned for Repair"},
    {"storageGlobalSpareRemoved", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "GlobalHotSpareRemoved", "Global Hot Spare Removed"},
    // ssd_cache
    {"storageCacheAssignedWith1", TYPE_SSD_CACHE, SEVERITY_LOW, "SsdCacheAssigned", "SSD Cache Assigned"},
    {"storageCacheAssignedWith2", TYPE_SSD_CACHE, SEVERITY_LOW, "SsdCacheAssigned", "SSD Cache Assigned"},
    {"storageCacheModeUpdated", TYPE_SSD_CACHE, SEVERITY_LOW, "SsdCacheUpdated", "SSD Cache Updated"},
    {"storageCacheRemoved", TYPE_SSD_CACHE, SEVERITY_VERY_HIGH, "SsdCacheRemoved", "SSD Cache Removed"},
    // backups
    {"remoteBackupTaskCreated", TYPE_BACKUPS, SEVERITY_LOW, "BackupTaskCreated", "Backup Task Created"},
    {"remoteBackupTaskDeleted", TYPE_BACKUPS, SEVERITY_LOW, "BackupTaskDeleted", "Backup Task Deleted"},
    {"remoteBackupTaskRunCompleted", TYPE_BACKUPS, SEVERITY_LOW, "BackupTaskCompleted", "Backup Task Completed"},
    {"remoteBackupTaskRunPartiallySuccessful", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskPartiallyCompleted",
     "Backup Task Partially Completed"},
    {"remoteBackupTaskRunConnFailed", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunDstNotFound", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunSrcNotFound", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunFailed", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunMultiErrors", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunDstStorageFull", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunDrivesLocked", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunAuthFailed", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunRemoteAccessDisabled", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunB2LimitExceeded", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupDstDirRenameSucceeded", TYPE_BACKUPS, SEVERITY_LOW, "BackupTaskUpdated", "Backup Task Updated"},
    {"remoteBackupTaskDstDirConflictDetected", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskPaused", "Backup Task Paused"},
    {"remoteBackupTaskDstDirRenameSkipped", TYPE_BACKUPS, SEVERITY_MEDIUM, "BackupTaskUpdated", "Backup Task Updated"},
    {"remoteBackupTaskDstDirRenameFailed", TYPE_BACKUPS, SEVERITY_HIGH, "BackupTaskPaused", "Backup Task Paused"},
    // snapshots
    {"sharedDriveSnapshotTaken", TYPE_SNAPSHOTS, SEVERITY_LOW, "SnapshotCreated", "Snapshot Created"},
    {"scheduledSharedDriveSnapshotTaken", TYPE_SNAPSHOTS, SEVERITY_LOW, "SnapshotScheduled", "Snapshot Scheduled"},
    {"scheduledPersonalDriveSnapshotTaken", TYPE_SNAPSHOTS, SEVERITY_LOW, "SnapshotScheduled", "Snapshot Scheduled"},
    {"sharedDriveSnapshotGenerationFailed", TYPE_SNAPSHOTS, SEVERITY_MEDIUM, "SnapshotCreationFailed",
     "Snapshot Creation Failed"},
    {"scheduledSharedDriveSnapshotFailedStorageFull", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotCreationFailed",
     "Snapshot Creation Failed"},
    {"scheduledSharedDriveSnapshotFailedAllLocked", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotCreationFailed",
     "Snapshot Creation Failed"},
    {"scheduledPersonalDriveSnapshotFailedStorageFull", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotCreationFailed",
     "Snapshot Creation Failed"},
    {"scheduledPersonalDriveSnapshotFailedAllLocked", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotCreationFailed",
     "Snapshot Creation Failed"},
    {"sharedDriveSnapshotRestored", TYPE_SNAPSHOTS, SEVERITY_MEDIUM, "SnapshotRestored", "Snapshot Restored"},
    {"sharedDriveSnapshotRestorationFailed", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotRestorationFailed",
     "Snapshot Restoration Failed"},
    {"sharedDriveSnapshotDeleted", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotDeleted", "Snapshot Deleted"},
    {"sharedDriveSnapshotsDeleted", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotDeleted", "Snapshot Deleted"},
    {"personalDriveSnapshotDeleted", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotDeleted", "Snapshot Deleted"},
    {"personalDriveSnapshotsDeleted", TYPE_SNAPSHOTS, SEVERITY_HIGH, "SnapshotDeleted", "Snapshot Deleted"},
    // shared_links
    {"fileSharingEnabled", TYPE_SHARED_LINKS, SEVERITY_LOW, "SharedLinksPermissionEnabled",
     "Shared Links Permission Enabled"},
    {"fileSharingDisabled", TYPE_SHARED_LINKS, SEVERITY_MEDIUM, "SharedLinksPermissionDisabled",
     "Shared Links Permission Disabled"},
    // file_services
    {"smbConnectivityEnabled", TYPE_FILE_SERVICES, SEVERITY_LOW, "SmbConnectivityEnabled", "SMB Connectivity Enabled"},
    {"smbConnectivityDisabled", TYPE_FILE_SERVICES, SEVERITY_MEDIUM, "SmbConnectivityDisabled",
     "SMB Connectivity Disabled"},
    {"timeMachineEnabled", TYPE_FILE_SERVICES, SEVERITY_LOW, "TimeMachineEnabled", "Time Machine Enabled"},
    {"timeMachineDisabled", TYPE_FILE_SERVICES, SEVERITY_MEDIUM, "TimeMachineDisabled", "Time Machine Disabled"},
    {"nfsConnectivityEnabled", TYPE_FILE_SERVICES, SEVERITY_LOW, "NfsConnectivityEnabled", "NFS Connectivity Enabled"},
    {"nfsConnectivityDisabled", TYPE_FILE_SERVICES, SEVERITY_MEDIUM, "NfsConnectivityDisabled",
     "NFS Connectivity Disabled"},
    {"nfsConnectionsAdded", TYPE_FILE_SERVICES, SEVERITY_LOW, "NfsConnectionsAdded", "NFS Connections Added"},
    {"nfsConnectionRemoved", TYPE_FILE_SERVICES, SEVERITY_MEDIUM, "NfsConnectionRemoved", "NFS Connection Removed"},
    {"nfsResolveHostnameFailed", TYPE_FILE_SERVICES, SEVERITY_MEDIUM, "InvalidNfsHostname", "Invalid NFS Hostname"},
    {"nfsResolveHostnamesFailed", TYPE_FILE_SERVICES, SEVERITY_MEDIUM, "InvalidNfsHostname", "Invalid NFS Hostname"},
    // drive_encryption
    {"driveEncrypted", TYPE_DRIVE_ENCRYPTION, SEVERITY_LOW, "DriveEncrypted", "Drive Encrypted"},
    {"drivesEncrypted", TYPE_DRIVE_ENCRYPTION, SEVERITY_LOW, "DriveEncrypted", "Drive Encrypted"},
    {"driveDecrypted", TYPE_DRIVE_ENCRYPTION, SEVERITY_MEDIUM, "DriveDecrypted", "Drive Decrypted"},
    {"drivesDecrypted", TYPE_DRIVE_ENCRYPTION, SEVERITY_MEDIUM, "DriveDecrypted", "Drive Decrypted"},
    {"allDrivesDecrypted", TYPE_DRIVE_ENCRYPTION, SEVERITY_HIGH, "DriveEncryptionDisabled",
     "Drive Encryption Disabled"},
    {"allEncryptedDrivesLocked", TYPE_DRIVE_ENCRYPTION, SEVERITY_MEDIUM, "EncryptedDrivesLocked",
     "Encrypted Drives Locked"},
    {"allEncryptedDrivesUnlocked", TYPE_DRIVE_ENCRYPTION, SEVERITY_LOW, "EncryptedDrivesUnlocked",
     "Encrypted Drives Unlocked"},
    {"encryptionKeyUpdated", TYPE_DRIVE_ENCRYPTION, SEVERITY_MEDIUM, "EncryptionKeyUpdated", "Encryption Key Updated"},
    // directory_integration
    {"adForSMBEnabled", TYPE_DIRECTORY_INTEGRATION, SEVERITY_LOW, "DirectoryIntegrationSetUp",
     "Directory Integration for SMB and Time Machine Access Set Up"},
    {"adForSMBDisabled", TYPE_DIRECTORY_INTEGRATION, SEVERITY_MEDIUM, "DirectoryIntegrationDeactivated",
     "Directory Integration for SMB and Time Machine Access Deactivated"},
    {"adForSMBRemoved", TYPE_DIRECTORY_INTEGRATION, SEVERITY_VERY_HIGH, "DirectoryIntegrationRemoved",
     "Directory Integration for SMB and Time Machine Access Removed"},
    {"adForSMBEnableError", TYPE_DIRECTORY_INTEGRATION, SEVERITY_HIGH, "DirectoryIntegrationFailed",
     "Directory Integration for SMB and Time Machine Access Failed"},
    {"adForSMBEnableErrorNoPerm", TYPE_DIRECTORY_INTEGRATION, SEVERITY_HIGH, "DirectoryIntegrationFailed",
     "Directory Integration for SMB and Time Machine Access Failed"},
    // Keys that never had a system log meaning: the empty definition.
    {"driveVersion", TYPE_UNSPECIFIED, SEVERITY_UNSPECIFIED, nullptr, ""},
    {"newDriveUpdate", TYPE_UNSPECIFIED, SEVERITY_UNSPECIFIED, nullptr, ""},
    {"nosVersion", TYPE_UNSPECIFIED, SEVERITY_UNSPECIFIED, nullptr, ""},
};

// Reverse lookup, from a type to the category that lists it. The tables are keyed by name, so each
// category name and each type name is turned into its enum before it is compared. The first
// category that lists the type wins. The nested walk runs once per table row while the map is
// built, not on later queries.
Category CategoryOf(Type type) {
  for (const CategoryDefinition& category : GetAllCategoryDefinition()) {
    const Category c = GetCategoryEnum(category.name);
    for (const TypeDefinition& t : GetCategoryTypes(c)) {
      // A type name that GetTypeEnum does not know resolves to 0 and would match TYPE_UNSPECIFIED
      // here. The rows without a type therefore reach the fallback below only as long as each type
      // listed under a category has a known name.
      if (GetTypeEnum(t.name) == type) return c;
    }
  }
  // Reached when no category lists the type. The row is still mapped, just without a category; a
  // new type left out of the category tables ends up here with no error.
  return CATEGORY_UNSPECIFIED;
}

// Two indexes over the same definitions. Both hold shared pointers to the same objects, so a
// lookup and a filter can't disagree about a key. The string views point into the literals of
// kLegacyRows; a key taken from a temporary string would dangle here.
struct LegacyMap {
  std::vector<std::pair<std::string_view, std::shared_ptr<const EventDefinition>>> entries;  // map order
  // Finds a key without building a std::string. Its iteration order is unspecified, so anything
  // that returns a list has to walk the entries instead.
  std::unordered_map<std::string_view, std::shared_ptr<const EventDefinition>> by_key;
};

// Builds the map on the first call and returns the same one afterwards. Initialization of a
// function-local static runs once even if several threads arrive together; the others wait until
// it is done. The builder must not call Map() again, directly or through a helper, because
// re-entering the initialization of a static is undefined behaviour.
const LegacyMap& Map() {
  static const LegacyMap* map = [] {
    // Never deleted, so no destructor runs for it at exit. References and views into the map stay
    // valid for code that still runs during static destruction.
    auto* m = new LegacyMap;
    // One entry per row, so the vector allocates its storage once and doesn't move entries while
    // it is filled.
    m->entries.reserve(std::size(kLegacyRows));
    for (const LegacyRow& row : kLegacyRows) {
      // Mutable only inside this loop. Once it is stored below as a pointer to const, callers can
      // share it between threads without copying it.
      auto def = std::make_shared<EventDefinition>();
      def->set_category(CategoryOf(row.type));
      def->set_type(row.type);
      def->set_severity(row.severity);
      def->set_title(row.title);
      // Setting the field at all would make has_name() true. Four keys have no general name,
      // myDriveRevoked and the three at the end of the table, and they must stay unset so that the
      // general name filter can pass over them. A null pointer can't be turned into a string
      // either.
      if (row.general_name != nullptr) def->set_name(row.general_name);
      // The move turns the pointer into one to const and leaves def empty, so nothing after this
      // line may use it.
      m->entries.emplace_back(row.key, std::move(def));
    }
    // Has to come after the loop, when the entries are complete. It copies the views and the
    // shared pointers, not the definitions, so each definition now has two owners inside the map.
    m->by_key.insert(m->entries.begin(), m->entries.end());
    return m;
  }();
  return *map;
}

// Shared scan behind the three filters. The predicate sees only the definition, not the key. Each
// row is tested once, so a key appears at most once however often the caller repeats a name, and
// the result follows the table rather than the order of the caller's input. The cost is one pass
// over the whole table per call. With no match the result is an empty vector.
template <typename Match>
std::vector<std::string> CollectKeys(Match&& match) {
  std::vector<std::string> keys;
  for (const auto& [key, def] : Map().entries) {
    // Copies the view into a string of its own, so the caller's list doesn't depend on the map.
    if (match(*def)) keys.emplace_back(key);
  }
  return keys;
}

}  // namespace

// A hit costs one hash lookup and a reference count increment; the caller gets the map's own
// definition. For example "usbDriveEjected" gives the USB activity type, severity low and the
// general name "UsbDriveEjected". The match is exact, so "UsbDriveEjected" with a capital U is a
// miss. The three keys without a type, such as "driveVersion", are hits as well: they return their
// empty definition and log no warning.
std::shared_ptr<const EventDefinition> GetEventDefinitionForLegacyEvent(std::string_view legacy_key,
                                                                         const vask::logger::Logger& logger) {
  const LegacyMap& map = Map();
  if (auto it = map.by_key.find(legacy_key); it != map.by_key.end()) return it->second;
  logger.Warnf("No mapping found for legacy event name: {}", legacy_key);
  // Built anew for each miss and not stored. Adding it to the map would mean writing to something
  // other threads read without a lock, and unknown keys could make the map grow without bound.
  // Category, type and general name stay unset, so has_name() is false.
  auto def = std::make_shared<EventDefinition>();
  // This severity exists only on the returned definition. The filters scan the map alone, so
  // asking for low severity does not return an unmapped key, although its definition reads as low.
  def->set_severity(SEVERITY_LOW);
  def->set_title(vask::strings::SplitCamelCase(legacy_key));
  return def;
}

// Resolves the names to enum numbers first, so names for the same type collapse into one and the
// scan compares integers. An empty list selects no keys, not all of them. A name outside the type
// table adds 0 to the set and so brings in the three keys without a type: "storagePool" together
// with one unknown name gives the 18 pool keys followed by driveVersion, newDriveUpdate and
// nosVersion, 21 in all.
std::vector<std::string> GetLegacyEventNameFromTypes(const std::vector<std::string>& type_names) {
  std::set<int> types;
  for (const auto& name : type_names) types.insert(GetTypeEnum(name));
  // Capturing by reference is enough, because CollectKeys runs the predicate to the end before it
  // returns and doesn't keep it.
  return CollectKeys([&](const EventDefinition& def) { return types.contains(def.type()); });
}

// Works like the type filter, but its result cuts across types. A text that resolves to
// SEVERITY_VERY_HIGH selects 14 keys, from storageFailed to adForSMBRemoved: seven for storage
// pools, three for drives, two for hot spares, one for the SSD cache and one for directory
// integration. An empty list selects none.
std::vector<std::string> GetLegacyEventNameFromSeverities(const std::vector<std::string>& severities) {
  std::set<int> wanted;
  // An unknown text becomes 0 here instead of being dropped, so a misspelled severity returns the
  // keys with an unspecified severity rather than nothing.
  for (const auto& text : severities) wanted.insert(SeverityStringToEnum(text));
  return CollectKeys([&](const EventDefinition& def) { return wanted.contains(def.severity()); });
}

// Compares strings rather than enums, so an unknown name has no number to fall back on and simply
// matches nothing. One general name can stand for several keys: "BackupTaskFailed" selects ten,
// from remoteBackupTaskRunConnFailed to remoteBackupTaskRunB2LimitExceeded, and "SundrelAccessed"
// selects webAccessSucceeded and smbAccessSucceeded.
std::vector<std::string> GetLegacyEventNameFromGeneralEventNames(const std::vector<std::string>& general_names) {
  // Copies the names, which removes repeats and makes each test a tree lookup. The transparent
  // comparator std::less<> lets the set be searched with other string types, without a temporary
  // std::string per row.
  std::set<std::string, std::less<>> wanted(general_names.begin(), general_names.end());
  // The has_name() test is needed: an unset name reads as an empty string, so without it an empty
  // text among the wanted names would match the four keys that have no general name.
  return CollectKeys([&](const EventDefinition& def) { return def.has_name() && wanted.contains(def.name()); });
}

}  // namespace sundrel::sysevent
