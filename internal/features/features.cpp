/*
 * Answers capability questions from two sources, computing each answer once and caching it. iSCSI
 * support comes from a chain of checks on the file system type, a kernel module and two packages,
 * while hardware features come from looking up the console's system id in a fixed model table.
 * Both caches read an atomic flag without the lock, look again under the mutex, and set the flag
 * only after the result is in place. The free functions wrap one process-wide instance of each,
 * and they answer "not supported" until that instance has been set up.
 */
#include "internal/features/features.h"

#include <algorithm>

#include "internal/model/sys_event.h"
#include "internal/network/ports.h"

namespace sundrel::features {

ISCSIChecks ISCSIChecks::System() {
  return {[](const std::string& m) { return network::CheckKernelModule(m); },
          [](const std::string& p) { return network::CheckDebianPackageInstalled(p); },
          [](const std::string& p, const std::string& v) { return network::CheckDebianPackageVersion(p, v); }};
}

ISCSIFeatures::ISCSIFeatures(vask::logger::Logger logger, std::string file_system_type, ISCSIChecks checks)
    : logger_(std::move(logger)), file_system_type_(std::move(file_system_type)), checks_(std::move(checks)) {}

bool ISCSIFeatures::IsSupported() {
  // This acquire load pairs with the release store at the end, so a caller that sees true also
  // sees the final supported_ and needs no lock.
  if (is_initialized_.load(std::memory_order_acquire)) return supported_;
  std::lock_guard lock(mu_);
  // Callers that waited on the mutex while the first one ran the checks return here instead of
  // repeating them. Relaxed is enough because the mutex already orders the accesses.
  if (is_initialized_.load(std::memory_order_relaxed)) return supported_;
  logger_.Info("feature: checking iSCSI support");
  bool ok = false;
  // The chain stops at the first failure, so one reason is logged and later queries are not made:
  // "Btrfs" runs none, and a missing kernel module means neither package is queried.
  if (file_system_type_ != "ZFS") {
    logger_.Warn("feature: iSCSI functionality is not supported on this system: file system is not ZFS");
  } else if (!checks_.kernel_module("target_core_mod")) {
    logger_.Warn("feature: iSCSI functionality is not supported on this system: target_core_mod kernel module not available");
  } else if (!checks_.package_installed("targetcli-fb")) {
    logger_.Warn("feature: iSCSI functionality is not supported on this system: targetcli-fb is not installed");
  } else if (!checks_.package_version("python3-rtslib-fb", kISCSIMinRtslibVersion)) {
    logger_.Warnf("feature: iSCSI functionality is not supported on this system: python3-rtslib-fb is not installed at least version {}",
                  kISCSIMinRtslibVersion);
  } else {
    logger_.Info("feature: iSCSI is supported");
    ok = true;
  }
  // The result has to be written before the flag. In the reverse order a lock-free caller could
  // see the flag and return the initial false.
  supported_ = ok;
  is_initialized_.store(true, std::memory_order_release);
  return supported_;
}

namespace {

struct AppFeatures {
  std::string file_system_type;
  std::unique_ptr<ISCSIFeatures> iscsi;
};

std::once_flag app_once;
// Stays null until InitAppFeatures has built the object, which lets IsSupportISCSI be called at
// any time, even from another thread during setup.
std::atomic<AppFeatures*> app_features{nullptr};

// The static is built on first use, and the language makes that thread-safe, so it does not depend
// on the initialization order of other globals.
HardwareFeatures& ProcessHardwareFeatures() {
  static HardwareFeatures features;
  return features;
}

}  // namespace

// Only stores the inputs; the iSCSI checks themselves run on the first IsSupportISCSI call. A
// later call with another file system type leaves the first object in place.
void InitAppFeatures(vask::logger::Logger logger, std::string file_system_type, ISCSIChecks checks) {
  std::call_once(app_once, [&] {
    // Lives for the rest of the process.
    auto* f = new AppFeatures{file_system_type, std::make_unique<ISCSIFeatures>(logger, file_system_type, std::move(checks))};
    app_features.store(f, std::memory_order_release);
  });
}

bool IsSupportISCSI() {
  AppFeatures* f = app_features.load(std::memory_order_acquire);
  return f != nullptr && f->iscsi->IsSupported();
}

// The map iterates in enum order, so lists built from it have that order too. Supported and
// Unsupported walk this table, so a feature without an entry would appear in neither.
const std::map<HardwareFeature, std::vector<int>>& HardwareFeatureModels() {
  static const std::map<HardwareFeature, std::vector<int>> table = {
      {HardwareFeature::kUSB, {kModelB, kModelH, kModelE, kModelF}},
      {HardwareFeature::kSSDCache, {kModelC, kModelG, kModelE, kModelF, kModelD}},
      {HardwareFeature::kHotSpare, {kModelA, kModelC, kModelD}},
      {HardwareFeature::kISCSI, {kModelD}},
      {HardwareFeature::kDiskEnclosure, {kModelD}},
      {HardwareFeature::kRaidTypeChange, {kModelA, kModelC, kModelG, kModelE, kModelF}},
      {HardwareFeature::kDiskOnlineState, {kModelD}},
  };
  return table;
}

const std::map<HardwareFeature, HardwareRelatedSystemLogDefinition>& HardwareRelatedSystemLogDefinitions() {
  using model::GetDefinition;
  using model::SystemEventType;
  // Built on the first call, which is when the GetDefinition lookups run. The last two entries
  // have an empty type and are identified by their event names alone.
  static const std::map<HardwareFeature, HardwareRelatedSystemLogDefinition> table = {
      {HardwareFeature::kUSB,
       {"activity", GetDefinition(SystemEventType::kUSBActivity).key,
        {"UsbDriveMounted", "UsbDriveEjected", "UsbDriveRemovedUnsafely", "UsbDriveNotRecognized",
         "UsbPermissionUpdated", "BackupTaskFailedDestinationUSBNotPlugInV1"}}},
      {HardwareFeature::kSSDCache,
       {"storage", GetDefinition(SystemEventType::kSSDCache).key,
        {"SSDCacheAssigned", "SSDCacheUpdated", "SSDCacheAssignmentUpdated", "SSDCacheNotFound", "SSDCacheRemoved",
         "StoragePoolAndSsdCacheRemoved"}}},
      {HardwareFeature::kHotSpare,
       {"storage", GetDefinition(SystemEventType::kHotSpare).key,
        {"GlobalHotSpareAssigned", "LimitedHotSpareCompatibility", "GlobalHotSpareAtRisk", "GlobalHotSpareFailed",
         "GlobalHotSpareSwipedIn", "GlobalHotSpareRemoved"}}},
      {HardwareFeature::kISCSI,
       {"activity", GetDefinition(SystemEventType::kISCSI).key,
        {"LunCreated", "LunMappedToHostGroup", "LunUnmappedFromHostGroup", "LunSizeChanged", "LunRemoved",
         "HostGroupCreated", "HostGroupDeleted", "HostGroupEnabled", "HostGroupDisabled"}}},
      {HardwareFeature::kDiskEnclosure,
       {"storage", GetDefinition(SystemEventType::kDiskEnclosure).key,
        {"DiskEnclosureConnected", "DiskEnclosureDisconnected"}}},
      {HardwareFeature::kRaidTypeChange, {"storage", "", {"StoragePoolUpdatedRaidType"}}},
      {HardwareFeature::kDiskOnlineState, {"storage", "", {"DriveOnlined", "DriveOfflined", "DriveReplaced"}}},
  };
  return table;
}

bool HasHardwareFeatureWithHardware(const orvane::hardware::Hardware& hardware, HardwareFeature feature) {
  auto it = HardwareFeatureModels().find(feature);
  if (it == HardwareFeatureModels().end()) return false;
  return std::find(it->second.begin(), it->second.end(), hardware.sys_id) != it->second.end();
}

// Has no effect on the answers once a list has been cached, because Supported then returns before
// it looks at the manager.
void HardwareFeatures::SetManager(std::shared_ptr<const HardwareManager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}

// Nullopt means the hardware is not known yet, while an empty list means it is known and has none
// of the features. Only the second is cached.
std::optional<std::vector<HardwareFeature>> HardwareFeatures::Supported() {
  if (is_initialized_.load(std::memory_order_acquire)) return supported_;
  std::lock_guard lock(mu_);
  if (is_initialized_.load(std::memory_order_relaxed)) return supported_;
  // Both early returns leave the flag unset, so the next call asks again.
  if (!manager_) return std::nullopt;
  // Runs with mu_ held, so a manager must not call back into this object from GetHardware: the
  // mutex is not recursive.
  auto hardware = manager_->GetHardware();
  if (!hardware) return std::nullopt;
  std::vector<HardwareFeature> list;
  for (const auto& [feature, models] : HardwareFeatureModels()) {
    if (std::find(models.begin(), models.end(), hardware->sys_id) != models.end()) list.push_back(feature);
  }
  supported_ = std::move(list);
  is_initialized_.store(true, std::memory_order_release);
  return supported_;
}

bool HardwareFeatures::Has(HardwareFeature feature) {
  auto list = Supported();
  return list && std::find(list->begin(), list->end(), feature) != list->end();
}

// Walks the model table and keeps what the supported list lacks. For model D (20) that leaves kUSB
// and kRaidTypeChange.
std::vector<HardwareFeature> HardwareFeatures::Unsupported() {
  auto list = Supported();
  std::vector<HardwareFeature> out;
  for (const auto& [feature, models] : HardwareFeatureModels()) {
    if (!list || std::find(list->begin(), list->end(), feature) == list->end()) out.push_back(feature);
  }
  return out;
}

void InitHardwareManager(std::shared_ptr<const HardwareManager> manager) {
  ProcessHardwareFeatures().SetManager(std::move(manager));
}

bool HasHardwareFeature(HardwareFeature feature) { return ProcessHardwareFeatures().Has(feature); }

std::vector<HardwareFeature> UnsupportedHardwareFeatures() { return ProcessHardwareFeatures().Unsupported(); }

}  // namespace sundrel::features
