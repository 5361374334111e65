#include "internal/system/handler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace sundrel::system {
namespace {

TEST(SystemHandlerTest, EachHookMemberReachesItsOwnCallbacksInOrder) {
  vask::logger::testing::LogCapture capture;
  auto h = NewHandler(capture.Logger());
  std::vector<std::string> seen;
  auto tz1 = h->AddOnTimezoneChangedCallback([&] { seen.push_back("tz1"); });
  auto tz2 = h->AddOnTimezoneChangedCallback([&] { seen.push_back("tz2"); });
  auto name = h->AddOnConsoleNameChangedCallback(
      [&](const std::string& o, const std::string& n) { seen.push_back(o + ">" + n); });
  auto ra = h->AddOnRemoteAccessChangedCallback([&] { seen.push_back("ra"); });

  Hook hook = h->GetHook();
  hook.on_timezone_changed();
  EXPECT_EQ(seen, (std::vector<std::string>{"tz1", "tz2"}));
  seen.clear();
  hook.on_console_name_changed("old box", "new box");
  EXPECT_EQ(seen, (std::vector<std::string>{"old box>new box"}));
  seen.clear();
  hook.on_remote_access_changed();
  EXPECT_EQ(seen, (std::vector<std::string>{"ra"}));

  EXPECT_EQ(capture.Count("onTimezoneChangedHandler is invoked."), 1);
  EXPECT_EQ(capture.Count("onConsoleNameChangedHandler is invoked."), 1);
  EXPECT_EQ(capture.Count("onRemoteAccessChangedHandler is invoked."), 1);

  // A callback whose handle is gone is not called any more.
  seen.clear();
  tz1.Reset();
  name.Reset();
  hook.on_timezone_changed();
  hook.on_console_name_changed("a", "b");
  EXPECT_EQ(seen, (std::vector<std::string>{"tz2"}));
}

}  // namespace
}  // namespace sundrel::system
