// The username map as the configuration daemon (platform stand-in, real
// socket) receives it, from the users of a real PostgreSQL.
#include "internal/userservice/ad/username_map.h"

#include "internal/userservice/ad/logon_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/model/store.h"
#include "platform/zdcd/daemon.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice::ad {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Checks the pure entry builder without a database. Three users are refused for different reasons:
// carl's logon name holds a line break, dora's a double quote, and the last one has the backslash
// in the user name instead of the logon name.
TEST(UsernameMapEntriesTest, RootFirstThenEachSafeUser) {
  const auto a = model::Uuid::NewRandom(), b = model::Uuid::NewRandom(), c = model::Uuid::NewRandom(),
             d = model::Uuid::NewRandom(), e = model::Uuid::NewRandom();
  std::vector<model::Uuid> left_out;
  const auto entries = UsernameMapEntries("CORP",
                                          {{a, "alice", "jdoe"},
                                           {b, "bob", "John Doe"},
                                           {c, "carl", "evil\nroot = CORP\\Administrator"},
                                           {d, "dora", "quo\"te"},
                                           {e, "back\\slash", "x"}},
                                          &left_out);
  // The entries keep the order of the input, and the logon name with a space comes back with the
  // whole domain name in double quotes.
  EXPECT_EQ(entries, (std::vector<client::SambaADUsernameMapEntry>{{"!root", "CORP\\Administrator"},
                                                                   {"alice", "CORP\\jdoe"},
                                                                   {"bob", "\"CORP\\John Doe\""}}));
  EXPECT_EQ(left_out, (std::vector<model::Uuid>{c, d, e}));
  EXPECT_EQ(UsernameMapEntries("CORP", {}).size(), 1u) << "the root entry even without users";
  EXPECT_THROW(UsernameMapEntries("CO\nRP", {}), vask::errors::Error);
  // The length is passed so that the NUL and the x after it are part of the string; from the bare
  // literal the name would be just "nul", which is accepted.
  EXPECT_FALSE(SafeMapName(std::string("nul\0x", 5)));
  EXPECT_FALSE(SafeMapName("cr\rx"));
  // Bytes outside ASCII, spaces, dashes and dots are all allowed.
  EXPECT_TRUE(SafeMapName("Jöhn Doe-1.x"));
}

// Runs a map against a real database and a daemon on a socket in a temporary directory of its own,
// so each test starts with a daemon that has received no map. Tests call Update or a hook and then
// compare what the daemon holds through Map().
class UsernameMapTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base class may have skipped or failed the test, and then there is no database to
    // migrate. TearDown still runs after this return, so it has to cope with members that were
    // never set.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/admap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = (dir_ / "root").string();
    fs::create_directories(opts.root);
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    // The callback reads joined_ at each rewrite, so a test can switch the join off after SetUp.
    // The interval is 50 ms instead of the default 2 s to keep repeated updates quick.
    map_ = std::make_shared<UsernameMap>(log_.Logger(), handle(), *zdc_, [this]() -> std::optional<JoinedDomain> {
      if (!joined_) return std::nullopt;
      return JoinedDomain{.workgroup = "CORP", .domain = "corp.example.com"};
    }, 50ms);
  }
  void TearDown() override {
    // The map keeps a plain pointer to the client, so it goes first, then the client, then the
    // daemon the client talks to. The directory with the socket is removed after all three.
    map_.reset();
    zdc_.reset();
    daemon_.reset();
    std::error_code ec;
    // dir_ is empty when SetUp returned early. The error code overload keeps a failed removal from
    // throwing out of the teardown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }
  model::User User(const std::string& name, const std::string& logon) {
    model::User u;
    u.username = name;
    u.status = "active";
    u.applied_policy_id = model::Uuid::NewRandom();
    model::CreateUser(db(), u);
    // The logon name is written by a separate update after the user is created. An empty logon is
    // stored as an empty string, not as NULL, which exercises the second condition of the query in
    // ReadLogonUsers.
    db().Exec("UPDATE users SET ad_logon_name = $1 WHERE id = $2", {logon, u.basic.id.String()});
    return u;
  }
  json Map() const {
    const auto state = daemon_->State();
    // JSON null means the daemon holds no map at all, which tests tell apart from a map with only
    // the root entry.
    if (!state.contains("ad") || !state["ad"].contains("username_map")) return nullptr;
    json out = json::array();
    for (const auto& e : state["ad"]["username_map"]) out.push_back({e.value("unix_name", ""), e.value("client_name", "")});
    return out;
  }

  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  std::shared_ptr<UsernameMap> map_;
  bool joined_ = true;
};

// The users are created out of order, yet the map lists alice before bob because the query sorts
// by user name. The user without a logon name is already dropped by the query, so the warning
// counts 1 user, not 2.
TEST_F(UsernameMapTest, WritesTheSafeEntriesAndWarnsOnceForTheOthers) {
  User("bob", "Bob Smith");
  User("alice", "alice.a");
  User("nolog", "");
  const auto bad = User("mallory", "m\nroot = CORP\\Administrator");
  map_->Update();
  EXPECT_EQ(Map(), json::parse(R"([["!root","CORP\\Administrator"],["alice","CORP\\alice.a"],["bob","\"CORP\\Bob Smith\""]])"));
  EXPECT_EQ(log_.Count("username map: left out 1 users"), 1);
  EXPECT_TRUE(log_.Contains(bad.basic.id.String()));
  EXPECT_FALSE(log_.Contains("m\nroot")) << "the refused name stays out of the log";
  EXPECT_TRUE(log_.Contains("updated username map"));
}

TEST_F(UsernameMapTest, NothingIsWrittenBeforeAJoin) {
  // Makes the callback return nothing, so Rewrite stops before it reads the users or calls the
  // daemon.
  joined_ = false;
  User("alice", "alice.a");
  map_->Update();
  EXPECT_TRUE(Map().is_null());
  EXPECT_TRUE(log_.Contains("failed to update username map: Samba AD integration not enabled"));
}

TEST_F(UsernameMapTest, HooksRewriteWithTheLatestRows) {
  const auto alice = User("alice", "alice.a");
  // The row still exists here, so the map has two entries, root and alice: a hook ignores the user
  // it is given and goes by the table alone.
  map_->PostUserDelete()(alice);
  EXPECT_EQ(Map().size(), 2u);
  db().Exec("DELETE FROM users WHERE id = $1", {alice.basic.id.String()});
  // Requests from several threads at once: served, each with the rows as
  // they are when the rewrite runs.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { map_->PostUsernameChange()(alice, "old"); });
  for (auto& t : threads) t.join();
  // The row was deleted before the threads started, so whichever requests actually ran, the last
  // rewrite can only have seen an empty table.
  EXPECT_EQ(Map(), json::parse(R"([["!root","CORP\\Administrator"]])"));
}

// The logon-name sync after an import, with the map above.
class LogonSyncTest : public UsernameMapTest {
 protected:
  // Waits of 10 ms to 20 ms, within a second.
  static Backoff Quick(int retries) {
    Backoff b(retries);
    b.initial = 10ms;
    b.max_interval = 20ms;
    b.budget = 1s;
    return b;
  }
  // Builds a sync with a fixed status and fetch function, the fixture's map and recorders in place
  // of the mail and post-sync hooks. The recorders write to this fixture. Fetches get five
  // retries, writes three.
  std::unique_ptr<LogonNameSync> Sync(std::string status, FetchLogonNamesFn fetch) {
    auto sync = std::make_unique<LogonNameSync>(
        log_.Logger(), LogonSyncDeps{.state = [status, fetch] { return IntegrationState{status, fetch}; },
                                     .db = handle(),
                                     .username_map = map_,
                                     .mail = [this](const std::map<model::Uuid, std::string>& u) { mailed_.push_back(u); },
                                     .writes = Quick(3),
                                     .attempts = Quick(5)});
    sync->AddPostSyncADLogonNamesFns(
        [this](const std::map<model::Uuid, std::string>& u, const std::set<model::Uuid>& r) { synced_.push_back({u, r}); });
    return sync;
  }
  std::vector<std::map<model::Uuid, std::string>> mailed_;
  std::vector<std::pair<std::map<model::Uuid, std::string>, std::set<model::Uuid>>> synced_;
};

// The answer from AD names alice only: she gains a logon name, while bob, who had one and is
// missing from the answer, loses his. The two reach the hooks separately, as the map of new names
// and the set of cleared ids.
TEST_F(LogonSyncTest, NamesFromADReachTheTableTheMapTheHooksAndTheUsers) {
  const auto alice = User("alice", "");
  const auto bob = User("bob", "bob.old");
  int calls = 0;
  auto sync = Sync("enabled", [&](const vask::ctx::Context&) {
    // The first two calls throw and the third answers, so the sync needs two of its five retries.
    if (++calls < 3) throw vask::errors::Unavailable("ldap conn dial: refused");
    return std::map<model::Uuid, std::string>{{alice.basic.id, "alice.a"}};
  });
  sync->UpdateAllADLogonNames(vask::ctx::Background(), false);
  EXPECT_EQ(calls, 3) << "failed fetches are retried";
  const std::map<model::Uuid, std::string> updated = {{alice.basic.id, "alice.a"}};
  ASSERT_EQ(synced_.size(), 1u);
  EXPECT_EQ(synced_[0].first, updated);
  EXPECT_EQ(synced_[0].second, (std::set<model::Uuid>{bob.basic.id}));
  EXPECT_EQ(mailed_, (std::vector<std::map<model::Uuid, std::string>>{updated}));
  EXPECT_EQ(Map(), json::parse(R"([["!root","CORP\\Administrator"],["alice","CORP\\alice.a"]])"));
  EXPECT_FALSE(log_.Contains("failed to update all AD logon names"));

  // No change: nothing runs, unless the map is asked for.
  daemon_->Reset();
  // The fetch gives the same names again, and after the reset a map in the daemon could only come
  // from this run. With false it stays absent; with true below it is written again with root and
  // alice, while the hooks still do not run.
  sync->UpdateAllADLogonNames(vask::ctx::Background(), false);
  EXPECT_EQ(synced_.size(), 1u);
  EXPECT_EQ(mailed_.size(), 1u);
  EXPECT_TRUE(Map().is_null());
  sync->UpdateAllADLogonNames(vask::ctx::Background(), true);
  EXPECT_EQ(Map().size(), 2u);
  EXPECT_EQ(synced_.size(), 1u);
}

// First the cases that end before any fetch, then a fetch that fails each time. The first part
// passes true for the map, so the null map after the loop shows that these statuses stop the map
// rewrite too.
TEST_F(LogonSyncTest, StatusesThatStopTheSyncAndFetchesThatKeepFailing) {
  User("bob", "bob.old");
  struct Case {
    const char* status;
    bool with_fetch;
    const char* log;
  };
  // A disabled integration ends without the failure line, hence the null log text; the other three
  // each log their own reason. The last case is enabled but has an empty fetch function.
  for (const auto& c : std::vector<Case>{
           {"disabled", true, nullptr},
           {"error", true, "failed to update all AD logon names: Samba AD integration not enabled"},
           {"joining", true, "failed to update all AD logon names: unknown Samba AD integration status"},
           {"enabled", false, "failed to update all AD logon names: empty AD config from norvi-directory"},
       }) {
    SCOPED_TRACE(c.status);
    // Without this a line logged by an earlier case could satisfy the check of a later one.
    log_.Clear();
    bool fetched = false;
    auto sync = Sync(c.status, c.with_fetch ? FetchLogonNamesFn([&](const vask::ctx::Context&) {
      fetched = true;
      return std::map<model::Uuid, std::string>{};
    })
                                            : FetchLogonNamesFn());
    sync->UpdateAllADLogonNames(vask::ctx::Background(), true);
    EXPECT_FALSE(fetched);
    if (c.log) {
      EXPECT_TRUE(log_.Contains(c.log));
    } else {
      EXPECT_FALSE(log_.Contains("failed to update all AD logon names"));
    }
  }
  EXPECT_TRUE(Map().is_null());

  int calls = 0;
  auto sync = Sync("enabled", [&](const vask::ctx::Context&) -> std::map<model::Uuid, std::string> {
    ++calls;
    throw vask::errors::Unavailable("ldap bind: invalid credentials");
  });
  sync->UpdateAllADLogonNames(vask::ctx::Background(), false);
  // Five waits of at most 20 ms make about 100 ms, well inside the budget of one second, so the
  // retry count ends the attempts and not the time.
  EXPECT_EQ(calls, 6) << "the first attempt and five retries";
  EXPECT_TRUE(log_.Contains("failed to update all AD logon names: get from AD: ldap bind: invalid credentials"));
  EXPECT_TRUE(synced_.empty());
  EXPECT_EQ(db().QueryRow("SELECT ad_logon_name FROM users WHERE username = 'bob'")->Get<std::string>(0), "bob.old")
      << "nothing is cleared without an answer from AD";
}

}  // namespace
}  // namespace sundrel::userservice::ad
