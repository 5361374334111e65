#pragma once

// iSCSI targets, LUNs, access lists, portals and LUN mappings. Ids come from
// the database (gen_random_uuid()) when a record is created without one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "vask/database/model.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

using ProvisionType = std::string;
inline constexpr std::string_view kProvisionThin = "thin";
inline constexpr std::string_view kProvisionThick = "thick";

using OSType = std::string;
inline constexpr std::string_view kOSTypeWindows = "windows";
inline constexpr std::string_view kOSTypeLinux = "linux";
inline constexpr std::string_view kOSTypeMacOS = "macos";
inline constexpr std::string_view kOSTypeVMwareESXi = "vmware_esxi";
inline constexpr std::string_view kOSTypeOthers = "others";
inline constexpr std::string_view kOSTypeWindowsFailoverCluster = "windows_failover_cluster";
inline constexpr std::string_view kOSTypeCitrixHypervisor = "citrix_hypervisor";

// Table iscsi_target_acls: an initiator allowed on a target.
struct ISCSITargetACL {
  Uuid id;
  Uuid target_id;
  std::string iqn;
  OSType os_type;
  Time created_at{};
  Time updated_at{};
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ISCSITargetACL;
    return vask::meta::Record("ISCSITargetACL", F("ID", "id", &R::id), F("TargetID", "targetId", &R::target_id),
                              F("IQN", "iqn", &R::iqn), F("OSType", "osType", &R::os_type));
  }
};

// Table iscsi_target_portals; (target, address) is the key.
struct ISCSITargetPortal {
  Uuid target_id;
  std::string ip_address;
  int port = 0;
  Time created_at{};
  Time updated_at{};
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ISCSITargetPortal;
    return vask::meta::Record("ISCSITargetPortal", F("TargetID", "targetId", &R::target_id),
                              F("IPAddress", "ipAddress", &R::ip_address), F("Port", "port", &R::port));
  }
};

// Table iscsi_target_luns; (target, logical index) is the key.
struct ISCSITargetLun {
  Uuid target_id;
  Uuid lun_id;
  int logical_index = 0;  // the LUN number within the target
  Time created_at{};
  Time updated_at{};
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ISCSITargetLun;
    return vask::meta::Record("ISCSITargetLun", F("TargetID", "targetId", &R::target_id),
                              F("LunID", "lunId", &R::lun_id));
  }
};

// Table iscsi_targets.
struct ISCSITarget {
  Uuid id;
  std::string name;
  std::string iqn;
  bool enabled = false;
  Time created_at{};
  Time updated_at{};
  std::vector<ISCSITargetACL> acls;
  std::vector<ISCSITargetPortal> portals;
  std::vector<ISCSITargetLun> luns;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ISCSITarget;
    return vask::meta::Record("ISCSITarget", F("ID", "id", &R::id), F("Name", "name", &R::name),
                              F("IQN", "iqn", &R::iqn), F("Enabled", "enabled", &R::enabled),
                              F("ACLs", "ACLs", &R::acls), F("Portals", "Portals", &R::portals),
                              F("LUNs", "LUNs", &R::luns));
  }
};

// Table iscsi_luns.
struct ISCSILun {
  Uuid id;
  std::string name;
  std::string drive_name;  // the volume behind the LUN
  std::string storage_pool_id;
  int quota_gb = 0;
  ProvisionType provision_type;
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::int64_t usage_bytes = 0;  // not stored
  Time created_at{};
  Time updated_at{};
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ISCSILun;
    return vask::meta::Record("ISCSILun", F("ID", "id", &R::id), F("Name", "name", &R::name),
                              F("StoragePoolID", "storagePoolId", &R::storage_pool_id),
                              F("QuotaGB", "quota", &R::quota_gb), F("ProvisionType", "provisionType", &R::provision_type),
                              F("DataSync", "dataSync", &R::data_sync), F("RecordSize", "recordSize", &R::record_size),
                              F("CompressionLevel", "compressionLevel", &R::compression_level),
                              F("UsageBytes", "UsageBytes", &R::usage_bytes));
  }
};

// Table descriptors. Create gives a record with the nil id a new random id
// (as the column default would) and loads it back.
const vask::database::Table<ISCSITarget>& ISCSITargetsTable();
const vask::database::Table<ISCSILun>& ISCSILunsTable();
const vask::database::Table<ISCSITargetACL>& ISCSITargetACLsTable();
const vask::database::Table<ISCSITargetLun>& ISCSITargetLunsTable();
const vask::database::Table<ISCSITargetPortal>& ISCSITargetPortalsTable();

}  // namespace sundrel::model
