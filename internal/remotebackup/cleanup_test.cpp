/*
 * Checks the cleanup at three depths: names and settings as pure text, run rows and log folders
 * against PostgreSQL, and remotes against a running rclone daemon. The fixtures stack in that
 * order, with the daemon fixture starting only once the database one is up. The database and
 * daemon tests lay out entries on both sides of an age or ownership limit, run the cleanup, and
 * compare what is left, so an entry wrongly kept fails as surely as one wrongly removed.
 */
#include "internal/remotebackup/cleanup.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/uuid/uuid.h"
#include "pkg/rclone/daemon_testing.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(TempConfigNameTest, NamesAndClasses) {
  const auto n = GenTempConfigName();
  const std::string text = n.String();
  EXPECT_EQ(GetConfigLifetime(text), kConfigLifetimeTemp);
  const auto [when, nonce] = ParseTempConfigName(text);
  // Holds only if the generated time is already whole seconds: the name carries no finer part, so
  // a fraction would be lost on the way through the text.
  EXPECT_EQ(when, n.time);
  EXPECT_EQ(nonce, std::vector<std::uint8_t>(n.nonce.begin(), n.nonce.end()));
  // Each nonce byte takes two lower-case digits with its leading zero, so 0 gives "00" and 1 gives
  // "01".
  EXPECT_EQ((TempConfigName{std::chrono::system_clock::time_point(1700000000s), {0, 0xab, 1, 0xff}}).String(),
            "tmp-1700000000-00ab01ff");

  struct Case {
    std::string name;
    int lifetime;
  };
  const Uuid id = Uuid::NewRandom();
  // The class comes from the form of the name alone. "task-" needs a UUID after it, with or
  // without braces, and the hex digits of a "tmp-" name must be lower case.
  for (const auto& c : std::vector<Case>{{"task-" + id.String(), kConfigLifetimeStatic},
                                         {"task-{" + id.String() + "}", kConfigLifetimeStatic},
                                         {"task-nope", kConfigLifetimeOther},
                                         {"tmp-12-0a", kConfigLifetimeTemp},
                                         {"tmp-12-0a0", kConfigLifetimeTemp},  // a name, but it does not parse
                                         {"tmp-12-0A", kConfigLifetimeOther},
                                         {"rsync-tmp-anything", kConfigLifetimeTemp},
                                         {"nas1", kConfigLifetimeOther}}) {
    EXPECT_EQ(GetConfigLifetime(c.name), c.lifetime) << c.name;
  }
  EXPECT_THROW(ParseTempConfigName("tmp-12-0a0"), vask::errors::Error);                     // nine hex digits
  EXPECT_THROW(ParseTempConfigName("tmp-99999999999999999999999-00"), vask::errors::Error);  // overflow
  // Classed as temporary, yet it carries no time to read an age from.
  EXPECT_THROW(ParseTempConfigName("rsync-tmp-1"), vask::errors::Error);
}

TEST(CleanSettingsTest, DurationsOnlyAsText) {
  const auto s = CleanSettingsFrom(json::parse(
      R"({"rcloneOperationTimeout": "10m", "tempConfigLifetime": "24h", "taskRunMaxHistory": "2160h"})"));
  EXPECT_EQ(s.rclone_op_timeout, 10min);
  EXPECT_EQ(s.temp_config_lifetime, 24h);
  EXPECT_EQ(s.task_run_max_history, 2160h);
  // The number once shipped would keep only each task's newest run.
  try {
    CleanSettingsFrom(json::parse(R"({"taskRunMaxHistory": 100})"));
    ADD_FAILURE() << "a bare number was taken";
  } catch (const std::exception& e) {
    // The message must give the full path of the setting, although the section passed in holds
    // only its last part.
    EXPECT_NE(std::string(e.what()).find("remoteBackup.clean.taskRunMaxHistory"), std::string::npos) << e.what();
  }
  EXPECT_THROW(CleanSettingsFrom(json::parse(R"({"tempConfigLifetime": "soon"})")), vask::errors::Error);
  // A missing setting is no error and comes out as zero.
  EXPECT_EQ(CleanSettingsFrom(json::object()).task_run_max_history, 0ns);
}

class CleanDBTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    vask::database::migrator::Runner(std::string("file://") + SUNDREL_MIGRATIONS_DIR, settings().Url()).Up();
    // Runs() reads the whole table, so rows left from before would show up in the compared sets.
    // Runs go before the tasks they refer to.
    db().Exec("DELETE FROM remote_backup_task_runs");
    db().Exec("DELETE FROM remote_backup_tasks");
  }
  Uuid AddTask() {
    const Uuid id = Uuid::NewRandom();
    db().Exec("INSERT INTO remote_backup_tasks (id, name, user_id, remote_type) VALUES ($1::uuid, $2, $3::uuid, 'smb')",
              {id.String(), "task " + id.String(), Uuid::NewRandom().String()});
    return id;
  }
  // `age` is a PostgreSQL interval text such as "95 days", taken off the database's own clock.
  Uuid AddRun(const Uuid& task, const std::string& age) {
    const Uuid id = Uuid::NewRandom();
    db().Exec("INSERT INTO remote_backup_task_runs (id, task_id, status, created_at) "
              "VALUES ($1::uuid, $2::uuid, 'succeeded', now() - $3::interval)",
              {id.String(), task.String(), age});
    return id;
  }
  std::set<std::string> Runs() {
    std::set<std::string> out;
    for (const auto& r : db().Query("SELECT id::text FROM remote_backup_task_runs")) out.insert(r.Get<std::string>(0));
    return out;
  }
  vask::logger::testing::LogCapture log_;
};

TEST_F(CleanDBTest, OnlyTheNewestRunOutlivesTheHistory) {
  const Uuid a = AddTask(), b = AddTask();
  const Uuid a1 = AddRun(a, "100 days"), a2 = AddRun(a, "95 days"), a3 = AddRun(a, "91 days");
  const Uuid b1 = AddRun(b, "89 days"), b2 = AddRun(b, "1 day");
  // 2160h is 90 days. All three runs of `a` are older, at 100, 95 and 91 days, so only the newest,
  // a3, stays; b1 at 89 days is within the limit and stays beside the newer b2. The client may be
  // null because only the run step is called.
  CleanManager clean(log_.Logger(), handle(), nullptr, {0ns, 24h, 2160h});
  clean.CleanTaskRuns(vask::ctx::Background());
  EXPECT_EQ(Runs(), (std::set<std::string>{a3.String(), b1.String(), b2.String()}));
  EXPECT_TRUE(log_.Contains("finished cleaning task runs"));
  (void)a1;
  (void)a2;
}

TEST_F(CleanDBTest, ExportLogsOfOlderRunsGoAndRunningOnesAreLeftOut) {
  const Uuid a = AddTask();
  const Uuid old_run = AddRun(a, "2 days"), newest = AddRun(a, "1 hour");
  const Uuid deleted_task_run = Uuid::NewRandom();
  // Has a folder but no row, like the run of the deleted task; only the set given by `freeze` sets
  // it apart.
  const Uuid running = Uuid::NewRandom();
  const fs::path root = fs::temp_directory_path() / ("rb-logs-" + Uuid::NewRandom().String());
  const fs::path dir = root / "pool1" / "logs";
  for (const auto& id : {old_run, newest, deleted_task_run, running}) {
    fs::create_directories(dir / id.String());
    std::ofstream(dir / id.String() / "0.log") << std::string(100, 'x');
  }
  std::ofstream(dir / "notes.txt") << "abc";
  // A link inside a kept folder is not followed when measuring.
  std::ofstream(root / "big") << std::string(5000, 'y');
  fs::create_symlink(root / "big", dir / newest.String() / "link");

  bool frozen = false;
  ExportLogKeeperDeps d;
  d.log = log_.Logger();
  d.db = handle();
  d.export_log_dir = dir.string();
  d.freeze = [&] {
    frozen = true;
    return std::set<std::string>{running.String()};
  };
  d.unfreeze = [&] { frozen = false; };
  // Stands for the pool lookup: a path not under root/pool1 belongs to no pool and throws.
  d.pool_of = [&](const std::string& p) {
    if (!p.starts_with((root / "pool1").string())) throw vask::errors::Invalid("not a service path");
    return std::string("pool1");
  };
  auto keeper = NewExportLogHouseKeeper(d, {"pool1"});
  const auto usage = keeper->Usage();
  EXPECT_FALSE(frozen);
  // The old, the newest and the deleted task's run give 100 bytes each and notes.txt gives 3, so
  // 303. The newest run's folder counts although Clean keeps it, and the 5000 bytes behind its
  // link do not.
  EXPECT_EQ(usage.at("pool1"), 100 + 100 + 100 + 3);  // the running run is not counted
  const auto cleaned = keeper->Clean();
  EXPECT_TRUE(cleaned.error.empty()) << cleaned.error;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  // The stray file goes as well: what is neither a newest run nor in progress is removed, whether
  // or not it is named like a run.
  EXPECT_EQ(left, (std::set<std::string>{newest.String(), running.String()}));
  EXPECT_TRUE(fs::exists(root / "big"));

  // A folder outside every pool is never cleaned.
  d.export_log_dir = root.string();
  auto outside = NewExportLogHouseKeeper(d, {"pool1"});
  EXPECT_ANY_THROW(outside->Usage());
  EXPECT_TRUE(outside->Clean().freed.empty());
  EXPECT_TRUE(fs::exists(dir / newest.String()));
  fs::remove_all(root);
}

// The remotes against a real rclone daemon.
class CleanRemotesTest : public CleanDBTest {
 protected:
  void SetUp() override {
    CleanDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!rclone::testing::OnPath("rclone") || !rclone::testing::OnPath("socat")) GTEST_SKIP() << "no rclone";
    daemon_.SetUpDaemon();
  }
  void TearDown() override {
    daemon_.TearDownDaemon();
    CleanDBTest::TearDown();
  }
  // The daemon helper is itself a test fixture. Held as a member it needs an empty TestBody to be
  // instantiable, and its SetUp and TearDown are called by hand.
  struct Daemon : rclone::testing::RcloneDaemon {
    void TestBody() override {}
    void SetUpDaemon() { SetUp(); }
    void TearDownDaemon() { TearDown(); }
    rclone::RcloneClient& Client() { return *client_; }
    std::shared_ptr<rclone::RcloneClient> Shared() {
      // The deleter does nothing because the daemon fixture keeps ownership; the pointer must not
      // be used after TearDownDaemon.
      return std::shared_ptr<rclone::RcloneClient>(client_.get(), [](auto*) {});
    }
  } daemon_;
  std::set<std::string> Remotes() {
    std::set<std::string> out;
    for (const auto& [n, c] : daemon_.Client().GetAllConfigs(vask::ctx::Background())) out.insert(n);
    return out;
  }
  void Add(const std::string& name) {
    // The "local" type needs no server or credentials, so any name can be stored.
    daemon_.Client().CreateConfig(vask::ctx::Background(), name, {{"type", "local"}});
  }
};

TEST_F(CleanRemotesTest, StaleRemotesGoAndTheTaskRemoteStays) {
  const auto now = std::chrono::system_clock::now();
  const std::string mine = "task-" + AddTask().String();
  const std::string old_tmp = TempConfigName{now - 48h, {1, 2, 3, 4}}.String();
  const std::string fresh_tmp = TempConfigName{now, {5, 6, 7, 8}}.String();
  // With a lifetime of 24h the 48h old name goes and the one of age zero stays. The second task
  // remote goes for want of a row, "somebody" for its unknown form, and the rsync one because no
  // time can be read from it, which is logged.
  for (const auto& n : {mine, "task-" + Uuid::NewRandom().String(), old_tmp, fresh_tmp,
                        std::string("rsync-tmp-3f2a"), std::string("somebody")}) {
    Add(n);
  }
  CleanManager clean(log_.Logger(), handle(), daemon_.Shared(), {10s, 24h, 2160h});
  clean.SetClock([now] { return now; });
  clean.CleanRcloneConfigs(vask::ctx::Background());
  EXPECT_EQ(Remotes(), (std::set<std::string>{mine, fresh_tmp}));
  EXPECT_TRUE(log_.Contains("finished cleaning rclone configs"));
  EXPECT_TRUE(log_.Contains("bad temp config name"));
}

// SetUp emptied the task table, so this remote has no row, just like the one removed in the test
// above. There another task existed; an empty task list is not taken as proof that every task
// remote is stale.
TEST_F(CleanRemotesTest, WithoutAnyTaskNoTaskRemoteIsDeleted) {
  const std::string some_task = "task-" + Uuid::NewRandom().String();
  Add(some_task);
  Add(TempConfigName{std::chrono::system_clock::now() + 1h, {0, 0, 0, 1}}.String());  // dated ahead: stays
  CleanManager clean(log_.Logger(), handle(), daemon_.Shared(), {10s, 24h, 2160h});
  clean.Cleanup();
  EXPECT_EQ(Remotes().count(some_task), 1u);
  EXPECT_EQ(Remotes().size(), 2u);
}

}  // namespace
}  // namespace sundrel::remotebackup
