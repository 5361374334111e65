#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <exception>
#include <string>
#include <utility>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/storagev2/request.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/features/features.h"
#include "internal/storage/errors.h"
#include "vask/config/section.h"
#include "vask/errors/error.h"
#include "vask/http/router/error_status.h"

namespace sundrel::api::storagev2 {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;
// The answers keep the order of their keys.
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

// An error a handler answers beyond the common three, checked before them.
struct Extra {
  const Error& (*identity)();
  int status;
};

// Answers the error of a storage operation by its identity.
void AnswerServiceError(const frame::ApiBase& base, GroupContext& c, const std::exception& e, unsigned mapped,
                        std::initializer_list<Extra> extra = {}) {
  for (const auto& x : extra) {
    if (storage::Is(e, x.identity())) return base.AbortWithError(c, x.status, e.what(), &e);
  }
  if ((mapped & kMapNotFound) && storage::Is(e, storage::ErrNotFound())) return base.AbortWithError(c, 404, e.what(), &e);
  if ((mapped & kMapBusy) && storage::Is(e, storage::ErrTaskIsProcessing())) {
    return base.AbortWithError(c, 409, "previous task is processing", &e);
  }
  if ((mapped & kMapValidation) && storage::Is(e, storage::ErrValidationFailed())) {
    return base.AbortWithError(c, 422, e.what(), &e);
  }
  // Any other refusal of the request by its kind, as every route answers
  // it, so that both backends answer the same refusal alike; the server's
  // own failures stay 500.
  if (const auto* row = vask::http::router::FindErrorStatus(vask::errors::KindOf(e)); row && row->status < 500) {
    return base.AbortWithError(c, row->status, e.what(), &e);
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
void Change(const Deps& d, GroupContext& c, int ok, unsigned mapped, F&& call, std::initializer_list<Extra> extra = {}) {
  try {
    call(*d.storage);
  } catch (const std::exception& e) {
    return AnswerServiceError(*d.base, c, e, mapped, extra);
  }
  d.base->RespondJSON(c, ok, nullptr);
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
  // The iSCSI usage and the deduplication record join the view once their
  // services exist; until then the keys are left out.
  Json view;
  try {
    view = ToStorage(s, states);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithError(c, 500, "internal server error", &e);
  }
  if (deps_.data_scrubbing) {
    for (auto& pool : view["pools"]) {
      const std::string id = pool["id"].get<std::string>();
      try {
        pool["dataScrubbing"] = ToDataScrubResp(deps_.data_scrubbing->GetDataScrubbing(c.Context(), id));
      } catch (const std::exception& e) {
        deps_.base->logger.Warnf("failed to get data scrubbing info for pool {}: {}", id, e.what());
      }
    }
  }
  frame::WriteJSON(c.Writer(), 200, view, {.replace_invalid_utf8 = true});
}

void StorageV2API::GetPoolUsage(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  storage::Storage s;
  try {
    s = deps_.storage->GetStorage();
  } catch (const std::exception& e) {
    return deps_.base->AbortWithError(c, 500, "failed to get storage pools", &e);
  }
  Json out = Json::object();
  for (const auto& p : s.pools) {
    try {
      out[p.id] = ToJson(BuildPoolUsageInfo(deps_, c.Context(), p.id, static_cast<std::uint64_t>(p.usage)));
    } catch (const std::exception& e) {
      deps_.base->logger.Warnf("failed to build usage info for pool {}: {}", p.id, e.what());
    }
  }
  frame::WriteJSON(c.Writer(), 200, out, {.replace_invalid_utf8 = true});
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

// --- disks, hot spares and cache -----------------------------------------------

bool StorageV2API::CheckSlot(GroupContext& c, const std::string& slot_id, bool is_cache_slot) const {
  try {
    if (is_cache_slot) {
      CheckCacheSlotSlotIDs({slot_id});
    } else {
      ValidateDiskSlotSlotIDs({slot_id});
    }
  } catch (const std::exception& e) {
    deps_.base->AbortWithError(c, 400, e.what(), &e);
    return false;
  }
  return true;
}

void StorageV2API::ReplaceDisks(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  DiskReplaceReq req;
  try {
    req = DecodeDiskReplaceReq(c.Req().body);
  } catch (const std::exception& e) {
    return BadBody(*deps_.base, c, e);
  }
  // The pairs go on as they are: the service checks the slots of a
  // replacement itself.
  Change(deps_, c, 202, kMapAll, [&c, pool = c.Param("poolId"), opts = storage::DiskReplacesOpts{.replaces = req.replace}](
                                     storage::Service& s) { s.ReplaceDisk(c.Context(), pool, opts); });
}

void StorageV2API::OfflineDisk(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  Change(deps_, c, 200, kMapAll, [&c, pool = c.Param("poolId"), slot = c.Param("slotId")](storage::Service& s) {
    s.OfflineDisk(c.Context(), pool, slot);
  });
}

void StorageV2API::OnlineDisk(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  Change(deps_, c, 200, kMapAll, [&c, pool = c.Param("poolId"), slot = c.Param("slotId")](storage::Service& s) {
    s.OnlineDisk(c.Context(), pool, slot);
  });
}

namespace {

// A change of one disk slot, after the disk slot-ID check.
template <class F>
void SlotChange(const StorageV2API& api, const Deps& d, GroupContext& c, int ok, unsigned mapped,
                bool (StorageV2API::*check)(GroupContext&, const std::string&, bool) const, bool is_cache_slot,
                F&& call) {
  if (!HasService(d, c)) return;
  const std::string slot = c.Param("slotId");
  if (!(api.*check)(c, slot, is_cache_slot)) return;
  Change(d, c, ok, mapped, [&](storage::Service& s) { call(s, c.Context(), slot); });
}

}  // namespace

void StorageV2API::AssignHotspare(GroupContext& c) const {
  SlotChange(*this, deps_, c, 202, kMapAll, &StorageV2API::CheckSlot, false,
             [](storage::Service& s, const storage::Context& ctx, const std::string& slot) { s.AssignHotspare(ctx, slot); });
}

void StorageV2API::RemoveHotspare(GroupContext& c) const {
  SlotChange(*this, deps_, c, 202, kMapAll, &StorageV2API::CheckSlot, false,
             [](storage::Service& s, const storage::Context& ctx, const std::string& slot) { s.RemoveHotspare(ctx, slot); });
}

void StorageV2API::ConvertHotspare(GroupContext& c) const {
  SlotChange(*this, deps_, c, 202, kMapAll, &StorageV2API::CheckSlot, false,
             [](storage::Service& s, const storage::Context& ctx, const std::string& slot) { s.ConvertHotspare(ctx, slot); });
}

void StorageV2API::EraseDisk(GroupContext& c) const {
  // A busy service is not told apart here: it answers 500.
  SlotChange(*this, deps_, c, 200, kMapNotFound | kMapValidation, &StorageV2API::CheckSlot, false,
             [](storage::Service& s, const storage::Context& ctx, const std::string& slot) { s.EraseDisk(ctx, slot); });
}

void StorageV2API::EraseCacheSlot(GroupContext& c) const {
  SlotChange(*this, deps_, c, 200, kMapNotFound | kMapValidation, &StorageV2API::CheckSlot, true,
             [](storage::Service& s, const storage::Context& ctx, const std::string& slot) { s.EraseCacheSlot(ctx, slot); });
}

namespace {

struct CacheTarget {
  std::string pool_id;
  std::vector<std::string> pool_ids;
  storage::CacheMode mode;
};

// The pools and the mode of a cache creation or change; answers 400 and
// gives nothing when the body is refused. ZFS caches are always read-only.
std::optional<CacheTarget> ReadCacheTarget(const Deps& d, GroupContext& c, bool zfs) {
  try {
    if (zfs) {
      return CacheTarget{.pool_ids = DecodeZFSCacheReq(c.Req().body).pool_ids,
                         .mode = std::string(storage::kCacheModeReadOnly)};
    }
    CacheUpdateReq req = DecodeCacheUpdateReq(c.Req().body);
    if (req.mode != storage::kCacheModeReadOnly && req.mode != storage::kCacheModeReadWrite) {
      const Error err(Kind::kInvalid, fmt::format("cache mode \"{}\"", req.mode));
      d.base->AbortWithError(c, 400, "invalid cache mode", &err);
      return std::nullopt;
    }
    return CacheTarget{.pool_id = c.Param("poolId"), .mode = std::move(req.mode)};
  } catch (const std::exception& e) {
    BadBody(*d.base, c, e);
    return std::nullopt;
  }
}

}  // namespace

namespace {

// A cache creation or change: the target of the body, then the service.
template <class Opts>
void CacheChange(const Deps& d, GroupContext& c, bool zfs, void (storage::Service::*call)(const Opts&),
                 std::initializer_list<Extra> extra) {
  if (!HasService(d, c)) return;
  auto t = ReadCacheTarget(d, c, zfs);
  if (!t) return;
  Change(
      d, c, 202, kMapAll,
      [&t, call](storage::Service& s) { (s.*call)(Opts{.pool_id = t->pool_id, .pool_ids = t->pool_ids, .mode = t->mode}); },
      extra);
}

}  // namespace

void StorageV2API::CreateCache(GroupContext& c) const {
  CacheChange(deps_, c, IsZFS(), &storage::Service::CreateCache,
              {{&storage::ErrCacheAlreadyExist, 403}, {&storage::ErrCacheNotApplicable, 403}});
}

void StorageV2API::UpdateCache(GroupContext& c) const {
  CacheChange(deps_, c, IsZFS(), &storage::Service::UpdateCache,
              {{&storage::ErrCacheNotExist, 403}, {&storage::ErrSameCacheMode, 400}});
}

void StorageV2API::RemoveCache(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  Change(
      deps_, c, 202, kMapAll,
      [pool = IsZFS() ? std::string() : c.Param("poolId")](storage::Service& s) { s.RemoveCache({.pool_id = pool}); },
      {{&storage::ErrCacheNotExist, 404}});
}

// --- SMART self-tests -----------------------------------------------------------

int SmartHistoryLimit(std::string_view raw) {
  constexpr int kDefault = 5;
  if (raw.empty()) return kDefault;
  int v = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    throw Error(Kind::kInvalid, fmt::format("limit \"{}\" is not an integer", raw));
  }
  return v <= 0 ? kDefault : v;
}

void StorageV2API::CreateSmartTest(GroupContext& c, bool is_cache_slot) const {
  if (!HasService(deps_, c)) return;
  const std::string slot = c.Param("slotId");
  if (!CheckSlot(c, slot, is_cache_slot)) return;
  SmartTestReq req;
  try {
    req = DecodeSmartTestReq(c.Req().body);
  } catch (const std::exception& e) {
    return BadBody(*deps_.base, c, e);
  }
  if (req.type != storage::kSmartTestTypeQuick && req.type != storage::kSmartTestTypeExtended) {
    const Error err(Kind::kInvalid, fmt::format("SMART test type \"{}\"", req.type));
    return deps_.base->AbortWithError(c, 400, "invalid SMART test type", &err);
  }
  Change(deps_, c, 202, kMapNotFound | kMapBusy, [&](storage::Service& s) {
    s.CreateSmartTest(c.Context(), slot, is_cache_slot, req.type);
  });
}

void StorageV2API::CancelSmartTest(GroupContext& c, bool is_cache_slot) const {
  if (!HasService(deps_, c)) return;
  const std::string slot = c.Param("slotId");
  if (!CheckSlot(c, slot, is_cache_slot)) return;
  const auto user = ActingUser(c, false);
  if (!user) return;
  Change(deps_, c, 200, kMapNotFound, [&](storage::Service& s) {
    s.CancelSmartTest(c.Context(), slot, is_cache_slot, user->name);
  });
}

std::optional<StorageV2API::Actor> StorageV2API::ActingUser(GroupContext& c, bool display_name) const {
  const auto& base = *deps_.base;
  const auto user = base.GetLoginUser(c);
  Actor actor;
  try {
    if (!user || user->unique_id.empty()) throw Error(Kind::kInvalid, "no signed-in user");
    actor.id = boost::uuids::to_string(boost::uuids::string_generator()(user->unique_id));
  } catch (const std::exception& e) {
    base.AbortWithError(c, 400, "invalid user ID", &e);
    return std::nullopt;
  }
  try {
    const auto& name_of = display_name ? deps_.user_name : deps_.user_full_name;
    if (!name_of) throw Error(Kind::kUnavailable, "no user look-up");
    actor.name = name_of(actor.id);
  } catch (const std::exception& e) {
    base.AbortWithError(c, 500, "internal server error", &e);
    return std::nullopt;
  }
  return actor;
}

void StorageV2API::GetSmartTestHistory(GroupContext& c, bool is_cache_slot) const {
  if (!HasService(deps_, c)) return;
  const auto& base = *deps_.base;
  const std::string serial = c.Query("serial");
  const std::string slot = c.Param("slotId");
  if (!CheckSlot(c, slot, is_cache_slot)) return;
  int limit = 0;
  try {
    limit = SmartHistoryLimit(c.Query("limit"));
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, "invalid limit parameter", &e);
  }
  std::vector<storage::SmartTestDB> tests;
  try {
    tests = deps_.storage->GetSmartTestHistory(c.Context(), slot, is_cache_slot, serial, limit);
  } catch (const std::exception& e) {
    return AnswerServiceError(base, c, e, kMapNotFound);
  }
  // The service's records as they are; no list answers null.
  Json out = tests.empty() ? Json(nullptr) : Record(tests);
  base.RespondJSON(c, 200, out);
}

// --- expansion units ------------------------------------------------------------

void StorageV2API::GetExpansionsInfo(GroupContext& c) const {
  if (!HasService(deps_, c)) return;
  const auto& base = *deps_.base;
  std::vector<storage::ExpansionInfo> infos;
  try {
    infos = deps_.storage->GetExpansionInfos();
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "failed to get expansions info", &e);
  }
  // The layout's slot count and flat slot list stay inside.
  Json list = Json::array();
  for (const auto& info : infos) {
    list.push_back(Json{{"isPresent", info.is_present},
                        {"index", info.index},
                        {"status", info.status},
                        {"deviceLayout", Json{{"version", info.device_layout.version},
                                              {"data", Record(info.device_layout.data)}}}});
  }
  frame::WriteJSON(c.Writer(), 200, Json{{"expansions", std::move(list)}}, {.replace_invalid_utf8 = true});
}

void RegisterExpansions(vask::http::router::RouteGroup& group, std::shared_ptr<const StorageV2API> api) {
  group.GET("/info", {[api](GroupContext& c) { api->GetExpansionsInfo(c); }});
}

void RegisterV2Storage(vask::http::router::RouteGroup& group, vask::http::router::RouteGroup& owner,
                       vask::http::router::RouteGroup& manager, std::shared_ptr<const StorageV2API> api) {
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
  owner.POST("/pools/:poolId/disks/replace", {h(&StorageV2API::ReplaceDisks)});
  owner.POST("/pools/:poolId/disks/:slotId/offline", {h(&StorageV2API::OfflineDisk)});
  owner.POST("/pools/:poolId/disks/:slotId/online", {h(&StorageV2API::OnlineDisk)});
  owner.POST("/disks/:slotId/hotspare", {h(&StorageV2API::AssignHotspare)});
  owner.DELETE("/disks/:slotId/hotspare", {h(&StorageV2API::RemoveHotspare)});
  owner.POST("/disks/:slotId/hotspare/convert", {h(&StorageV2API::ConvertHotspare)});
  owner.POST("/disks/:slotId/erase", {h(&StorageV2API::EraseDisk)});
  if (api->HasDataScrubbing()) {
    owner.PUT("/pools/:poolId/data-scrubbing", {h(&StorageV2API::UpdateDataScrubbing)});
    owner.POST("/pools/:poolId/data-scrubbing/start", {h(&StorageV2API::StartDataScrubbing)});
    owner.POST("/pools/:poolId/data-scrubbing/pause", {h(&StorageV2API::PauseDataScrubbing)});
    owner.POST("/pools/:poolId/data-scrubbing/resume", {h(&StorageV2API::ResumeDataScrubbing)});
    owner.POST("/pools/:poolId/data-scrubbing/cancel", {h(&StorageV2API::CancelDataScrubbing)});
    owner.GET("/pools/:poolId/data-scrubbing/error-lists/:runId/:filename",
              {h(&StorageV2API::GetDataScrubbingErrorList)});
  }
  const std::string cache = api->IsZFS() ? "/zfs/pools/cache" : "/pools/:poolId/cache";
  owner.POST(cache, {h(&StorageV2API::CreateCache)});
  owner.PATCH(cache, {h(&StorageV2API::UpdateCache)});
  owner.DELETE(cache, {h(&StorageV2API::RemoveCache)});
  owner.POST(api->IsZFS() ? "/zfs/cache-slots/:slotId/erase" : "/cache-slots/:slotId/erase",
             {h(&StorageV2API::EraseCacheSlot)});
  manager.GET("/usage", {h(&StorageV2API::GetPoolUsage)});
  manager.POST("/disks/:slotId/smart-tests", {h(&StorageV2API::CreateDiskSmartTest)});
  manager.DELETE("/disks/:slotId/smart-tests", {h(&StorageV2API::CancelDiskSmartTest)});
  manager.GET("/disks/:slotId/smart-tests", {h(&StorageV2API::GetDiskSmartTestHistory)});
  manager.POST("/cache-slots/:slotId/smart-tests", {h(&StorageV2API::CreateCacheSlotSmartTest)});
  manager.DELETE("/cache-slots/:slotId/smart-tests", {h(&StorageV2API::CancelCacheSlotSmartTest)});
  manager.GET("/cache-slots/:slotId/smart-tests", {h(&StorageV2API::GetCacheSlotSmartTestHistory)});
}

}  // namespace sundrel::api::storagev2
