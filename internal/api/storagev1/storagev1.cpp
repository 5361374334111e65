/*
 * Answers the console's storage status and holds two guards for personal drives. The status comes
 * from the pool with the lowest number: its state becomes a word, and for some words the detail
 * form also reads the usage, which then replaces the capacity as the total. TransferringDrives
 * keeps transfers and batches off the same drive, with both maps under one mutex so that each
 * check and its change are a single step. The unused-drive rule decides from the caller's role and
 * the roles of the listed users, and throws when a role can't be determined.
 */
#include "internal/api/storagev1/storagev1.h"

#include <algorithm>

#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/api/storagev1/errors.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::storagev1 {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;

// The status words for which the detail form reads the usage. For others, such as "failed" or
// "initializing", the usage stays zero and the total stays the pool's capacity.
bool NeedsUsage(std::string_view word) {
  return word == "at_risk" || word == "healthy" || word == "syncing" || word == "expanding" || word == "repairing";
}

}  // namespace

// --- transferring drives ---

bool TransferringDrives::Add(const std::string& drive_id, const std::string& to_user_id) {
  std::lock_guard lock(mu_);
  if (reserved_.contains(drive_id)) return false;
  // An existing entry is left as it is: if d1 is already going to one user, adding it for another
  // returns false and the first stays the receiver.
  return entries_.emplace(drive_id, to_user_id).second;
}

void TransferringDrives::Delete(const std::string& drive_id) {
  std::lock_guard lock(mu_);
  entries_.erase(drive_id);
}

bool TransferringDrives::Exist(const std::vector<std::string>& drive_ids) const {
  std::lock_guard lock(mu_);
  return std::any_of(drive_ids.begin(), drive_ids.end(),
                     [this](const auto& id) { return entries_.contains(id) || reserved_.contains(id); });
}

bool TransferringDrives::Reserve(const std::vector<std::string>& drive_ids) {
  std::lock_guard lock(mu_);
  // Checks the whole list before holding anything, so a refusal leaves nothing to undo. With d1
  // free and d2 in transfer, neither is held.
  for (const auto& id : drive_ids) {
    if (entries_.contains(id) || reserved_.contains(id)) return false;
  }
  // A count rather than a flag, because a list may name a drive twice: {d1, d1} passes the check,
  // counts to 2, and releasing the same list brings it back to 0.
  for (const auto& id : drive_ids) ++reserved_[id];
  return true;
}

// Call it once, with the list Reserve accepted. Releasing a list that Reserve refused could drop
// the hold of another batch. Ids that aren't held are skipped.
void TransferringDrives::Release(const std::vector<std::string>& drive_ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : drive_ids) {
    auto it = reserved_.find(id);
    if (it != reserved_.end() && --it->second <= 0) reserved_.erase(it);
  }
}

std::optional<std::string> TransferringDrives::GetTransferTo(const std::string& drive_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(drive_id);
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy made under the lock, so a later Delete can't invalidate what the caller
  // holds. A drive held only by a batch gives no receiver.
  return it->second;
}

// --- the unused-drive rule ---

Permission CheckUnusedPersonalDriveOperationPermission(const Deps& deps, const std::vector<Uuid>& user_ids,
                                                       const Uuid& caller_id) {
  model::User caller;
  try {
    if (!deps.user_details) throw Error(Kind::kUnavailable, "no user details");
    caller = deps.user_details(caller_id);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get user details failed");
  }
  if (caller.is_owner) return {.allowed = true};
  if (!caller.IsManager()) return {.allowed = false, .refusal = std::string(kErrNotAllowed)};
  // Reached by managers who are not the owner. The caller's own id is skipped, since it would
  // otherwise refuse them their own drive. A manager listing themselves and an ordinary user is
  // allowed; one more manager in the list refuses the whole request. An empty list is allowed.
  for (const auto& id : user_ids) {
    if (id == caller_id) continue;
    bool manager = false;
    try {
      if (!deps.db_service) throw Error(Kind::kUnavailable, "no database service");
      manager = access::CheckManager(*deps.db_service, id);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "check drive user '{}' failed", id.String());
    }
    if (manager) return {.allowed = false, .refusal = std::string(kErrNotAllowed)};
  }
  return {.allowed = true};
}

// --- storage information ---

model::View StorageInfo::ToBrief() const {
  return model::View{
      {"status", status},
      {"diskInfo", model::View{{"slots", std::vector<vask::meta::Any>{}},
                               {"needMoreDisk", false},
                               {"recommendedDiskSize", std::int64_t{0}}}},
      {"estimate", estimate},
      {"progress", progress},
  };
}

model::View StorageInfo::ToDetail() const {
  // Starts from the brief form, so a key added there appears in the detail form too.
  model::View v = ToBrief();
  v["totalQuota"] = total_quota;
  v["usage"] = model::View{{"myDrives", usage.my_drives},
                           {"sharedDrives", usage.shared_drives},
                           {"system", usage.system},
                           {"unassigned", usage.unassigned}};
  return v;
}

std::string StorageStatusWord(std::string_view s) {
  if (s == storage::kPoolStatusFullyOperational) return "healthy";
  if (s == storage::kPoolStatusAtRisk) return "at_risk";
  if (s == storage::kPoolStatusFailed) return "failed";
  if (s == "erasing") return "erasing";
  if (s == storage::kPoolStatusSyncing) return "syncing";
  if (s == storage::kPoolStatusExpanding) return "expanding";
  if (s == storage::kPoolStatusRepairing) return "repairing";
  if (s == storage::kPoolStatusSuspended) return "suspended";
  if (s == "formatting") return "formatting";
  if (s == "storageNotFound") return "no_disk";
  if (s == "dorvoStorageFound" || s == "kelvoStorageFound") return "incompatible";
  // Any status not matched above, an empty one included, reads as not set up.
  return "not_setup";
}

StorageAPIHandler::StorageAPIHandler(Deps deps) : deps_(std::move(deps)) {}

void StorageAPIHandler::GetStorageInfo(vask::http::router::Context& c) const {
  const auto& log = deps_.log;
  std::string caller;
  try {
    caller = frame::ParseAuthUser(c).first.unique_id;
  } catch (const std::exception&) {
    return;  // answered
  }
  log.Infof("get storage info: {}", caller);
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto type = params.find("type");
  const bool detail = type != params.end() && type->second == resp::kDetail;

  std::vector<storage::multipool::StoragePool> pools;
  try {
    if (!deps_.pools) throw Error(Kind::kUnavailable, "no storage pool manager");
    pools = deps_.pools();
  } catch (const std::exception& e) {
    log.Errorf("failed to get storage pool info: {}", e.what());
    return c.InternalError(InternalErr());
  }

  StorageInfo info;
  if (pools.empty()) {
    info.status = "not_setup";
  } else {
    // The lowest number; the first listed among equals.
    const auto* min = &pools.front();
    for (const auto& p : pools) {
      // The strict comparison keeps the first among equals: numbers 2, 1, 1 select the second
      // pool. The pointer refers into `pools`, which must not change while it is in use.
      if (p.number < min->number) min = &p;
    }
    info.status = StorageStatusWord(min->status);
    // The provision state overrides the pool's own status and must be applied before NeedsUsage: a
    // healthy pool still being provisioned becomes "initializing", and its usage is not read.
    if (min->provision_state == storage::multipool::kProvisionInProgress) info.status = "initializing";
    if (min->provision_state == storage::multipool::kProvisionFailed) info.status = "failed";
    info.total_quota = static_cast<std::int64_t>(min->capacity);
    if (detail && NeedsUsage(info.status)) {
      zdc::quotagroup::PoolGroupUsage usage;
      try {
        if (!deps_.group_usage) throw Error(Kind::kUnavailable, "no configuration daemon client");
        usage = deps_.group_usage();
      } catch (const std::exception& e) {
        // A failed usage read is kept as an error and logged as a warning; the request still
        // answers 200 with the status.
        usage.error = Error("get group usage", e);
      }
      if (usage.error) log.Warnf("get group usage err: {}", usage.error->what());
      info.usage = StorageUsage{.my_drives = usage.personal_drive_usage,
                                .shared_drives = usage.shared_drive_usage,
                                .system = usage.other_usage,
                                .unassigned = usage.free};
      // The total becomes the sum of the four parts, so they add up for the reader: 40, 30, 10 and
      // 20 give 100, whatever the pool's capacity says.
      info.total_quota = info.usage.my_drives + info.usage.shared_drives + info.usage.system + info.usage.unassigned;
    }
  }
  try {
    c.JSON(200, resp::NewSingleResponse(info, detail ? resp::kDetail : resp::kBrief));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void StorageAPIHandler::SetupStorage(vask::http::router::Context& c) const {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.err = resp::Error{.message = std::string(kErrUnimplemented)};
  c.JSON(501, out);
}

const Error& InternalErr() {
  // Built once, on first use, and alive until the program ends, so the returned reference stays
  // valid for callers.
  static const Error err(Kind::kInternal, std::string(kErrInternal));
  return err;
}

}  // namespace sundrel::api::storagev1
