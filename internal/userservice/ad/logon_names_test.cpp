// The logon names in the users table of a real PostgreSQL.
#include "internal/userservice/ad/logon_names.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/model/store.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice::ad {
namespace {

using namespace std::chrono_literals;

// Each test runs on a migrated users table and calls SyncADAndDBUser against it directly; the
// helpers create rows, read the stored name back and shorten the retry waits.
class LogonNamesTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before the migrations touch a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
  }
  model::Uuid User(const std::string& name, const char* logon) {
    model::User u;
    u.username = name;
    u.status = "active";
    u.applied_policy_id = model::Uuid::NewRandom();
    model::CreateUser(db(), u);
    // With nullptr the column keeps what CreateUser left in it, which stands for a user who never
    // had a logon name.
    if (logon) db().Exec("UPDATE users SET ad_logon_name = $1 WHERE id = $2", {logon, u.basic.id.String()});
    return u.basic.id;
  }
  // NULL comes back as '<null>', so a test can tell it from a name cleared to the empty string.
  std::string Stored(const model::Uuid& id) {
    return db().QueryRow("SELECT COALESCE(ad_logon_name, '<null>') FROM users WHERE id = $1", {id.String()})->Get<std::string>(0);
  }
  static Backoff Waits(std::chrono::milliseconds first, std::chrono::milliseconds max_wait,
                       std::chrono::milliseconds budget) {
    Backoff b;
    b.initial = first;
    b.max_interval = max_wait;
    b.budget = budget;
    return b;
  }
  // Before the random spread the three default retries wait 20, 30 and 45 ms, all below the 50 ms
  // cap.
  Backoff fast_ = Waits(20ms, 50ms, 2s);
  vask::logger::testing::LogCapture log_;
};

TEST_F(LogonNamesTest, WritesChangedNamesAndClearsThoseADNoLongerGives) {
  const auto same = User("same", "same.ad");
  const auto changed = User("changed", "old.ad");
  const auto added = User("added", nullptr);
  const auto gone = User("gone", "gone.ad");
  const auto plain = User("plain", nullptr);
  const auto r = SyncADAndDBUser(vask::ctx::Background(), log_.Logger(), db(),
                                 {{same, "same.ad"}, {changed, "new.ad"}, {added, "added.ad"}}, fast_);
  EXPECT_FALSE(r.error) << r.error->what();
  EXPECT_EQ(r.updated, (std::map<model::Uuid, std::string>{{changed, "new.ad"}, {added, "added.ad"}}));
  EXPECT_EQ(r.removed, (std::set<model::Uuid>{gone}));
  EXPECT_EQ(Stored(same), "same.ad");
  EXPECT_EQ(Stored(changed), "new.ad");
  EXPECT_EQ(Stored(added), "added.ad");
  EXPECT_EQ(Stored(gone), "");
  EXPECT_EQ(Stored(plain), "") << "a user without a logon name keeps none";
  EXPECT_TRUE(log_.Contains("added/updated 2 user logon names"));
  EXPECT_TRUE(log_.Contains("removed 1 user logon names"));

  // The capture still holds the first run's lines, which would fail the check that the second run
  // logs nothing.
  log_.Clear();
  const auto again = SyncADAndDBUser(vask::ctx::Background(), log_.Logger(), db(),
                                     {{same, "same.ad"}, {changed, "new.ad"}, {added, "added.ad"}}, fast_);
  EXPECT_TRUE(again.updated.empty());
  EXPECT_TRUE(again.removed.empty());
  EXPECT_FALSE(log_.Contains("user logon names")) << "no change, nothing logged";
}

TEST_F(LogonNamesTest, AMissingUserIsRetriedThenReported) {
  const auto late = model::Uuid::NewRandom();
  const auto never = model::Uuid::NewRandom();
  // The row of `late` appears while the writes are being retried.
  std::thread creator([&] {
    std::this_thread::sleep_for(30ms);
    db().Exec("INSERT INTO users (id, username, status) VALUES ($1, 'late', 'active')", {late.String()});
  });
  // The waits grow from 50 to 75 to 100 ms (112.5 is capped); even at half length they add up to
  // about 112 ms, which leaves the row time to appear after the 30 ms sleep.
  const auto r = SyncADAndDBUser(vask::ctx::Background(), log_.Logger(), db(), {{late, "late.ad"}, {never, "never.ad"}},
                                 Waits(50ms, 100ms, 2s));
  // Joined before the ASSERT below, which returns on failure: destroying a joinable std::thread
  // ends the process.
  creator.join();
  EXPECT_EQ(r.updated, (std::map<model::Uuid, std::string>{{late, "late.ad"}}));
  ASSERT_TRUE(r.error);
  EXPECT_STREQ(r.error->what(), ("update logon name: user id " + never.String() + " not found").c_str());
}

TEST_F(LogonNamesTest, AFailedReadIsTheWholeError) {
  db().Exec("ALTER TABLE users RENAME COLUMN ad_logon_name TO ad_logon_name_gone");
  const auto r = SyncADAndDBUser(vask::ctx::Background(), log_.Logger(), db(), {{model::Uuid::NewRandom(), "x"}}, fast_);
  // Renamed back before the checks, so that a failed ASSERT does not leave the column under its
  // other name.
  db().Exec("ALTER TABLE users RENAME COLUMN ad_logon_name_gone TO ad_logon_name");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(std::string(r.error->what()).rfind("get users from db: ", 0), 0u) << r.error->what();
  EXPECT_TRUE(r.updated.empty());
}

}  // namespace
}  // namespace sundrel::userservice::ad
