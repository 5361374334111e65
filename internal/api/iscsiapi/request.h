#pragma once

// The request bodies of the iSCSI routes and their conversion to the
// service's option records. Bodies are only decoded here: no field rule is
// checked, and unknown keys are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/iscsi/model.h"
#include "vask/meta/meta.h"

namespace sundrel::api::iscsiapi {

using model::Uuid;

struct CreateInterfaceRequest {
  std::string interface_name;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = CreateInterfaceRequest;
    return vask::meta::Record("CreateInterfaceRequest", F("InterfaceName", "interfaceName", &R::interface_name));
  }
};

struct CreateHostInitiatorRequest {
  std::string iqn;
  std::string os;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = CreateHostInitiatorRequest;
    return vask::meta::Record("CreateHostInitiatorRequest", F("IQN", "iqn", &R::iqn), F("OS", "os", &R::os));
  }
};

struct CreateLUNRequest {
  std::string name;
  std::string storage_pool_id;
  std::int64_t quota = 0;  // GB
  std::string provision_type;
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::vector<Uuid> host_group_ids;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = CreateLUNRequest;
    return vask::meta::Record("CreateLUNRequest", F("Name", "name", &R::name),
                              F("StoragePoolID", "storagePoolId", &R::storage_pool_id), F("Quota", "quota", &R::quota),
                              F("ProvisionType", "provisionType", &R::provision_type),
                              F("DataSync", "dataSync", &R::data_sync), F("RecordSize", "recordSize", &R::record_size),
                              F("CompressionLevel", "compressionLevel", &R::compression_level),
                              F("HostGroupIds", "hostGroupIds", &R::host_group_ids));
  }
};

// Absent differs from empty for name, quota and hostGroupIds; an empty
// dataSync or compressionLevel counts as not given.
struct UpdateLUNRequest {
  std::optional<std::string> name;
  std::optional<std::int64_t> quota;
  std::string data_sync;
  std::string compression_level;
  std::optional<std::vector<Uuid>> host_group_ids;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = UpdateLUNRequest;
    return vask::meta::Record("UpdateLUNRequest", F("Name", "name", &R::name), F("Quota", "quota", &R::quota),
                              F("DataSync", "dataSync", &R::data_sync),
                              F("CompressionLevel", "compressionLevel", &R::compression_level),
                              F("HostGroupIds", "hostGroupIds", &R::host_group_ids));
  }
};

struct CreateHostGroupRequest {
  std::string name;
  std::string target_iqn;
  std::vector<Uuid> lun_ids;
  std::vector<CreateInterfaceRequest> interfaces;
  std::vector<CreateHostInitiatorRequest> host_initiators;
  bool enabled = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = CreateHostGroupRequest;
    return vask::meta::Record("CreateHostGroupRequest", F("Name", "name", &R::name),
                              F("TargetIQN", "targetIqn", &R::target_iqn), F("LunIds", "lunIds", &R::lun_ids),
                              F("Interfaces", "interfaces", &R::interfaces),
                              F("HostInitiators", "hostInitiators", &R::host_initiators),
                              F("Enabled", "enabled", &R::enabled));
  }
};

// An absent key leaves that property unchanged.
struct UpdateHostGroupRequest {
  std::optional<std::string> name;
  std::optional<std::string> target_iqn;
  std::optional<std::vector<Uuid>> lun_ids;
  std::optional<std::vector<CreateInterfaceRequest>> interfaces;
  std::optional<std::vector<CreateHostInitiatorRequest>> host_initiators;
  std::optional<bool> enabled;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = UpdateHostGroupRequest;
    return vask::meta::Record("UpdateHostGroupRequest", F("Name", "name", &R::name),
                              F("TargetIQN", "targetIqn", &R::target_iqn), F("LunIds", "lunIds", &R::lun_ids),
                              F("Interfaces", "interfaces", &R::interfaces),
                              F("HostInitiators", "hostInitiators", &R::host_initiators),
                              F("Enabled", "enabled", &R::enabled));
  }
};

// Decodes a body. Throws vask::errors::Error (kind invalid) with the
// decoder's text when it is no JSON value of the record's shape.
template <class T>
T Decode(std::string_view body) {
  T out;
  vask::meta::Unmarshal(body, out);
  return out;
}

// LUNs made through the API never deduplicate.
inline constexpr std::string_view kDeduplicationOff = "off";

iscsi::CreateLunOptions ToCreateLunOptions(const CreateLUNRequest& req, const iscsi::PerformedBy& by);
iscsi::UpdateLUNOptions ToUpdateLUNOptions(const UpdateLUNRequest& req, const iscsi::PerformedBy& by);
iscsi::CreateHostGroupOptions ToCreateHostGroupOptions(const CreateHostGroupRequest& req,
                                                       const iscsi::PerformedBy& by);
iscsi::UpdateHostGroupOptions ToUpdateHostGroupOptions(const UpdateHostGroupRequest& req,
                                                       const iscsi::PerformedBy& by);

}  // namespace sundrel::api::iscsiapi
