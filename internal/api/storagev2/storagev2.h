#pragma once

// The v2 storage administration routes under "/api/v2/storage": the storage
// view and the pool and RAID-group changes. Every handler checks the request,
// calls one operation of the storage service and maps the outcome to a
// status; changes run as the service's tasks, so a change is answered as
// soon as the service accepted it.
//
//   auto api = storagev2::New({.base = base, .storage = storage_service,
//                              .pool_states = storagev2::MultipoolStates(pools),
//                              .hardware = hardware,
//                              .kelvo2_system_ids = storagev2::ReadKelvo2SystemIDs(section)});
//   storagev2::RegisterV2Storage(storage_group, owner_group, api);
//
// Errors of the storage service are told apart by identity (storage::Is),
// never by text: not found 404 with its text, "task is processing" 409
// "previous task is processing" (where a handler maps it), "validation
// failed" 422 with its text, anything else 500 "internal server error".
// Handlers answer every outcome themselves and never throw.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/frame/base.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/pkg/hardware/hardware.h"
#include "pkg/storage/service.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace vask::config {
class Section;
}  // namespace vask::config

namespace sundrel::features {
class HardwareManager;
}  // namespace sundrel::features

namespace sundrel::api::storagev2 {

using storage::multipool::ProvisionState;

struct PoolUpdateReq;

// The provision states of the pools, as the multi-pool manager keeps them.
class PoolStates {
 public:
  virtual ~PoolStates() = default;
  // A copy of the map from pool id to state.
  virtual std::map<std::string, ProvisionState> GetAll() const = 0;
};
// The states of a multi-pool manager.
std::shared_ptr<const PoolStates> MultipoolStates(std::shared_ptr<const storage::multipool::Manager> pools);

// A hardware manager over a look-up of the console's hardware record (none
// while it is not known).
std::shared_ptr<const features::HardwareManager> HardwareLookup(
    std::function<std::optional<orvane::hardware::Hardware>()> lookup);

// The key of the "storage" section holding the hardware system ids (a list
// of two texts) of the console models whose pool updates follow the narrower
// Kelvo2 rules.
inline constexpr std::string_view kKelvo2SystemIDsKey = "kelvo2SystemIds";
// The ids of the section; an absent key reads as none. Throws
// vask::errors::Error (kind invalid) for a value that is not a list of texts.
std::vector<std::string> ReadKelvo2SystemIDs(const vask::config::Section& storage_section);

struct Deps {
  std::shared_ptr<const frame::ApiBase> base;
  // Null: every handler answers 500.
  std::shared_ptr<storage::Service> storage;
  // Null: every pool shows "initializingStatus" "unknown".
  std::shared_ptr<const PoolStates> pool_states;
  // The iSCSI service and the data-scrubbing manager: absent until those
  // subsystems exist; the view then carries no iSCSI or scrubbing state.
  std::shared_ptr<iscsi::ISCSIService> iscsi_service;
  std::shared_ptr<datascrubbing::Manager> data_scrub_mgr;
  // The console's hardware record; null or without a record, pool updates
  // answer 400 "hardware unavailable".
  std::shared_ptr<const features::HardwareManager> hardware;
  std::vector<std::string> kelvo2_system_ids;
  // "ZFS" or "Btrfs" (storage::GetFileSystemType at start-up).
  std::string file_system_type;
};

// The handler record; built once, read-only afterwards.
class StorageV2API {
 public:
  explicit StorageV2API(Deps deps);

  void GetStorage(vask::http::router::GroupContext& c) const;
  void CreatePool(vask::http::router::GroupContext& c) const;
  void UpdatePool(vask::http::router::GroupContext& c) const;
  void DeletePool(vask::http::router::GroupContext& c) const;
  void UpdateRaidGroup(vask::http::router::GroupContext& c) const;
  void DeleteRaidGroup(vask::http::router::GroupContext& c) const;

  // The known disk slot ids: those of the disks the storage view lists, then
  // those of the device layouts of the present expansion units; a source
  // that cannot be read is logged and contributes nothing.
  std::vector<std::string> GetDiskSlotSlotIDs() const;
  // Throws vask::errors::Error (kind invalid) "invalid slot ID: <id>" naming
  // the first id that is not known; an empty list passes.
  void ValidateDiskSlotSlotIDs(const std::vector<std::string>& ids) const;

 private:
  // Throws the text the client sees (kind invalid) when the update breaks a
  // rule.
  void ValidatePoolUpdateReq(const std::string& pool_id, const PoolUpdateReq& req) const;

  Deps deps_;
};

std::shared_ptr<const StorageV2API> New(Deps deps);

// The view on `group` ("/v2/storage" itself), the pool and RAID-group
// changes on `owner` (the same path behind the owner guard).
void RegisterV2Storage(vask::http::router::RouteGroup& group, vask::http::router::RouteGroup& owner,
                       std::shared_ptr<const StorageV2API> api);

// The cache-slot ids are exactly "1" and "2". Throws vask::errors::Error
// (kind invalid) "invalid slot ID: <id>" for the first other id.
void CheckCacheSlotSlotIDs(const std::vector<std::string>& ids);

}  // namespace sundrel::api::storagev2
