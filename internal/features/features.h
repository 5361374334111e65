#pragma once

// Whether this console can do something: iSCSI (decided once from the
// storage file system and the installed kernel module and packages) and the
// optional hardware capabilities of the console model.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/pkg/hardware/hardware.h"
#include "vask/logger/logger.h"

namespace sundrel::features {

// ---------------------------------------------------------------------------
// Application features.

// The module and package queries behind the iSCSI decision.
struct ISCSIChecks {
  std::function<bool(const std::string&)> kernel_module;
  std::function<bool(const std::string&)> package_installed;
  std::function<bool(const std::string&, const std::string&)> package_version;
  // The queries of internal/network.
  static ISCSIChecks System();
};

inline constexpr char kISCSIMinRtslibVersion[] = "2.1.75";

// The iSCSI decision of one file system type, computed on the first call
// (concurrent first callers run the checks once) and cached for good.
class ISCSIFeatures {
 public:
  ISCSIFeatures(vask::logger::Logger logger, std::string file_system_type, ISCSIChecks checks = ISCSIChecks::System());
  bool IsSupported();

 private:
  vask::logger::Logger logger_;
  std::string file_system_type_;
  ISCSIChecks checks_;
  std::mutex mu_;
  std::atomic<bool> is_initialized_{false};
  bool supported_ = false;
};

// Sets the process-wide application features once; later calls do nothing.
// `file_system_type` is "ZFS" or "Btrfs".
void InitAppFeatures(vask::logger::Logger logger, std::string file_system_type,
                     ISCSIChecks checks = ISCSIChecks::System());
// False until InitAppFeatures has run.
bool IsSupportISCSI();

// ---------------------------------------------------------------------------
// Hardware features.

enum class HardwareFeature : int {
  kUSB = 0,
  kSSDCache = 1,
  kHotSpare = 2,
  kISCSI = 3,
  kDiskEnclosure = 4,
  kRaidTypeChange = 5,
  kDiskOnlineState = 6,
};
inline constexpr HardwareFeature HardwareFeatureUSB = HardwareFeature::kUSB;
inline constexpr HardwareFeature HardwareFeatureSSDCache = HardwareFeature::kSSDCache;
inline constexpr HardwareFeature HardwareFeatureHotSpare = HardwareFeature::kHotSpare;
inline constexpr HardwareFeature HardwareFeatureISCSI = HardwareFeature::kISCSI;
inline constexpr HardwareFeature HardwareFeatureDiskEnclosure = HardwareFeature::kDiskEnclosure;
inline constexpr HardwareFeature HardwareFeatureRaidTypeChange = HardwareFeature::kRaidTypeChange;
inline constexpr HardwareFeature HardwareFeatureDiskOnlineState = HardwareFeature::kDiskOnlineState;

// Hardware system ids of the console models (built-in settings). Model D
// also selects the ZFS storage backend.
inline constexpr int kModelA = 17, kModelB = 18, kModelC = 19, kModelD = 20, kModelE = 21, kModelF = 22,
                     kModelG = 23, kModelH = 24;

// Feature to the system ids of the models that have it.
const std::map<HardwareFeature, std::vector<int>>& HardwareFeatureModels();

// The system event types that exist only with a feature.
struct HardwareRelatedSystemLogDefinition {
  std::string category;
  std::string type;  // the event type's key; empty for some features
  std::vector<std::string> general_event_names;
};
const std::map<HardwareFeature, HardwareRelatedSystemLogDefinition>& HardwareRelatedSystemLogDefinitions();

// What the hardware features need of the framework's hardware manager.
class HardwareManager {
 public:
  virtual ~HardwareManager() = default;
  // None until the console core has reported the hardware.
  virtual std::optional<orvane::hardware::Hardware> GetHardware() const = 0;
};

// The supported features of one console, computed once the hardware is
// known and then cached.
class HardwareFeatures {
 public:
  void SetManager(std::shared_ptr<const HardwareManager> manager);
  bool Has(HardwareFeature feature);
  // Every feature minus the supported ones; all while the hardware is unknown.
  std::vector<HardwareFeature> Unsupported();

 private:
  std::optional<std::vector<HardwareFeature>> Supported();

  std::mutex mu_;
  std::shared_ptr<const HardwareManager> manager_;
  std::vector<HardwareFeature> supported_;
  std::atomic<bool> is_initialized_{false};
};

// The process-wide hardware features.
void InitHardwareManager(std::shared_ptr<const HardwareManager> manager);
bool HasHardwareFeature(HardwareFeature feature);
std::vector<HardwareFeature> UnsupportedHardwareFeatures();
// Straight from the model table, no caching.
bool HasHardwareFeatureWithHardware(const orvane::hardware::Hardware& hardware, HardwareFeature feature);

}  // namespace sundrel::features
