#include "internal/consolestatus/handler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/norvi/core/console/v1/api.pb.h"
#include "proto/norvi/core/console/v1/types.pb.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::consolestatus {
namespace {

namespace v1 = norvi::core::console::v1;

TEST(ConsoleStatusHandlerTest, HookReachesEveryCallbackInOrderWithTheMessage) {
  vask::logger::testing::LogCapture capture;
  auto h = NewHandler(capture.Logger());
  std::vector<std::string> seen;
  auto a = h->AddOnChangedCallback([&](const ConsoleStatus& s) { seen.push_back("a:" + v1::State_Name(s.state())); });
  auto b = h->AddOnChangedCallback(
      [&](const ConsoleStatus& s) { seen.push_back("b:" + std::to_string(s.has_active_user_session())); });

  Hook hook = h->GetHook();  // as the framework keeps it
  v1::ConsoleStatusResponse msg;
  msg.set_state(v1::STATE_RUNNING);
  msg.set_has_active_user_session(true);
  hook.on_change(msg);

  EXPECT_EQ(seen, (std::vector<std::string>{"a:STATE_RUNNING", "b:1"}));
  EXPECT_EQ(capture.Count("onChangedHandler is invoked."), 1);
}

TEST(ConsoleStatusHandlerTest, WithoutCallbacksNothingHappens) {
  auto h = NewHandler({});
  EXPECT_NO_THROW(h->GetHook().on_change(v1::ConsoleStatusResponse{}));
}

// The console core's state names, as the device information view shows them.
TEST(ConsoleStateTest, NamesOfTheStates) {
  struct Case {
    v1::State state;
    int number;
    const char* name;
  };
  for (const Case& c : {Case{v1::STATE_UNSPECIFIED, 0, "STATE_UNSPECIFIED"},
                        Case{v1::STATE_NOT_SETUP, 2, "STATE_NOT_SETUP"},
                        Case{v1::STATE_RUNNING, 5, "STATE_RUNNING"},
                        Case{v1::STATE_RESTORING_FROM_BACKUP, 10, "STATE_RESTORING_FROM_BACKUP"}}) {
    EXPECT_EQ(static_cast<int>(c.state), c.number);
    EXPECT_EQ(v1::State_Name(c.state), c.name);
  }
}

}  // namespace
}  // namespace sundrel::consolestatus
