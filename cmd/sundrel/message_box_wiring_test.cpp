// The message box's group events through the start-up wiring: the box's
// address comes from the configuration, a group the directory announces is
// in the group service's cache without waiting for the scheduled sync, and
// an announced deletion takes it out again.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/group/helper.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/messagebox/manager.h"
#include "platform/testing/eventually.h"
#include "vask/websocket/conn/testing.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
namespace conn = vask::websocket::conn;

// The same id goes into the directory path and into the announced payload; the two must match, or
// the event would point at a group the directory does not hold.
constexpr const char* kOps = "b26f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

class MessageBoxWiringTest : public testing::WiringPlatformdTest {
 protected:
  // The listener's address is known only at run time, so it is taken from the listener itself.
  json ExtraConfig() const override { return {{"messageBox", {{"subscribeURL", box_.Url("/mb/sub")}}}}; }

  // Asks the group service afresh on each call, so Eventually can poll it until an announcement
  // has taken effect.
  bool Listed(const std::string& name) const {
    const auto groups = s_->group_lookups->GetAllGroups();
    return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.name == name; });
  }
  // With id "x" the payload part reads {"data":{"unique_id":"x"}}: the event carries the group's
  // id but not its name or members.
  static std::string Message(std::string_view name, const char* id) {
    namespace mb = orvane::internal::messagebox;
    return json{{"type", "event"}, {"namespace", mb::kNamespace}, {"name", name},
                {"payload", {{"data", {{"unique_id", id}}}}}}
        .dump();
  }

  conn::testing::Listener box_;
};

TEST_F(MessageBoxWiringTest, AnnouncedGroupsReachTheGroupServiceAtOnce) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  s_->post_setup.Run(app_->Logger("app"));
  auto server = box_.Next(std::chrono::seconds(10));
  // Fatal, because the connection is dereferenced below to send the announcements.
  ASSERT_TRUE(server) << "the wiring dials the configured box";

  json ops = {{"name", "ops"}, {"users", json::array()}};
  control().Call("PUT", std::string("/directory/groups/") + kOps, &ops);
  // The directory change alone must not show yet; otherwise the listing below would prove nothing
  // about the announcement.
  EXPECT_FALSE(Listed("ops"));
  server->WriteMessage(conn::MessageType::kText, Message(orvane::internal::messagebox::kUserGroupAdd, kOps));
  EXPECT_TRUE(platform::testing::Eventually([this] { return Listed("ops"); }, std::chrono::seconds(10)));

  // The directory drops the group before the event goes out, so a lookup made on the event finds
  // it gone.
  control().Call("DELETE", std::string("/directory/groups/") + kOps);
  server->WriteMessage(conn::MessageType::kText, Message(orvane::internal::messagebox::kUserGroupDelete, kOps));
  EXPECT_TRUE(platform::testing::Eventually([this] { return !Listed("ops"); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace sundrel::cmd
