// The message box's subscribe side, reached with the program's own
// message-box manager over a real socket: the directory's group and user
// changes arrive as the manager's events, once per change, after the store
// changed.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/messagebox/manager.h"
#include "platform/daemon/message_box.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::platform::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace mb = orvane::internal::messagebox;

constexpr const char* kStaff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

class MessageBoxTest : public testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // When the base set-up skips or fails, box_ stays null and reader_ unstarted, which is why
    // TearDown checks both.
    if (IsSkipped() || HasFatalFailure()) return;
    box_ = std::make_shared<mb::Manager>(log_.Logger());
    // Taken before the connection opens, so an event can't arrive ahead of its subscription.
    added_ = box_->SubscribeUserGroupAdd(10);
    updated_ = box_->SubscribeUserGroupUpdate(10);
    deleted_ = box_->SubscribeUserGroupDelete(10);
    users_ = box_->SubscribeUserDelete(10);
    const std::string url = control().Endpoints().at("services").at("messagebox").at("url");
    // Connect gets a thread of its own so that the test body can go on; the lambda holds its own
    // shared_ptr to the manager.
    reader_ = std::jthread([box = box_, url] { box->Connect(url); });
    // The box keeps nothing for late subscribers, so a test that changed the directory before this
    // count reached 1 could wait for an event that never comes.
    ASSERT_TRUE(testing::Eventually([&] { return Subscribers() == 1; }, 10s)) << "the manager subscribes";
  }
  void TearDown() override {
    // Close must come before join: the thread ends when Connect returns, and nothing else here
    // tells it to.
    if (box_) box_->Close();
    if (reader_.joinable()) reader_.join();
    PlatformdTest::TearDown();
  }
  // A reply without the field gives -1, which can't pass for a count.
  int Subscribers() const { return control().Call("GET", "/message-box").value("subscribers", -1); }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<mb::Manager> box_;
  mb::Subscription<mb::EventUserGroupAdd> added_;
  mb::Subscription<mb::EventUserGroupUpdate> updated_;
  mb::Subscription<mb::EventUserGroupDelete> deleted_;
  mb::Subscription<mb::EventUserDelete> users_;
  std::jthread reader_;
};

TEST_F(MessageBoxTest, DirectoryGroupChangesReachTheSubscriberInOrder) {
  const json new_user = {{"username", "ann"}, {"role", "user"}};
  const json ann = control().Call("POST", "/directory/users", &new_user);
  const std::string ann_id = ann.value("unique_id", "");
  json staff = {{"name", "staff"}, {"users", json::array({ann_id})}};
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &staff);
  const auto ctx = vask::ctx::Background().WithTimeout(10s);
  const auto a = added_->Recv(ctx);
  EXPECT_EQ(a.unique_id, kStaff);
  EXPECT_EQ(a.name, "staff");

  // A member removed: the store has changed when the update arrives.
  json without = {{"users", json::array()}};
  // The group exists by now, so the same PUT is expected as an update instead of an add.
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &without);
  EXPECT_EQ(updated_->Recv(ctx).unique_id, kStaff);
  // Read once, with no retry, so a message sent ahead of the store's write could show up here as a
  // failure.
  EXPECT_EQ(control().Call("GET", "/model?pointer=/directory/groups/" + std::string(kStaff) + "/users"),
            json::array());

  control().Call("DELETE", std::string("/directory/groups/") + kStaff);
  EXPECT_EQ(deleted_->Recv(ctx).unique_id, kStaff);
  control().Call("DELETE", "/directory/users/" + ann_id);
  const auto gone = users_->Recv(ctx);
  EXPECT_EQ(gone.unique_id, ann_id);
  EXPECT_EQ(gone.username, "ann");

  // The outbox keeps every message the box sent.
  std::vector<std::string> names;
  const json outbox = control().Call("GET", "/directory/box");
  for (const auto& m : outbox.at("messages")) names.push_back(m.value("name", ""));
  // Exact equality also rules out extras: five changes were made, but creating ann is expected to
  // send no message, so four names remain.
  EXPECT_EQ(names, (std::vector<std::string>{mb::kUserGroupAdd.data(), mb::kUserGroupUpdate.data(),
                                             mb::kUserGroupDelete.data(), mb::kUserDelete.data()}));
}

TEST_F(MessageBoxTest, TheRunningProgramsSubscriptionComesBackAfterADaemonRestart) {
  // No second Connect follows: the manager from SetUp has to reconnect by itself, and the
  // subscription taken there must still deliver.
  RestartDaemon();
  ASSERT_TRUE(testing::Eventually([&] { return Subscribers() == 1; }, 20s)) << "the manager dials again";
  json ops = {{"name", "ops"}};
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &ops);
  EXPECT_EQ(added_->Recv(vask::ctx::Background().WithTimeout(10s)).unique_id, kStaff);
}

}  // namespace
}  // namespace sundrel::platform::daemon
