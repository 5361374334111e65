/*
 * Checks the JSON envelope of outgoing events, the decoding of group and user records, and the
 * passage of a decoded group through a broker keyed by its type.
 */
#include "orvane/pkg/messagebox/messagebox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/events/broker.h"
#include "orvane/pkg/util/json_decode.h"

namespace orvane::messagebox {
namespace {

using nlohmann::json;

TEST(MessageBoxTest, PayloadShape) {
  Event e("event", "common:controller", "nid_kelvo_updated");
  EXPECT_EQ(e.Name(), "nid_kelvo_updated");
  e.SetData(7);
  EXPECT_EQ(e.Payload(), (json{{"type", "event"},
                               {"namespace", "common:controller"},
                               {"name", "nid_kelvo_updated"},
                               {"payload", {{"data", 7}}}}));
}

TEST(MessageBoxTest, GroupEventDecodesAndTravelsThroughItsBroker) {
  // The record has no up_id, so decoding must accept a missing key.
  json record = {{"unique_id", "g1"},         {"name", "Staff"},
                 {"up_ids", {"a", "b"}},      {"system_name", "qxgrp-1"},
                 {"create_time", "2024-05-01T10:20:30Z"}, {"updated_time", "2024-05-01T12:20:30+02:00"}};
  EventUserGroupAdd group;
  util::JSONDecode(record, group);
  EXPECT_EQ(group.unique_id, "g1");
  EXPECT_EQ(group.up_ids, (std::vector<std::string>{"a", "b"}));
  // The two texts name the same instant, 12:20:30 at +02:00 being 10:20:30 UTC, so the offset must
  // be applied and not dropped.
  EXPECT_EQ(group.create_time, group.updated_time);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(group.create_time.time_since_epoch()).count(), 1714558830);

  sundrel::events::Broker<EventUserGroupAdd> broker;
  auto sub = broker.Subscribe(100);
  broker.Publish(group);
  // No deadline is needed, since the event was queued before Recv is called.
  EXPECT_EQ(sub->Recv(vask::ctx::Background()).unique_id, "g1");
}

TEST(MessageBoxTest, UserDeleteLeavesOutEmptyKeys) {
  EventUserDelete user;
  // The time arrives as a floating-point number and must still land in the integer member.
  util::JSONDecode(json{{"unique_id", "u1"}, {"create_time", 1700000000.0}, {"roles", {"admin"}}}, user);
  EXPECT_EQ(user.created_at, 1700000000);
  // Compared as text, so the key order counts too: it follows the Fields table, and the empty
  // members leave no trace.
  EXPECT_EQ(vask::meta::Marshal(user), R"({"unique_id":"u1","create_time":1700000000,"roles":["admin"]})");
}

}  // namespace
}  // namespace orvane::messagebox
