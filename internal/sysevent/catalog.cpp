#include "internal/sysevent/catalog.h"

#include <algorithm>
#include <functional>
#include <set>

#include "proto/sysevent/activity_fileActivity.pb.h"
#include "proto/sysevent/activity_iscsi.pb.h"
#include "proto/sysevent/activity_usbActivity.pb.h"
#include "proto/sysevent/activity_userAccess.pb.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "proto/sysevent/settings_backups.pb.h"
#include "proto/sysevent/settings_directoryIntegration.pb.h"
#include "proto/sysevent/settings_driveEncryption.pb.h"
#include "proto/sysevent/settings_fanMode.pb.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "proto/sysevent/settings_m365TaskEncryption.pb.h"
#include "proto/sysevent/settings_m365backups.pb.h"
#include "proto/sysevent/settings_rsync.pb.h"
#include "proto/sysevent/settings_sharedLinks.pb.h"
#include "proto/sysevent/settings_snapshots.pb.h"
#include "proto/sysevent/storage_dataScrubbing.pb.h"
#include "proto/sysevent/storage_diskEnclosure.pb.h"
#include "proto/sysevent/storage_drive.pb.h"
#include "proto/sysevent/storage_driveSmartTest.pb.h"
#include "proto/sysevent/storage_hotSpare.pb.h"
#include "proto/sysevent/storage_ssdCache.pb.h"
#include "proto/sysevent/storage_storagePool.pb.h"

namespace sundrel::sysevent {

std::vector<const google::protobuf::FileDescriptor*> RegistrationOrder(
    std::vector<const google::protobuf::FileDescriptor*> catalog_files) {
  std::sort(catalog_files.begin(), catalog_files.end(),
            [](const auto* a, const auto* b) { return a->name() < b->name(); });
  std::vector<const google::protobuf::FileDescriptor*> order;
  std::set<const google::protobuf::FileDescriptor*> seen;
  std::function<void(const google::protobuf::FileDescriptor*)> add = [&](const google::protobuf::FileDescriptor* f) {
    if (f->package() != kPackage || !seen.insert(f).second) {
      return;
    }
    for (int i = 0; i < f->dependency_count(); ++i) {
      add(f->dependency(i));
    }
    order.push_back(f);
  };
  for (const auto* f : catalog_files) {
    add(f);
  }
  return order;
}

const std::vector<const google::protobuf::FileDescriptor*>& CatalogFiles() {
  // Each catalog file is named by one of its messages: taking its descriptor
  // registers the file and keeps its code in the program.
  static const std::vector<const google::protobuf::FileDescriptor*> files = RegistrationOrder({
      ItemUploadedV1::descriptor()->file(),
      LunCreatedV1::descriptor()->file(),
      UsbPermissionUpdatedV1::descriptor()->file(),
      SundrelAccessedV1::descriptor()->file(),
      SharedDrivePermissionUpdatedV1::descriptor()->file(),
      BackupTaskCreatedV1::descriptor()->file(),
      DirectoryIntegrationSetUpV1::descriptor()->file(),
      DriveEncryptedV1::descriptor()->file(),
      FanModeUpdatedV1::descriptor()->file(),
      SMBConnectivityEnabledV1::descriptor()->file(),
      M365TaskEncryptedV1::descriptor()->file(),
      M365BackupTaskCreatedV1::descriptor()->file(),
      RsyncEnabledV1::descriptor()->file(),
      SharedLinksPermissionEnabledV1::descriptor()->file(),
      SnapshotCreatedV1::descriptor()->file(),
      DataScrubbingScheduledStartedV1::descriptor()->file(),
      DiskEnclosureConnectedV1::descriptor()->file(),
      DriveInsertedV1::descriptor()->file(),
      SmartTestCompletedV1::descriptor()->file(),
      GlobalHotSpareAssignedV1::descriptor()->file(),
      SSDCacheAssignedOneSlotV1::descriptor()->file(),
      StoragePoolCreatedV1::descriptor()->file(),
  });
  return files;
}

}  // namespace sundrel::sysevent
