/*
 * Tests the iSCSI decision and the hardware feature lookup through fake checks and a fake hardware
 * manager, so no real kernel module, package or console is queried. The instance tests build their
 * own objects and are independent of each other. The two process-wide tests share state that
 * cannot be reset, so each first checks the state before setup and relies on no earlier code in
 * the process having done that setup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/features/features.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::features {
namespace {

// Fake checks that count every query and answer true only for the expected names and version, so a
// wrong argument shows up as unsupported. The lambdas capture this, so the object must outlive the
// ISCSIFeatures that uses them. The counter is atomic because one test queries from several
// threads.
struct Counted {
  std::atomic<int> calls{0};
  bool module = true, installed = true, version = true;
  ISCSIChecks Checks() {
    return {[this](const std::string& m) { ++calls; return module && m == "target_core_mod"; },
            [this](const std::string& p) { ++calls; return installed && p == "targetcli-fb"; },
            [this](const std::string& p, const std::string& v) {
              ++calls;
              return version && p == "python3-rtslib-fb" && v == "2.1.75";
            }};
  }
};

TEST(ISCSIFeatures, BtrfsNeedsNoQueries) {
  vask::logger::testing::LogCapture log;
  Counted c;
  ISCSIFeatures f(log.Logger(), "Btrfs", c.Checks());
  EXPECT_FALSE(f.IsSupported());
  EXPECT_EQ(c.calls, 0);
  EXPECT_TRUE(log.Contains("file system is not ZFS"));
}

// Each row breaks one check and expects the log line of exactly that step; the last row breaks
// none.
TEST(ISCSIFeatures, EachMissingPieceAndCaching) {
  struct Case {
    bool module, installed, version, want;
    const char* log;
  } cases[] = {{false, true, true, false, "target_core_mod kernel module not available"},
               {true, false, true, false, "targetcli-fb is not installed"},
               {true, true, false, false, "python3-rtslib-fb is not installed at least version 2.1.75"},
               {true, true, true, true, "feature: iSCSI is supported"}};
  for (const auto& k : cases) {
    vask::logger::testing::LogCapture log;
    Counted c;
    c.module = k.module;
    c.installed = k.installed;
    c.version = k.version;
    ISCSIFeatures f(log.Logger(), "ZFS", c.Checks());
    EXPECT_EQ(f.IsSupported(), k.want) << k.log;
    EXPECT_TRUE(log.Contains(k.log)) << k.log;
    int after_first = c.calls;
    // Flips the outcome the checks would now give: failing rows get all true, the passing row all
    // false. An unchanged result and call count therefore prove the cache was used.
    c.module = c.installed = c.version = !k.want;  // later answers are ignored
    EXPECT_EQ(f.IsSupported(), k.want);
    EXPECT_EQ(c.calls, after_first);
  }
}

TEST(ISCSIFeatures, ConcurrentFirstCallersCheckOnce) {
  Counted c;
  ISCSIFeatures f(vask::logger::Logger(), "ZFS", c.Checks());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(f.IsSupported()); });
  for (auto& t : threads) t.join();
  // Three queries are one full pass of the chain; a second pass by another of the eight threads
  // would make it six.
  EXPECT_EQ(c.calls, 3);
}

TEST(AppFeatures, ProcessWideOnce) {
  EXPECT_FALSE(IsSupportISCSI());
  Counted c;
  InitAppFeatures(vask::logger::Logger(), "ZFS", c.Checks());
  InitAppFeatures(vask::logger::Logger(), "Btrfs", Counted{}.Checks());  // ignored
  EXPECT_TRUE(IsSupportISCSI());
}

// The test can change hw after handing the object over, which imitates hardware being reported
// late or changing.
class FakeHardware : public HardwareManager {
 public:
  std::optional<orvane::hardware::Hardware> GetHardware() const override { return hw; }
  std::optional<orvane::hardware::Hardware> hw;
};

orvane::hardware::Hardware HW(int sys_id) {
  orvane::hardware::Hardware h;
  h.sys_id = sys_id;
  return h;
}

TEST(HardwareFeatures, UnknownUntilHardwareIsKnownThenCached) {
  HardwareFeatures f;
  EXPECT_FALSE(f.Has(HardwareFeatureUSB));
  EXPECT_EQ(f.Unsupported().size(), 7u);
  auto hw = std::make_shared<FakeHardware>();
  f.SetManager(hw);
  EXPECT_FALSE(f.Has(HardwareFeatureISCSI));  // still unknown
  // The earlier unknown answers were not cached, so this one takes effect without another
  // SetManager call.
  hw->hw = HW(kModelD);
  EXPECT_TRUE(f.Has(HardwareFeatureISCSI));
  EXPECT_TRUE(f.Has(HardwareFeatureSSDCache));
  EXPECT_FALSE(f.Has(HardwareFeatureUSB));
  EXPECT_EQ(f.Unsupported(), (std::vector<HardwareFeature>{HardwareFeatureUSB, HardwareFeatureRaidTypeChange}));
  hw->hw = HW(kModelB);  // cached: the first known answer stays
  EXPECT_TRUE(f.Has(HardwareFeatureISCSI));
}

// An id that is in no model's list still counts as known hardware, with an empty supported list.
TEST(HardwareFeatures, ModelWithoutFeatures) {
  HardwareFeatures f;
  auto hw = std::make_shared<FakeHardware>();
  hw->hw = HW(9999);
  f.SetManager(hw);
  EXPECT_EQ(f.Unsupported().size(), 7u);
  for (int i = 0; i <= 6; ++i) EXPECT_FALSE(f.Has(static_cast<HardwareFeature>(i)));
}

TEST(HardwareFeatures, TableAndDefinitions) {
  struct {
    int sys_id;
    HardwareFeature feature;
    bool want;
  } cases[] = {{kModelB, HardwareFeatureUSB, true},          {kModelA, HardwareFeatureUSB, false},
               {kModelA, HardwareFeatureHotSpare, true},     {kModelG, HardwareFeatureRaidTypeChange, true},
               {kModelD, HardwareFeatureDiskOnlineState, true}, {kModelD, HardwareFeatureRaidTypeChange, false}};
  for (const auto& c : cases) EXPECT_EQ(HasHardwareFeatureWithHardware(HW(c.sys_id), c.feature), c.want) << c.sys_id;
  const auto& defs = HardwareRelatedSystemLogDefinitions();
  EXPECT_EQ(defs.size(), 7u);
  EXPECT_EQ(defs.at(HardwareFeatureUSB).type, "usbActivity");
  EXPECT_EQ(defs.at(HardwareFeatureISCSI).general_event_names.size(), 9u);
  EXPECT_EQ(defs.at(HardwareFeatureDiskEnclosure).type, "diskEnclosure");
  EXPECT_EQ(defs.at(HardwareFeatureRaidTypeChange).type, "");
}

TEST(HardwareFeatures, ProcessWide) {
  EXPECT_FALSE(HasHardwareFeature(HardwareFeatureUSB));
  auto hw = std::make_shared<FakeHardware>();
  hw->hw = HW(kModelE);
  InitHardwareManager(hw);
  EXPECT_TRUE(HasHardwareFeature(HardwareFeatureUSB));
  // Model E has USB, SSD cache and RAID type change, which leaves 4 of the 7.
  EXPECT_EQ(UnsupportedHardwareFeatures().size(), 4u);
}

}  // namespace
}  // namespace sundrel::features
