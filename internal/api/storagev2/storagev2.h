#pragma once

// The v2 storage administration routes under "/api/v2/storage": the storage
// view, the pool and RAID-group changes, the cache, hot-spare and disk
// changes, the SMART self-tests, the usage report and the data-scrubbing
// routes. Every handler checks the request,
// calls one operation of the storage service and maps the outcome to a
// status; changes run as the service's tasks, so a change is answered as
// soon as the service accepted it.
//
//   auto api = storagev2::New({.base = base, .storage = storage_service,
//                              .pool_states = storagev2::MultipoolStates(pools),
//                              .hardware = hardware,
//                              .kelvo2_system_ids = storagev2::ReadKelvo2SystemIDs(section)});
//   storagev2::RegisterV2Storage(storage_group, owner_group, manager_group, api);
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
#include "internal/api/storagev2/scrubbing.h"
#include "internal/api/storagev2/usage.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/pkg/hardware/hardware.h"
#include "internal/storage/service.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace vask::config {
class Section;
}  // namespace vask::config

namespace sundrel::features {
class HardwareManager;
}  // namespace sundrel::features
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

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
  // The iSCSI service: absent until that subsystem exists; the usage report
  // then carries no iSCSI figures.
  std::shared_ptr<iscsi::ISCSIService> iscsi_service;
  // The data-scrubbing manager. Null: the scrubbing routes are not
  // registered and the view carries no scrubbing state.
  std::shared_ptr<DataScrubbing> data_scrubbing;
  // The usage report's sources; null: every pool is left out of it.
  std::shared_ptr<UsageQuotas> usage_quotas;
  PoolDrivesFn pool_drives;
  // The pools' service folders, which outlive the handlers; null: every
  // pool is left out of the usage report.
  const zdpath::ServicePaths* service_paths = nullptr;
  // The console's hardware record; null or without a record, pool updates
  // answer 400 "hardware unavailable".
  std::shared_ptr<const features::HardwareManager> hardware;
  std::vector<std::string> kelvo2_system_ids;
  // "ZFS" or "Btrfs", as detected at start-up.
  std::string file_system_type;
  // The full name of a console user ("" when it has none); throws when the
  // user cannot be read. Null: SMART-test cancellations answer 500.
  std::function<std::string(const std::string& user_id)> user_full_name;
  // The name the scrubbing actions record: the full name, or the first and
  // last names when there is none; throws when the user cannot be read.
  // Null: the scrubbing actions answer 500.
  std::function<std::string(const std::string& user_id)> user_name;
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

  void ReplaceDisks(vask::http::router::GroupContext& c) const;
  void OfflineDisk(vask::http::router::GroupContext& c) const;
  void OnlineDisk(vask::http::router::GroupContext& c) const;
  void AssignHotspare(vask::http::router::GroupContext& c) const;
  void RemoveHotspare(vask::http::router::GroupContext& c) const;
  void ConvertHotspare(vask::http::router::GroupContext& c) const;
  void EraseDisk(vask::http::router::GroupContext& c) const;
  // The ZFS forms take the pools from the body, the others the pool of the
  // path.
  void CreateCache(vask::http::router::GroupContext& c) const;
  void UpdateCache(vask::http::router::GroupContext& c) const;
  void RemoveCache(vask::http::router::GroupContext& c) const;
  void EraseCacheSlot(vask::http::router::GroupContext& c) const;

  void CreateDiskSmartTest(vask::http::router::GroupContext& c) const { CreateSmartTest(c, false); }
  void CancelDiskSmartTest(vask::http::router::GroupContext& c) const { CancelSmartTest(c, false); }
  void GetDiskSmartTestHistory(vask::http::router::GroupContext& c) const { GetSmartTestHistory(c, false); }
  void CreateCacheSlotSmartTest(vask::http::router::GroupContext& c) const { CreateSmartTest(c, true); }
  void CancelCacheSlotSmartTest(vask::http::router::GroupContext& c) const { CancelSmartTest(c, true); }
  void GetCacheSlotSmartTestHistory(vask::http::router::GroupContext& c) const { GetSmartTestHistory(c, true); }

  void GetPoolUsage(vask::http::router::GroupContext& c) const;

  void UpdateDataScrubbing(vask::http::router::GroupContext& c) const;
  void StartDataScrubbing(vask::http::router::GroupContext& c) const { ScrubAction(c, ScrubVerb::kStart); }
  void PauseDataScrubbing(vask::http::router::GroupContext& c) const { ScrubAction(c, ScrubVerb::kPause); }
  void ResumeDataScrubbing(vask::http::router::GroupContext& c) const { ScrubAction(c, ScrubVerb::kResume); }
  void CancelDataScrubbing(vask::http::router::GroupContext& c) const { ScrubAction(c, ScrubVerb::kCancel); }
  void GetDataScrubbingErrorList(vask::http::router::GroupContext& c) const;
  bool HasDataScrubbing() const { return deps_.data_scrubbing != nullptr; }

  // GET "/api/v2/expansions/info", registered on ZFS consoles only.
  void GetExpansionsInfo(vask::http::router::GroupContext& c) const;

  bool IsZFS() const { return deps_.file_system_type == "ZFS"; }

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
  // The disk or the cache-slot check of the single id; answers 400 and
  // returns false when it fails.
  bool CheckSlot(vask::http::router::GroupContext& c, const std::string& slot_id, bool is_cache_slot) const;
  void CreateSmartTest(vask::http::router::GroupContext& c, bool is_cache_slot) const;
  void CancelSmartTest(vask::http::router::GroupContext& c, bool is_cache_slot) const;
  void GetSmartTestHistory(vask::http::router::GroupContext& c, bool is_cache_slot) const;
  enum class ScrubVerb { kStart, kPause, kResume, kCancel };
  void ScrubAction(vask::http::router::GroupContext& c, ScrubVerb verb) const;
  // The signed-in user as an action records it: the canonical UUID and the
  // full name (SMART tests) or the display name (scrubbing). Answers 400
  // "invalid user ID" or 500 and gives none.
  struct Actor {
    std::string id;
    std::string name;
  };
  std::optional<Actor> ActingUser(vask::http::router::GroupContext& c, bool display_name) const;

  Deps deps_;
};

std::shared_ptr<const StorageV2API> New(Deps deps);

// The view on `group` ("/v2/storage" itself); the pool, RAID-group, disk
// and hot-spare changes on `owner` (the same path behind the owner guard),
// then the scrubbing routes when a manager was handed in, the cache routes
// last in the form of the file system; the usage report and the SMART
// routes on `manager` (the same path behind the manager guard).
void RegisterV2Storage(vask::http::router::RouteGroup& group, vask::http::router::RouteGroup& owner,
                       vask::http::router::RouteGroup& manager, std::shared_ptr<const StorageV2API> api);

// GET "/info" on `group` ("/v2/expansions").
void RegisterExpansions(vask::http::router::RouteGroup& group, std::shared_ptr<const StorageV2API> api);

// The record count a SMART-history query asks for: absent, empty, zero or
// negative give 5. Throws vask::errors::Error (kind invalid) for a text that
// is not an integer.
int SmartHistoryLimit(std::string_view raw);

// The cache-slot ids are exactly "1" and "2". Throws vask::errors::Error
// (kind invalid) "invalid slot ID: <id>" for the first other id.
void CheckCacheSlotSlotIDs(const std::vector<std::string>& ids);

}  // namespace sundrel::api::storagev2
