/*
 * Feeds disk events through a subject into a Manager and checks the rows that reach a test
 * database, the queries over them and the log. Rows are written in the background, so the helpers
 * wait for the writes before anything is read. Stored rows are read in two ways: by plain SQL
 * where the exact count or timestamp matters, and through QueryDiskStats, which moves timestamps
 * down to the start of their bin. The fixture leaves the manager null when the database setup was
 * skipped or failed, which is why each test checks it first.
 */
#include "internal/storage/diskstat/manager.h"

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

namespace sundrel::storage::diskstat {
namespace {

using namespace std::chrono_literals;

using iostat::testing::At;
using iostat::testing::Zone;

class DiskStatManagerTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The empty section leaves the default settings in force; the row counts below rely on their
    // one-minute bins.
    manager_ = std::make_unique<Manager>(log_.Logger(), handle(),
                                         vask::config::Section("diskStat", nlohmann::json::object()),
                                         ManagerOptions{Zone()});
  }
  void TearDown() override {
    // The manager goes first: its destructor stops it and waits for pending writes, which still
    // need the database that the base class tears down.
    manager_.reset();
    DatabaseTest::TearDown();
  }

  // An event of a disk in pool P at `t`; without `io` it reports no IO
  // statistics.
  DiskStatUpdatedEvent Event(const std::string& slot, const std::string& serial, Time t) {
    DiskStatUpdatedEvent e;
    e.pool_ids = {"P"};
    e.slot_id = slot;
    e.serial = serial;
    e.type = "HDD";
    e.temperature = 41;
    e.bad_sector_count = 2;
    e.timestamp = t;
    return e;
  }
  void WithIO(DiskStatUpdatedEvent& e, Time io_time, double read_kb, double write_kb) {
    // The IO sample has a time of its own, earlier than the event's in the rates test, and the
    // rates and the row's timestamp follow the sample.
    e.io_stat = IOStat{0, 0, read_kb, write_kb, io_time};
  }
  // Waits for what the event started, as events 20 s apart would.
  void Publish(const DiskStatUpdatedEvent& e) {
    // The subject delivers nothing for a value equal to the one it holds, so consecutive events
    // must differ, if only in their timestamp.
    subject_->Update(e);
    manager_->WaitForWrites();
  }

  std::vector<DiskStat> All() {
    manager_->WaitForWrites();
    // The window ends before 23:00, so events of a new test must be earlier to show up here.
    return manager_->QueryDiskStats("", 1min, At(0, 0), At(23, 0));
  }
  // Counts stored rows directly, because QueryDiskStats returns one row per bin and disk and could
  // hide a second row written in the same minute.
  std::int64_t Count() {
    manager_->WaitForWrites();
    return db().MustQueryRow("SELECT count(*) FROM disk_stats").Get<std::int64_t>(0);
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<vask::observer::subject::Subject> subject_ = vask::observer::subject::New();
  std::unique_ptr<Manager> manager_;
};

TEST_F(DiskStatManagerTest, ADiskWithoutIOStatisticsWritesOneRowPerMinuteWithNullRates) {
  if (!manager_) return;
  manager_->Start(subject_);
  // Seven events, from 10:00:05 to 10:02:05, touch three minutes; only the first of each minute
  // writes a row.
  for (Time t = At(10, 0, 5s); t <= At(10, 2, 5s); t += 20s) Publish(Event("1", "S1", t));
  ASSERT_EQ(Count(), 3);
  std::vector<Time> stamps;
  // Read by SQL since a query through the manager would return 10:00, not the stored 10:00:05.
  for (const auto& r : db().Query("SELECT \"timestamp\", read_kbytes_per_second IS NULL, "
                                  "write_kbytes_per_second IS NULL FROM disk_stats ORDER BY 1")) {
    stamps.push_back(r.Get<Time>(0));
    EXPECT_TRUE(r.Get<bool>(1));
    EXPECT_TRUE(r.Get<bool>(2));
  }
  EXPECT_EQ(stamps, (std::vector<Time>{At(10, 0, 5s), At(10, 1, 5s), At(10, 2, 5s)}))
      << "stamped with the first event of each minute";

  // Still one row per minute across a local hour, where the history is pruned.
  for (Time t = At(10, 59, 5s); t <= At(11, 1, 5s); t += 20s) Publish(Event("1", "S1", t));
  // Three more rows, for 10:59, 11:00 and 11:01; the earlier three must survive the pruning at
  // 11:00.
  EXPECT_EQ(Count(), 6);
  EXPECT_TRUE(log_.Contains("clear obsoleted disk stats: before"));
}

TEST_F(DiskStatManagerTest, RatesComeFromTheTotalsWithTheEventsHealthFields) {
  if (!manager_) return;
  manager_->Start(subject_);
  auto e = Event("2", "S2", At(10, 0, 12s));
  WithIO(e, At(10, 0, 10s), 1000, 0);
  Publish(e);
  e = Event("2", "S2", At(10, 0, 42s));
  WithIO(e, At(10, 0, 40s), 1600, 300);
  Publish(e);
  e = Event("2", "S2", At(10, 1, 12s));
  // The first sample only sets the starting totals. This one is the first of minute 10:01, so it
  // closes the bin of 10:00 and causes the single row.
  WithIO(e, At(10, 1, 10s), 2200, 600);
  e.temperature = 45;
  e.bad_sector_count = 7;
  e.life_span = 93;
  e.type = "SSD";
  Publish(e);

  const auto rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].timestamp, At(10, 1)) << "the query bins the row stamped 10:01:10";
  // Read grows from 1000 to 2200 KB in the 60 s between 10:00:10 and 10:01:10, so 1200 / 60 = 20;
  // write gives 600 / 60 = 10.
  EXPECT_EQ(rows[0].read_kbps, 20.0);
  EXPECT_EQ(rows[0].write_kbps, 10.0);
  EXPECT_EQ(rows[0].temperature, 45);
  EXPECT_EQ(rows[0].bad_sector_count, 7u);
  EXPECT_EQ(rows[0].life_span, 93u);
  EXPECT_EQ(rows[0].type, "SSD");
  EXPECT_EQ(rows[0].storage_pool_ids, std::vector<std::string>{"P"});
  EXPECT_EQ(db().MustQueryRow("SELECT \"timestamp\" FROM disk_stats").Get<Time>(0), At(10, 1, 10s))
      << "the time of the IO sample that closed the bin";
}

TEST_F(DiskStatManagerTest, AReplacedDiskInTheSameSlotKeepsItsOwnRows) {
  if (!manager_) return;
  manager_->Start(subject_);
  Publish(Event("3", "OLD", At(10, 0, 5s)));
  Publish(Event("3", "NEW", At(10, 0, 6s)));
  // OLD already has its row for 10:00, and the NEW event in between must not make it write
  // another.
  Publish(Event("3", "OLD", At(10, 0, 25s)));
  const auto rows = All();
  ASSERT_EQ(rows.size(), 2u);
  // Both rows share the bin 10:00, so their order here is not the order in which they were
  // written.
  EXPECT_EQ(rows[0].serial, "NEW");
  EXPECT_EQ(rows[1].serial, "OLD");
}

TEST_F(DiskStatManagerTest, QueryWithoutAPoolIncludesCacheSlots) {
  if (!manager_) return;
  manager_->Start(subject_);
  Publish(Event("1", "S1", At(10, 0, 5s)));
  auto other = Event("2", "S2", At(10, 0, 5s));
  other.pool_ids = {"Q"};
  Publish(other);
  auto cache = Event("c1", "C1", At(10, 0, 5s));
  cache.pool_ids = {};
  cache.is_cache_slots = true;
  cache.type = "SSD";
  Publish(cache);
  Publish(Event("1", "S1", At(10, 2, 0s)));  // at the end time

  const auto all = All();
  ASSERT_EQ(all.size(), 4u);
  manager_->WaitForWrites();
  // The interval counts in whole minutes, so 90 s gives one-minute bins. The end is exclusive,
  // which drops the row at 10:02:00 and leaves three of the four.
  const auto every = manager_->QueryDiskStats("", 90s, At(10, 0), At(10, 2));
  ASSERT_EQ(every.size(), 3u);
  EXPECT_EQ(every[0].slot_id, "1");
  EXPECT_EQ(every[1].slot_id, "2");
  EXPECT_EQ(every[2].slot_id, "c1");
  EXPECT_TRUE(every[2].is_cache_slots);
  EXPECT_TRUE(every[2].storage_pool_ids.empty());
  EXPECT_FALSE(every[2].read_kbps.has_value());

  // S2 belongs to pool Q and the cache disk to no pool, so only S1 remains.
  const auto p = manager_->QueryDiskStats("P", 90s, At(10, 0), At(10, 2));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].slot_id, "1");
  EXPECT_EQ(p[0].timestamp, At(10, 0));
}

TEST_F(DiskStatManagerTest, BadInputAndAbnormalRates) {
  if (!manager_) return;
  manager_->Stop();
  EXPECT_TRUE(log_.Contains("not started yet"));
  manager_->Start(subject_);
  // The second call only warns and must not subscribe again.
  manager_->Start(subject_);
  EXPECT_EQ(log_.Count("already started"), 1);

  subject_->Update(std::string("nope"));
  EXPECT_TRUE(log_.Contains("invalid disk stat event type: std::"));
  Publish(Event("1", "", At(10, 0, 5s)));  // no serial
  EXPECT_EQ(Count(), 0);

  // 12,000,000 KB/s: above the disk threshold, below the pool one.
  for (auto [t, kb] : std::vector<std::pair<Time, double>>{
           {At(10, 0, 0s), 0}, {At(10, 0, 30s), 1}, {At(10, 1, 0s), 720'000'000}}) {
    // The total rises by 720,000,000 KB in 60 s, which is 12,000,000 KB/s; the third event closes
    // the bin and triggers the warning.
    auto e = Event("4", "S4", t);
    WithIO(e, t, kb, 0);
    Publish(e);
  }
  EXPECT_EQ(Count(), 1) << "written all the same";
  EXPECT_TRUE(log_.Contains(
      "diskstat: abnormal data detected, slotID=4, serial=S4, type=HDD, readKBPS=12000000.00, writeKBPS=0.00"));
}

}  // namespace
}  // namespace sundrel::storage::diskstat
