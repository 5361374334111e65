#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/storagev2/request.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/features/features.h"
#include "pkg/storage/errors.h"
#include "vask/config/section.h"
#include "vask/errors/error.h"

namespace sundrel::api::storagev2 {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;
using Json = nlohmann::ordered_json;

// The storage service errors a handler answers by their identity; every
// other error answers 500.
enum Mapped : unsigned {
  kMapNotFound = 1u << 0,
  kMapBusy = 1u << 1,
  kMapValidation = 1u << 2,
  kMapAll = kMapNotFound | kMapBusy | kMapValidation,
};

template <class T>
Json Record(const T& v) {
  Json out;
  vask::meta::ToJson(v, out);
  return out;
}

Json CacheView(const storage::Cache& cache, Json raid_groups) {
  Json o;
  o["status"] = cache.status;
  o["mode"] = cache.mode;
  o["configuredMode"] = cache.configured_mode;
  o["size"] = cache.size;
  o["raidGroups"] = std::move(raid_groups);
  o["composition"] = Json{{"used", cache.used_size},
                          {"dirty", cache.dirty_size},
                          {"readHitRate", cache.read_hit_rate},
                          {"writeHitRate", cache.write_hit_rate}};
  // The cache has no transfer to report on this backend.
  o["transferProgress"] = Json{{"estimate", std::int64_t{0}}, {"progress", std::int64_t{0}}};
  return o;
}

Json PoolView(const storage::Pool& p, ProvisionState state) {
  // SSD-cache groups belong to the cache, and only to it: without a cache
  // record they are shown nowhere.
  Json raid_groups = Json::array();
  Json cache_groups = Json::array();
  for (const auto& g : p.raid_groups) (g.is_ssd_cache ? cache_groups : raid_groups).push_back(Record(g));
  Json o;
  o["number"] = p.number;
  o["id"] = p.id;
  o["preferLevel"] = p.prefer_level;
  o["type"] = p.type;
  o["status"] = p.status;
  o["capacity"] = p.capacity;
  o["usage"] = p.usage;
  o["activeRaidGroupId"] = p.active_raid_group_id;
  o["raidGroups"] = std::move(raid_groups);
  if (!p.metadata_groups.empty()) o["metadataGroups"] = Record(p.metadata_groups);
  if (p.cache) o["cache"] = CacheView(*p.cache, std::move(cache_groups));
  o["initializingStatus"] = storage::multipool::InitializingStatus(state);
  return o;
}

Json ToStorage(const storage::Storage& s, const std::map<std::string, ProvisionState>& states) {
  Json pools = Json::array();
  for (const auto& p : s.pools) {
    auto it = states.find(p.id);
    pools.push_back(PoolView(p, it == states.end() ? storage::multipool::kProvisionNone : it->second));
  }
  Json o;
  o["pools"] = std::move(pools);
  o["disks"] = Record(s.disks);
  o["cacheSlots"] = Record(s.cache_slots);
  o["expansions"] = Record(s.expansions);
  return o;
}

// The view keeps the order of its keys; texts are escaped as in every other
// v2 answer.
void WriteOrderedJSON(GroupContext& c, int status, const Json& value) {
  const std::string out = frame::EncodeJSON(value, /*replace_invalid_utf8=*/true);
  c.Writer().Header().Set("Content-Type", "application/json; charset=utf-8");
  c.Writer().WriteHeader(status);
  c.Writer().Write(out);
}

class MultipoolPoolStates final : public PoolStates {
 public:
  explicit MultipoolPoolStates(std::shared_ptr<const storage::multipool::Manager> pools) : pools_(std::move(pools)) {}
  std::map<std::string, ProvisionState> GetAll() const override { return pools_->GetAllProvisionStates(); }

 private:
  std::shared_ptr<const storage::multipool::Manager> pools_;
};

class LookupHardware final : public features::HardwareManager {
 public:
  explicit LookupHardware(std::function<std::optional<orvane::hardware::Hardware>()> lookup)
      : lookup_(std::move(lookup)) {}
  std::optional<orvane::hardware::Hardware> GetHardware() const override { return lookup_ ? lookup_() : std::nullopt; }

 private:
  std::function<std::optional<orvane::hardware::Hardware>()> lookup_;
};

}  // namespace

std::shared_ptr<const features::HardwareManager> HardwareLookup(
    std::function<std::optional<orvane::hardware::Hardware>()> lookup) {
  return std::make_shared<LookupHardware>(std::move(lookup));
}

std::shared_ptr<const PoolStates> MultipoolStates(std::shared_ptr<const storage::multipool::Manager> pools) {
  if (!pools) return nullptr;
  return std::make_shared<MultipoolPoolStates>(std::move(pools));
}

std::vector<std::string> ReadKelvo2SystemIDs(const vask::config::Section& storage_section) {
  const auto& raw = storage_section.Raw();
  if (!raw.is_object()) return {};
  auto it = raw.find(kKelvo2SystemIDsKey);
  if (it == raw.end() || it->is_null()) return {};
  auto refuse = [&] {
    return Error(Kind::kInvalid, fmt::format("config {}.{}: not a list of texts", storage_section.Name(),
                                             kKelvo2SystemIDsKey));
  };
  if (!it->is_array()) throw refuse();
  std::vector<std::string> ids;
  for (const auto& v : *it) {
    if (!v.is_string()) throw refuse();
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

void CheckCacheSlotSlotIDs(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (id != "1" && id != "2") throw Error(Kind::kInvalid, fmt::format("invalid slot ID: {}", id));
  }
}

StorageV2API::StorageV2API(Deps deps) : deps_(std::move(deps)) {}

std::shared_ptr<const StorageV2API> New(Deps deps) { return std::make_shared<const StorageV2API>(std::move(deps)); }

std::vector<std::string> StorageV2API::GetDiskSlotSlotIDs() const {
  std::vector<std::string> ids;
  if (!deps_.storage) return ids;
  const auto& log = deps_.base->logger;
  try {
    for (const auto& d : deps_.storage->GetStorage().disks) ids.push_back(d.slot_id);
  } catch (const std::exception& e) {
    log.Warnf("failed to get storage: {}", e.what());
  }
  try {
    for (const auto& info : deps_.storage->GetExpansionInfos()) {
      if (!info.is_present) continue;
      ids.insert(ids.end(), info.device_layout.slot_ids.begin(), info.device_layout.slot_ids.end());
    }
  } catch (const std::exception& e) {
    log.Warnf("failed to get expansion infos: {}", e.what());
  }
  return ids;
}

void StorageV2API::ValidateDiskSlotSlotIDs(const std::vector<std::string>& ids) const {
  if (ids.empty()) return;
  const auto known = GetDiskSlotSlotIDs();
  for (const auto& id : ids) {
    if (std::find(known.begin(), known.end(), id) == known.end()) {
      throw Error(Kind::kInvalid, fmt::format("invalid slot ID: {}", id));
    }
  }
}

void StorageV2API::ValidatePoolUpdateReq(const std::string& pool_id, const PoolUpdateReq& req) const {
  std::optional<orvane::hardware::Hardware> hw;
  if (deps_.hardware) hw = deps_.hardware->GetHardware();
  if (!hw) throw Error(Kind::kInvalid, "hardware unavailable");
  const std::string sys_id = std::to_string(hw->sys_id);
  const auto& kelvo2 = deps_.kelvo2_system_ids;
  if (std::find(kelvo2.begin(), kelvo2.end(), sys_id) == kelvo2.end()) {
    // General rules.
    if (req.prefer_level && !IsUpdateLevel(*req.prefer_level)) throw Error(Kind::kInvalid, "invalid raid type");
    ValidateFields(req);
    return;
  }
  // Kelvo2 rules: RAID 1 stays possible only for a pool that is all RAID 1.
  if (req.prefer_level && !IsKelvo2UpdateLevel(*req.prefer_level)) {
    if (*req.prefer_level != storage::kRaidLevel1) throw Error(Kind::kInvalid, "invalid raid type");
    storage::Storage s;
    try {
      s = deps_.storage->GetStorage();
    } catch (const std::exception& e) {
      throw Error(Kind::kInvalid, "failed to get storage", e);
    }
    auto pool = std::find_if(s.pools.begin(), s.pools.end(), [&](const storage::Pool& p) { return p.id == pool_id; });
    if (pool == s.pools.end()) throw Error(Kind::kInvalid, "pool not found");
    for (const auto& g : pool->raid_groups) {
      if (g.current_level != storage::kRaidLevel1) {
        throw Error(Kind::kInvalid, "current raid type must be raid1 to configure raid type as raid1");
      }
    }
  }
  ValidateFields(req);
}

// --- handlers ----------------------------------------------------------------

namespace {

// Answers the error of a storage operation by its identity.
void AnswerServiceError(const frame::ApiBase& base, GroupContext& c, const std::exception& e, unsigned mapped) {
  if ((mapped & kMapNotFound) && storage::Is(e, storage::ErrNotFound())) return base.AbortWithError(c, 404, e.what(), &e);
  if ((mapped & kMapBusy) && storage::Is(e, storage::ErrTaskIsProcessing())) {
    return base.AbortWithError(c, 409, "previous task is processing", &e);
  }
  if ((mapped & kMapValidation) && storage::Is(e, storage::ErrValidationFailed())) {
    return base.AbortWithError(c, 422, e.what(), &e);
  }
  base.AbortWithError(c, 500, "internal server error", &e);
}

// Without a storage service nothing can be answered but an error.
bool HasService(const Deps& d, GroupContext& c) {
  if (d.storage) return true;
  const Error err(Kind::kUnavailable, "no storage service");
  d.base->AbortWithError(c, 500, "internal server error", &err);
  return false;
}

// Runs one change of the storage service and answers null with `ok` once it
// was accepted.
template <class F>
void Change(const Deps& d, GroupContext& c, int ok, unsigned mapped, F&& call) {
  try {
    call(*d.storage);
  } catch (const std::exception& e) {
    return AnswerServiceError(*d.base, c, e, mapped);
  }
  d.base->GinJSON(c, ok, nullptr);
}

void BadBody(const frame::ApiBase& base, GroupContext& c, const std::exception& e) {
  base.AbortWithError(c, 400, "invalid request body", &e);
}

}  // namespace

void StorageV2API::GetStorage(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  storage::Storage s;
  try {
    s = deps_.storage->GetStorage();
  } catch (const std::exception& e) {
    return deps_.base->AbortWithError(c, 500, "internal server error", &e);
  }
  std::map<std::string, ProvisionState> states;
  if (deps_.pool_states) states = deps_.pool_states->GetAll();
  // The iSCSI usage, the deduplication record and the scrubbing state join
  // the view once their services exist; until then the keys are left out.
  Json view;
  try {
    view = ToStorage(s, states);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithError(c, 500, "internal server error", &e);
  }
  WriteOrderedJSON(c, 200, view);
}

void StorageV2API::CreatePool(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  const auto& base = *deps_.base;
  PoolCreateReq req;
  try {
    req = DecodePoolCreateReq(c.Req().body);
  } catch (const std::exception& e) {
    return BadBody(base, c, e);
  }
  try {
    ValidatePoolCreateReq(req);
    ValidateDiskSlotSlotIDs(SlotIDsOf(req));
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, e.what(), &e);
  }
  Change(deps_, c, 202, kMapBusy | kMapValidation,
         [opts = ToPoolCreateOpts(req)](storage::Service& s) { s.CreatePool(opts); });
}

void StorageV2API::UpdatePool(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  const auto& base = *deps_.base;
  const std::string pool_id = c.Param("poolId");
  PoolUpdateReq req;
  try {
    req = DecodePoolUpdateReq(c.Req().body);
  } catch (const std::exception& e) {
    return BadBody(base, c, e);
  }
  try {
    ValidatePoolUpdateReq(pool_id, req);
    ValidateDiskSlotSlotIDs(SlotIDsOf(req));
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, e.what(), &e);
  }
  Change(deps_, c, 202, kMapAll,
         [opts = ToPoolUpdateOpts(pool_id, req)](storage::Service& s) { s.UpdatePool(opts); });
}

void StorageV2API::DeletePool(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  Change(deps_, c, 202, kMapAll, [id = c.Param("poolId")](storage::Service& s) { s.DeletePool(id); });
}

void StorageV2API::UpdateRaidGroup(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  const auto& base = *deps_.base;
  RaidGroupUpdateReq req;
  try {
    req = DecodeRaidGroupUpdateReq(c.Req().body);
  } catch (const std::exception& e) {
    return BadBody(base, c, e);
  }
  if (!IsRaidGroupLevel(req.prefer_level)) {
    const Error err(Kind::kInvalid, fmt::format("raid group level \"{}\"", req.prefer_level));
    return base.AbortWithError(c, 400, "invalid raid type", &err);
  }
  // A busy service is not told apart here: it answers 500.
  Change(deps_, c, 200, kMapNotFound | kMapValidation,
         [&c, pool = c.Param("poolId"), group = c.Param("raidGroupId"), level = req.prefer_level](storage::Service& s) {
           s.UpdateRaidGroup(c.Context(), pool, group, {.prefer_level = level});
         });
}

void StorageV2API::DeleteRaidGroup(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  Change(deps_, c, 202, kMapNotFound | kMapValidation,
         [pool = c.Param("poolId"), group = c.Param("raidGroupId")](storage::Service& s) {
           s.DeleteRaidGroup(pool, group);
         });
}

void RegisterV2Storage(vask::http::router::RouteGroup& group, vask::http::router::RouteGroup& owner,
                       std::shared_ptr<const StorageV2API> api) {
  using Method = void (StorageV2API::*)(GroupContext&) const;
  auto h = [&api](Method m) -> vask::http::router::GroupHandler {
    return [api, m](GroupContext& c) { ((*api).*m)(c); };
  };
  group.GET("", {h(&StorageV2API::GetStorage)});
  owner.POST("/pools", {h(&StorageV2API::CreatePool)});
  owner.PATCH("/pools/:poolId", {h(&StorageV2API::UpdatePool)});
  owner.DELETE("/pools/:poolId", {h(&StorageV2API::DeletePool)});
  owner.PATCH("/pools/:poolId/raid-groups/:raidGroupId", {h(&StorageV2API::UpdateRaidGroup)});
  owner.DELETE("/pools/:poolId/raid-groups/:raidGroupId", {h(&StorageV2API::DeleteRaidGroup)});
}

}  // namespace sundrel::api::storagev2
