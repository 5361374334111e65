// The journal's reports, batch writer, retention and queries on a real
// PostgreSQL and real files.
#include "internal/fileactivity/service.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/fileactivity/testing_fixture.h"

namespace sundrel::fileactivity {
namespace {

using testing::JournalTest;
namespace fs = std::filesystem;

// Reports only queue rows for the writer thread, so the table is read after Stop(), which returns
// once everything queued is written. Reading earlier would race with the writer.
TEST_F(JournalTest, NoDataReportsWriteOneRowOfTheItem) {
  auto& j = Journal();
  fs::create_directories(Data("team") + "/new");
  Touch(Data("team") + "/up.txt");
  Touch(Data("team") + "/shared.txt");
  const std::string user = bob_.String();
  j.ReportCreate(user, Data("team") + "/new/");  // cleaned: trailing separator
  j.ReportUpload(user, Data("team") + "/up.txt");
  j.ReportCreateShareLink(user, Data("team") + "/shared.txt");
  j.ReportUpdateShareLink(user, Data("team") + "/shared.txt");
  j.ReportRemoveShareLink(user, Data("team") + "/shared.txt");
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 5u);
  // Listed in the order of the five reports above, because the loop below pairs rows with
  // expectations by index.
  struct Want {
    Action action;
    int sub;
    const char* path;
    bool is_dir;
  } want[] = {{ACTION_CREATE, Create::UNSPECIFIED, "/new", true},
              {ACTION_CREATE, Create::UPLOAD, "/up.txt", false},
              {ACTION_INFO, Info::CREATE_SHARE_LINK, "/shared.txt", false},
              {ACTION_INFO, Info::UPDATE_SHARE_LINK, "/shared.txt", false},
              {ACTION_INFO, Info::REMOVE_SHARE_LINK, "/shared.txt", false}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(rows[i].Action, want[i].action);
    EXPECT_EQ(rows[i].SubAction, want[i].sub);
    EXPECT_EQ(rows[i].Path, want[i].path);
    EXPECT_EQ(rows[i].IsDir, want[i].is_dir);
    EXPECT_EQ(rows[i].UserID, user);
    EXPECT_EQ(rows[i].DriveID, team_);
    EXPECT_TRUE(rows[i].IsSharedDrive);
    EXPECT_EQ(rows[i].RootType, ROOT_TYPE_DATA);
    // The inode is read from the disk again, which works because every reported item still exists.
    // All of them lie directly in the drive's root, so the parent's inode is that of the data
    // folder itself.
    EXPECT_EQ(rows[i].Ino, Ino(Data("team") + want[i].path));
    EXPECT_EQ(rows[i].DirIno, Ino(Data("team")));
    // A plain report carries neither a payload nor a previous path; moves and copies below fill
    // these.
    EXPECT_FALSE(rows[i].Data);
    EXPECT_FALSE(rows[i].PreviousPath);
  }
}

// Four reports that fail for different reasons: a path in no drive, a missing file in a known
// drive, a move whose target is missing, and a malformed user id. The calls return normally, so
// the log is the one place where the failures show.
TEST_F(JournalTest, ItemsThatCannotBeResolvedAreLoggedAndWriteNoRow) {
  auto& j = Journal();
  Touch((base_ / "outside" / "x").string());
  j.ReportCreate(bob_.String(), (base_ / "outside" / "x").string());
  j.ReportUpload(bob_.String(), Data("team") + "/gone.txt");
  // A move is reported after it has happened, so a missing source is normal; what fails this
  // report is the missing target.
  j.ReportMove(bob_.String(), Data("team") + "/a", Data("team") + "/missing");
  j.ReportTakeSnapshot("not-a-uuid", team_, "s1", std::chrono::system_clock::now(), true);
  j.Stop();
  EXPECT_EQ(Count(), 0);
  // ReportCreate logs under the text of the no-data report, with the action and the sub-action (0
  // here) in front of the user.
  EXPECT_TRUE(log_.Contains("report no data activity failed(ACTION_CREATE, 0, " + bob_.String()));
  EXPECT_TRUE(log_.Contains("get drive info failed: get drive id failed:"));
  EXPECT_TRUE(log_.Contains("get drive info failed: stat file failed:"));
  EXPECT_TRUE(log_.Contains("report file move failed(" + bob_.String()));
  EXPECT_TRUE(log_.Contains("drop file activity with invalid user id"));
}

// A row whose ids the table cannot take would make its whole batch fail.
TEST_F(JournalTest, ARowWithAMalformedIdDoesNotTakeItsBatchAlong) {
  auto& j = Journal();
  j.ReportTakeSnapshot("not-a-uuid", team_, "s1", std::chrono::system_clock::now(), true);
  j.ReportTakeSnapshot(bob_.String(), team_, "s2", std::chrono::system_clock::now(), true);
  j.Stop();
  const auto rows = AllRows();
  // Both reports come well under the batch size while the test's clock stands still, so they would
  // share the batch that Stop() flushes. The good row landing without a failed insert in the log
  // shows that the bad one was left out before the insert.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetTakeSnapshot().snapshot_id(), "s2");
  EXPECT_FALSE(log_.Contains("Create activities"));
}

// Each name is resolved by itself under the folder: the missing one costs one log line and no row,
// and the names after it are still recorded.
TEST_F(JournalTest, DownloadsWriteOneRowPerItemThatStillExists) {
  auto& j = Journal();
  Touch(Data("team") + "/dl/a.txt");
  fs::create_directories(Data("team") + "/dl/sub");
  j.ReportDownloads(bob_.String(), Data("team") + "/dl", {"a.txt", "vanished.txt", "sub"});
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Path, "/dl/a.txt");
  EXPECT_FALSE(rows[0].IsDir);
  EXPECT_EQ(rows[1].Path, "/dl/sub");
  EXPECT_TRUE(rows[1].IsDir);
  for (const auto& r : rows) {
    EXPECT_EQ(r.Action, ACTION_INFO);
    EXPECT_EQ(r.SubAction, Info::DOWNLOAD);
    EXPECT_EQ(r.DirIno, Ino(Data("team") + "/dl"));
  }
  EXPECT_EQ(log_.Count("with info for download activity failed"), 1);
  // Each of the two rows belongs to a shared drive and gives its own event; the folder gives the
  // same kind as the file.
  EXPECT_EQ(recorder_->Names(), (std::vector<std::string>{"ItemDownloadedV1", "ItemDownloadedV1"}));
}

TEST_F(JournalTest, RenameIsOneMoveRowWithThePreviousPathAndFolder) {
  auto& j = Journal();
  // Just the new name is created, since the journal looks up the item where it is now. The old
  // path is taken from the argument.
  Touch(Data("team") + "/docs/b.txt");  // the rename has happened
  j.ReportMove(bob_.String(), Data("team") + "/docs/a.txt", Data("team") + "/docs/b.txt");
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, ACTION_MOVE);
  EXPECT_EQ(rows[0].Path, "/docs/b.txt");
  EXPECT_EQ(rows[0].PreviousPath, "/docs/a.txt");
  EXPECT_EQ(rows[0].PreviousRootType, ROOT_TYPE_DATA);
  // Both paths have the parent /docs, so the two folder inodes are equal, and the event is a
  // rename instead of a move.
  EXPECT_EQ(rows[0].PreviousDirIno, rows[0].DirIno);
  EXPECT_EQ(rows[0].Ino, Ino(Data("team") + "/docs/b.txt"));
  EXPECT_EQ(recorder_->Names(), (std::vector<std::string>{"ItemRenamedV1"}));
}

TEST_F(JournalTest, MoveToTheTrashKeepsBothRoots) {
  auto& j = Journal();
  Touch(Trash("team") + "/a.txt");
  // The source folder must exist although the file has left it: its inode is looked up for
  // PreviousDirIno when the report is made.
  fs::create_directories(Data("team") + "/docs");
  j.ReportMove(bob_.String(), Data("team") + "/docs/a.txt", Trash("team") + "/a.txt");
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 1u);
  // Data and trash are two roots of one drive, so this stays a single MOVE row. The root types
  // tell the two apart, as both paths are relative to their own root.
  EXPECT_EQ(rows[0].RootType, ROOT_TYPE_TRASH);
  EXPECT_EQ(rows[0].PreviousRootType, ROOT_TYPE_DATA);
  EXPECT_EQ(rows[0].DirIno, Ino(Trash("team")));
  EXPECT_EQ(rows[0].PreviousDirIno, Ino(Data("team") + "/docs"));
  EXPECT_EQ(recorder_->Names(), (std::vector<std::string>{"ItemMovedToTrashV1"}));
}

// A move across drives is stored as an arrival in the target drive followed by a departure from
// the source drive. Each row's payload names the drive and path of the other side, so either
// drive's history can be read alone.
TEST_F(JournalTest, MoveBetweenDrivesIsTwoRowsWithOneTime) {
  auto& j = Journal();
  Touch(Data("docs") + "/in/a.txt");
  j.ReportMove(bob_.String(), Data("team") + "/a.txt", Data("docs") + "/in/a.txt");
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 2u);
  const auto& create = rows[0];
  const auto& del = rows[1];
  EXPECT_EQ(create.Action, ACTION_CREATE);
  EXPECT_EQ(create.SubAction, Create::MOVE_FROM_OTHER_DRIVE);
  EXPECT_EQ(create.DriveID, docs_);
  EXPECT_EQ(create.Path, "/in/a.txt");
  EXPECT_EQ(create.GetCreateMoveFromOtherDrive().src_drive_id(), team_);
  EXPECT_EQ(create.GetCreateMoveFromOtherDrive().src_path(), "/a.txt");
  EXPECT_EQ(del.Action, ACTION_DELETE);
  EXPECT_EQ(del.SubAction, Delete::MOVE_TO_OTHER_DRIVE);
  EXPECT_EQ(del.DriveID, team_);
  EXPECT_EQ(del.Path, "/a.txt");
  // The file is gone from the source drive, so there is no inode to record and 0 stands in. Its
  // former folder still exists and is recorded as usual.
  EXPECT_EQ(del.Ino, 0u);
  EXPECT_EQ(del.DirIno, Ino(Data("team")));
  EXPECT_EQ(del.GetDeleteMoveToOtherDrive().dst_drive_id(), docs_);
  EXPECT_EQ(del.GetDeleteMoveToOtherDrive().dst_path(), "/in/a.txt");
  EXPECT_EQ(create.CreatedAt, del.CreatedAt);
  // Between two shared drives only the arrival is an event.
  EXPECT_EQ(recorder_->Names(), (std::vector<std::string>{"ItemMovedV1"}));
}

// The row of the personal drive gives no event, so here the departure from the shared drive
// reports the move. Between two shared drives it is the arrival that does.
TEST_F(JournalTest, MoveFromASharedToAPersonalDriveIsOneEventWithoutThePersonalPath) {
  auto& j = Journal();
  Touch(AnnData() + "/mine.txt");
  j.ReportMove(ann_.String(), Data("team") + "/a.txt", AnnData() + "/mine.txt");
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 2u);
  // The first row is the arrival in Ann's personal drive, the second the departure from the shared
  // one.
  EXPECT_FALSE(rows[0].IsSharedDrive);
  EXPECT_EQ(rows[0].DriveID, ann_drive_);
  const auto events = recorder_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ItemMovedV1");
  // The target is described by its drive's name and id alone; a dstPath in `data`, or a `path`
  // within the panel's dstPath, would reveal where the file lies in the personal drive. The
  // doubled backslash is one in the actual text, where protobuf's text format escapes the
  // apostrophe.
  EXPECT_EQ(events[0].text,
            "data { user: \"Ann Lee\" srcDrive: \"team\" srcPath: \"/a.txt\" dstDrive: \"Ann Lee\\'s Drive\" } "
            "panel_data { performedBy { id: \"" + ann_.String() + "\" } srcPath { driveId: \"" + team_ +
                "\" path: \"/a.txt\" } dstPath { driveId: \"" + ann_drive_ + "\" } }");
}

TEST_F(JournalTest, CopyIsInfoOnTheSourceAndCreateOnTheTarget) {
  auto& j = Journal();
  Touch(Data("team") + "/f/a.txt");
  Touch(Data("team") + "/f/a (1).txt");
  Touch(Data("team") + "/g/a.txt");
  // The first copy stays in /f and the second goes from /f to /g. That difference in parent folder
  // decides between the duplicated and the copied event checked at the end.
  j.ReportCopy(bob_.String(), Data("team") + "/f/a.txt", Data("team") + "/f/a (1).txt");
  j.ReportCopy(bob_.String(), Data("team") + "/f/a.txt", Data("team") + "/g/a.txt");
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 4u);
  // Each copy queues its source row first and its target row second, so rows 0 and 1 belong to the
  // first copy and rows 2 and 3 to the second. Each payload holds the path of the other side.
  EXPECT_EQ(rows[0].Action, ACTION_INFO);
  EXPECT_EQ(rows[0].SubAction, Info::COPIED);
  EXPECT_EQ(rows[0].Path, "/f/a.txt");
  EXPECT_EQ(rows[0].Ino, Ino(Data("team") + "/f/a.txt"));
  EXPECT_EQ(rows[0].GetInfoCopied().dst_path(), "/f/a (1).txt");
  EXPECT_EQ(rows[1].Action, ACTION_CREATE);
  EXPECT_EQ(rows[1].SubAction, Create::COPY);
  EXPECT_EQ(rows[1].Path, "/f/a (1).txt");
  EXPECT_EQ(rows[1].GetCreateCopy().src_path(), "/f/a.txt");
  EXPECT_EQ(rows[1].DirIno, Ino(Data("team") + "/f"));
  // One event per copy, from the source row: a duplicate in one folder.
  EXPECT_EQ(recorder_->Names(), (std::vector<std::string>{"ItemDuplicatedV1", "ItemCopiedV1"}));
}

TEST_F(JournalTest, DeleteAndSnapshotRows) {
  auto& j = Journal();
  // The trash folder has to exist for DirIno, but the deleted item does not: it can no longer be
  // examined, which is why the caller passes is_dir and the row's Ino is 0.
  fs::create_directories(Trash("team"));
  j.ReportDelete(bob_.String(), Trash("team") + "/old", true);
  const auto taken = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  j.ReportSystemUserTakeSnapshot(team_, "5f0c2a4e-1111-4222-8333-444455556666", taken, true);
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Action, ACTION_DELETE);
  EXPECT_EQ(rows[0].RootType, ROOT_TYPE_TRASH);
  EXPECT_TRUE(rows[0].IsDir);
  EXPECT_EQ(rows[0].Ino, 0u);
  EXPECT_EQ(rows[0].DirIno, Ino(Trash("team")));
  EXPECT_EQ(rows[1].Action, ACTION_TAKE_SNAPSHOT);
  EXPECT_EQ(rows[1].UserID, kSystemUserID);
  // A snapshot concerns the whole drive, so the row has no path, no root type and zero inodes. The
  // query for one file must therefore find such rows by their action.
  EXPECT_EQ(rows[1].Path, "");
  EXPECT_EQ(rows[1].RootType, ROOT_TYPE_UNSPECIFIED);
  EXPECT_EQ(rows[1].Ino, 0u);
  EXPECT_EQ(rows[1].DirIno, 0u);
  EXPECT_EQ(rows[1].GetTakeSnapshot().snapshot_timestamp(), 1700000000);
  // The snapshot row is stored but adds no event; the single event comes from the deletion.
  EXPECT_EQ(recorder_->Names(), (std::vector<std::string>{"ItemPermanentlyDeletedFromTrashV1"}));
}

TEST_F(JournalTest, SnapshotRestoreCarriesTheSnapshotsNameAndTime) {
  auto& j = Journal();
  const std::string snap = model::Uuid::NewRandom().String();
  // The restore reports receive just a snapshot id and read its name and time from this table, so
  // the row must be there before they are called.
  db().Exec("INSERT INTO shared_drive_snapshots (id, name, shared_drive_id, created_at) VALUES ($1, 'daily', $2, "
            "to_timestamp(1700000000))",
            {snap, team_});
  Touch(Data("team") + "/r.txt");
  j.ReportSnapshotRestoreFile(bob_.String(), snap, Data("team") + "/r.txt");
  j.ReportRestoreSnapshot(bob_.String(), team_, snap, true);
  // A random id matches no stored snapshot, so this report ends in the log line checked below and
  // adds no third row.
  j.ReportRestoreSnapshot(bob_.String(), team_, model::Uuid::NewRandom().String(), true);
  j.Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SubAction, Create::RESTORE_FROM_SNAPSHOT);
  EXPECT_EQ(rows[0].GetCreateSnapshotRestore().snapshot_name(), "daily");
  EXPECT_EQ(rows[0].GetCreateSnapshotRestore().snapshot_timestamp(), 1700000000);
  EXPECT_EQ(rows[1].Action, ACTION_RESTORE_SNAPSHOT);
  EXPECT_EQ(rows[1].GetRestoreSnapshot().snapshot_id(), snap);
  EXPECT_TRUE(log_.Contains("report restore snapshot failed(" + bob_.String() + ", " + team_ + "): get snapshot failed"));
  const auto events = recorder_->Events();
  // Two rows were written but one event came out. A snapshot that has a name is shown by it in the
  // event's time field, in place of a formatted time.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].text.find("time: \"daily\""), std::string::npos) << events[0].text;
}

// A full batch goes at once, as one insert, while the clock stands still.
TEST_F(JournalTest, TwoHundredRowsAreOneInsertWithoutTheTimer) {
  auto& j = Journal();
  // Exactly kBatchSize rows. The clock is not advanced and Stop() is not called, so reaching the
  // batch size is the one thing left that can trigger the insert.
  for (int i = 0; i < 200; ++i) {
    j.ReportTakeSnapshot(bob_.String(), team_, "s", std::chrono::system_clock::now(), true);
  }
  ASSERT_TRUE(WaitForRows(200));
  // The counter keeps the row count of each insert: a single entry of 200 rules out several
  // smaller inserts.
  EXPECT_EQ(counter_->Inserts(), (std::vector<std::int64_t>{200}));
}

TEST_F(JournalTest, ASingleRowLandsWhenTheBatchWaitHasPassed) {
  auto& j = Journal();
  j.ReportTakeSnapshot(bob_.String(), team_, "s", std::chrono::system_clock::now(), true);
  // Ten milliseconds short of the 2 s batch wait, which counts from the moment the row was queued.
  clock_->Advance(std::chrono::milliseconds(1990));
  // The writer looks at the clock every few milliseconds; give it many turns.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(), 0);
  // 1990 + 10 = 2000 ms: the wait has now passed, and the batch goes out with its single row.
  clock_->Advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(WaitForRows(1));
  EXPECT_EQ(counter_->Inserts(), (std::vector<std::int64_t>{1}));
}

TEST_F(JournalTest, StopWritesEveryQueuedRowInBatchesOfAtMost200) {
  auto& j = Journal();
  // 500 rows need at least three inserts, for example 200 + 200 + 100. The test fixes the upper
  // bound and the total, not the exact split.
  for (int i = 0; i < 500; ++i) {
    j.ReportTakeSnapshot(bob_.String(), team_, "s" + std::to_string(i), std::chrono::system_clock::now(), true);
  }
  j.Stop();
  EXPECT_EQ(Count(), 500);
  std::int64_t total = 0;
  for (auto rows : counter_->Inserts()) {
    EXPECT_LE(rows, 200);
    total += rows;
  }
  EXPECT_EQ(total, 500);
  // Rows are stored in the order they were queued.
  const auto rows = AllRows();
  EXPECT_EQ(rows.front().GetTakeSnapshot().snapshot_id(), "s0");
  EXPECT_EQ(rows.back().GetTakeSnapshot().snapshot_id(), "s499");
  // Reports after the stop are dropped, not left waiting.
  j.ReportTakeSnapshot(bob_.String(), team_, "late", std::chrono::system_clock::now(), true);
  EXPECT_TRUE(log_.Contains("file activity service stopped"));
}

// While the writer cannot insert, one batch and a full queue wait; the next
// reporter waits for room only until the bounded wait has passed on the
// journal's clock, then its row is dropped and counted. Everything queued
// lands once the table is free again.
TEST_F(JournalTest, AFullQueueMakesAReporterWaitABoundedTimeThenDropsItsRow) {
  auto& j = Journal();
  // `locked` tells the test that the table lock is held; `release` lets the transaction end, which
  // is what gives the lock back.
  std::promise<void> locked, release;
  std::thread holder([&] {
    db().Transaction([&](vask::database::Executor& tx) {
      // EXCLUSIVE mode conflicts with the lock an INSERT takes, so the writer's insert blocks
      // inside the database instead of failing.
      tx.Exec("LOCK TABLE file_activities IN EXCLUSIVE MODE");
      locked.set_value();
      release.get_future().wait();
    });
  });
  // Reporting before the lock is held could let a batch through, and the row counts below would no
  // longer fit.
  locked.get_future().wait();
  // 200 rows in the writer's hands, 1024 in the queue, and one too many: 1225 reports, of which
  // 1224 find room.
  const int total = static_cast<int>(kBatchSize + kQueueCapacity) + 1;
  std::atomic<int> done{0};
  // The reports need their own thread, because the last one blocks until the test thread advances
  // the clock.
  std::thread reporter([&] {
    for (int i = 0; i < total; ++i) {
      j.ReportTakeSnapshot(bob_.String(), team_, "s", std::chrono::system_clock::now(), true);
      ++done;
    }
  });
  // Polls in real time, not on the journal's clock, and gives up after 60 s. It returns the count
  // reached, so a failed check shows how far the reporter came.
  auto wait_for = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done.load();
  };
  EXPECT_EQ(wait_for(total - 1), total - 1);
  // Leaves the last report time to return if it did not wait; without this pause the next check
  // could pass merely by being early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(done.load(), total - 1);  // the last reporter waits for room
  EXPECT_EQ(j.DroppedRows(), 0u);
  clock_->Advance(kQueueFullWait);
  EXPECT_EQ(wait_for(total), total);  // and gives up once the wait has passed
  EXPECT_EQ(j.DroppedRows(), 1u);
  EXPECT_EQ(log_.Count("(1 row(s) dropped so far)"), 1);
  EXPECT_TRUE(log_.Contains("file activity queue full, activity of "));
  // Must come before the joins and Stop(): the holder thread waits for it, and Stop() waits for a
  // writer whose insert is blocked by the lock.
  release.set_value();
  holder.join();
  reporter.join();
  j.Stop();
  // The 1224 queued rows all land; just the one counted as dropped is missing.
  EXPECT_EQ(Count(), total - 1);
}

// A batch the table refuses is dropped, and the error line says how many
// rows went with it.
TEST_F(JournalTest, AFailedInsertDropsItsBatchAndCountsTheRows) {
  auto& j = Journal();
  // With the table renamed, the insert fails in the database. The three rows are below the batch
  // size and the clock stands still, so they wait together until Stop() flushes them as one batch.
  db().Exec("ALTER TABLE file_activities RENAME TO file_activities_away");
  for (int i = 0; i < 3; ++i) {
    j.ReportTakeSnapshot(bob_.String(), team_, "s" + std::to_string(i), std::chrono::system_clock::now(), true);
  }
  j.Stop();
  // Renamed back only after Stop(), or the batch might still find its table. Count() needs the old
  // name again too.
  db().Exec("ALTER TABLE file_activities_away RENAME TO file_activities");
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(j.DroppedRows(), 3u);
  EXPECT_TRUE(log_.Contains("Create activities failed, 3 row(s) dropped: "));
}

TEST_F(JournalTest, RetentionDeletesTheLowestIdsBeyondTheLimitInChunks) {
  // Filled without the secondary indexes, which retention does not use, in a
  // table of this test's own database that skips the write-ahead log; the
  // ids are given in one pass and the primary key retention walks is built
  // once after the fill rather than row by row.
  for (const char* index : {"idx_file_activities_drive_ino", "idx_file_activities_drive_dir_ino",
                            "idx_file_activities_drive_previous_dir_ino", "idx_file_activities_drive_snapshots",
                            "idx_file_activities_shared_created", "idx_file_activities_shared_drive_created"}) {
    db().Exec(std::string("DROP INDEX ") + index);
  }
  db().Exec("ALTER TABLE file_activities SET UNLOGGED");
  db().Exec("ALTER TABLE file_activities DROP CONSTRAINT file_activities_pkey");
  // 2500 rows above the limit of 5,000,000, so that the deletion takes one full chunk of 2000 and
  // a partial one of 500.
  db().Exec(
      "INSERT INTO file_activities (id, created_at, user_id, action, drive_id) "
      "SELECT g, now(), $1::uuid, 1, $2::uuid FROM generate_series(1, 5002500) AS g",
      {bob_.String(), team_});
  db().Exec("ALTER TABLE file_activities ADD PRIMARY KEY (id)");
  // Explicit ids do not advance the sequence; this moves it to the last id, so a later insert
  // would get 5002501 rather than collide with id 1.
  db().Exec("SELECT setval(pg_get_serial_sequence('file_activities', 'id'), 5002500)");
  const auto min_id = db().QueryRow("SELECT min(id) FROM file_activities")->Get<std::int64_t>(0);
  auto& j = Journal();
  j.Retention();
  EXPECT_TRUE(log_.Contains("retention got 5002500 activities"));
  EXPECT_TRUE(log_.Contains("start deleting 2500 old activities..."));
  EXPECT_EQ(log_.Count("deleted 2000 activities by retention"), 1);
  EXPECT_EQ(log_.Count("deleted 500 activities by retention"), 1);
  EXPECT_EQ(Count(), 5000000);
  // The smallest id moved up by exactly the number of deleted rows, so with consecutive ids it was
  // the lowest ones that went: 1 to 2500 are gone and 2501 is now first.
  EXPECT_EQ(db().QueryRow("SELECT min(id) FROM file_activities")->Get<std::int64_t>(0), min_id + 2500);

  // Clears the first run's lines, which would otherwise satisfy or break the checks on the second.
  log_.Clear();
  j.Retention();  // at the limit: nothing
  EXPECT_TRUE(log_.Contains("retention got 5000000 activities"));
  EXPECT_FALSE(log_.Contains("deleted"));
  EXPECT_EQ(Count(), 5000000);
}

// Inserts rows directly, bypassing the reports, so that a test can choose inodes, folders and
// times without real files. Ids grow with the order of insertion, which the expected orders below
// rely on.
class QueryTest : public JournalTest {
 protected:
  // A row straight into the table; its id.
  std::int64_t Row(const std::string& drive, bool shared, std::int64_t ino, std::int64_t dir_ino,
                   std::optional<std::int64_t> previous_dir_ino, int action, const std::string& at) {
    return db()
        .QueryRow(
            "INSERT INTO file_activities (created_at, user_id, action, is_shared_drive, drive_id, ino, dir_ino, "
            "previous_dir_ino) VALUES ($1::timestamptz, $2::uuid, $3, $4, $5::uuid, $6, $7, $8) RETURNING id",
            {at, bob_.String(), action, shared, drive, ino, dir_ino, previous_dir_ino})
        ->Get<std::int64_t>(0);
  }
  // Keeps the order of the rows, so comparing ids checks the sorting as well as the selection.
  static std::vector<std::int64_t> Ids(const std::vector<FileActivity>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
};

TEST_F(QueryTest, ActivitiesOfAFileAndAFolder) {
  auto& j = Journal();
  const std::string t0 = "2024-01-01 00:00:00+00";
  // Seen from inode 10 in the team drive: `own` is the item itself, `child` lies in it,
  // `moved_out` left it for folder 2, and `deeper` lies one level further down, in 11.
  const auto own = Row(team_, true, 10, 1, std::nullopt, ACTION_CREATE, t0);
  const auto child = Row(team_, true, 11, 10, std::nullopt, ACTION_CREATE, t0);
  const auto moved_out = Row(team_, true, 12, 2, 10, ACTION_MOVE, t0);
  const auto deeper = Row(team_, true, 13, 11, std::nullopt, ACTION_CREATE, t0);
  const auto snapshot = Row(team_, true, 0, 0, std::nullopt, ACTION_TAKE_SNAPSHOT, t0);
  // The same inode number in another drive. Inode numbers are unique only within a file system, so
  // a query must match the drive as well.
  const auto other_drive = Row(docs_, true, 10, 1, std::nullopt, ACTION_CREATE, t0);
  const auto later = Row(team_, true, 10, 1, std::nullopt, ACTION_INFO, "2024-01-02 00:00:00+00");
  (void)deeper;
  (void)other_drive;

  EXPECT_EQ(Ids(j.ListActivitiesForFile({.DriveID = team_, .Ino = 10})), (std::vector<std::int64_t>{later, own}));
  // For a folder, rows whose current or previous parent is 10 are added to its own, which brings
  // in `child` and `moved_out`. `deeper` stays out because its parent is 11: the query does not
  // descend.
  EXPECT_EQ(Ids(j.ListActivitiesForFile({.DriveID = team_, .IsDir = true, .Ino = 10})),
            (std::vector<std::int64_t>{later, moved_out, child, own}));
  EXPECT_EQ(Ids(j.ListActivitiesForFile({.DriveID = team_, .Ino = 10, .WithTakeSnapshot = true})),
            (std::vector<std::int64_t>{later, snapshot, own}));
  // StartID is exclusive: the page continues with smaller ids, so passing the last id seen does
  // not repeat that row.
  EXPECT_EQ(Ids(j.ListActivitiesForFile({.DriveID = team_, .Ino = 10, .StartID = later})),
            (std::vector<std::int64_t>{own}));
  // After is exclusive here.
  EXPECT_EQ(Ids(j.ListActivitiesForFile(
                {.DriveID = team_, .Ino = 10, .After = vask::database::ParseTime("2024-01-02 00:00:00+00")})),
            (std::vector<std::int64_t>{}));
  EXPECT_EQ(Ids(j.ListFileActivities(team_, 10)), (std::vector<std::int64_t>{later, own}));
  // Matches the current parent alone, unlike the folder query above: neither `moved_out` nor the
  // folder's own rows appear.
  EXPECT_EQ(Ids(j.ListDirActivities(team_, 10)), (std::vector<std::int64_t>{child}));

  // These rows have an older time but higher ids than `later`. A sort by time would put `later`
  // first, in front of a higher id, and fail the descending check below; the page is ordered by
  // id.
  for (int i = 0; i < 120; ++i) Row(team_, true, 10, 1, std::nullopt, ACTION_INFO, t0);
  const auto page = j.ListActivitiesForFile({.DriveID = team_, .Ino = 10});
  // No limit was passed, so the default page of 100 cuts off the 120 new rows.
  ASSERT_EQ(page.size(), 100u);
  for (std::size_t i = 1; i < page.size(); ++i) EXPECT_GT(page[i - 1].ID, page[i].ID);
}

TEST_F(QueryTest, SystemLogPagesOnTimeAndIdAcrossRowsOfOneTime) {
  auto& j = Journal();
  const std::string t = "2024-01-01 00:00:00+00";
  std::vector<std::int64_t> shared;
  // Five rows sharing one time, so a page boundary can fall between them and time alone cannot
  // serve as the cursor.
  for (int i = 0; i < 5; ++i) shared.push_back(Row(team_, true, i, 0, std::nullopt, ACTION_INFO, t));
  Row(ann_drive_, false, 1, 0, std::nullopt, ACTION_INFO, t);  // personal: never listed
  const auto newer = Row(docs_, true, 9, 0, std::nullopt, ACTION_INFO, "2024-01-01 00:00:01+00");

  // Newest time first, then highest id. The page ends at shared[3], in the middle of the rows that
  // share a time.
  auto first = j.ListActivitiesForSysLog(vask::ctx::Background(), {.Limit = 3});
  EXPECT_EQ(Ids(first), (std::vector<std::int64_t>{newer, shared[4], shared[3]}));
  // Time and id of the last row form the cursor together: rows of that same time are still taken
  // if their id is smaller, so shared[2] follows shared[3] with no gap or repeat.
  auto second = j.ListActivitiesForSysLog(
      vask::ctx::Background(), {.StartID = first.back().ID, .Limit = 3, .Before = first.back().CreatedAt});
  EXPECT_EQ(Ids(second), (std::vector<std::int64_t>{shared[2], shared[1], shared[0]}));
  // Before alone leaves out the whole time; After includes its own time.
  EXPECT_EQ(Ids(j.ListActivitiesForSysLog(vask::ctx::Background(), {.Before = first.back().CreatedAt})),
            (std::vector<std::int64_t>{}));
  EXPECT_EQ(Ids(j.ListActivitiesForSysLog(vask::ctx::Background(),
                                          {.After = vask::database::ParseTime("2024-01-01 00:00:01+00")})),
            (std::vector<std::int64_t>{newer}));
  EXPECT_EQ(Ids(j.ListActivitiesForSysLog(vask::ctx::Background(), {.DriveID = docs_})),
            (std::vector<std::int64_t>{newer}));
  // Without a time, StartID is a plain bound on the id: of all the rows, only shared[0] is below
  // shared[1].
  EXPECT_EQ(Ids(j.ListActivitiesForSysLog(vask::ctx::Background(), {.StartID = shared[1]})),
            (std::vector<std::int64_t>{shared[0]}));
}

}  // namespace
}  // namespace sundrel::fileactivity
