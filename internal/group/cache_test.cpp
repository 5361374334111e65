// The group cache against platformd's directory stand-in, over loopback.
#include "internal/group/cache.h"

#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/group/grouptypes/errors.h"
#include "vask/errors/error.h"
#include "platform/testing/platformd_env.h"

namespace sundrel::group {
namespace {

using nlohmann::json;
using vask::ctx::Background;

constexpr const char* kAlice = "1a6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kBob = "2b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
// A user of the directory who is in no group after SetUp.
constexpr const char* kCarol = "3c6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
// The stand-in lists groups by id, so staff comes before ops.
constexpr const char* kStaff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kOps = "b26f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
// Not in the directory after SetUp; tests use it as a new or an unknown group.
constexpr const char* kLate = "c36f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

model::Uuid Id(const char* text) { return model::Uuid::MustParse(text); }

std::vector<model::Uuid> Ids(std::initializer_list<const char*> texts) {
  std::vector<model::Uuid> out;
  for (const char* t : texts) out.push_back(Id(t));
  return out;
}

// Returns a fixed text when nothing is thrown, so that a check for an error prefix fails instead
// of passing silently.
template <typename Fn>
std::string ErrorText(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Each test gets a cache without console groups over a directory holding staff {kAlice, kBob} and
// ops {kBob}. The helpers change that directory, set its replies and read back its requests; the
// cache learns of a change only when a test calls one of its methods.
class GroupCacheTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
    // The cache is not refreshed here, so each test decides when the first snapshot is loaded.
    cache_ = NewGroupCacheManager(vask::logger::Logger(), std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port}));
    for (const auto& [id, name] : {std::pair{kAlice, "alice"}, std::pair{kBob, "bob"}, std::pair{kCarol, "carol"}}) {
      json user = {{"username", name}};
      control().Call("PUT", std::string("/directory/users/") + id, &user);
    }
    PutGroup(kStaff, "staff", {kAlice, kBob});
    PutGroup(kOps, "ops", {kBob});
  }

  // Also replaces a group that exists, which tests use to make the directory differ from the
  // cached copy.
  void PutGroup(const char* id, const std::string& name, const std::vector<std::string>& users) const {
    json g = {{"name", name}, {"users", users}};
    control().Call("PUT", std::string("/directory/groups/") + id, &g);
  }
  // A set reply answers more than one request: the failure test sets it once and lets both a
  // refresh and an add run into it.
  void Reply(const std::string& op, const json& reply) const {
    control().Call("PUT", "/directory/replies/" + op, &reply);
  }
  // Lists the requests recorded for one operation, so a test can prove that the cache asked
  // nothing.
  json Requests(const std::string& op) const {
    return control().Call("GET", "/directory/requests?operation=" + op)["requests"];
  }
  // Names come in list order, so comparisons also check where a group was placed.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& g : *cache_->GetAllGroups(Background())) names.push_back(g.name);
    return names;
  }

  std::shared_ptr<GroupCacheManager> cache_;
};

// The directory already holds two groups here, so the empty results show that lookups answer from
// the snapshot alone.
TEST_F(GroupCacheTest, EmptyUntilTheFirstRefresh) {
  EXPECT_TRUE(cache_->GetAllGroups(Background())->empty());
  EXPECT_TRUE(cache_->GetUserGroupMap(Background(), {}).empty());
  try {
    cache_->GetGroup(Background(), Id(kStaff));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(grouptypes::IsGroupNotFound(e));
    EXPECT_EQ(std::string(e.what()), std::string("group ") + kStaff + ": group not found");
  }
  EXPECT_TRUE(Requests("GetAllUserGroups").empty()) << "lookups never ask the directory";
}

TEST_F(GroupCacheTest, RefreshLoadsTheDirectoryGroupsWithTheirMembers) {
  auto groups = cache_->RefreshCache(Background());
  ASSERT_EQ(groups->size(), 2u);
  const model::Group& staff = (*groups)[0];
  EXPECT_EQ(staff.basic.id, Id(kStaff));
  EXPECT_EQ(staff.name, "staff");
  EXPECT_EQ(staff.type, "nos");
  EXPECT_EQ(staff.user_ids, Ids({kAlice, kBob}));
  EXPECT_EQ(staff.member_count, 2);
  EXPECT_EQ((*groups)[1].name, "ops");
  // %5B%5D is the URL encoding of [], so the query repeats expand[] once for each entry of
  // kGroupExpand.
  EXPECT_EQ(Requests("GetAllUserGroups").at(0)["query"], "expand%5B%5D=users&expand%5B%5D=user_count");
  EXPECT_EQ(cache_->GetGroup(Background(), Id(kOps))->user_ids, Ids({kBob}));

  // A directory without groups empties the cache.
  control().Call("DELETE", std::string("/directory/groups/") + kStaff);
  control().Call("DELETE", std::string("/directory/groups/") + kOps);
  // A refresh replaces the list rather than adding to it, so deleted groups vanish.
  EXPECT_TRUE(cache_->RefreshCache(Background())->empty());
  EXPECT_TRUE(cache_->GetAllGroups(Background())->empty());
}

TEST_F(GroupCacheTest, ChangesPublishNewSnapshotsAndLeaveHeldOnesAlone) {
  cache_->RefreshCache(Background());
  // Both are taken before the changes and must still show the old state at the end: a writer
  // changes a copy and never the list it found.
  GroupList before = cache_->GetAllGroups(Background());
  GroupRef staff_before = cache_->GetGroup(Background(), Id(kStaff));

  // Name and members change together, yet the update asks only for a directory group's user ids,
  // so the old name stays.
  PutGroup(kStaff, "staff renamed", {kCarol});
  cache_->UpdateGroupUsers(Background(), Id(kStaff));
  GroupRef staff_after = cache_->GetGroup(Background(), Id(kStaff));
  EXPECT_EQ(staff_after->user_ids, Ids({kCarol}));
  EXPECT_EQ(staff_after->member_count, 1);
  EXPECT_EQ(staff_after->name, "staff") << "only the members are reread";

  cache_->RemoveGroup(Id(kOps));
  cache_->RemoveGroup(Id(kLate));  // unknown: nothing changes
  EXPECT_EQ(Names(), (std::vector<std::string>{"staff"}));

  // What callers held before is exactly as it was.
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0].user_ids, Ids({kAlice, kBob}));
  EXPECT_EQ((*before)[1].name, "ops");
  EXPECT_EQ(staff_before->user_ids, Ids({kAlice, kBob}));
  EXPECT_EQ(staff_before->member_count, 2);
}

TEST_F(GroupCacheTest, AddGroupAppendsNewGroupsAndKeepsCachedOnes) {
  cache_->RefreshCache(Background());
  // The directory's staff now differs from the cached one, which shows whether AddGroup overwrites
  // it.
  PutGroup(kStaff, "staff", {kCarol});
  PutGroup(kLate, "late", {kAlice, kCarol});

  cache_->AddGroup(Background(), Id(kStaff));
  EXPECT_EQ(cache_->GetGroup(Background(), Id(kStaff))->user_ids, Ids({kAlice, kBob})) << "cached copy kept";

  cache_->AddGroup(Background(), Id(kLate));
  // The new group lands at the end of the list, and staff was not added twice.
  EXPECT_EQ(Names(), (std::vector<std::string>{"staff", "ops", "late"}));
  EXPECT_EQ(cache_->GetGroup(Background(), Id(kLate))->user_ids, Ids({kAlice, kCarol}));

  const auto unknown = model::Uuid::NewRandom();
  try {
    cache_->AddGroup(Background(), unknown);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(grouptypes::IsGroupNotFound(e));
  }
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(GroupCacheTest, DirectoryFailuresLeaveTheCacheAsItWas) {
  cache_->RefreshCache(Background());
  PutGroup(kStaff, "staff", {kCarol});
  PutGroup(kLate, "late", {kAlice});
  // Set after the refresh, which needs the directory's normal answer to fill the cache.
  Reply("GetAllUserGroups", {{"status", 500}, {"raw", "broken"}});
  Reply("GetGroupUserIDs", {{"status", 500}, {"raw", "broken"}});

  // rfind with position 0 can match only at the start, so 0u means the text begins with that
  // prefix. Each method has its own prefix, which tells the failing step.
  EXPECT_EQ(ErrorText([&] { cache_->RefreshCache(Background()); }).rfind("get groups failed: ", 0), 0u);
  EXPECT_EQ(ErrorText([&] { cache_->AddGroup(Background(), Id(kLate)); }).rfind("get all user groups failed: ", 0), 0u);
  EXPECT_EQ(ErrorText([&] { cache_->UpdateGroupUsers(Background(), Id(kStaff)); }).rfind("get group user ids failed: ", 0),
            0u);
  // Neither the new member list nor the new group got in, as each writer throws before its store.
  EXPECT_EQ(Names(), (std::vector<std::string>{"staff", "ops"}));
  EXPECT_EQ(cache_->GetGroup(Background(), Id(kStaff))->user_ids, Ids({kAlice, kBob}));

  // A group that is not cached is not asked for at all.
  control().Call("DELETE", "/directory/requests");
  // The failing reply is still set, so a request made here would also show as an exception.
  cache_->UpdateGroupUsers(Background(), Id(kLate));
  EXPECT_TRUE(Requests("GetGroupUserIDs").empty());
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(GroupCacheTest, ConcurrentRefreshesShareOneDirectoryRequest) {
  constexpr int kCallers = 6;
  json answer = {{"code", 1},
                 {"msg", "success"},
                 {"data", {{{"unique_id", kStaff}, {"name", "staff"}, {"users", {{{"unique_id", kAlice}}}}, {"user_count", 1}}}}};
  // The delay of 700 ms keeps the first request open long enough for the other callers to join it;
  // without it a late caller could start a second one.
  Reply("GetAllUserGroups", {{"status", 200}, {"json", answer}, {"delay_ms", 700}});
  std::latch start(kCallers);
  // 99 differs from the expected 1, so a caller that never wrote its slot would show. Each thread
  // writes its own element, so no lock is needed.
  std::vector<std::size_t> sizes(kCallers, 99);
  {
    // The inner scope ends by joining the threads, so sizes is complete when it is read below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        sizes[i] = cache_->RefreshCache(Background())->size();
      });
    }
  }
  EXPECT_EQ(Requests("GetAllUserGroups").size(), 1u);
  EXPECT_EQ(sizes, std::vector<std::size_t>(kCallers, 1));
  // Only kAlice: the members come from the set reply, not from the directory's staff {kAlice,
  // kBob}.
  EXPECT_EQ(cache_->GetGroup(Background(), Id(kStaff))->user_ids, Ids({kAlice}));
}

TEST_F(GroupCacheTest, UserGroupMapHoldsOnlyUsersInSomeGroup) {
  cache_->RefreshCache(Background());
  const grouptypes::UserGroupMap all = cache_->GetUserGroupMap(Background(), {});
  // kCarol is in no group and so has no entry at all, rather than an empty one.
  EXPECT_EQ(all, (grouptypes::UserGroupMap{{kAlice, {kStaff}}, {kBob, {kStaff, kOps}}}));

  // The text "nobody" is only compared, never parsed as an id, so it matches nothing instead of
  // throwing.
  const grouptypes::UserGroupMap some = cache_->GetUserGroupMap(Background(), {kBob, kCarol, "nobody"});
  EXPECT_EQ(some, (grouptypes::UserGroupMap{{kBob, {kStaff, kOps}}}));
}

// The console's own groups beside the directory's: merged on refresh (the
// directory's copy wins an id both have), added without a directory
// request, their name and members reread from their source.
TEST_F(GroupCacheTest, ConsoleGroupsJoinTheDirectoryGroups) {
  constexpr const char* kCrew = "d46f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
  auto console = std::make_shared<std::vector<model::Group>>();
  auto console_group = [](const char* id, const std::string& name, std::vector<model::Uuid> users) {
    model::Group g;
    g.basic.id = Id(id);
    g.name = name;
    // This type sends UpdateGroupUsers to the console for a group that is already cached.
    g.type = "custom";
    g.user_ids = std::move(users);
    g.member_count = static_cast<std::int64_t>(g.user_ids.size());
    return g;
  };
  *console = {console_group(kCrew, "crew", Ids({kCarol})), console_group(kOps, "not-the-directory's", {})};
  int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
  auto failing = std::make_shared<bool>(false);
  // A second cache beside the fixture's, over the same directory but with a console callback; it
  // starts empty too.
  auto cache = NewGroupCacheManager(vask::logger::Logger(), std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port}),
                                    [console, failing] {
                                      if (*failing) throw vask::errors::Internal("database gone");
                                      // Returned as a copy: the cache moves groups out of the list
                                      // it gets, and the source must survive that.
                                      return *console;
                                    });

  // Added without asking the directory.
  cache->AddGroup(Background(), Id(kCrew));
  EXPECT_TRUE(Requests("GetAllUserGroups").empty());
  EXPECT_EQ(cache->GetGroup(Background(), Id(kCrew))->user_ids, Ids({kCarol}));
  EXPECT_EQ(cache->GetUserGroupMap(Background(), {kCarol}).at(kCarol), std::set<std::string>{kCrew});

  auto groups = cache->RefreshCache(Background());
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.name);
  // crew was cached before the refresh and still appears once, since the refresh starts from the
  // two sources and not from the old list.
  EXPECT_EQ(names, (std::vector<std::string>{"staff", "ops", "crew"}));

  // A rename and a new member of the console group are reread from the
  // console, not from the directory.
  (*console)[0] = console_group(kCrew, "crew2", Ids({kCarol, kAlice}));
  cache->UpdateGroupUsers(Background(), Id(kCrew));
  EXPECT_TRUE(Requests("GetGroupUserIDs").empty());
  EXPECT_EQ(cache->GetGroup(Background(), Id(kCrew))->name, "crew2");
  // The console's record replaces the cached one whole, so the count is the one the helper took
  // from its two ids.
  EXPECT_EQ(cache->GetGroup(Background(), Id(kCrew))->member_count, 2);

  // A console that cannot be read fails the refresh and keeps the cache.
  *failing = true;
  // The directory answers normally here, so the error comes from the second source, which is read
  // before anything is stored.
  EXPECT_NE(ErrorText([&] { cache->RefreshCache(Background()); }).find("get console groups failed"), std::string::npos);
  EXPECT_EQ(cache->GetAllGroups(Background())->size(), 3u);
  // An id neither has is not found.
  *failing = false;
  try {
    // The console holds only kCrew and kOps, and this test never puts kLate into the directory, so
    // both searches come up empty.
    cache->AddGroup(Background(), Id(kLate));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(grouptypes::IsGroupNotFound(e)) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::group
