// The interfaces the stand-in reports beside its fixed console port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ncore/standin.h"

namespace sundrel::platform::ncore {
namespace {

using nlohmann::json;

bool HasLoopbackV4(const json& entries) {
  for (const auto& e : entries) {
    if (e.value("family", "") == "IPv4" && e.value("address", "") == "127.0.0.1") {
      return e.value("internal", false) && e.value("cidr", "") == "127.0.0.1/8" &&
             e.value("netmask", "") == "255.0.0.0";
    }
  }
  return false;
}

TEST(SystemInterfacesTest, ReportsTheLoopbackThisProcessSees) {
  const json interfaces = SystemInterfaces();
  ASSERT_TRUE(interfaces.contains("lo")) << interfaces;
  EXPECT_TRUE(HasLoopbackV4(interfaces["lo"])) << interfaces["lo"];
}

TEST(SystemInterfacesTest, StartInfoAddsThemAndKeepsTheConsolePort) {
  const json info = StartInfo();
  const json& interfaces = info["network"]["interfaces"];
  EXPECT_EQ(interfaces["eth0"], DefaultInfo()["network"]["interfaces"]["eth0"]);
  ASSERT_TRUE(interfaces.contains("lo")) << interfaces;
  EXPECT_TRUE(HasLoopbackV4(interfaces["lo"]));
  int listed = 0;
  for (const auto& c : info["clientNetwork"]) listed += c.value("name", "") == "lo";
  EXPECT_EQ(listed, 1) << info["clientNetwork"];
  StandIn standin;
  EXPECT_EQ(standin.Info(), info) << "a fresh stand-in reports the start information";
}

}  // namespace
}  // namespace sundrel::platform::ncore
