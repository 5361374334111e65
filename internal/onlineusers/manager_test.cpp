/*
 * Runs the manager against a test database with fake connection sources, counting the SQL
 * statements it issues and the notifications its subject sends. Fixture rows go in through db(),
 * while the manager gets a separate handle, counted_, whose statement logger does the counting, so
 * fixture SQL never shows in the numbers. Three tests call PollOnce by hand, which ties an effect
 * to one poll; the last one runs the background task.
 */
#include "internal/onlineusers/manager.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/connection/testing_sources.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::onlineusers {
namespace {

using namespace std::chrono_literals;

constexpr char kAlice[] = "00000000-0000-4000-8000-00000000000a";
constexpr char kBob[] = "00000000-0000-4000-8000-00000000000b";
constexpr char kCarol[] = "00000000-0000-4000-8000-00000000000c";

// Counts the statements the handle runs.
class CountingLogger final : public vask::database::StatementLogger {
 public:
  std::shared_ptr<StatementLogger> LogMode(vask::database::LogLevel) const override { return nullptr; }
  void Info(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Warn(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Error(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
             const std::source_location&) override {}
  void Trace(const vask::ctx::Context&, Clock::time_point, const std::function<vask::database::StatementText()>&,
             const std::exception*, const std::source_location&) override {
    // Counts without calling the function that would render the statement text. The counter is
    // atomic because a started manager polls on its own thread.
    ++statements;
  }
  std::atomic<int> statements{0};
};

class OnlineUsersTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only leaves that function, so without this return the lines below
    // would run with no database prepared.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    for (auto [id, name] : {std::pair{kAlice, "alice"}, {kBob, "bob"}, {kCarol, "carol"}}) {
      db().Exec("INSERT INTO users (id, username) VALUES ($1, $2)", {id, name});
    }
    counted_ = temp().Open(counter_);
    // A 10 ms interval in place of the default second keeps the test of the background task short.
    mgr_ = std::make_unique<Manager>(log_.Logger(), web_, sessions_, counted_, 10ms);
    mgr_->Observable().Register(vask::observer::subscriber::New([this](const std::any&) { ++notified_; }));
  }
  std::vector<model::Uuid> Ids(std::initializer_list<const char*> ids) {
    std::vector<model::Uuid> out;
    for (const char* id : ids) out.push_back(model::Uuid::MustParse(id));
    return out;
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<connection::testing::FakeWebClients> web_ = std::make_shared<connection::testing::FakeWebClients>();
  std::shared_ptr<connection::testing::FakeSessions> sessions_ = std::make_shared<connection::testing::FakeSessions>();
  std::shared_ptr<CountingLogger> counter_ = std::make_shared<CountingLogger>();
  std::shared_ptr<vask::database::DB> counted_;
  std::unique_ptr<Manager> mgr_;
  std::atomic<int> notified_{0};
};

TEST_F(OnlineUsersTest, NobodyConnectedCostsNoQuery) {
  // Compared with a count taken here and not with zero, so statements run while the handle was
  // opened do not matter.
  const int before = counter_->statements;
  mgr_->PollOnce();
  mgr_->PollOnce();
  EXPECT_TRUE(mgr_->OnlineUsers().empty());
  EXPECT_EQ(counter_->statements, before);
  // Also holds that registering the subscriber does not notify by itself.
  EXPECT_EQ(notified_, 0);
}

TEST_F(OnlineUsersTest, ResolvesHubAndSmbUsersAndSkipsBadKeys) {
  // Alice has two connections and must be listed once; the two malformed keys must be logged
  // without costing her the valid ones.
  web_->Set({std::string(kAlice) + "_1.2.3.4_web_t", "not-a-uuid_1.2.3.4_web_t", "broken",
             std::string(kAlice) + "_5.6.7.8_web_t"});
  // Carol's two sessions also count once, and the session with an empty user adds nobody.
  sessions_->Set({{.user = "carol", .machine = "m1"}, {.user = "", .machine = "m2"}, {.user = "carol", .machine = "m3"}});
  mgr_->PollOnce();
  EXPECT_EQ(mgr_->OnlineUsers(), Ids({kAlice, kCarol}));
  EXPECT_EQ(notified_, 1);
  EXPECT_TRUE(log_.Contains("getter(s) returned error: web: "));
  EXPECT_TRUE(log_.Contains("bad ws key (broken)"));
  EXPECT_TRUE(log_.Contains("bad uuid (not-a-uuid)"));

  // The same sources again: no query, no notification.
  const int before = counter_->statements;
  mgr_->PollOnce();
  EXPECT_EQ(counter_->statements, before);
  EXPECT_EQ(notified_, 1);

  // An identifier of a name that is no user and text that would be SQL stay
  // values.
  sessions_->Set({{.user = "bob' OR '1'='1", .machine = "m"}, {.user = "bob", .machine = "m"}});
  // Only the SMB side changed, yet the whole list is resolved anew: Alice stays through her
  // unchanged web keys and Carol drops out.
  mgr_->PollOnce();
  EXPECT_EQ(mgr_->OnlineUsers(), Ids({kAlice, kBob}));
  EXPECT_EQ(notified_, 2);
}

TEST_F(OnlineUsersTest, AFailedLookupKeepsTheListAndTriesAgain) {
  web_->Set({std::string(kAlice) + "_a_web_t"});
  mgr_->PollOnce();
  ASSERT_EQ(mgr_->OnlineUsers(), Ids({kAlice}));
  // With the table renamed, the lookup of the next poll fails in the database.
  db().Exec("ALTER TABLE users RENAME TO users_away");
  web_->Set({std::string(kBob) + "_a_web_t"});
  mgr_->PollOnce();
  EXPECT_TRUE(log_.Contains("failed to resolve user identifiers"));
  EXPECT_EQ(mgr_->OnlineUsers(), Ids({kAlice}));
  db().Exec("ALTER TABLE users_away RENAME TO users");
  // Passes only if the failed poll did not remember Bob's key as resolved; otherwise unchanged
  // sources would skip the query and Alice would stay listed.
  mgr_->PollOnce();  // the same sources as the failed poll
  EXPECT_EQ(mgr_->OnlineUsers(), Ids({kBob}));
}

TEST_F(OnlineUsersTest, StartPollsUntilStop) {
  mgr_->Start();
  web_->Set({std::string(kCarol) + "_a_web_t"});
  // Waits at most 500 times 10 ms, about five seconds, and leaves as soon as a poll has published
  // somebody.
  for (int i = 0; i < 500 && mgr_->OnlineUsers().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mgr_->OnlineUsers(), Ids({kCarol}));
  mgr_->Stop();
  const int calls = web_->calls;
  // Five intervals long, so a task still running would have raised the call count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(web_->calls, calls);
  EXPECT_EQ(mgr_->OnlineUsers(), Ids({kCarol}));  // the last list stays
  mgr_->Stop();                                  // a second stop is harmless
}

}  // namespace
}  // namespace sundrel::onlineusers
