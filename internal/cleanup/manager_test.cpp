/*
 * Runs the manager against a test database and a daemon started on a temporary folder, with
 * keepers that only record what they are told to remove. Pool sets up a pool with its quota,
 * Keeper builds a service over fixed items and Make joins them into a manager. The tests then
 * compare the removals in order, the log text and the rows of `cleanups`. Together they cover pool
 * selection, pruning, spacing, a failing quota lookup and the settings.
 */
#include "internal/cleanup/manager.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/cleanup/errors.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::cleanup {
namespace {

namespace fs = std::filesystem;
namespace hk = housekeeper;
constexpr std::int64_t GB = 1'000'000'000;

class CleanupTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base class may have skipped or failed the test. Returning here leaves zdc_ null, which
    // is why each test looks at it first.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/cleanup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_ / "volume");
    platform::zdcd::Options opts;
    // Socket and root both lie in the fresh folder, so each test has a daemon of its own.
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = root_.string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string(); }));
  }
  void TearDown() override {
    // The client goes before the daemon it talks to, and the folder holding the socket and root
    // goes last.
    zdc_.reset();
    daemon_.reset();
    // Empty when SetUp ended early. The error_code overload keeps a failed removal from throwing
    // out of the teardown.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    DatabaseTest::TearDown();
  }

  // A provisioned pool whose global quota group has this limit.
  void Pool(const std::string& id, std::int64_t limit, int state = storage::multipool::kProvisioned) {
    storage::multipool::StoragePool p;
    p.id = id;
    p.provision_state = state;
    pools_.push_back(p);
    // Other pools get no folder or quota, as a run drops them before it looks at either.
    if (state != storage::multipool::kProvisioned) return;
    // Found through the same paths_ the manager uses, so the limit lands on the folder GetUsage
    // will ask about.
    const std::string srv = paths_.GetServicePathByStoragePoolID(id)->String();
    fs::create_directories(srv);
    zdc_->DriveQuotaSet(srv, std::to_string(limit));
  }

  std::unique_ptr<Manager> Make(nlohmann::json section = {
                                    {"interval", "24h"}, {"usageLimit", 0.1}, {"pruneTargetRate", 0.05}}) {
    // The lambda reads pools_ at each run, so it sees the pools as they are then, not as they were
    // when the manager was made.
    return std::make_unique<Manager>(
        log_.Logger(), vask::config::Section("dataRetention", section), handle(), [this] { return pools_; }, *zdc_, paths_);
  }

  // A test keeper over fixed items of pool "P1"; removing an item named
  // "bad" fails.
  std::shared_ptr<hk::CleanService> Keeper(const std::string& name, hk::ItemMap items) {
    return hk::NewGenericService(
        name,
        [items](const std::vector<std::string>&) {
          // The same list is returned every time; removals are recorded in removed_ but do not
          // shrink it.
          return std::map<std::string, hk::ItemMap>{{"P1", items}};
        },
        [this, name](const hk::Item& item) {
          if (item.name == "bad") throw std::runtime_error("cannot remove");
          // The keeper's name is put in front so that one list shows the order across keepers.
          removed_.push_back(name + ":" + item.name);
        });
  }

  std::int64_t Rows() { return db().MustQueryRow("SELECT count(*) FROM cleanups").Get<std::int64_t>(0); }
  // Only created_at is moved back, as the spacing check reads nothing else of the row.
  void LastRunAgo(int hours) {
    db().Exec(
        "INSERT INTO cleanups (id, created_at, updated_at) VALUES (gen_random_uuid(), now() - make_interval(hours => "
        "$1), now())",
        {hours});
  }

  vask::logger::testing::LogCapture log_;
  fs::path dir_, root_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;
  std::vector<storage::multipool::StoragePool> pools_;
  std::vector<std::string> removed_;
};

TEST_F(CleanupTest, NoProvisionedPoolWritesNoRow) {
  if (!zdc_) return;
  // The pool exists but is not provisioned, so the run ends before the spacing check and the row.
  Pool("P1", 1000 * GB, storage::multipool::kProvisionFailed);
  auto m = Make();
  EXPECT_EQ(m->Clean(false), std::nullopt);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(log_.Contains("no available storage pools to clean"));
}

// 1,000 GB with 120 GB retained, 10 GB of it to be removed: cleaned to 110
// GB, then pruned in keeper order to at most 50 GB. The first keeper's
// failed removal stops it; the second goes on.
TEST_F(CleanupTest, CleansThenPrunesInKeeperOrderToTheTarget) {
  if (!zdc_) return;
  Pool("P1", 1000 * GB);
  auto m = Make();
  m->Append(Keeper("a", {{hk::kKept, {{"k", 10 * GB}}},
                         {hk::kRemove, {{"r", 10 * GB}}},
                         {hk::kOptional, {{"a1", 30 * GB}, {"bad", 5 * GB}, {"a2", 25 * GB}}}}),
            Keeper("b", {{hk::kOptional, {{"b1", 20 * GB}, {"b2", 15 * GB}, {"b3", 5 * GB}}}}));
  auto record = m->Clean(false);
  ASSERT_TRUE(record);
  EXPECT_NE(record->finished_at, model::Time{});
  // After cleaning, 110 - 30 = 80 GB, then "bad" stops keeper a, so a2 is not tried. Keeper b goes
  // 80 - 20 = 60 and 60 - 15 = 45 GB, which is under 50, so b3 stays.
  EXPECT_EQ(removed_, (std::vector<std::string>{"a:r", "a:a1", "b:b1", "b:b2"}));
  EXPECT_TRUE(log_.Contains("storage pool P1 data retention usage (bytes): 120000000000 / 1000000000000 (12.00%)"));
  EXPECT_TRUE(log_.Contains("storage pool P1 exceeds the limit 10.00%, prune to target rate 5.00%"));
  EXPECT_TRUE(log_.Contains("failed to prune service a, storage pool P1: cannot remove"));
  EXPECT_TRUE(log_.Contains("after cleaning: 45000000000 / 1000000000000 (4.50%)"));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(CleanupTest, UnforcedRunsKeepTheirSpacing) {
  if (!zdc_) return;
  Pool("P1", 1000 * GB);
  struct Case {
    int hours_ago;
    bool force;
    bool refused;
  };
  // 23 and 22 hours lie on either side of the 22.8 hour border; the last case shows that force
  // passes below it.
  for (const Case c : {Case{23, false, false}, Case{22, false, true}, Case{22, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.hours_ago << "h force " << c.force);
    // Clears the rows of the case before, whose fresh run would otherwise count as the last one.
    db().Exec("DELETE FROM cleanups");
    LastRunAgo(c.hours_ago);
    auto m = Make();
    if (c.refused) {
      try {
        m->Clean(c.force);
        ADD_FAILURE() << "not refused";
      } catch (const std::exception& e) {
        EXPECT_TRUE(IsTooSoon(e)) << e.what();
      }
      // Just the row put in by LastRunAgo: a refused run adds none, while an accepted one makes it
      // two.
      EXPECT_EQ(Rows(), 1);
    } else {
      EXPECT_TRUE(m->Clean(c.force));
      EXPECT_EQ(Rows(), 2);
    }
  }
}

TEST_F(CleanupTest, FailedQuotaLookupEndsTheRunAfterItsRow) {
  if (!zdc_) return;
  Pool("P1", 1000 * GB);
  storage::multipool::StoragePool missing;
  missing.id = "P2";  // provisioned, but its folder is gone
  missing.provision_state = storage::multipool::kProvisioned;
  pools_.push_back(missing);
  auto m = Make();
  m->Append(Keeper("a", {{hk::kRemove, {{"r", 1}}}}));
  // Quotas of all pools are read before any keeper is asked to do anything, so the failure on P2
  // also keeps P1's item "r" in place.
  EXPECT_THROW(m->Clean(false), std::exception);
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM cleanups WHERE finished_at IS NULL").Get<std::int64_t>(0), 1);
  try {
    // The unfinished row counts as the last run, so an unforced retry straight away is refused.
    m->Clean(false);
    ADD_FAILURE() << "not refused";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsTooSoon(e)) << e.what();
  }
}

TEST_F(CleanupTest, SettingsAndTheirFallbacks) {
  if (!zdc_) return;
  // Both rates are left out as well, so they fall back to 0 while the interval falls back to 24
  // hours.
  auto m = Make({{"interval", "bad"}});
  EXPECT_EQ(m->Interval(), std::chrono::hours(24));
  EXPECT_EQ(m->UsageLimit(), 0);
  EXPECT_EQ(m->PruneTargetRate(), 0);
  EXPECT_TRUE(log_.Contains("failed to parse clean interval"));
  EXPECT_TRUE(log_.Contains("use default rule 24h0m0s"));
  // An interval that parses replaces the default.
  EXPECT_EQ(Make({{"interval", "1h"}, {"usageLimit", 0.9}})->Interval(), std::chrono::hours(1));
}

}  // namespace
}  // namespace sundrel::cleanup
