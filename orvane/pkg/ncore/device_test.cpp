/*
 * Checks that a device's text form and its JSON both skip unset fields, so an empty Device prints
 * as an empty string.
 */
#include "orvane/pkg/ncore/device.h"

#include <gtest/gtest.h>

namespace orvane::ncore {
namespace {

TEST(DeviceTest, StringListsOnlySetFields) {
  Device d;
  d.mac = "aa:bb";
  d.startup_time = 17;
  EXPECT_EQ(d.String(), "mac[aa:bb] startUptime[17]");

  Device full;
  full.name = "cam";
  full.update_available = Updates{"1.2", "http://n"};
  full.metadata = Metadata{3, true, false};
  full.features = Features{true};
  EXPECT_EQ(full.String(),
            "name[cam] updateAvailable &{Version:1.2 ReleaseNotesURL:http://n} "
            "metadata &{WifiExperience:3 Has24GHz:true Has5GHz:false} features &{HomeKit:true}");
  EXPECT_EQ(Device{}.String(), "");
}

TEST(DeviceTest, JsonLeavesOutEmptyKeys) {
  Device d;
  d.mac = "aa";
  // The zero experience and the false 5 GHz flag drop out of the nested object too, which leaves
  // has2_4GHz as its single key.
  d.metadata = Metadata{0, true, false};
  EXPECT_EQ(vask::meta::Marshal(d), R"({"mac":"aa","metadata":{"has2_4GHz":true}})");
}

}  // namespace
}  // namespace orvane::ncore
