#pragma once

// The records the iSCSI service shares with its callers: host groups, LUNs,
// sessions, the option records of the operations with their validation and
// normalisation, the metadata kept beside each backstore file, and the path
// layout of a LUN dataset.
//
// Validate throws vask::errors::Error (kind invalid) with the first problem
// found; the operations join it with ErrInvalidOptions (InvalidOptions).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/driveprop/drive_prop.h"
#include "internal/model/iscsi.h"
#include "internal/model/uuid/uuid.h"
#include "vask/meta/meta.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::iscsi {

using model::OSType;
using model::ProvisionType;
using model::Uuid;

// The host group that exists from the first start, without a kernel target
// while its IQN is empty.
inline constexpr std::string_view kDefaultHostGroupID = "d16597db-488a-4e2e-ac65-bbf843718a53";
// The key_values row whose presence means the host-group performance
// parameters of the saved target configuration still need migrating.
inline constexpr std::string_view kPerformanceParamsMigrationKey = "iscsi.host_group_performance_params_migration";
inline constexpr int kPortalPort = 3260;
inline constexpr std::int64_t kBytesPerGB = 1'000'000'000;

struct NetworkInterface {
  std::string interface_name;
  std::string ip;
  int port = 0;
  bool in_use = false;
  bool operator==(const NetworkInterface&) const = default;  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NetworkInterface;
    return vask::meta::Record("NetworkInterface", F("InterfaceName", "interfaceName", &R::interface_name),
                              F("IP", "ip", &R::ip), F("Port", "port", &R::port), F("InUse", "inUse", &R::in_use));
  }
};

struct HostInitiator {
  std::string iqn;
  OSType os_type;
  bool operator==(const HostInitiator&) const = default;  static constexpr auto Fields() {
    using vask::meta::F;
    using R = HostInitiator;
    return vask::meta::Record("HostInitiator", F("IQN", "iqn", &R::iqn), F("OSType", "os", &R::os_type));
  }
};

struct ActiveHostInitiator {
  HostInitiator initiator;
  std::string ip;
  bool operator==(const ActiveHostInitiator&) const = default;  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ActiveHostInitiator;
    return vask::meta::Record("ActiveHostInitiator", vask::meta::Embed(&R::initiator), F("IP", "ip", &R::ip));
  }
};

struct SessionInfo {
  std::string target_iqn;
  std::string initiator_iqn;
  std::string remote_address;
  std::string local_address;
  bool operator==(const SessionInfo&) const = default;  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SessionInfo;
    return vask::meta::Record("SessionInfo", F("TargetIQN", "targetIqn", &R::target_iqn),
                              F("InitiatorIQN", "initiatorIqn", &R::initiator_iqn),
                              F("RemoteAddress", "remoteAddress", &R::remote_address),
                              F("LocalAddress", "localAddress", &R::local_address));
  }
};

struct HostGroup {
  Uuid id;
  std::string name;
  std::string target_iqn;
  bool enabled = false;
  std::vector<NetworkInterface> interfaces;
  std::vector<HostInitiator> initiators;
  std::vector<Uuid> lun_ids;  static constexpr auto Fields() {
    using vask::meta::F;
    using R = HostGroup;
    return vask::meta::Record("HostGroup", F("ID", "id", &R::id), F("Name", "name", &R::name),
                              F("TargetIQN", "targetIqn", &R::target_iqn), F("Enabled", "enabled", &R::enabled),
                              F("Interfaces", "interfaces", &R::interfaces),
                              F("Initiators", "hostInitiators", &R::initiators), F("LunIds", "lunIds", &R::lun_ids));
  }
};

using LUNStatus = std::string;
inline constexpr std::string_view kLUNStatusOptimal = "optimal";
inline constexpr std::string_view kLUNStatusConfigFSLUNMissing = "configFSLUNMissing";
inline constexpr std::string_view kLUNStatusPoolStorageNotFound = "poolStorageNotFound";
inline constexpr std::string_view kLUNStatusPoolSuspended = "poolSuspended";
inline constexpr std::string_view kLUNStatusPoolFailed = "poolFailed";

struct LUN {
  Uuid id;
  std::string name;
  std::string storage_pool_id;
  std::int64_t quota_gb = 0;
  ProvisionType provision_type;
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::int64_t usage_bytes = 0;
  std::int64_t backstore_usage_bytes = 0;
  std::uint64_t uncompressed_usage = 0;
  std::uint64_t reserved_bytes = 0;
  std::vector<ActiveHostInitiator> active_host_initiators;
  std::vector<Uuid> host_group_ids;
  LUNStatus status;  static constexpr auto Fields() {
    using vask::meta::F;
    using R = LUN;
    return vask::meta::Record(
        "LUN", F("ID", "id", &R::id), F("Name", "name", &R::name), F("StoragePoolID", "storagePoolId", &R::storage_pool_id),
        F("QuotaGB", "quota", &R::quota_gb), F("ProvisionType", "provisionType", &R::provision_type),
        F("DataSync", "dataSync", &R::data_sync), F("RecordSize", "recordSize", &R::record_size),
        F("CompressionLevel", "compressionLevel", &R::compression_level), F("UsageBytes", "usage", &R::usage_bytes),
        F("BackstoreUsageBytes", "backstoreUsage", &R::backstore_usage_bytes),
        F("UncompressedUsage", "uncompressedUsage", &R::uncompressed_usage),
        F("ReservedBytes", "reserved", &R::reserved_bytes),
        F("ActiveHostInitiators", "activeHostInitiators", &R::active_host_initiators),
        F("HostGroupIds", "hostGroupIds", &R::host_group_ids), F("Status", "status", &R::status));
  }
};

struct ListLunsOptions {
  std::optional<std::string> pool_id;
  bool expand_active_host_initiators = false;
  bool expand_host_group_ids = false;
  bool expand_status = false;
  bool expand_uncompressed_usage = false;
};

// The console user who asked for a change; carried to its system events only.
struct PerformedBy {
  std::string user_id;
  std::string username;
};

struct CreateLunOptions {
  std::string name;
  std::string storage_pool_id;
  std::int64_t quota_gb = 0;
  ProvisionType provision_type;
  model::DriveProp drive_prop;
  std::vector<Uuid> host_group_ids;
  PerformedBy performed_by_user;
  void Validate() const;
};

struct UpdateLUNOptions {
  std::optional<std::string> name;
  std::optional<std::int64_t> quota_gb;
  std::string data_sync;          // empty: unchanged
  std::string compression_level;  // empty: unchanged
  std::optional<std::vector<Uuid>> host_group_ids;
  PerformedBy performed_by_user;
  void Validate() const;
};

struct DeleteLunOptions {
  Uuid lun_id;
  PerformedBy performed_by_user;
};

struct CreateHostGroupOptions {
  std::string name;
  std::string target_iqn;
  bool enabled = false;
  std::vector<NetworkInterface> interfaces;
  std::vector<HostInitiator> initiators;
  std::vector<Uuid> lun_ids;
  PerformedBy performed_by_user;
  void Validate() const;
  void Normalize();
};

struct UpdateHostGroupOptions {
  std::optional<std::string> name;
  std::optional<std::string> target_iqn;
  std::optional<bool> enabled;
  std::optional<std::vector<NetworkInterface>> interfaces;
  std::optional<std::vector<HostInitiator>> initiators;
  std::optional<std::vector<Uuid>> lun_ids;
  PerformedBy performed_by_user;
  void Validate() const;
  void Normalize();
};

struct DeleteHostGroupOptions {
  Uuid host_group_id;
  PerformedBy performed_by_user;
};

// The record kept in the extended attribute of every backstore file, so that
// a LUN can be recognised and rebuilt from its file alone. ToJSON writes the
// keys in this order, compact.
struct LUNMetadata {
  std::string id;
  std::string name;
  std::string drive_name;
  std::string storage_pool_id;
  std::int64_t quota_gb = 0;
  std::string provision_type;
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::string emulate_tpu = "1";
  std::string emulate_tpws = "1";
  std::string ToJSON() const;
  // Throws (kind invalid) on text that is no such object.
  static LUNMetadata FromJSON(std::string_view text);
  bool operator==(const LUNMetadata&) const = default;
};

// Name and IQN rules; each throws kind invalid with its message.
void ValidateLUNName(std::string_view name);
void ValidateHostGroupName(std::string_view name);
void ValidateIQN(std::string_view iqn);
void ValidateHostInitiatorIQN(std::string_view iqn);
// One of the seven initiator operating systems.
bool IsValidOSType(std::string_view os);

// Where a LUN lives on its pool: <service path>/.iSCSI/.lun/<drive name>,
// its backstore file "lun" inside. The service path comes from `paths`; it
// throws when the pool is unknown.
struct ISCSILunDrivePath {
  const zdpath::ServicePaths& paths;
  std::string storage_pool_id;
  std::string drive_name;
  std::string GetISCSIPath() const;  // <service path>/.iSCSI
  std::string GetLUNPath() const;    // <service path>/.iSCSI/.lun
  std::string String() const;        // the LUN's dataset
  std::string GetBackstoreFilePath() const;
};

}  // namespace sundrel::iscsi
