// The per-user OneDrive index on real SQLite files.
#include "internal/protect/m365backup/onedrive/database.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onedrive {
namespace {

namespace fs = std::filesystem;
using vask::ctx::Background;

// Runs the index against SQLite files on disk, with a new directory and an open handle for each
// fixture test. Put and Delete write through SaveItem and DeleteItem, so a version row and the
// item's state row change in the same call, and the queries are then asked what a given version
// sees. Some tests go behind the handle with a raw SQLite connection, or close and reopen the
// file, to check the schema and its migration. The last test needs no file and checks the time
// text under a fixed zone.
constexpr std::int64_t kAdded = 1, kModified = 2, kDeleted = 4;
// Plain integers, because ItemVersion holds its type and change as std::int64_t and the scoped
// enums of the header would need a cast at each use.
constexpr std::int64_t kFile = 1, kFolder = 2, kOneNote = 3;

// Compares the error code and not the text, so an error with context in front of it, such as
// "fetch retry item: record not found", matches too.
bool IsNotFound(const std::exception& e) { return vask::errors::HasCode(e, vask::database::kErrRecordNotFound); }

class OneDriveDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("onedrive-db-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left rows here, which would break tests that
    // expect a fresh file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "u1-drive.db").string();
    db_ = Database::Open(path_);
  }
  void TearDown() override {
    // The handle goes first, so that its connections are closed before their files are removed.
    db_.reset();
    fs::remove_all(dir_);
  }
  // A live row of an item (its state row too).
  void Put(const std::string& id, std::uint64_t v, const std::string& parent, std::int64_t type = kFile,
           std::int64_t size = 10, std::int64_t change = kAdded) {
    // Tags are derived from the version: Put("f", 3, ...) stores etag "e3" and ctag "c3". State
    // and row get the same version.
    db_->SaveItem({id, "e" + std::to_string(v), "c" + std::to_string(v), v}, {id, v, change, parent, size, type});
  }
  // A deletion row carries the parent the item had.
  void Delete(const std::string& id, std::uint64_t v, const std::string& parent = "root") {
    // Size and item type are 0, a type that is none of file, folder or OneNote.
    db_->DeleteItem(id, {id, v, kDeleted, parent, 0, 0});
  }
  // Renders rows as "f@5" and sorts them, so comparisons with a fixed list do not depend on the
  // order of the query.
  static std::vector<std::string> Ids(const std::vector<ItemVersion>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.item_id + "@" + std::to_string(r.version));
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

TEST_F(OneDriveDatabaseTest, AFreshFileHasNoBackupStateAndTheOnlyRowIsOne) {
  try {
    db_->GetBackupState();
    ADD_FAILURE() << "a state";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsNotFound(e)) << e.what();
  }
  // The version comes from the argument 3, not from the state, whose field is left at 0; the flag
  // true also records 3 as cleanup_before_version.
  db_->SaveBackupStateWithVersion({.delta_link = "https://g/next?x", .delta_drained = false}, 3, true);
  BackupState s = db_->GetBackupState();
  EXPECT_EQ(s.id, 1);
  EXPECT_EQ(s.version, 3u);
  EXPECT_EQ(s.delta_link, "https://g/next?x");
  EXPECT_FALSE(s.delta_drained);
  EXPECT_EQ(s.cleanup_before_version, 3u);
  // Saving an empty optional has to clear the stored 3, not leave it in place.
  s.cleanup_before_version.reset();
  s.delta_drained = true;
  db_->SaveBackupState(s);
  EXPECT_FALSE(db_->GetBackupState().cleanup_before_version);
  EXPECT_TRUE(db_->GetBackupState().delta_drained);

  // A raw connection bypasses Database, so the refusal of a second row with id 2 must come from
  // the table itself.
  SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
  EXPECT_THROW(raw.exec("INSERT INTO backup_state (id, version) VALUES (2, 1)"), SQLite::Exception);
}

TEST_F(OneDriveDatabaseTest, AnItemReadsAsOfAVersionAndADeletionHidesItFromThenOn) {
  Put("f", 1, "root");
  Put("f", 3, "root", kFile, 20, kModified);
  Delete("f", 5);
  struct Case {
    std::uint64_t at;
    std::int64_t version;  // -1: not found
  } cases[] = {{0, -1}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, -1}, {9, -1}};
  // The newest row at or below the asked version decides: 4 finds version 3, while 5 and 9 find
  // the deletion and so nothing. Version 0 lies before the first row.
  for (const auto& c : cases) {
    try {
      // A row returned where none is expected also fails here, since its version cannot equal -1.
      EXPECT_EQ(static_cast<std::int64_t>(db_->GetItemAtVersion(Background(), "f", c.at).version), c.version)
          << "at " << c.at;
    } catch (const std::exception& e) {
      EXPECT_EQ(c.version, -1) << "at " << c.at << ": " << e.what();
      EXPECT_TRUE(IsNotFound(e)) << e.what();
    }
  }
  EXPECT_THROW(db_->GetItemState("f"), vask::errors::Error) << "the deletion removed the state row";
  auto versions = db_->ListVersions("f");
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].version, 5u) << "highest first";
}

// The parent belongs to the version row. At 5 the newest row of f names B, so A must not list f
// even though f@1, with parent A, is still stored.
TEST_F(OneDriveDatabaseTest, AMovedFileIsAChildOfItsOldFolderBeforeTheMoveAndOfTheNewOneFromIt) {
  Put("root", 1, "", kFolder, 0);
  Put("A", 1, "root", kFolder, 0);
  Put("B", 1, "root", kFolder, 0);
  Put("f", 1, "A");
  Put("g", 1, "A");
  Put("f", 5, "B", kFile, 10, kModified);
  Delete("g", 6, "A");
  struct Case {
    std::string parent;
    std::uint64_t at;
    std::vector<std::string> children;
  } cases[] = {
      {"A", 4, {"f@1", "g@1"}}, {"B", 4, {}}, {"A", 5, {"g@1"}}, {"B", 5, {"f@5"}}, {"A", 6, {}}, {"root", 6, {"A@1", "B@1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(db_->ListChildrenByVersion(Background(), c.parent, c.at)), c.children) << c.parent << "@" << c.at;
    EXPECT_EQ(Ids(db_->ListChildrenByParentIDs(Background(), {c.parent}, c.at)), c.children) << c.parent << "@" << c.at;
  }
  EXPECT_EQ(Ids(db_->ListChildrenByParentIDs(Background(), {"A", "B"}, 5)), (std::vector<std::string>{"f@5", "g@1"}));
  EXPECT_EQ(db_->GetRootItemVersion(9).item_id, "root");
}

// 1200 parents make batches of 500, 500 and 200, hence three statements.
TEST_F(OneDriveDatabaseTest, ManyParentsAreAskedInBatchesOf500InTheirOrder) {
  std::vector<std::string> parents;
  for (int i = 0; i < 1200; ++i) {
    parents.push_back("p" + std::to_string(i));
    Put("c" + std::to_string(i), 1, parents.back());
  }
  // Taken after the inserts, which run statements of their own.
  const auto before = db_->Statements();
  auto rows = db_->ListChildrenByParentIDs(Background(), parents, 1);
  EXPECT_EQ(db_->Statements() - before, 3u);
  ASSERT_EQ(rows.size(), 1200u);
  // Each batch's rows come before the next batch's.
  auto batch_of = [](const ItemVersion& r) { return std::stoi(r.parent_id.substr(1)) / 500; };
  // Parent p499 falls in batch 0 and p500 in batch 1; the order inside a batch is left open.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(batch_of(rows[i - 1]), batch_of(rows[i]));
  EXPECT_TRUE(db_->ListChildrenByParentIDs(Background(), {}, 1).empty());
  EXPECT_EQ(db_->Statements() - before, 3u) << "no parents, no statement";
}

TEST_F(OneDriveDatabaseTest, VersionSizesCountFileRowsOnly) {
  Put("f", 1, "root", kFile, 100);
  Put("f", 2, "root", kFile, 150, kModified);
  Put("f", 3, "root", kFile, 200, kModified);
  Put("d", 2, "root", kFolder, 999);
  Put("n", 2, "root", kOneNote, 999);
  Delete("f", 4);
  // Version 0 stands for all versions: 100 + 150 + 200 = 450. Had the folder and the OneNote item
  // counted, version 2 would give 2148 instead of 150.
  EXPECT_EQ(db_->GetVersionSize(0), 450) << "every version of every file";
  EXPECT_EQ(db_->GetVersionSize(2), 150);
  EXPECT_EQ(db_->GetVersionSize(4), 0);
  EXPECT_EQ(db_->GetVersionSize(7), 0);
}

TEST_F(OneDriveDatabaseTest, RowsHiddenByNewerOnesAreFoundForRetentionAndTheLastChangesForTheCloudCopy) {
  Put("a", 1, "root");
  Put("a", 2, "root", kFile, 10, kModified);
  Put("a", 4, "root", kFile, 10, kModified);
  Put("b", 2, "root");
  Delete("b", 3);
  Put("c", 3, "root");
  auto keys = [](std::vector<ItemVersionKey> v) {
    std::vector<std::string> out;
    for (const auto& k : v) out.push_back(k.item_id + "@" + std::to_string(k.version));
    return out;
  };
  // The lower bound is exclusive and the upper inclusive: a@1 is outside, a@2 is hidden by a@4 and
  // b@2 by the deletion b@3. Limit 0 means no limit.
  EXPECT_EQ(keys(db_->GetDeletableItemsInVersionRange(1, 4, 0)), (std::vector<std::string>{"a@2", "b@2"}));
  // Here a@2 stays out, because the row hiding it, a@4, lies above the upper bound 3.
  EXPECT_EQ(keys(db_->GetDeletableItemsInVersionRange(0, 3, 0)), (std::vector<std::string>{"a@1", "b@2"}));
  EXPECT_EQ(keys(db_->GetDeletableItemsInVersionRange(0, 3, 1)), (std::vector<std::string>{"a@1"}));
  EXPECT_EQ(keys(db_->GetUnreferencedItemsBeforeVersion(3, 0)), (std::vector<std::string>{"a@1", "b@2"}))
      << "a@2 is what version 3 sees of a";

  // One row per item, its newest up to 3: b shows its deletion instead of b@2, and a@4 is beyond
  // the range.
  EXPECT_EQ(Ids(db_->ListItemVersionsBetweenVersions(Background(), 1, 3, 0, 0)),
            (std::vector<std::string>{"a@2", "b@3", "c@3"}));
  EXPECT_EQ(db_->CountItemVersionsBetweenVersions(Background(), 1, 3), 3);
  auto page = db_->ListItemVersionsBetweenVersions(Background(), 1, 3, 2, 1);
  EXPECT_EQ(Ids(page), (std::vector<std::string>{"b@3", "c@3"})) << "ordered by item, then limit and offset";

  const auto before = db_->Statements();
  db_->DeleteItems({});
  EXPECT_EQ(db_->Statements(), before) << "an empty list runs no statement";
  // Rows go by exact item and version pair, so a keeps 2 and 4, and b keeps its deletion.
  db_->DeleteItems({{"a", 1}, {"b", 2}});
  EXPECT_EQ(db_->ListVersions("a").size(), 2u);
  EXPECT_EQ(db_->ListVersions("b").size(), 1u);
}

TEST_F(OneDriveDatabaseTest, RetryRowsAreReplacedAndAPermanentFailureKeepsTheStoredVersionAndError) {
  db_->CreateFailedRetryItem("x", "first", 2);
  FailedRetryItem counted = db_->GetFailedRetryItems(10).at(0);
  counted.retry_count = 2;
  db_->SaveFailedRetryItem(counted);
  EXPECT_EQ(db_->GetFailedRetryItems(10).at(0).retry_count, 2);
  // The same item id replaces the row, including the count of 2 saved just before.
  db_->CreateFailedRetryItem("x", "again", 3);
  auto rows = db_->GetFailedRetryItems(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].retry_count, 0) << "a new failure restarts the count";
  EXPECT_EQ(rows[0].error, "again");
  db_->CreateFailedRetryItem("y", "other", 3);
  EXPECT_EQ(db_->GetFailedRetryItems(1).size(), 1u);

  // The move also takes x off the retry list, which leaves y alone there.
  db_->MoveToPermantentFailures("x");
  auto permanent = db_->GetFailedPermanentItems();
  ASSERT_EQ(permanent.size(), 1u);
  EXPECT_EQ(permanent[0].version, 3u);
  EXPECT_EQ(permanent[0].error, "again");
  EXPECT_EQ(db_->GetFailedRetryItems(10).size(), 1u);
  try {
    db_->MoveToPermantentFailures("nobody");
    ADD_FAILURE() << "moved";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsNotFound(e));
    EXPECT_STREQ(e.what(), "fetch retry item: record not found");
  }
  db_->RemoveFailedRetryItem("y");
  EXPECT_TRUE(db_->GetFailedRetryItems(10).empty());
}

// Item workers share one handle: each call has a connection of its own, so
// the two rows of every save land together.
TEST_F(OneDriveDatabaseTest, ConcurrentWritersThroughOneHandleLoseNothing) {
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    // The worker number is captured by value, as the loop changes w while the threads run.
    workers.emplace_back([this, w] {
      for (int i = 0; i < 100; ++i) Put("w" + std::to_string(w) + "-" + std::to_string(i), 1, "root");
    });
  }
  // Destroying a jthread joins it, so all 400 saves are finished before the counts are read.
  workers.clear();
  // State rows are counted here and version rows below, so a save that lost either half would
  // show.
  EXPECT_EQ(db_->GetItemStateBeforeVersion(2).size(), 400u);
  EXPECT_EQ(db_->ListChildrenByVersion(Background(), "root", 1).size(), 400u);
}

TEST_F(OneDriveDatabaseTest, AnOlderFileGainsMissingColumnsAndKeepsItsRows) {
  db_.reset();
  fs::remove(path_);
  {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // This table lacks the ctag and version columns, and the file has none of the other tables.
    raw.exec("CREATE TABLE item_states (item_id text PRIMARY KEY, etag text)");
    raw.exec("INSERT INTO item_states (item_id, etag) VALUES ('old', 'e')");
  }
  db_ = Database::Open(path_);
  EXPECT_EQ(db_->GetItemState("old").etag, "e");
  // Writes to a column that the migration has just added.
  db_->UpdateItemStateVersion("old", 4);
  EXPECT_EQ(db_->GetItemState("old").version, 4u);
  db_.reset();
  db_ = Database::Open(path_);  // every open migrates again
  EXPECT_EQ(db_->GetItemState("old").version, 4u);
}

TEST_F(OneDriveDatabaseTest, TooLittleFreeSpaceRefusesToOpenAndACancelledContextEndsAQuery) {
  try {
    // The injected probe reports 1024 bytes free, so the refusal does not depend on the real disk.
    Database::Open((dir_ / "other.db").string(),
                   {safesqlite::WithFreeSpace([](const std::string&) { return std::uint64_t{1024}; })});
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open database: insufficient space at ", 0), 0u) << e.what();
  }
  // The space check has to come before SQLite creates the file.
  EXPECT_FALSE(fs::exists(dir_ / "other.db"));

  std::stop_source stop;
  // Stopped before the query starts, so the outcome does not hang on timing.
  stop.request_stop();
  const auto cancelled = Background().WithStopToken(stop.get_token());
  try {
    db_->ListChildrenByVersion(cancelled, "root", 1);
    ADD_FAILURE() << "listed";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kCanceled);
  }
}

TEST(OneDriveTimeTextTest, LocalTimeWithFractionAndOffset) {
  const char* old = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-1", 1);
  ::tzset();
  using namespace std::chrono;
  // POSIX zone text counts west as positive, so "XYZ-1" is one hour ahead of UTC and 13:05:09 UTC
  // reads 14:05:09+01:00.
  const auto base = sys_days{2026y / 3 / 1} + 13h + 5min + 9s;
  struct Case {
    system_clock::duration extra;
    const char* text;
  } cases[] = {{milliseconds(250), "2026-03-01 14:05:09.25+01:00"},
               {0s, "2026-03-01 14:05:09+01:00"},
               {nanoseconds(123456789), "2026-03-01 14:05:09.123456789+01:00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(base + c.extra), c.text);
    EXPECT_EQ(ParseTime(c.text), base + c.extra) << c.text;
  }
  // A variable that was unset must be unset again; an empty TZ is not the same as none.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onedrive
