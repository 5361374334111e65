// The storage half of the catalog: pools, drives, SMART tests, hot spares,
// SSD cache and disk enclosures. Their message names, field numbers and
// definitions are stored with events and read back by the log, so each is
// checked to the letter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sysevent/catalog_testing.h"
#include "proto/sysevent/storage_driveSmartTest.pb.h"

namespace sundrel::sysevent {
namespace {

// One expected catalog entry. The rows below fill it by position, so a new or moved field must be
// matched in every row. Several neighbours share a type, such as title and description, and
// swapping those would still compile and only show up as failing checks. The first test compares
// the contents of a row, and the second uses just the event name and the position of the row in
// the table.
struct StorageEvent {
  // The message name without its package, version suffix included. It serves as the lookup key as
  // it stands, and is given the prefix "sundrel.sysevent." when compared with the full name of the
  // message.
  const char* event;
  // Follows the subject of the event and not strictly the file: the SMART test events sit in their
  // own file but have type TYPE_DRIVE, like those in the drive file.
  Type type;
  // Belongs to the single event, not to its general name: "DriveInsertedV1" is low while
  // "DriveInsertedContainsErrorsV1" is medium, and both are grouped under "DriveInserted".
  Severity severity;
  // Null describes the definition, not the grouping. "DriveAtRiskV1" has null here, yet the
  // general name table further down lists it under "DriveAtRisk", its message name without "V1". A
  // name is set where events share a group, as the three "DriveInserted" events do, or where the
  // group is called something else, as with "SSDCachePoolAssignmentChangedV1" under
  // "SSDCacheAssignmentUpdated". Some rows, such as the SMART tests, set the name even though it
  // equals the shortened message name.
  const char* general_name;  // null: none set
  // Compared with the deprecated option of the message. A deprecated event stays in the catalog
  // and is still found by name, so its row must stay too: "StoragePoolArrayFailedV1" is kept
  // beside the single-drive and multiple-drive events that share its general name.
  bool deprecated;
  // Events under one general name carry the same title in this table, and the general name test
  // expects one title per group. Changing the title of one member therefore means changing the
  // others and the group's row as well.
  const char* title;
  // Each name in braces is a field listed in the row's data, so renaming a field means changing
  // the text with it. The reverse does not hold: fields such as "_serial" are carried without
  // being shown.
  const char* description;
  // The label and the field in the template need not have the same name:
  // "storagePool:{storagePools}" shows a plural field under the singular label. The template may
  // also hold fixed text, as in "cacheType:Read-only cache", or mix both, as in
  // "cacheType:{capitalizedMode} cache".
  Strings panels;  // "<label name>:<template>"
  // Fields as "name=number" in declaration order. Numbers are particular to a message: "_slotId"
  // is 3 in "SmartTestCompletedV1" but 4 in "SmartTestAbortedV1", where "admin" takes number 2 and
  // moves the later fields up.
  Strings data;
  // Written like the data list and holding part of the same fields, with the same numbers. It is
  // not the full list of what panel templates mention: "SSDCacheUpdatedV1" uses {capitalizedMode}
  // in a panel, but only "storagePool" is listed here.
  Strings panel_data;
  // Filled in for two events only, "StoragePoolExpandedV1" and "StoragePoolSuspendedV1". These
  // fields have names of their own in snake case, such as "pool_name" where the event data says
  // "storagePool", so neither list can be derived from the other.
  Strings mail_data;
  // Set in the same two rows that have mail data. The identifier, the template name and the mail
  // fields come together, so an event that gains a mail needs all three filled in.
  const char* alarm_id;  // empty: no mail
  // A name of its own, not built from the alarm identifier by a plain rule:
  // "storage.pool.expanded" goes with "drive-app-storage-pool-expanded", so both are written out
  // in the row.
  const char* mail_template;
  // True for "SSDCacheNotFoundV1" alone, whose text has no placeholders and whose lists are all
  // empty. The first test negates the flag when it passes it on as the expectation that the
  // message has fields.
  bool no_fields;  // neither fields nor nested messages
};

// Every storage event, files in name order, events in declaration order.
const StorageEvent kStorageEvents[] = {
    // storage_diskEnclosure.proto
    {"DiskEnclosureConnectedV1", TYPE_DISK_ENCLOSURE, SEVERITY_LOW, nullptr, false, "Disk Enclosure Connected",
     "{diskEnclosure} is connected and ready.",
     {"diskEnclosure:{diskEnclosure}"},
     {"diskEnclosure=1"}, {"diskEnclosure=1"},
     {}, "", "", false},
    {"DiskEnclosureDisconnectedV1", TYPE_DISK_ENCLOSURE, SEVERITY_VERY_HIGH, nullptr, false, "Disk Enclosure Disconnected",
     "Connection to {diskEnclosure} was lost. This may affect the availability of disks and storage pools. Check the enclosure power and cabling immediately.",
     {"diskEnclosure:{diskEnclosure}"},
     {"diskEnclosure=1"}, {"diskEnclosure=1"},
     {}, "", "", false},
    // storage_drive.proto
    {"DriveInsertedV1", TYPE_DRIVE, SEVERITY_LOW, "DriveInserted", false, "Drive Inserted",
     "{drive} was inserted and is ready to use.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"DriveInsertedContainsErrorsV1", TYPE_DRIVE, SEVERITY_MEDIUM, "DriveInserted", false, "Drive Inserted",
     "{drive} was inserted but has errors. Check Health Monitor for details.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"DriveInsertedIncompatibleV1", TYPE_DRIVE, SEVERITY_MEDIUM, "DriveInserted", true, "Drive Inserted",
     "{drive} is incompatible and must be replaced.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"DriveAtRiskV1", TYPE_DRIVE, SEVERITY_HIGH, nullptr, false, "Drive at Risk",
     "{drive} is at risk of failure. Check Health Monitor for details and schedule a replacement as soon as possible to protect your data.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"DriveFailedV1", TYPE_DRIVE, SEVERITY_VERY_HIGH, nullptr, false, "Drive Failed",
     "The drive in {drive} has failed. Replace it immediately to restore redundancy and protect your data.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"DriveRemovedV1", TYPE_DRIVE, SEVERITY_VERY_HIGH, nullptr, false, "Drive Removed",
     "{drive} was removed.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"DriveOnlinedV1", TYPE_DRIVE, SEVERITY_LOW, nullptr, false, "Drive Online",
     "{drive} is online.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"DriveOfflinedV1", TYPE_DRIVE, SEVERITY_MEDIUM, nullptr, false, "Drive Offline",
     "{drive} is offline. If this was unintended, check the drive connection or replace the drive if the issue persists.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"DriveReplacedV1", TYPE_DRIVE, SEVERITY_LOW, nullptr, false, "Replace Drive",
     "{drive} was replaced with {newDrive}.",
     {"drive:{drive}"},
     {"drive=1", "newDrive=2"}, {"drive=1"},
     {}, "", "", false},
    {"DriveRemovedFromPoolV1", TYPE_DRIVE, SEVERITY_MEDIUM, nullptr, false, "Remove Disk from Pool",
     "{drive} has been removed from {pool}.",
     {"drive:{drive}"},
     {"drive=1", "pool=2"}, {"drive=1"},
     {}, "", "", false},
    // storage_driveSmartTest.proto
    {"SmartTestCompletedV1", TYPE_DRIVE, SEVERITY_LOW, "SmartTestCompleted", false, "S.M.A.R.T. Test Completed",
     "The {smartTestType} S.M.A.R.T. test on {drive} completed successfully.",
     {"drive:{drive}"},
     {"drive=1", "smartTestType=2", "_slotId=3", "_isCacheSlots=4", "_serial=5"}, {"drive=1"},
     {}, "", "", false},
    {"SmartTestAbortedV1", TYPE_DRIVE, SEVERITY_MEDIUM, "SmartTestAborted", false, "S.M.A.R.T. Test Aborted",
     "The {smartTestType} S.M.A.R.T. test on {drive} was aborted by {admin}.",
     {"drive:{drive}"},
     {"drive=1", "admin=2", "smartTestType=3", "_slotId=4", "_isCacheSlots=5", "_serial=6"}, {"drive=1", "admin=2"},
     {}, "", "", false},
    {"SmartTestInterruptedV1", TYPE_DRIVE, SEVERITY_MEDIUM, "SmartTestInterrupted", false, "S.M.A.R.T. Test Interrupted",
     "The {smartTestType} S.M.A.R.T. test on {drive} was interrupted due to system error.",
     {"drive:{drive}"},
     {"drive=1", "smartTestType=2", "_slotId=3", "_isCacheSlots=4", "_serial=5"}, {"drive=1"},
     {}, "", "", false},
    {"QuickSmartTestWarningDetectedV1", TYPE_DRIVE, SEVERITY_MEDIUM, "QuickSmartTestWarningDetected", false, "Quick S.M.A.R.T. Test Warning Detected",
     "The {smartTestType} S.M.A.R.T. test on {drive} has completed. An Extended test is recommended.",
     {"drive:{drive}"},
     {"drive=1", "smartTestType=2", "_slotId=3", "_isCacheSlots=4", "_serial=5"}, {"drive=1"},
     {}, "", "", false},
    {"ExtendedSmartTestWarningDetectedV1", TYPE_DRIVE, SEVERITY_HIGH, "ExtendedSmartTestWarningDetected", false, "Extended S.M.A.R.T. Test Warning Detected",
     "The {smartTestType} S.M.A.R.T. test on {drive} completed with warnings.",
     {"drive:{drive}"},
     {"drive=1", "smartTestType=2", "_slotId=3", "_isCacheSlots=4", "_serial=5"}, {"drive=1"},
     {}, "", "", false},
    {"SmartTestFailedV1", TYPE_DRIVE, SEVERITY_HIGH, "SmartTestFailed", false, "S.M.A.R.T. Test Failed",
     "The {smartTestType} S.M.A.R.T. test on {drive} failed due to critical disk errors. Replacement required.",
     {"drive:{drive}"},
     {"drive=1", "smartTestType=2", "_slotId=3", "_isCacheSlots=4", "_serial=5"}, {"drive=1"},
     {}, "", "", false},
    // storage_hotSpare.proto
    {"GlobalHotSpareAssignedV1", TYPE_HOT_SPARE, SEVERITY_LOW, nullptr, false, "Global Hot Spare Assigned",
     "{drive} is assigned as a Global Hot Spare.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    {"LimitedHotSpareCompatibilitySmallSizeV1", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "LimitedHotSpareCompatibility", false, "Limited Hot Spare Compatibility",
     "{drive} has a smaller size than other {requiredDiskType}s. Replace it with a {requiredDiskSize} {requiredDiskType} to restore the global hot spare functionality.",
     {"drive:{drive}"},
     {"drive=1", "requiredDiskType=2", "requiredDiskSize=3"}, {"drive=1"},
     {}, "", "", false},
    {"LimitedHotSpareCompatibilityLowRPMV1", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "LimitedHotSpareCompatibility", true, "Limited Hot Spare Compatibility",
     "{drive} has a lower RPM than other HDDs. Replace it with a {requiredDiskSize}, {requiredRPM} RPM HDD to restore the global hot spare functionality.",
     {"drive:{drive}"},
     {"drive=1", "requiredDiskSize=2", "requiredRPM=3"}, {"drive=1"},
     {}, "", "", false},
    {"LimitedHotSpareCompatibilitySmallSizeAndLowRPMV1", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "LimitedHotSpareCompatibility", true, "Limited Hot Spare Compatibility",
     "{drive} has a smaller size and lower RPM than other HDDs. Replace it with a {requiredDiskSize}, {requiredRPM} RPM HDD to restore the global hot spare functionality.",
     {"drive:{drive}"},
     {"drive=1", "requiredDiskSize=2", "requiredRPM=3"}, {"drive=1"},
     {}, "", "", false},
    {"LimitedHotSpareCompatibilitySectorFormatV1", TYPE_HOT_SPARE, SEVERITY_MEDIUM, "LimitedHotSpareCompatibility", false, "Limited Hot Spare Compatibility",
     "{drive} uses the {sectorFormat} format and can only function as a global hot spare for {compatibleDrives}.",
     {"drive:{drive}"},
     {"drive=1", "sectorFormat=2", "compatibleDrives=3"}, {"drive=1"},
     {}, "", "", false},
    {"GlobalHotSpareAtRiskV1", TYPE_HOT_SPARE, SEVERITY_VERY_HIGH, nullptr, false, "Global Hot Spare at Risk",
     "{drive} is at risk of failure. Replace it with a {requiredDiskSize} {requiredDiskType} to restore the global hot spare functionality.",
     {"drive:{drive}"},
     {"drive=1", "requiredDiskSize=2", "requiredDiskType=3"}, {"drive=1"},
     {}, "", "", false},
    {"GlobalHotSpareFailedV1", TYPE_HOT_SPARE, SEVERITY_VERY_HIGH, nullptr, false, "Global Hot Spare Failed",
     "{drive} has failed. Replace it with a {requiredDiskSize} {requiredDiskType} to restore the global hot spare functionality.",
     {"drive:{drive}"},
     {"drive=1", "requiredDiskSize=2", "requiredDiskType=3"}, {"drive=1"},
     {}, "", "", false},
    {"GlobalHotSpareSwipedInV1", TYPE_HOT_SPARE, SEVERITY_MEDIUM, nullptr, false, "Global Hot Spare Assigned for Repair",
     "Global Hot Spare {drive} was assigned to repair {storagePool}.",
     {"drive:{drive}", "storagePool:{storagePool}"},
     {"drive=1", "storagePool=2"}, {"drive=1", "storagePool=2"},
     {}, "", "", false},
    {"GlobalHotSpareRemovedV1", TYPE_HOT_SPARE, SEVERITY_MEDIUM, nullptr, false, "Global Hot Spare Removed",
     "{drive} is unassigned from its role as a global hot spare.",
     {"drive:{drive}"},
     {"drive=1"}, {"drive=1"},
     {}, "", "", false},
    // storage_ssdCache.proto
    {"SSDCacheAssignedOneSlotV1", TYPE_SSD_CACHE, SEVERITY_LOW, "SSDCacheAssigned", false, "SSD Cache Assigned",
     "SSD cache is assigned to {storagePool} with read-only cache enabled. Insert another {requiredDiskSize} M.2 SSD to configure RAID 1 and safeguard against data loss.",
     {"storagePool:{storagePool}", "cacheType:Read-only cache"},
     {"storagePool=1", "requiredDiskSize=2"}, {"storagePool=1"},
     {}, "", "", false},
    {"SSDCacheAssignedTwoSlotsV1", TYPE_SSD_CACHE, SEVERITY_LOW, "SSDCacheAssigned", false, "SSD Cache Assigned",
     "SSD cache is assigned to {storagePool} with {mode} cache enabled.",
     {"storagePool:{storagePool}", "cacheType:{capitalizedMode} cache"},
     {"storagePool=1", "mode=2", "capitalizedMode=3"}, {"storagePool=1"},
     {}, "", "", false},
    {"SSDCacheUpdatedV1", TYPE_SSD_CACHE, SEVERITY_LOW, "SSDCacheUpdated", false, "SSD Cache Updated",
     "SSD cache for {storagePool} is updated to {mode}.",
     {"storagePool:{storagePool}", "cacheType:{capitalizedMode} cache"},
     {"storagePool=1", "mode=2", "capitalizedMode=3"}, {"storagePool=1"},
     {}, "", "", false},
    {"SSDCacheRemovedV1", TYPE_SSD_CACHE, SEVERITY_VERY_HIGH, "SSDCacheRemoved", false, "SSD Cache Removed",
     "SSD cache was removed from {storagePool}.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"SSDCacheNotFoundV1", TYPE_SSD_CACHE, SEVERITY_VERY_HIGH, nullptr, false, "SSD Cache Not Found",
     "SSD cache is missing because all drives have been removed. Reinstall the original drives to restore it.",
     {},
     {}, {},
     {}, "", "", true},
    {"SSDCacheAssignedOneSlotZFSV1", TYPE_SSD_CACHE, SEVERITY_LOW, "SSDCacheAssigned", false, "SSD Cache Assigned",
     "SSD cache is assigned to {storagePools} with read-only cache enabled.",
     {"storagePool:{storagePools}"},
     {"storagePools=1"}, {"storagePools=1"},
     {}, "", "", false},
    {"SSDCacheAssignedTwoSlotsZFSV1", TYPE_SSD_CACHE, SEVERITY_LOW, "SSDCacheAssigned", false, "SSD Cache Assigned",
     "SSD cache is assigned to {storagePools} with read-only cache enabled.",
     {"storagePool:{storagePools}"},
     {"storagePools=1"}, {"storagePools=1"},
     {}, "", "", false},
    {"SSDCacheRemovedZFSV1", TYPE_SSD_CACHE, SEVERITY_VERY_HIGH, "SSDCacheRemoved", false, "SSD Cache Removed",
     "SSD cache was removed from {storagePools}.",
     {"storagePool:{storagePools}"},
     {"storagePools=1"}, {"storagePools=1"},
     {}, "", "", false},
    {"SSDCachePoolAssignmentChangedV1", TYPE_SSD_CACHE, SEVERITY_LOW, "SSDCacheAssignmentUpdated", false, "SSD Cache Pool Assignment Updated",
     "The SSD cache has been reassigned to {storagePools}.",
     {"storagePool:{storagePools}"},
     {"storagePools=1"}, {"storagePools=1"},
     {}, "", "", false},
    // storage_storagePool.proto
    {"StoragePoolArrayFailedV1", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayFailed", true, "Storage Pool Array Failed",
     "{storagePool} has failed and cannot serve data. Your data is inaccessible until the array is restored. Go to Storage to confirm the affected drives and replace them immediately.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolArrayFailedSingleV1", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayFailed", false, "Storage Pool Array Failed",
     "{storagePool} has failed and your data is currently inaccessible. {drive} has failed or stopped responding, exceeding the protection limit. Go to Health Monitor to check the status of the affected drives. If they're still intact, reconnecting them may restore access. If the number of permanently failed drives exceeds this pool's protection limit, you'll need to recreate this pool — any backups can then be used to restore your data.",
     {"storagePool:{storagePool}", "drive:{drive}"},
     {"storagePool=1", "drive=2"}, {"storagePool=1", "drive=2"},
     {}, "", "", false},
    {"StoragePoolArrayFailedMultipleV1", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayFailed", false, "Storage Pool Array Failed",
     "{storagePool} has failed and your data is currently inaccessible. {drives} have failed or stopped responding, exceeding the protection limit. Go to Health Monitor to check the status of the affected drives. If they're still intact, reconnecting them may restore access. If the number of permanently failed drives exceeds this pool's protection limit, you'll need to recreate this pool — any backups can then be used to restore your data.",
     {"storagePool:{storagePool}", "drive:{drives}"},
     {"storagePool=1", "drives=2"}, {"storagePool=1", "drives=2"},
     {}, "", "", false},
    {"StoragePoolArrayAtRiskV1", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayAtRisk", true, "Storage Pool Array at Risk",
     "{storagePool} is degraded and operating with less redundancy than expected. Your data is still intact. Go to Health Monitor to review drive health and schedule a replacement.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolArrayAtRiskSingleV1", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayAtRisk", false, "Storage Pool Array at Risk",
     "{storagePool} is degraded and operating with less redundancy than expected. {drive} is showing pre-failure indicators. Your data is still intact. Replace the at-risk drive before a second failure causes data loss. Go to Health Monitor to review drive health scores and schedule a replacement.",
     {"storagePool:{storagePool}", "drive:{drive}"},
     {"storagePool=1", "drive=2"}, {"storagePool=1", "drive=2"},
     {}, "", "", false},
    {"StoragePoolArrayAtRiskMultipleV1", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, "StoragePoolArrayAtRisk", false, "Storage Pool Array at Risk",
     "{storagePool} is degraded and operating with less redundancy than expected. {drives} are showing pre-failure indicators. Your data is still intact. Replace the at-risk drives before further failures cause data loss. Go to Health Monitor to review drive health scores and schedule a replacement.",
     {"storagePool:{storagePool}", "drive:{drives}"},
     {"storagePool=1", "drives=2"}, {"storagePool=1", "drives=2"},
     {}, "", "", false},
    {"StoragePoolAlmostFullV1", TYPE_STORAGE_POOL, SEVERITY_MEDIUM, nullptr, false, "Storage Pool Almost Full",
     "{storagePool} is {used} of {total} and almost full. Free up space or add a drive to avoid interruptions.",
     {"storagePool:{storagePool}"},
     {"storagePool=1", "used=2", "total=3"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolFullV1", TYPE_STORAGE_POOL, SEVERITY_HIGH, nullptr, false, "Storage Pool Full",
     "{storagePool} ({total}) is full. New data cannot be saved until you free up space or expand the pool.",
     {"storagePool:{storagePool}"},
     {"storagePool=1", "total=2"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolFoundV1", TYPE_STORAGE_POOL, SEVERITY_LOW, nullptr, false, "Norvi Storage Pool Found",
     "{storagePool} contains existing Norvi storage.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"KelvoStoragePoolFoundV1", TYPE_STORAGE_POOL, SEVERITY_LOW, nullptr, false, "KELVO Storage Pool Found",
     "Existing KELVO storage pool identified. Restore from the latest backup to resume your data and services.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"DorvoStoragePoolFoundV1", TYPE_STORAGE_POOL, SEVERITY_LOW, nullptr, false, "DORVO Storage Pool Found",
     "Existing DORVO storage pool identified. Restore from the latest backup to resume your data and services.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolLacksDataProtectionV1", TYPE_STORAGE_POOL, SEVERITY_MEDIUM, nullptr, false, "Storage Pool Lacks Data Protection",
     "{storagePool} has no redundancy. If a drive fails, data could be lost. Insert another drive to enable protection.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolCreatedV1", TYPE_STORAGE_POOL, SEVERITY_LOW, nullptr, false, "Storage Pool Created",
     "{storagePool} was created with {drives}.",
     {"storagePool:{storagePool}", "drive:{drives}"},
     {"storagePool=1", "drives=2"}, {"storagePool=1", "drives=2"},
     {}, "", "", false},
    {"StoragePoolSyncedV1", TYPE_STORAGE_POOL, SEVERITY_LOW, nullptr, false, "Storage Pool Synced",
     "{storagePool} finished syncing across {drives}.",
     {"storagePool:{storagePool}", "drive:{drives}"},
     {"storagePool=1", "drives=2"}, {"storagePool=1", "drives=2"},
     {}, "", "", false},
    {"StoragePoolExpandedV1", TYPE_STORAGE_POOL, SEVERITY_LOW, nullptr, false, "Storage Pool Expanded",
     "{storagePool} was expanded. {drives} were added.",
     {"storagePool:{storagePool}", "drive:{drives}"},
     {"storagePool=1", "drives=2"}, {"storagePool=1", "drives=2"},
     {"pool_name=1", "disk_names=2", "location=3", "is_plural=4"}, "storage.pool.expanded", "drive-app-storage-pool-expanded", false},
    {"StoragePoolRepairedV1", TYPE_STORAGE_POOL, SEVERITY_MEDIUM, nullptr, false, "Storage Pool Repaired",
     "{storagePool} successfully recovered. Protection is restored using disks {drives}.",
     {"storagePool:{storagePool}", "drive:{drives}"},
     {"storagePool=1", "drives=2"}, {"storagePool=1", "drives=2"},
     {}, "", "", false},
    {"StoragePoolUpdatedRaidTypeV1", TYPE_STORAGE_POOL, SEVERITY_LOW, nullptr, false, "Storage Pool Updated RAID Type",
     "{storagePool} RAID type was changed to {raidType}.",
     {"storagePool:{storagePool}"},
     {"storagePool=1", "raidType=2"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolNotFoundV1", TYPE_STORAGE_POOL, SEVERITY_HIGH, nullptr, false, "Storage Pool Not Found",
     "{storagePool} can't be found. All drives appear to have been removed. Reinstall the original drives to restore access to your data.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolRemovedV1", TYPE_STORAGE_POOL, SEVERITY_HIGH, nullptr, false, "Storage Pool Removed",
     "{storagePool} was removed. All data on the pool has been permanently deleted and cannot be recovered.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
    {"StoragePoolSuspendedV1", TYPE_STORAGE_POOL, SEVERITY_VERY_HIGH, nullptr, false, "Storage Pool Suspended",
     "{storagePool} has been suspended. Multiple drives were disconnected and the pool has been suspended to prevent further damage. To recover the pool, reinstall the original drives or reconnect the disk enclosure. The pool will resume normal operation automatically.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {"pool_name=1"}, "storage.pool.suspended", "drive-app-storage-pool-suspended", false},
    {"StoragePoolAndSsdCacheRemovedV1", TYPE_STORAGE_POOL, SEVERITY_HIGH, nullptr, false, "Storage Pool and SSD Cache Removed",
     "{storagePool} was removed. All data on the pool, including its SSD cache, has been permanently deleted and cannot be recovered.",
     {"storagePool:{storagePool}"},
     {"storagePool=1"}, {"storagePool=1"},
     {}, "", "", false},
};

// Goes from the name of each row to its definition and compares everything the row states:
// identity, classification, texts, fields and mail. It proves that each listed event exists, but
// would not notice an extra event in the catalog; the next test compares the complete list.
TEST(StorageCatalog, FindsEveryEventWithItsDefinition) {
  for (const auto& row : kStorageEvents) {
    // Adds the event name to each failure inside the loop, including those raised in the shared
    // helper functions, which would otherwise not show which row was being checked.
    SCOPED_TRACE(row.event);
    const EventDefinitionWithName* def = GetEventDefinition(row.event);
    // Ends the whole test at the first unknown event, since the checks below dereference the
    // definition. Rows after it are then not checked, so one wrong name can hide further
    // differences.
    ASSERT_NE(def, nullptr);
    // Makes sure that the lookup returned this very message. The other checks cannot always tell:
    // "SSDCacheAssignedOneSlotZFSV1" and "SSDCacheAssignedTwoSlotsZFSV1" agree in every other
    // column of the table, so a mix-up of the two would only be seen here.
    EXPECT_EQ(def->message_type->full_name(), std::string("sundrel.sysevent.") + row.event);
    // The same for every row, which is why the category is not a column of the table. An event of
    // another category cannot be added to this table without failing here.
    EXPECT_EQ(def->category(), CATEGORY_STORAGE);
    EXPECT_EQ(def->type(), row.type);
    // Read from the options of the message itself and not from the event definition, so marking an
    // event as deprecated in its proto declaration requires the flag in its row to change as well.
    EXPECT_EQ(def->message_type->options().deprecated(), row.deprecated);
    // The general name is passed on as it stands in the row, null included, so the helper is told
    // when none is expected.
    ExpectTexts(*def, row.severity, row.general_name, row.title, row.description, row.panels);
    // Compares names, numbers and order in one go. Protobuf identifies a field in the binary form
    // by its number, so a renumbered field would make events already stored read back wrongly. A
    // new field should get a new number and be added to the row.
    EXPECT_EQ(DeclaredFields(def->data_type), row.data);
    EXPECT_EQ(DeclaredFields(def->panel_data_type), row.panel_data);
    // For a row without mail the expected list is empty, so the helper has to cope with an event
    // that declares no mail data and return an empty list.
    EXPECT_EQ(DeclaredFields(def->mail_data_type), row.mail_data);
    ExpectMail(*def, row.alarm_id, row.mail_template);
    // The three flags say whether the message should have fields at all, panel data and mail data.
    // "SmartTestFailedV1" gives true, true, false; "StoragePoolExpandedV1" gives true for all
    // three; "SSDCacheNotFoundV1" gives false for all three. The last two flags are derived from
    // the lists, so a row cannot contradict itself on them.
    ExpectTopFields(*def, !row.no_fields, !row.panel_data.empty(), !row.mail_data.empty());
  }
}

// Compares the storage events of the catalog as a sequence, so an event that is missing, extra or
// out of place fails. The same walk also counts the events per proto file, which catches an event
// declared in the wrong file even when the overall order is unchanged.
TEST(StorageCatalog, ListsTheStorageFilesInNameThenDeclarationOrder) {
  Strings want;
  // The expected order is simply the order of the table, so a new row must go where its message
  // stands in the proto file and not at the end of the table.
  for (const auto& row : kStorageEvents) {
    want.push_back(row.event);
  }
  Strings got;
  std::vector<std::pair<std::string, int>> per_file;
  // The definitions are taken in the order the catalog returns them and are not sorted here,
  // because that order is what the test is about.
  for (const auto& def : GetAllEventDefinitions()) {
    if (def.category() != CATEGORY_STORAGE) continue;
    // Data scrubbing events can carry the storage category too, so the category alone is not
    // enough to select the events of this table.
    if (def.type() == TYPE_DATA_SCRUBBING) continue;  // data_scrubbing_catalog_test.cpp
    got.push_back(def.event_name);
    const std::string& file = def.message_type->file()->name();
    // Starts a new count only when the file differs from that of the previous event. If the events
    // of one file were not next to each other, the file would appear twice in the list and the
    // comparison would fail, so grouping by file is checked along with the counts.
    if (per_file.empty() || per_file.back().first != file) per_file.emplace_back(file, 0);
    ++per_file.back().second;
  }
  // Checked before the counts and without ending the test, so a difference in the names and one in
  // the counts are both reported in the same run.
  EXPECT_EQ(got, want);
  // The counts add up to 57, the number of rows in the table: 2 + 10 + 6 + 9 + 9 + 21. Adding an
  // event means adding its row above and raising the count of its file here.
  EXPECT_EQ(per_file, (std::vector<std::pair<std::string, int>>{
                          {"proto/sysevent/storage_diskEnclosure.proto", 2},
                          {"proto/sysevent/storage_drive.proto", 10},
                          {"proto/sysevent/storage_driveSmartTest.proto", 6},
                          {"proto/sysevent/storage_hotSpare.proto", 9},
                          {"proto/sysevent/storage_ssdCache.proto", 9},
                          {"proto/sysevent/storage_storagePool.proto", 21},
                      }));
}

// Checks how the events are grouped for display and filtering by general name. The 57 events of
// the table form 44 groups, most with a single member; the largest, "LimitedHotSpareCompatibility"
// and "SSDCacheAssigned", have four each.
TEST(StorageCatalog, GeneralNamesInOrderOfFirstMember) {
  // Each row holds the general name, its title and its members in catalog order. A group stands
  // where its first member stands: "SSDCacheAssigned" comes before "SSDCacheUpdated" although its
  // two ZFS members are declared after "SSDCacheNotFoundV1". Where an event sets no general name,
  // the name listed is the message name without "V1", so "DriveOnlinedV1" gives "DriveOnlined"
  // even though its title is "Drive Online".
  const std::vector<GeneralNameRow> want = {
      {"DiskEnclosureConnected", "Disk Enclosure Connected", {"DiskEnclosureConnectedV1"}},
      {"DiskEnclosureDisconnected", "Disk Enclosure Disconnected", {"DiskEnclosureDisconnectedV1"}},
      {"DriveInserted", "Drive Inserted", {"DriveInsertedV1", "DriveInsertedContainsErrorsV1", "DriveInsertedIncompatibleV1"}},
      {"DriveAtRisk", "Drive at Risk", {"DriveAtRiskV1"}},
      {"DriveFailed", "Drive Failed", {"DriveFailedV1"}},
      {"DriveRemoved", "Drive Removed", {"DriveRemovedV1"}},
      {"DriveOnlined", "Drive Online", {"DriveOnlinedV1"}},
      {"DriveOfflined", "Drive Offline", {"DriveOfflinedV1"}},
      {"DriveReplaced", "Replace Drive", {"DriveReplacedV1"}},
      {"DriveRemovedFromPool", "Remove Disk from Pool", {"DriveRemovedFromPoolV1"}},
      {"SmartTestCompleted", "S.M.A.R.T. Test Completed", {"SmartTestCompletedV1"}},
      {"SmartTestAborted", "S.M.A.R.T. Test Aborted", {"SmartTestAbortedV1"}},
      {"SmartTestInterrupted", "S.M.A.R.T. Test Interrupted", {"SmartTestInterruptedV1"}},
      {"QuickSmartTestWarningDetected", "Quick S.M.A.R.T. Test Warning Detected", {"QuickSmartTestWarningDetectedV1"}},
      {"ExtendedSmartTestWarningDetected", "Extended S.M.A.R.T. Test Warning Detected", {"ExtendedSmartTestWarningDetectedV1"}},
      {"SmartTestFailed", "S.M.A.R.T. Test Failed", {"SmartTestFailedV1"}},
      {"GlobalHotSpareAssigned", "Global Hot Spare Assigned", {"GlobalHotSpareAssignedV1"}},
      {"LimitedHotSpareCompatibility", "Limited Hot Spare Compatibility", {"LimitedHotSpareCompatibilitySmallSizeV1", "LimitedHotSpareCompatibilityLowRPMV1", "LimitedHotSpareCompatibilitySmallSizeAndLowRPMV1", "LimitedHotSpareCompatibilitySectorFormatV1"}},
      {"GlobalHotSpareAtRisk", "Global Hot Spare at Risk", {"GlobalHotSpareAtRiskV1"}},
      {"GlobalHotSpareFailed", "Global Hot Spare Failed", {"GlobalHotSpareFailedV1"}},
      {"GlobalHotSpareSwipedIn", "Global Hot Spare Assigned for Repair", {"GlobalHotSpareSwipedInV1"}},
      {"GlobalHotSpareRemoved", "Global Hot Spare Removed", {"GlobalHotSpareRemovedV1"}},
      {"SSDCacheAssigned", "SSD Cache Assigned", {"SSDCacheAssignedOneSlotV1", "SSDCacheAssignedTwoSlotsV1", "SSDCacheAssignedOneSlotZFSV1", "SSDCacheAssignedTwoSlotsZFSV1"}},
      {"SSDCacheUpdated", "SSD Cache Updated", {"SSDCacheUpdatedV1"}},
      {"SSDCacheRemoved", "SSD Cache Removed", {"SSDCacheRemovedV1", "SSDCacheRemovedZFSV1"}},
      {"SSDCacheNotFound", "SSD Cache Not Found", {"SSDCacheNotFoundV1"}},
      {"SSDCacheAssignmentUpdated", "SSD Cache Pool Assignment Updated", {"SSDCachePoolAssignmentChangedV1"}},
      {"StoragePoolArrayFailed", "Storage Pool Array Failed", {"StoragePoolArrayFailedV1", "StoragePoolArrayFailedSingleV1", "StoragePoolArrayFailedMultipleV1"}},
      {"StoragePoolArrayAtRisk", "Storage Pool Array at Risk", {"StoragePoolArrayAtRiskV1", "StoragePoolArrayAtRiskSingleV1", "StoragePoolArrayAtRiskMultipleV1"}},
      {"StoragePoolAlmostFull", "Storage Pool Almost Full", {"StoragePoolAlmostFullV1"}},
      {"StoragePoolFull", "Storage Pool Full", {"StoragePoolFullV1"}},
      {"StoragePoolFound", "Norvi Storage Pool Found", {"StoragePoolFoundV1"}},
      {"KelvoStoragePoolFound", "KELVO Storage Pool Found", {"KelvoStoragePoolFoundV1"}},
      {"DorvoStoragePoolFound", "DORVO Storage Pool Found", {"DorvoStoragePoolFoundV1"}},
      {"StoragePoolLacksDataProtection", "Storage Pool Lacks Data Protection", {"StoragePoolLacksDataProtectionV1"}},
      {"StoragePoolCreated", "Storage Pool Created", {"StoragePoolCreatedV1"}},
      {"StoragePoolSynced", "Storage Pool Synced", {"StoragePoolSyncedV1"}},
      {"StoragePoolExpanded", "Storage Pool Expanded", {"StoragePoolExpandedV1"}},
      {"StoragePoolRepaired", "Storage Pool Repaired", {"StoragePoolRepairedV1"}},
      {"StoragePoolUpdatedRaidType", "Storage Pool Updated RAID Type", {"StoragePoolUpdatedRaidTypeV1"}},
      {"StoragePoolNotFound", "Storage Pool Not Found", {"StoragePoolNotFoundV1"}},
      {"StoragePoolRemoved", "Storage Pool Removed", {"StoragePoolRemovedV1"}},
      {"StoragePoolSuspended", "Storage Pool Suspended", {"StoragePoolSuspendedV1"}},
      {"StoragePoolAndSsdCacheRemoved", "Storage Pool and SSD Cache Removed", {"StoragePoolAndSsdCacheRemovedV1"}},
  };
  // The condition receives a definition named as the first of its group and so selects or leaves
  // out the group as a whole. Members are not tested one by one, which means that a group mixing
  // categories would be judged by its first event.
  ExpectGeneralNames(want, [](const EventDefinitionWithName& first) {
    // The same selection as in the test of the file order: storage without data scrubbing. The two
    // have to be changed together, or the tests would no longer speak about the same set of
    // events.
    return first.category() == CATEGORY_STORAGE && first.type() != TYPE_DATA_SCRUBBING;  // data_scrubbing_catalog_test.cpp
  });
}

// The SMART test data keeps its declared names in the stored form and the
// data map, while the JSON names lose the leading underscore.
TEST(StorageCatalog, SmartTestFieldsKeepTheirDeclaredNames) {
  // Uses the nested data message of the aborted test, which declares all three underscore fields
  // besides the drive, the admin and the test type.
  const auto* data = SmartTestAbortedV1::Data::descriptor();
  // Protobuf derives a JSON name by dropping each underscore and capitalising the letter after it.
  // With a leading underscore the first letter becomes a capital, so "_slotId" turns into "SlotId"
  // and not "slotId". A reader of the JSON form has to use that spelling.
  const std::pair<const char*, const char*> names[] = {
      {"_slotId", "SlotId"}, {"_isCacheSlots", "IsCacheSlots"}, {"_serial", "Serial"}};
  for (const auto& [declared, json] : names) {
    // The search goes by declared name, so the underscore is part of the key and searching for
    // "SlotId" here would find nothing.
    const auto* field = data->FindFieldByName(declared);
    // Must be fatal because the field is dereferenced next. The name is added to the message since
    // the loop sets no trace of its own.
    ASSERT_NE(field, nullptr) << declared;
    EXPECT_EQ(field->json_name(), json);
  }
  // The pointer needs no check of its own, because the loop has already ended the test if this
  // field was not found. The type is pinned because changing it would alter how stored values are
  // read.
  EXPECT_EQ(data->FindFieldByName("_isCacheSlots")->type(), google::protobuf::FieldDescriptor::TYPE_BOOL);
}

}  // namespace
}  // namespace sundrel::sysevent
