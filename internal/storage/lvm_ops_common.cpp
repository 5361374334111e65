// What the LVM/Btrfs operations share: queueing a task, restoring a pool
// after a refusal, reporting tool failures, the check that the slots a
// request hands to the stack tool are free, and the marks of the slots that
// operations are using.

#include <set>

#include <fmt/format.h>

#include "internal/storage/errors.h"
#include "internal/storage/lvm_service.h"
#include "internal/storage/lvm_subtask.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using RLock = std::shared_lock<std::shared_mutex>;

void LvmService::QueueTask(Task task, std::shared_ptr<TaskHold> hold) {
  // The name is copied first because the task is moved away before the error message needs it.
  const std::string name = task.name;
  try {
    task_handler_->AddTask(ServiceContext(), std::move(task), std::move(hold));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to add task {}: {}", name, e.what());
    throw;
  }
}

// Marks all the slots or none, and the returned hold frees them when its last owner lets go.
// Repeated ids collapse, so 1, 1, 2 marks two slots.
std::shared_ptr<TaskHold> LvmService::HoldSlots(const std::vector<std::string>& slot_ids) {
  struct Hold : TaskHold {
    // Shared ownership keeps the set and its mutex alive for a hold that outlives the service.
    std::shared_ptr<HeldSlots> held;
    std::set<std::string> slots;
    ~Hold() override {
      std::lock_guard l(held->mu);
      for (const auto& slot : slots) held->slots.erase(slot);
    }
  };
  auto hold = std::make_shared<Hold>();
  hold->held = held_slots_;
  std::set<std::string> wanted(slot_ids.begin(), slot_ids.end());
  // Declared after hold, so a throw unlocks the mutex before the destructor of Hold takes it. The
  // hold's own set is still empty then, so the other operation's marks survive.
  std::lock_guard l(held_slots_->mu);
  for (const auto& slot : wanted) {
    if (held_slots_->slots.count(slot)) {
      throw WrapDetail(ErrValidationFailed(), fmt::format("disk {} is in an operation", slot));
    }
  }
  held_slots_->slots.insert(wanted.begin(), wanted.end());
  hold->slots = std::move(wanted);
  return hold;
}

void LvmService::RestorePoolStatus(const LvmPoolPtr& pool, const PoolStatus& previous) {
  // Cleared first, so the pool does not stay marked as executing if the status update throws. That
  // error is only logged, leaving the caller free to report its own refusal.
  pool->SetExecuting(false);
  try {
    pool->UpdateStatus(previous, *bus_);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to restore pool status to {}: {}", previous, e.what());
  }
}

void LvmService::ReportToolError(std::string_view text) const {
  if (options_.send_error) options_.send_error(kStorageErrorCategory, text);
}

namespace {

// A pool whose disks were found with data of another system: its slots may
// be reused.
bool FoundOnDisks(const LvmPool& p) {
  RLock l(p.mu);
  return p.is_kelvo_storage_found || p.status == kPoolStatusKelvoStorageFound ||
         p.status == kPoolStatusDorvoStorageFound;
}

}  // namespace

// Throws at the first slot that cannot be used. It marks nothing; reserving the slots is the job
// of HoldSlots, which unlike this check accepts repeated ids.
void LvmService::CheckSlotsFree(const std::vector<std::string>& slot_ids) const {
  auto refuse = [](const std::string& why) { return WrapDetail(ErrValidationFailed(), why); };
  auto disks = DiskCache();
  auto pools = PoolCache();
  std::set<std::string> seen;
  for (const auto& slot : slot_ids) {
    if (!seen.insert(slot).second) throw refuse(fmt::format("slot {} is given twice", slot));
    LvmDiskPtr d = disks->GetDisk(slot);
    if (!d) throw refuse(fmt::format("slot {} has no disk", slot));
    std::string pool_id;
    {
      RLock l(d->mu);
      if (d->device.empty()) throw refuse(fmt::format("slot {} has no disk", slot));
      if (d->is_executing) throw refuse(fmt::format("disk {} is in an operation", slot));
      if (d->is_global_hot_spare || d->is_local_hot_spare) throw refuse(fmt::format("disk {} is a hot spare", slot));
      // Copied out so that the disk's lock is released before FoundOnDisks takes the pool's.
      pool_id = d->pool_id;
    }
    if (pool_id.empty()) continue;
    LvmPoolPtr p = pools->GetPool(pool_id);
    // A pool id that is no longer in the cache does not block the slot, nor does a pool merely
    // found on the disks.
    if (p && !FoundOnDisks(*p)) throw refuse(fmt::format("disk {} belongs to a pool", slot));
  }
}

}  // namespace sundrel::storage
