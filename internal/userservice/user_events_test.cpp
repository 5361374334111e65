#include "internal/userservice/user_events.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice {
namespace {

using nlohmann::json;

json ToJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, opts).ok());
  return json::parse(out);
}

model::User Person(std::string first, std::string last) {
  model::User u;
  u.basic.id = model::Uuid::NewRandom();
  u.first_name = std::move(first);
  u.last_name = std::move(last);
  u.username = "u" + u.basic.id.String().substr(0, 6);
  return u;
}

// A target with a profile of the quota, or without profile.
model::User Target(std::optional<std::int64_t> quota, std::string status = "active") {
  model::User u = Person("Ann", "Lee");
  u.status = std::move(status);
  u.applied_policy_id = model::Uuid::NewRandom();
  if (quota) {
    u.applied_policy = std::make_shared<model::Policy>();
    u.applied_policy->basic.id = u.applied_policy_id;
    u.applied_policy->quota = *quota;
  }
  return u;
}

constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

struct Case {
  const char* what;
  bool admin;
  std::optional<std::int64_t> quota;
  const char* status;  // empty: a deletion
  const char* legacy;  // empty: none
  const char* message;
  std::vector<std::string> data_keys;
  bool drive_panel;
};

TEST(UserSysEvents, EachRowPicksItsEventsAndFields) {
  const std::vector<Case> cases = {
      {"delete admin with drive", true, 500, "", "adminDeletedWithPersonalDrive", "AdminRemovedWithDriveV1",
       {"admin", "deletedAdmin"}, true},
      {"delete admin", true, 0, "", "adminDeleted", "AdminRemovedV1", {"admin", "deletedAdmin"}, false},
      {"delete user with drive", false, 500, "", "userDeletedWithPersonalDrive", "UserDeletedWithDriveV1",
       {"admin", "user"}, false},
      {"delete user without profile", false, std::nullopt, "", "userDeleted", "UserDeletedV1", {"admin", "user"}, false},
      {"deactivate admin with drive", true, 500, "deactivated", "adminDeactivatedWithPersonalDrive",
       "AdminDeactivatedWithDriveV1", {"admin", "deactivatedAdmin"}, true},
      {"activate admin with drive", true, 500, "active", "adminActivatedWithPersonalDrive", "AdminReactivatedWithDriveV1",
       {"admin", "deactivatedAdmin", "storageSize"}, true},
      {"deactivate admin", true, 0, "deactivated", "", "AdminDeactivatedV1", {"admin", "deactivatedAdmin"}, false},
      {"activate admin", true, 0, "pending", "", "AdminReactivatedV1", {"admin", "deactivatedAdmin"}, false},
      {"deactivate user with drive", false, 500, "deactivated", "userDeactivatedWithPersonalDrive",
       "UserDeactivatedWithDriveV1", {"admin", "user"}, true},
      {"activate user with drive", false, 500, "active", "userActivatedWithPersonalDrive", "UserReactivatedWithDriveV1",
       {"admin", "user", "storageSize"}, true},
      {"deactivate user", false, 0, "deactivated", "userDeactivated", "UserDeactivatedV1", {"admin", "user"}, false},
      {"activate user without profile", false, std::nullopt, "active", "userActivated", "UserReactivatedV1",
       {"admin", "user"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vask::logger::testing::LogCapture log;
    model::User target = Target(c.quota, *c.status ? c.status : "active");
    model::User performer = Person("Bo", "Park");
    auto ev = *c.status ? UserStatusUpdateSysEvents(log.Logger(), performer, target, c.admin)
                        : DeleteUserSysEvents(log.Logger(), performer, target, c.admin);
    EXPECT_EQ(ev.legacy ? ev.legacy->type : std::string(), c.legacy);
    ASSERT_NE(ev.message, nullptr);
    EXPECT_EQ(ev.message->GetDescriptor()->name(), c.message);
    json m = ToJson(*ev.message);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m["data"].items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    auto want = c.data_keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(m["data"]["admin"], "Bo Park");
    EXPECT_EQ(m["data"].value("user", m["data"].value("deletedAdmin", m["data"].value("deactivatedAdmin", ""))),
              "Ann Lee");
    EXPECT_EQ(m["panel_data"]["performedBy"]["id"], performer.basic.id.String());
    EXPECT_EQ(m["panel_data"]["targetUser"]["id"], target.basic.id.String());
    if (c.drive_panel) {
      EXPECT_EQ(m["panel_data"]["personalDrive"]["id"], target.applied_policy_id.String());
    } else {
      EXPECT_FALSE(m["panel_data"].contains("personalDrive"));
    }
    EXPECT_EQ(log.Contains("drive err: no applied policy"), !c.quota.has_value());
  }
}

TEST(UserSysEvents, StorageSizeTexts) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {500, "500 GB"}, {1500, "1.50 TB"}, {-1, "the same size as the console"}};
  for (const auto& [quota, text] : cases) {
    SCOPED_TRACE(quota);
    vask::logger::testing::LogCapture log;
    auto ev = UserStatusUpdateSysEvents(log.Logger(), std::nullopt, Target(quota), false);
    EXPECT_EQ(ToJson(*ev.message)["data"]["storageSize"], text);
  }
}

TEST(UserSysEvents, TheConsoleOrANamelessPerformerIsHostAdmin) {
  vask::logger::testing::LogCapture log;
  for (const auto& performer : {std::optional<model::User>(), std::optional<model::User>(Person("", ""))}) {
    auto ev = DeleteUserSysEvents(log.Logger(), performer, Target(0), false);
    json m = ToJson(*ev.message);
    EXPECT_EQ(m["data"]["admin"], "Host Admin");
    EXPECT_EQ(m["panel_data"]["performedBy"]["id"], performer ? performer->basic.id.String() : kNil);
  }
}

class Service final : public eventcenter::EventService {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lock(mu);
    names.push_back(m->GetDescriptor()->name());
  }
  std::mutex mu;
  std::vector<std::string> names;
};
class Handler final : public eventcenter::EventHandler {
 public:
  void HandleEvents(const std::vector<model::SysEvent>& events) override {
    std::lock_guard lock(mu);
    for (const auto& e : events) types.push_back(e.type);
  }
  std::mutex mu;
  std::vector<std::string> types;
};

TEST(UserSysEvents, DeactivatedManagerWithoutDriveReportsOnlyTheMessage) {
  vask::logger::testing::LogCapture log;
  auto service = std::make_shared<Service>();
  auto handler = std::make_shared<Handler>();
  eventcenter::EventCenter center(service);
  auto handler_handle = center.Attach(handler);
  ProcessUserStatusUpdateSysEvents(log.Logger(), center, std::nullopt, Target(0, "deactivated"), true);
  // A deletion's legacy event goes through the same handlers: once it is
  // seen, an earlier legacy event would have been seen too.
  ProcessDeleteUserSysEvents(log.Logger(), center, std::nullopt, Target(0), false);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(handler->mu);
      if (!handler->types.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard a(service->mu), b(handler->mu);
  EXPECT_EQ(service->names, (std::vector<std::string>{"AdminDeactivatedV1", "UserDeletedV1"}));
  EXPECT_EQ(handler->types, (std::vector<std::string>{"userDeleted"}));
}

}  // namespace
}  // namespace sundrel::userservice
