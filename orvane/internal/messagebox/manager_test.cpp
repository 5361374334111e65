// The manager against a real websocket listener: messages of the box reach
// the brokers by name; what is not for them publishes nothing.
#include "orvane/internal/messagebox/manager.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/messagebox/errors.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/websocket/conn/testing.h"

namespace orvane::internal::messagebox {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace conn = vask::websocket::conn;

std::string Message(std::string_view ns, std::string_view name, const json& data) {
  return json{{"type", "event"}, {"namespace", ns}, {"name", name}, {"payload", {{"data", data}}}}.dump();
}

TEST(MessageBoxManagerTest, EachMessageReachesTheBrokerOfItsName) {
  vask::logger::testing::LogCapture log;
  auto box = std::make_shared<Manager>(log.Logger());
  auto added = box->SubscribeUserGroupAdd(10);
  auto updated = box->SubscribeUserGroupUpdate(10);
  auto deleted = box->SubscribeUserGroupDelete(10);
  auto users = box->SubscribeUserDelete(10);

  conn::testing::Listener listener;
  std::jthread reader([box, url = listener.Url("/mb/sub")] {
    box->Connect(url, {vask::websocket::client::WithIntervals(50ms, 1s, 3s)});
  });
  auto server = listener.Next();
  ASSERT_TRUE(server);
  const std::string group = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
  // Not for the brokers: another namespace, an unknown name, no JSON, a
  // record that does not decode.
  server->WriteMessage(conn::MessageType::kText, Message("other", kUserGroupAdd, {{"unique_id", "x"}}));
  server->WriteMessage(conn::MessageType::kText, Message(kNamespace, "user_group_renamed", {{"unique_id", "x"}}));
  server->WriteMessage(conn::MessageType::kText, "not json");
  server->WriteMessage(conn::MessageType::kText, Message(kNamespace, kUserGroupAdd, {{"up_ids", "not a list"}}));
  // For them.
  server->WriteMessage(conn::MessageType::kText,
                       Message(kNamespace, kUserGroupAdd, {{"unique_id", group}, {"name", "staff"}, {"up_ids", {"p"}}}));
  server->WriteMessage(conn::MessageType::kBinary, Message(kNamespace, kUserGroupUpdate, {{"unique_id", group}}));
  server->WriteMessage(conn::MessageType::kText, Message(kNamespace, kUserGroupDelete, {{"unique_id", group}}));
  server->WriteMessage(conn::MessageType::kText,
                       Message(kNamespace, kUserDelete, {{"unique_id", "u1"}, {"username", "ann"}, {"create_time", 5}}));

  const auto ctx = vask::ctx::Background().WithTimeout(5s);
  const auto a = added->Recv(ctx);
  EXPECT_EQ(a.unique_id, group);
  EXPECT_EQ(a.name, "staff");
  EXPECT_EQ(a.up_ids, std::vector<std::string>{"p"});
  EXPECT_EQ(updated->Recv(ctx).unique_id, group);
  EXPECT_EQ(deleted->Recv(ctx).unique_id, group);
  const auto u = users->Recv(ctx);
  EXPECT_EQ(u.username, "ann");
  EXPECT_EQ(u.created_at, 5);
  // Nothing else was published on the group-added broker.
  EXPECT_THROW(added->Recv(vask::ctx::Background().WithTimeout(100ms)), vask::errors::Error);

  box->Close();
  reader.join();
  try {
    added->Recv(vask::ctx::Background());
    ADD_FAILURE() << "a closed box delivers nothing";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrMessageBoxClosed);
  }
}

TEST(MessageBoxManagerTest, ALostConnectionIsDialledAgain) {
  vask::logger::testing::LogCapture log;
  auto box = std::make_shared<Manager>(log.Logger());
  auto added = box->SubscribeUserGroupAdd(10);
  conn::testing::Listener listener;
  std::jthread reader([box, url = listener.Url("/mb/sub")] {
    box->Connect(url, {vask::websocket::client::WithIntervals(50ms, 1s, 3s)});
  });
  auto first = listener.Next();
  ASSERT_TRUE(first);
  first->Close();
  auto second = listener.Next();
  ASSERT_TRUE(second);
  second->WriteMessage(conn::MessageType::kText, Message(kNamespace, kUserGroupAdd, {{"unique_id", "g2"}}));
  EXPECT_EQ(added->Recv(vask::ctx::Background().WithTimeout(5s)).unique_id, "g2");
  box->Close();
  reader.join();
}

}  // namespace
}  // namespace orvane::internal::messagebox
