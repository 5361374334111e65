/*
 * Exercises the volume database, the per-task database and the manager that caches open handles,
 * each against real SQLite files in a temporary directory made for the test. The plain database
 * tests write rows, write them again with changed values and read them back, which pins down what
 * an upsert keeps and what it replaces. The manager tests use a hand-moved clock and an opener
 * that counts calls, so expiry, eviction and locking show up as a changed count or an expired weak
 * pointer. Handles are locals of the test body and are therefore released before the fixture
 * removes the directory.
 */
#include "internal/protect/m365backup/volumedb/volume_db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "internal/protect/m365backup/volumedb/errors.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::volumedb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class VolumeDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string; `dir` is
    // taken from that string only after the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "volumedb-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) { return (dir / name).string(); }

  fs::path dir;
};

// Cuts a time to whole microseconds, so that a value compares equal after a round trip through a
// column that stores no finer precision.
TimePoint Micros(TimePoint t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

TEST_F(VolumeDBTest, TaskUpsertKeepsTheFirstCreationTime) {
  auto vdb = VolumeServiceDB::Open(Path("volume.db"));
  model::M365BackupTask t;
  t.id = "6f1c3c2e-7d0b-4a8e-9d7a-2f1e0b3c4d5e";
  t.name = "first";
  t.tenant_id = "tenant";
  t.storage_pool_id = "pool";
  t.services = {1, 2};
  t.schedule = schedule::Schedule{.type = "weekly", .days = {1, 3}, .time = 90};
  t.retention_policy = retention::RetentionPolicy{.keep_count = 3};
  t.cloud_backup_enabled = true;
  t.cloud_backup_status = model::Status::kSucceeded;
  t.cloud_backup_trigger_priority = 10;
  t.created_at = Micros(std::chrono::system_clock::now() - 48h);
  t.updated_at = t.created_at;
  // The extra 123 ns must survive the round trip, because the value is compared exactly below.
  // This field therefore needs nanosecond precision, while the creation time is only tested in
  // whole microseconds.
  t.last_trigger_time = Micros(std::chrono::system_clock::now() - 1h) + 123ns;
  vdb->WriteTask(t);
  auto rows = vdb->ListAllTasks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].created_at, t.created_at);
  EXPECT_EQ(rows[0].updated_at, t.created_at);
  EXPECT_EQ(rows[0].services, (std::vector<int>{1, 2}));
  EXPECT_EQ(rows[0].schedule, t.schedule);
  EXPECT_EQ(rows[0].retention_policy, t.retention_policy);
  EXPECT_EQ(rows[0].last_trigger_time, t.last_trigger_time);
  EXPECT_EQ(rows[0].cloud_backup_status, 3);
  EXPECT_TRUE(rows[0].cloud_backup_enabled);
  EXPECT_FALSE(rows[0].created_by_user_id);

  const TimePoint created = t.created_at;
  t.name = "renamed";
  // Clearing an optional field has to clear the stored value too; an upsert that skipped empty
  // optionals would leave the weekly schedule in the row.
  t.schedule.reset();
  t.created_at = std::chrono::system_clock::now();
  vdb->WriteTask(t);
  rows = vdb->ListAllTasks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "renamed");
  EXPECT_FALSE(rows[0].schedule);
  EXPECT_EQ(rows[0].created_at, created);
  // `t.updated_at` still holds the time 48 hours ago, so a recent value in the row shows that an
  // update does not store that field as passed.
  EXPECT_GT(rows[0].updated_at, std::chrono::system_clock::now() - 1min);
  vdb->DeleteTask(t.id);
  EXPECT_TRUE(vdb->ListAllTasks().empty());
}

TEST_F(VolumeDBTest, SnapshotsAndStates) {
  auto tdb = TaskVolumeDB::Open(Path("task.db"));
  EXPECT_EQ(tdb->GetLatestSnapshotVersion(1, "u", 1), 0u);
  // Empty batches must be accepted and change no rows.
  tdb->WriteSnapshots({});
  tdb->WriteBackupStates({});
  tdb->DeleteSnapshotsByVersions(1, "u", 1, {});
  EXPECT_TRUE(tdb->ListAllSnapshots().empty());

  tdb->WriteSnapshot(1, "u", 1, 1);
  const TimePoint first = tdb->ListAllSnapshots().at(0).created_at;
  // Puts a measurable gap between the two writes. Without it, a second write that replaced the
  // creation time could go unnoticed.
  std::this_thread::sleep_for(2ms);
  tdb->WriteSnapshot(1, "u", 1, 1);
  const TimePoint old = Micros(std::chrono::system_clock::now() - 24h);
  // Version 1 already exists and must keep its first time, so the four entries add three rows.
  // They are listed by version within an entity, not in insertion order: u1, u2, u3, then v9. The
  // latest version for "u" is 3, since the 9 belongs to "v".
  tdb->WriteSnapshots({{1, "u", 1, 1, old}, {1, "u", 1, 3, old}, {1, "u", 1, 2, {}}, {1, "v", 1, 9, old}});
  auto snaps = tdb->ListAllSnapshots();
  ASSERT_EQ(snaps.size(), 4u);
  EXPECT_EQ(snaps[0].version, 1u);
  EXPECT_EQ(snaps[0].created_at, first);
  EXPECT_EQ(snaps[2].version, 3u);
  EXPECT_EQ(snaps[2].created_at, old);
  EXPECT_EQ(tdb->GetLatestSnapshotVersion(1, "u", 1), 3u);
  // Leaves u2 and v9; the delete of all snapshots of "u" that follows then leaves v9 alone.
  tdb->DeleteSnapshotsByVersions(1, "u", 1, {1, 3});
  EXPECT_EQ(tdb->ListAllSnapshots().size(), 2u);
  tdb->DeleteAllSnapshots(1, "u", 1);
  ASSERT_EQ(tdb->ListAllSnapshots().size(), 1u);
  EXPECT_EQ(tdb->ListAllSnapshots()[0].entity_id, "v");

  model::BackupState s;
  s.id = "row";
  s.task_id = "task";
  s.entity_id = "u";
  s.enabled = true;
  s.status = model::Status::kSucceeded;
  s.item_count = 4;
  s.latest_version = 2;
  s.total_size = 100;
  s.trigger_priority = 10;
  s.updated_at = Micros(std::chrono::system_clock::now());
  s.last_backup_time = s.updated_at;
  tdb->WriteBackupState(ToVolumeBackupState(s));
  VolumeBackupState changed = ToVolumeBackupState(s);
  changed.enabled = false;
  changed.data_deleting = true;
  changed.status = 4;
  changed.last_backup_time.reset();
  changed.last_error = "throttled";
  changed.item_count = 5;
  changed.error_count = 1;
  changed.latest_version = 3;
  changed.total_size = 200;
  changed.updated_at = s.updated_at + 1s;
  // Differs from `changed` in the entity alone, yet two rows are expected afterwards: the entity
  // is part of what identifies a state. `changed` itself must overwrite the row written before,
  // including its cleared backup time.
  VolumeBackupState other = changed;
  other.entity_id = "w";
  tdb->WriteBackupStates({changed, other});
  auto states = tdb->ListAllBackupStates();
  ASSERT_EQ(states.size(), 2u);
  for (const VolumeBackupState& got : states) {
    if (got.entity_id == "u") EXPECT_EQ(got, changed);
  }
  tdb->DeleteBackupState(1, "w", 1);
  EXPECT_EQ(tdb->ListAllBackupStates().size(), 1u);

  // A reopen keeps the rows and finds the tables complete.
  tdb.reset();
  tdb = TaskVolumeDB::Open(Path("task.db"));
  EXPECT_EQ(tdb->ListAllBackupStates().size(), 1u);
}

TEST_F(VolumeDBTest, MissingColumnsAreAddedAndOpenFailuresAreNamed) {
  {
    // The inner scope closes this raw connection before the database class opens the same file.
    SQLite::Database raw(Path("volume.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("CREATE TABLE tasks (id text NOT NULL PRIMARY KEY, name text NOT NULL DEFAULT '')");
    raw.exec("INSERT INTO tasks (id, name) VALUES ('t', 'old')");
  }
  auto vdb = VolumeServiceDB::Open(Path("volume.db"));
  model::M365BackupTask t;
  t.id = "t2";
  vdb->WriteTask(t);
  auto rows = vdb->ListAllTasks();
  ASSERT_EQ(rows.size(), 2u);
  for (const VolumeTask& row : rows) {
    if (row.id == "t") {
      EXPECT_EQ(row.name, "old");
      // A row older than the added columns reads their defaults: the zero time and status 1.
      EXPECT_EQ(row.created_at, TimePoint{});
      EXPECT_EQ(row.cloud_backup_status, 1);
    }
  }

  try {
    // Reports one free byte, so opening must fail before SQLite creates the file, which the
    // existence check below confirms.
    VolumeServiceDB::Open(Path("full.db"), {safesqlite::WithFreeSpace([](const std::string&) { return 1; })});
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open sqlite: insufficient space at ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(Path("full.db")));
}

// Openers of one new file at once (a task opened while a volume migration
// reads it): each adds what is missing in turn, none fails on a column the
// other added.
TEST_F(VolumeDBTest, OpenersOfOneNewFileAtOnceAllOpenIt) {
  // Each round uses a new path, because the race exists only while the tables are still being
  // created.
  for (int round = 0; round < 20; ++round) {
    const std::string path = Path("task-" + std::to_string(round) + ".db");
    std::vector<std::string> failures(8);
    std::vector<std::thread> openers;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      // The index is captured by value and the vector is sized beforehand, so each thread writes
      // its own slot and no lock is needed. An exception leaving a thread would end the process,
      // hence the conversion to text that is checked after the join.
      openers.emplace_back([&, i] {
        try {
          TaskVolumeDB::Open(path)->Close();
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    for (auto& t : openers) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "") << "round " << round;
  }
}

class ManagerTest : public VolumeDBTest {
 protected:
  VolumeDBManager::Options Opts() {
    VolumeDBManager::Options o;
    // Reads the fixture's `now` at each call, so a test moves the manager's time by adding to that
    // member.
    o.now = [this] { return now; };
    o.opener = [this](const std::string& path) {
      // Counts real openings per path; a cache hit leaves the number unchanged.
      ++opens[path];
      return VolumeServiceDB::Open(path);
    };
    return o;
  }
  std::chrono::steady_clock::time_point now{};
  std::map<std::string, int> opens;
  vask::logger::testing::LogCapture log;
};

TEST_F(ManagerTest, CachesOnePerPathForAnHourAndEvictsTheLeastRecentlyUsed) {
  VolumeDBManager m(log.Logger(), Opts());
  auto a = m.Open(Path("a.db"));
  EXPECT_EQ(m.Open(Path("a.db")), a);
  EXPECT_EQ(opens[Path("a.db")], 1);
  now += 59min;
  EXPECT_EQ(m.Open(Path("a.db")), a);
  // Now 61 minutes after the opening but 2 minutes after the last use. The database is opened
  // again, so the hour runs from opening and a hit does not extend it.
  now += 2min;
  std::weak_ptr<VolumeServiceDB> expired = a;
  a.reset();
  auto again = m.Open(Path("a.db"));
  EXPECT_EQ(opens[Path("a.db")], 2);
  EXPECT_TRUE(expired.expired());  // nobody held the expired one: closed

  // 32 pools fit; a 33rd evicts the least recently used (a.db, opened first).
  again.reset();
  for (int i = 0; i < 31; ++i) m.Open(Path("p" + std::to_string(i) + ".db"));
  // This use makes p0.db the oldest of the 32 entries, so p32.db pushes out p0.db and not a.db.
  // Were eviction by order of opening, a.db would go and its count would reach 3.
  m.Open(Path("a.db"));  // now the most recent
  m.Open(Path("p32.db"));
  EXPECT_EQ(opens[Path("a.db")], 2);
  m.Open(Path("p0.db"));
  EXPECT_EQ(opens[Path("p0.db")], 2);
  EXPECT_EQ(opens[Path("a.db")], 2);
}

TEST_F(ManagerTest, ExpiredDatabasesCloseAtTheNextOpenOfAnyPool) {
  VolumeDBManager m(log.Logger(), Opts());
  // Only a weak pointer is kept, which leaves the cache as sole owner.
  std::weak_ptr<VolumeServiceDB> a = m.Open(Path("a.db"));
  EXPECT_FALSE(a.expired());  // the cache holds it
  now += 61min;
  m.Open(Path("b.db"));
  EXPECT_TRUE(a.expired());
}

TEST_F(ManagerTest, HandleHeldAcrossItsEvictionKeepsWorkingAndClosesOnRelease) {
  VolumeDBManager::Options o = Opts();
  o.capacity = 1;
  VolumeDBManager m(log.Logger(), o);
  auto held = m.Open(Path("a.db"));
  std::weak_ptr<VolumeServiceDB> watch = held;
  m.Open(Path("b.db"));  // evicts a.db from the cache
  model::M365BackupTask t;
  t.id = "t";
  held->WriteTask(t);
  EXPECT_EQ(held->ListAllTasks().size(), 1u);
  // Drops the cache's references only; the database lives until `held` is released.
  m.CloseAll();
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ManagerTest, LockedForThirtySecondsAndWaitsForUsers) {
  VolumeDBManager::Options o = Opts();
  o.drain_wait = 5s;
  VolumeDBManager m(log.Logger(), o);
  auto user = m.Open(Path("a.db"));
  std::weak_ptr<VolumeServiceDB> watch = user;
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    user.reset();
  });
  const auto started = std::chrono::steady_clock::now();
  m.CloseByPathAndLock(Path("a.db"));
  // The releasing thread may begin its 200 ms sleep before `started` is read, so the bound leaves
  // 50 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  releaser.join();
  EXPECT_TRUE(watch.expired());
  try {
    m.Open(Path("a.db"));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "volume is locked");
    EXPECT_TRUE(vask::errors::HasCode(vask::errors::Error("open", e), kErrVolumeLocked));
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
  }
  m.Open(Path("b.db"));  // other pools are not affected
  // 29 s after the lock the path is still refused, and at 31 s it opens, so the refused attempts
  // did not prolong the lock. They never reached the opener either: the count of 2 is the first
  // and the last opening.
  now += 29s;
  EXPECT_THROW(m.Open(Path("a.db")), vask::errors::Error);
  now += 2s;
  EXPECT_TRUE(m.Open(Path("a.db")));
  EXPECT_EQ(opens[Path("a.db")], 2);
}

TEST_F(ManagerTest, CloseByPathAndLockGivesUpWaitingButNeverClosesAHandleInUse) {
  VolumeDBManager::Options o = Opts();
  // The user never lets go here, so the call has to return after this short wait with a log entry
  // and leave the handle usable.
  o.drain_wait = 50ms;
  VolumeDBManager m(log.Logger(), o);
  auto user = m.Open(Path("a.db"));
  m.CloseByPathAndLock(Path("a.db"));
  EXPECT_TRUE(log.Contains("still in use"));
  model::M365BackupTask t;
  t.id = "t";
  user->WriteTask(t);  // still open for its user
  EXPECT_EQ(user->ListAllTasks().size(), 1u);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::volumedb
