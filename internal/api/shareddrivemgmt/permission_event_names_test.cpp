// The member-permission events name a member whom the cached directory list
// does not hold yet (routes_testing.h): the handler asks the directory for
// that member by id.
#include "internal/api/shareddrivemgmt/routes_testing.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"

namespace sundrel::api::shareddrivemgmt {
namespace {

using namespace testing;  // NOLINT: the fixture's names

// The user names of the stored messages of one kind, oldest first.
template <class Message>
std::vector<std::string> StoredUserNames(db::DB& handle) {
  std::vector<std::string> out;
  for (const auto& row : handle.Query("SELECT data FROM system_events WHERE event_name = $1 ORDER BY id",
                                      {Message::descriptor()->name()})) {
    typename Message::Data data;
    auto bytes = row.template Get<db::Bytes>(0);
    EXPECT_TRUE(data.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    out.push_back(data.user());
  }
  return out;
}

// The user texts of the legacy events of one type.
std::vector<std::string> LegacyUserNames(const shared::testing::LegacyEventRecorder& legacy, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : legacy.All()) {
    if (e.type != type) continue;
    auto it = e.data.params.find("user");
    out.push_back(it != e.data.params.end() && it->second ? it->second->text : "<none>");
  }
  return out;
}

// The directory list is read through a cache of an hour, filled before the
// user "late" joined the directory: the grant and the revocation of late's
// role still name late, in the stored message and in the legacy event.
TEST_F(RoutesTest, AMemberTheCachedDirectoryListLacksIsNamedInThePermissionEvents) {
  auto cached = std::make_shared<nlpgo::Client>(nlpgo::Options{
      .port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>(),
      .user_agent = "sundrel-test",
      .cache_expiration = std::chrono::hours(1)});
  ASSERT_TRUE(cached->GetAllUsersWithCache());
  const model::Uuid late = NewUser("late", "Late", "Comer", false, false);
  Deps d = deps_;
  d.directory_users = cached;
  Route(d);

  const std::string id = Create("team", json::array({Member(late, "editor")})).value("id", "");
  ASSERT_FALSE(id.empty());
  Drain();
  auto r = Send("PATCH", "/api/v1/shared/team", boss_, {{"members", json::array()}});
  ASSERT_EQ(r.status, 200) << r.body;
  Drain();

  ASSERT_TRUE(Eventually([&] {
    return Stored("SharedDrivePermissionUpdatedV1") == 1 && Stored("SharedDrivePermissionRevokedV1") == 1;
  }, std::chrono::seconds(10)));
  EXPECT_EQ(StoredUserNames<sysevent::SharedDrivePermissionUpdatedV1>(*handle_), std::vector<std::string>{"Late Comer"});
  EXPECT_EQ(StoredUserNames<sysevent::SharedDrivePermissionRevokedV1>(*handle_), std::vector<std::string>{"Late Comer"});
  ASSERT_TRUE(Eventually([&] {
    return Legacy("sharedDrivePermissionAdded") == 1 && Legacy("sharedDrivePermissionDeleted") == 1;
  }));
  EXPECT_EQ(LegacyUserNames(*legacy_, "sharedDrivePermissionAdded"), std::vector<std::string>{"Late Comer"});
  EXPECT_EQ(LegacyUserNames(*legacy_, "sharedDrivePermissionDeleted"), std::vector<std::string>{"Late Comer"});
}

}  // namespace
}  // namespace sundrel::api::shareddrivemgmt
