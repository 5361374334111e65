// The ZFS backend's SMART self-tests of disks and cache slots: a thin layer
// over the shared SMART test manager that finds the device, refuses a
// second test on a slot, and keeps the records and the bus informed.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <tuple>

#include <fmt/format.h>

#include "internal/storage/errors.h"
#include "internal/storage/zfs_service.h"

namespace sundrel::storage {

namespace errors = vask::errors;

namespace {

// The disk or cache slot a test runs on, with its record's lock.
struct SmartSubject {
  std::shared_ptr<ZfsSlotFields> fields;
  std::shared_mutex* mu = nullptr;
  explicit operator bool() const { return fields != nullptr; }
};

template <typename Record>
SmartSubject SubjectOf(std::shared_ptr<Record> rec) {
  if (!rec) return {};
  std::shared_mutex* mu = &rec->mu;
  return SmartSubject{std::move(rec), mu};
}

SmartSubject FindSubject(ZfsService& svc, const std::string& slot_id, bool is_cache_slot) {
  if (is_cache_slot) return SubjectOf(svc.CacheSlotCache().GetCacheSlot(slot_id));
  return SubjectOf(svc.DiskCache().GetDisk(slot_id));
}

// The device and serial of a known slot; throws the package's errors.
std::pair<std::string, std::string> DeviceOf(ZfsService& svc, const std::string& slot_id, bool is_cache_slot) {
  SmartSubject s = FindSubject(svc, slot_id, is_cache_slot);
  if (!s) throw WrapDetail(ErrDiskNotFound(), slot_id);
  std::pair<std::string, std::string> out;
  {
    std::shared_lock l(*s.mu);
    out = {s.fields->device, s.fields->serial};
  }
  if (out.first.empty()) throw errors::NotFound(fmt::format("disk device not found for slot: {}", slot_id));
  return out;
}

}  // namespace

void ZfsService::OnSmartTestUpdated(const RunningSmartTest& test) {
  const SmartTestDB& rec = test.record;
  SmartSubject s = FindSubject(*this, rec.slot_id, rec.is_cache_slots);
  if (!s) {
    logger_.Warnf("{} not found for SMART test update: slotID={}, isCacheSlots={}",
                  rec.is_cache_slots ? "cache slot" : "disk", rec.slot_id, rec.is_cache_slots);
    return;
  }
  DiskSmartTestUpdatedEvent event;
  {
    std::unique_lock l(*s.mu);
    event.type = s.fields->type;
    event.serial = s.fields->serial;
    s.fields->latest_smart_test = rec;
  }
  PublishSmartTestUpdated(*bus_, logger_, std::move(event), rec);
}

void ZfsService::CreateSmartTest(const vask::ctx::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                 const SmartTestType& type) {
  logger_.Infof("creating SMART test: slotID={}, isCacheSlots={}, type={}", slot_id, is_cache_slot, type);
  auto [device, serial] = DeviceOf(*this, slot_id, is_cache_slot);
  if (auto running = smart_test_manager_->IsTestRunning(slot_id, is_cache_slot)) {
    throw errors::Error(
        fmt::format("create SMART test: slotID={}, isCacheSlots={}, type={}, err", slot_id, is_cache_slot, *running),
        ErrTaskIsProcessing());
  }
  RunningSmartTest started;
  try {
    started = smart_test_manager_->StartTest(ctx, type, slot_id, is_cache_slot, device, serial,
                                             [this](const RunningSmartTest& t) { OnSmartTestUpdated(t); });
  } catch (const std::exception& e) {
    throw errors::Error("failed to start SMART test", e);
  }
  OnSmartTestUpdated(started);
}

void ZfsService::CancelSmartTest(const vask::ctx::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                 const std::string& aborted_by) {
  logger_.Infof("cancelling SMART test: slotID={}, isCacheSlots={}", slot_id, is_cache_slot);
  const std::string device = DeviceOf(*this, slot_id, is_cache_slot).first;
  auto running = smart_test_manager_->IsTestRunning(slot_id, is_cache_slot);
  if (!running) throw errors::NotFound(fmt::format("no SMART test running or queued for slot {}", slot_id));
  smart_test_manager_->CancelTest(ctx, *running, slot_id, is_cache_slot, device, aborted_by);
}

std::vector<SmartTestDB> ZfsService::GetSmartTestHistory(const vask::ctx::Context& ctx, const std::string& slot_id,
                                                         bool is_cache_slot, const std::string& serial, int limit) {
  return smart_test_manager_->GetSmartTestHistory(ctx, slot_id, is_cache_slot, serial, limit);
}

void ZfsService::RestoreSmartTests(const vask::ctx::Context& ctx) {
  if (!Sleep(ctx, std::chrono::seconds(5))) return;
  smart_test_manager_->Restore(
      [this](const std::string& slot_id, bool is_cache) -> std::tuple<std::string, std::string, bool> {
        SmartSubject s = FindSubject(*this, slot_id, is_cache);
        if (!s) return {"", "", false};
        std::shared_lock l(*s.mu);
        if (s.fields->device.empty()) return {"", "", false};
        return {s.fields->device, s.fields->serial, true};
      },
      [this](const RunningSmartTest& t) { OnSmartTestUpdated(t); });
}

}  // namespace sundrel::storage
