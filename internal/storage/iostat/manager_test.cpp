/*
 * Drives Manager from published samples to stored rows: the tests send samples stamped with chosen
 * wall-clock times in Kolkata through a subject, then check the rows of io_stats, the latest
 * samples in memory or the log. Bins and hours advance only through those stamps, so no test waits
 * for a real minute to pass. Writes run in the background, so rows are read through Rows, which
 * waits for them first. When the database fixture skips or fails, manager_ stays null and each
 * test returns at once.
 */
#include "internal/storage/iostat/manager.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/events.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subject/subject.h"
#include "internal/storage/iostat/testing_times.h"

namespace sundrel::storage::iostat {
namespace {

using namespace std::chrono_literals;

using iostat::testing::At;
using iostat::testing::Zone;

class IOStatManagerTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here: without a database there is nothing to migrate or to hand to the manager.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The empty section leaves the settings at their defaults, the one-minute bins and 169 hours
    // on which the expected rows below rest.
    manager_ = std::make_unique<Manager>(log_.Logger(), handle(), vask::config::Section("ioStat", nlohmann::json::object()),
                                         ManagerOptions{Zone()});
  }
  void TearDown() override {
    // The manager goes before the database, since its destructor waits for pending writes that
    // still need the connection.
    manager_.reset();
    DatabaseTest::TearDown();
  }

  void Start(RecorderMode mode) { manager_->Start(subject_, mode); }

  // A sample of the pool: rates for the instantaneous mode, KB totals for
  // the cumulative one.
  void Rates(const std::string& pool, Time t, double read, double write) {
    // storage::IOStat is the sample type of the storage service, not the row type of the same name
    // in this namespace. Its fields run read rate, write rate, read KB, write KB, time, so Rates
    // leaves the totals at zero and Totals leaves the rates at zero.
    subject_->Update(PoolIOStatUpdatedEvent{1, pool, storage::IOStat{read, write, 0, 0, t}});
  }
  void Totals(const std::string& pool, Time t, double read_kb, double write_kb = 0) {
    subject_->Update(PoolIOStatUpdatedEvent{1, pool, storage::IOStat{0, 0, read_kb, write_kb, t}});
  }

  struct Row {
    std::string pool;
    Time t;
    double read, write;
  };
  std::vector<Row> Rows() {
    // Without this wait the query could run before the background write of the last closed bin and
    // miss its row.
    manager_->WaitForWrites();
    std::vector<Row> out;
    for (const auto& r : db().Query("SELECT storage_pool_id, \"timestamp\", read_kbytes_per_second, "
                                    "write_kbytes_per_second FROM io_stats ORDER BY storage_pool_id, \"timestamp\"")) {
      out.push_back({r.Get<std::string>(0), r.Get<Time>(1), r.Get<double>(2), r.Get<double>(3)});
    }
    return out;
  }
  void Insert(const std::string& pool, Time t, double read) {
    db().Exec("INSERT INTO io_stats (storage_pool_id, \"timestamp\", read_kbytes_per_second, write_kbytes_per_second) "
              "VALUES ($1, $2, $3, 0)",
              {pool, t, read});
  }
  // Sorted because LatestIOStats promises no order; the expected lists are written in name order.
  std::vector<std::string> LatestPools() {
    std::vector<std::string> out;
    for (const auto& s : manager_->LatestIOStats()) out.push_back(s.storage_pool_id);
    std::sort(out.begin(), out.end());
    return out;
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<vask::observer::subject::Subject> subject_ = vask::observer::subject::New();
  std::unique_ptr<Manager> manager_;
};

TEST_F(IOStatManagerTest, InstantaneousBinHoldsTheRatesOfTheFirstSampleAfterIt) {
  if (!manager_) return;
  Start(RecorderMode::kInstantaneous);
  Rates("P", At(10, 0, 5s), 1, 2);
  Rates("P", At(10, 0, 35s), 3, 4);
  // This sample lies past the bin opened at 10:00 and closes it: the row is stamped 10:00 but
  // carries 5 and 6. The rates sampled inside the bin, 1/2 and 3/4, reach no row.
  Rates("P", At(10, 1, 5s), 5, 6);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pool, "P");
  EXPECT_EQ(rows[0].t, At(10, 0));
  EXPECT_EQ(rows[0].read, 5);
  EXPECT_EQ(rows[0].write, 6);

  // A gap: the next sample writes only the bin it closes, with its own rates.
  Rates("P", At(10, 5, 20s), 7, 8);
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The 10:01:05 sample had opened this bin; the minutes 10:02 to 10:04 get no rows of their own.
  EXPECT_EQ(rows[1].t, At(10, 1));
  EXPECT_EQ(rows[1].read, 7);

  const auto latest = manager_->LatestIOStats();
  ASSERT_EQ(latest.size(), 1u);
  // The latest sample keeps its own time with the seconds, unlike a row, whose time is cut to the
  // start of its bin.
  EXPECT_EQ(latest[0], (IOStat{7, 8, "P", At(10, 5, 20s)}));
}

TEST_F(IOStatManagerTest, CumulativeRatesComeFromTheTotals) {
  if (!manager_) return;
  Start(RecorderMode::kCumulative);
  Totals("P", At(10, 0, 10s), 1000, 100);
  Totals("P", At(10, 0, 40s), 1600, 200);
  Totals("P", At(10, 1, 10s), 2200, 700);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].t, At(10, 1, 10s)) << "stamped with the closing sample, not truncated";
  // From 10:00:10 to 10:01:10 are 60 s: (2200 - 1000) / 60 = 20 for reads and (700 - 100) / 60 =
  // 10 for writes. The sample in between does not enter the result.
  EXPECT_DOUBLE_EQ(rows[0].read, 20);
  EXPECT_DOUBLE_EQ(rows[0].write, 10);
}

TEST_F(IOStatManagerTest, ACounterResetClosesTheBinEarly) {
  if (!manager_) return;
  Start(RecorderMode::kCumulative);
  Totals("P", At(10, 0, 10s), 4000);
  Totals("P", At(10, 0, 40s), 5000);
  Totals("P", At(10, 0, 50s), 100);  // the counter went back
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].t, At(10, 0, 40s));
  // The bin ends at the last sample before the reset: (5000 - 4000) KB over the 30 s from 10:00:10
  // to 10:00:40. Counting the 100 would give a negative rate.
  EXPECT_NEAR(rows[0].read, 1000.0 / 30, 1e-9);

  // The next bin began at the reset sample.
  Totals("P", At(10, 1, 0s), 250);
  Totals("P", At(10, 1, 20s), 400);
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].t, At(10, 1, 20s));
  // Measured from the reset sample: (400 - 100) KB over the 30 s from 10:00:50 to 10:01:20. The
  // sample at 10:01:00 writes no row.
  EXPECT_DOUBLE_EQ(rows[1].read, 10);
}

TEST_F(IOStatManagerTest, ShortSpansAndOldSamplesWriteNothing) {
  if (!manager_) return;
  Start(RecorderMode::kCumulative);
  // A bin that closes less than 0.01 s after its first point.
  Totals("P", At(10, 0, 59993ms), 100);
  Totals("P", At(10, 0, 59995ms), 200);
  Totals("P", At(10, 1, 0s), 300);
  // The span from 10:00:59.993 to 10:01:00 is only 7 ms, too short to divide by, so the bin closes
  // without a row.
  EXPECT_TRUE(Rows().empty());
  // The next bin starts at the closing sample.
  Totals("P", At(10, 1, 30s), 600);
  Totals("P", At(10, 2, 0s), 900);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // (900 - 300) KB over the 60 s since 10:01:00, which shows that the sample closing the short bin
  // became the first point of the next.
  EXPECT_DOUBLE_EQ(rows[0].read, 10);

  // A sample older than the bin's first point writes nothing but is the
  // pool's latest value.
  Totals("Q", At(10, 3, 0s), 100);
  subject_->Update(PoolIOStatUpdatedEvent{2, "Q", storage::IOStat{9, 9, 50, 0, At(10, 2, 0s)}});
  EXPECT_EQ(Rows().size(), 1u);
  for (const auto& s : manager_->LatestIOStats()) {
    if (s.storage_pool_id == "Q") {
      EXPECT_EQ(s.timestamp, At(10, 2, 0s));
    }
  }
}

TEST_F(IOStatManagerTest, CrossingTheLocalHourPrunesOldRowsAndStalePools) {
  if (!manager_) return;
  Insert("A", At(11, 0) - 170h, 1);
  Insert("B", At(11, 0) - 170h, 1);
  // At the 11:00 crossing the limit is 169 hours back, so this row stays while the two at 170
  // hours go.
  Insert("A", At(11, 0) - 168h, 1);
  Start(RecorderMode::kInstantaneous);
  Rates("Q", At(10, 50), 1, 1);  // a pool that reports no more
  // 10:30 local is a UTC hour: no pruning there.
  Rates("P", At(10, 29, 30s), 1, 1);
  Rates("P", At(10, 30, 10s), 1, 1);
  // The three inserted rows and P's bin of 10:29. Kolkata's 10:30 is 05:00 UTC, so pruning by UTC
  // hours would already have removed two of them.
  EXPECT_EQ(Rows().size(), 4u);
  EXPECT_EQ(LatestPools(), (std::vector<std::string>{"P", "Q"}));

  Rates("P", At(10, 59, 30s), 1, 1);
  Rates("P", At(11, 0, 10s), 1, 1);
  std::vector<std::string> left;
  for (const auto& r : Rows()) left.push_back(r.pool);
  // A keeps its row of 168 hours ago; P has the bins 10:29, 10:30 and 10:59. Q sent a single
  // sample, which closed no bin, so it never had a row.
  EXPECT_EQ(left, (std::vector<std::string>{"A", "P", "P", "P"})) << "the rows older than 169 h of every pool went";
  EXPECT_EQ(LatestPools(), (std::vector<std::string>{"P"})) << "Q's bin began more than two bins before 11:00";
  EXPECT_TRUE(log_.Contains("clear obsoleted io stats: before"));
}

TEST_F(IOStatManagerTest, QueryBinsByWholeMinutesAndExcludesTheEnd) {
  if (!manager_) return;
  Insert("P", At(10, 0, 10s), 10);
  Insert("P", At(10, 0, 40s), 20);
  Insert("P", At(10, 1, 10s), 30);
  Insert("P", At(10, 2, 0s), 99);  // at the end time
  Insert("Q", At(10, 0, 20s), 1000);

  // Not started: every pool's rows.
  auto all = manager_->QueryIOStats("P", 90s, At(10, 0), At(10, 2));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].timestamp, At(10, 0));
  // The 90 s interval counts as one whole minute, so the 10:00 bin averages 10, 20 and Q's 1000.
  EXPECT_DOUBLE_EQ(all[0].read_kbps, 1030.0 / 3);

  Start(RecorderMode::kInstantaneous);
  auto rows = manager_->QueryIOStats("P", 90s, At(10, 0), At(10, 2));
  ASSERT_EQ(rows.size(), 2u);
  // With the manager started, Q's row drops out: (10 + 20) / 2 = 15. The pool ID stays empty in
  // query results.
  EXPECT_EQ(rows[0], (IOStat{15, 0, "", At(10, 0)}));
  EXPECT_EQ(rows[1], (IOStat{30, 0, "", At(10, 1)}));

  // A zero-minute bin is the server's refusal, returned.
  EXPECT_ANY_THROW(manager_->QueryIOStats("P", 30s, At(10, 0), At(10, 2)));
  EXPECT_TRUE(log_.Contains("failed to get io stats for pool P:"));
}

TEST_F(IOStatManagerTest, StartAndStopTwiceOnlyWarnAndAStopForgetsTheBins) {
  if (!manager_) return;
  Start(RecorderMode::kInstantaneous);
  Start(RecorderMode::kInstantaneous);
  EXPECT_EQ(log_.Count("already started"), 1);
  Rates("P", At(10, 0, 5s), 1, 1);
  Rates("P", At(10, 1, 5s), 2, 2);
  EXPECT_EQ(Rows().size(), 1u);
  // A second subscription would handle the closing sample twice and log this line twice.
  EXPECT_EQ(log_.Count("write io stat sample"), 1) << "one subscription";

  manager_->Stop();
  manager_->Stop();
  EXPECT_EQ(log_.Count("not start yet"), 1);
  EXPECT_TRUE(manager_->LatestIOStats().empty());
  Rates("P", At(10, 2, 5s), 3, 3);
  EXPECT_TRUE(manager_->LatestIOStats().empty()) << "no subscription after a stop";

  // A new start begins with empty bins: its first sample writes nothing.
  Start(RecorderMode::kInstantaneous);
  Rates("P", At(10, 3, 5s), 4, 4);
  // The bin left open at 10:01:05 was forgotten by the stop; had it survived, the sample at
  // 10:03:05 would have closed it into a second row.
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(IOStatManagerTest, BadInputIsDroppedOrLogged) {
  if (!manager_) return;
  Start(RecorderMode::kCumulative);
  subject_->Update(42);
  EXPECT_TRUE(log_.Contains("invalid iostat event type: int"));
  EXPECT_TRUE(manager_->LatestIOStats().empty());

  // An abnormal rate is logged and written all the same.
  Totals("P", At(10, 0, 0s), 0);
  Totals("P", At(10, 0, 30s), 1);
  // 7,000,000,000 KB over 60 s gives the 116666666.67 expected in the log.
  Totals("P", At(10, 1, 0s), 7'000'000'000.0);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(log_.Contains("iostat: abnormal data detected, poolID=P, readKBPS=116666666.67"));

  // A failed write loses the row and says so.
  db().Exec("DROP TABLE io_stats");
  Totals("P", At(10, 1, 30s), 7'000'000'100.0);
  Totals("P", At(10, 2, 0s), 7'000'000'200.0);
  // Waits directly instead of calling Rows, whose query would fail on the dropped table.
  manager_->WaitForWrites();
  EXPECT_TRUE(log_.Contains("failed to write io stat sample of pool P to database:"));
}

TEST_F(IOStatManagerTest, AnotherModeKeepsOnlyTheLatestSample) {
  if (!manager_) return;
  // The enum has int as its fixed underlying type, so holding a value without an enumerator is
  // well defined.
  Start(static_cast<RecorderMode>(7));
  Rates("P", At(10, 0, 5s), 1, 1);
  Rates("P", At(10, 1, 5s), 2, 2);
  Rates("P", At(10, 2, 5s), 3, 3);
  // The samples cross two bin ends, which in either named mode would have written rows.
  EXPECT_TRUE(Rows().empty());
  ASSERT_EQ(manager_->LatestIOStats().size(), 1u);
  EXPECT_EQ(manager_->LatestIOStats()[0].read_kbps, 3);
}

}  // namespace
}  // namespace sundrel::storage::iostat
