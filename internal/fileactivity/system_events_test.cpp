// Rows as system events, the name caches, and the one-time migration of
// stored rows, on a real PostgreSQL.
#include "internal/fileactivity/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/fileactivity/testing_fixture.h"
#include "pkg/keyval/keyval.h"
#include "proto/sysevent/activity_fileActivity.pb.h"

namespace sundrel::fileactivity {
namespace {

using testing::JournalTest;

class SystemEventTest : public JournalTest {
 protected:
  FileActivity NewRow(Action action, int sub, const std::string& path, const std::string& drive = {}) {
    FileActivity r;
    r.UserID = bob_.String();
    r.Action = action;
    r.SubAction = sub;
    r.IsSharedDrive = true;
    r.DriveID = drive.empty() ? team_ : drive;
    r.RootType = ROOT_TYPE_DATA;
    r.Path = path;
    return r;
  }
  // "<event name> <text form>", or "none".
  std::string Convert(const FileActivity& row) {
    auto e = service_->ToSystemEvent(row);
    if (!e) return "none";
    return e->GetDescriptor()->name() + " " + e->ShortDebugString();
  }
  std::string By() const { return "performedBy { id: \"" + bob_.String() + "\" }"; }
  std::string File(const std::string& drive, const std::string& path, bool trash = false) const {
    std::string out = "{ driveId: \"" + drive + "\"";
    if (!path.empty()) out += " path: \"" + path + "\"";
    if (trash) out += " rootType: ROOT_TYPE_TRASH";
    return out + " }";
  }
};

TEST_F(SystemEventTest, EveryRowKindGivesItsEventWithPanelData) {
  Journal();
  Create::MoveFromOtherDrive from;
  from.set_src_drive_id(docs_);
  from.set_src_path("/x/a.txt");
  Create::MoveFromOtherDrive from_personal;
  from_personal.set_src_drive_id(ann_drive_);
  from_personal.set_src_path("/secret/a.txt");
  Create::Copy copy_same_dir;
  copy_same_dir.set_src_drive_id(team_);
  copy_same_dir.set_src_path("/f/a.txt");
  Delete::MoveToOtherDrive to;
  to.set_dst_drive_id(docs_);
  to.set_dst_path("/y/a.txt");
  Info::Copied copied_elsewhere;
  copied_elsewhere.set_dst_drive_id(team_);
  copied_elsewhere.set_dst_path("/g/a.txt");
  Create::SnapshotRestore restore;
  restore.set_snapshot_id("snap-1");
  restore.set_snapshot_timestamp(1709649000);  // 2024-03-05 14:30:00 UTC
  restore.set_snapshot_name("");

  struct Case {
    const char* name;
    FileActivity row;
    std::string want;
  };
  auto with = [](FileActivity r, auto f) {
    f(r);
    return r;
  };
  const std::string D = "drive: \"team\"";
  const std::string U = "user: \"Bob Stone\"";
  std::vector<Case> cases = {
      {"folder", with(NewRow(ACTION_CREATE, Create::UNSPECIFIED, "/new"), [](auto& r) { r.IsDir = true; }),
       "FolderCreatedV1 data { " + U + " " + D + " path: \"/new\" } panel_data { " + By() + " path " +
           File(team_, "/new") + " }"},
      {"plain file", NewRow(ACTION_CREATE, Create::UNSPECIFIED, "/f.txt"), "none"},
      {"upload", NewRow(ACTION_CREATE, Create::UPLOAD, "/up.txt"),
       "ItemUploadedV1 data { " + U + " " + D + " path: \"/up.txt\" } panel_data { " + By() + " path " +
           File(team_, "/up.txt") + " }"},
      {"arrival", with(NewRow(ACTION_CREATE, Create::MOVE_FROM_OTHER_DRIVE, "/in/a.txt"),
                       [&](auto& r) { r.Data = from.SerializeAsString(); }),
       "ItemMovedV1 data { " + U + " srcDrive: \"docs\" srcPath: \"/x/a.txt\" dstDrive: \"team\" dstPath: "
       "\"/in/a.txt\" } panel_data { " + By() + " srcPath " + File(docs_, "/x/a.txt") + " dstPath " +
           File(team_, "/in/a.txt") + " }"},
      {"arrival from a personal drive", with(NewRow(ACTION_CREATE, Create::MOVE_FROM_OTHER_DRIVE, "/in/a.txt"),
                                             [&](auto& r) { r.Data = from_personal.SerializeAsString(); }),
       "ItemMovedV1 data { " + U + " srcDrive: \"Ann Lee\\'s Drive\" dstDrive: \"team\" dstPath: \"/in/a.txt\" } "
       "panel_data { " + By() + " srcPath " + File(ann_drive_, "") + " dstPath " + File(team_, "/in/a.txt") + " }"},
      {"copy target in one folder", with(NewRow(ACTION_CREATE, Create::COPY, "/f/a (1).txt"),
                                         [&](auto& r) { r.Data = copy_same_dir.SerializeAsString(); }),
       "ItemDuplicatedV1 data { " + U + " " + D + " path: \"/f/a (1).txt\" } panel_data { " + By() + " path " +
           File(team_, "/f/a (1).txt") + " }"},
      {"copy source to another folder", with(NewRow(ACTION_INFO, Info::COPIED, "/f/a.txt"),
                                             [&](auto& r) { r.Data = copied_elsewhere.SerializeAsString(); }),
       "ItemCopiedV1 data { " + U + " srcDrive: \"team\" srcPath: \"/f/a.txt\" dstDrive: \"team\" dstPath: "
       "\"/g/a.txt\" } panel_data { " + By() + " srcPath " + File(team_, "/f/a.txt") + " dstPath " +
           File(team_, "/g/a.txt") + " }"},
      {"restore from snapshot", with(NewRow(ACTION_CREATE, Create::RESTORE_FROM_SNAPSHOT, "/r.txt"),
                                     [&](auto& r) { r.Data = restore.SerializeAsString(); }),
       "ItemRestoredFromSnapshotV1 data { " + U + " " + D +
           " path: \"/r.txt\" time: \"2024-03-05 14:30:00 +0000 UTC\" } panel_data { " + By() + " path " +
           File(team_, "/r.txt") + " snapshotVersion { driveId: \"" + team_ + "\" id: \"snap-1\" } }"},
      {"to the trash", with(NewRow(ACTION_MOVE, 0, "/a.txt"),
                            [](auto& r) {
                              r.RootType = ROOT_TYPE_TRASH;
                              r.PreviousRootType = ROOT_TYPE_DATA;
                              r.PreviousPath = "/docs/a.txt";
                            }),
       "ItemMovedToTrashV1 data { " + U + " " + D + " srcPath: \"/docs/a.txt\" dstPath: \"/a.txt\" } panel_data { " +
           By() + " srcPath " + File(team_, "/docs/a.txt") + " dstPath " + File(team_, "/a.txt") + " }"},
      {"from the trash", with(NewRow(ACTION_MOVE, 0, "/docs/a.txt"),
                              [](auto& r) {
                                r.PreviousRootType = ROOT_TYPE_TRASH;
                                r.PreviousPath = "/a.txt";
                              }),
       "ItemRestoredFromTrashV1 data { " + U + " " + D + " path: \"/docs/a.txt\" } panel_data { " + By() + " path " +
           File(team_, "/docs/a.txt") + " }"},
      {"rename", with(NewRow(ACTION_MOVE, 0, "/docs/b.txt"),
                      [](auto& r) {
                        r.PreviousRootType = ROOT_TYPE_DATA;
                        r.PreviousPath = "/docs/a.txt";
                      }),
       "ItemRenamedV1 data { " + U + " " + D +
           " folderPath: \"/docs\" srcName: \"a.txt\" dstName: \"b.txt\" } panel_data { " + By() + " path " +
           File(team_, "/docs/b.txt") + " }"},
      {"rename at the root", with(NewRow(ACTION_MOVE, 0, "/b.txt"),
                                  [](auto& r) {
                                    r.PreviousRootType = ROOT_TYPE_DATA;
                                    r.PreviousPath = "/a.txt";
                                  }),
       "ItemRenamedV1 data { " + U + " " + D + " srcName: \"a.txt\" dstName: \"b.txt\" } panel_data { " + By() +
           " path " + File(team_, "/b.txt") + " }"},
      {"move in the drive", with(NewRow(ACTION_MOVE, 0, "/other/a.txt"),
                                 [](auto& r) {
                                   r.PreviousRootType = ROOT_TYPE_DATA;
                                   r.PreviousPath = "/docs/a.txt";
                                 }),
       "ItemMovedV1 data { " + U + " srcDrive: \"team\" srcPath: \"/docs/a.txt\" dstDrive: \"team\" dstPath: "
       "\"/other/a.txt\" } panel_data { " + By() + " srcPath " + File(team_, "/docs/a.txt") + " dstPath " +
           File(team_, "/other/a.txt") + " }"},
      {"departure", with(NewRow(ACTION_DELETE, Delete::MOVE_TO_OTHER_DRIVE, "/a.txt"),
                         [&](auto& r) { r.Data = to.SerializeAsString(); }),
       "ItemMovedV1 data { " + U + " srcDrive: \"team\" srcPath: \"/a.txt\" dstDrive: \"docs\" dstPath: "
       "\"/y/a.txt\" } panel_data { " + By() + " srcPath " + File(team_, "/a.txt") + " dstPath " +
           File(docs_, "/y/a.txt") + " }"},
      {"deleted from the trash", with(NewRow(ACTION_DELETE, 0, "/old"), [](auto& r) { r.RootType = ROOT_TYPE_TRASH; }),
       "ItemPermanentlyDeletedFromTrashV1 data { " + U + " " + D + " path: \"/old\" } panel_data { " + By() +
           " path " + File(team_, "", true) + " }"},
      {"deleted from the data", NewRow(ACTION_DELETE, 0, "/old"),
       "ItemPermanentlyDeletedV1 data { " + U + " " + D + " path: \"/old\" } panel_data { " + By() + " path " +
           File(team_, "") + " }"},
      {"share link created", NewRow(ACTION_INFO, Info::CREATE_SHARE_LINK, "/s"),
       "SharedLinkCreatedV1 data { " + U + " " + D + " path: \"/s\" } panel_data { " + By() + " path " +
           File(team_, "/s") + " }"},
      {"share link updated", NewRow(ACTION_INFO, Info::UPDATE_SHARE_LINK, "/s"), "none"},
      {"share link removed", NewRow(ACTION_INFO, Info::REMOVE_SHARE_LINK, "/s"),
       "SharedLinkRemovedV1 data { " + U + " " + D + " path: \"/s\" } panel_data { " + By() + " path " +
           File(team_, "/s") + " }"},
      {"download", NewRow(ACTION_INFO, Info::DOWNLOAD, "/d"),
       "ItemDownloadedV1 data { " + U + " " + D + " path: \"/d\" } panel_data { " + By() + " path " +
           File(team_, "/d") + " }"},
      {"info unspecified", NewRow(ACTION_INFO, 0, "/d"), "none"},
      {"edit", NewRow(ACTION_EDIT, 0, "/d"), "none"},
      {"take snapshot", NewRow(ACTION_TAKE_SNAPSHOT, 0, ""), "none"},
      {"restore snapshot", NewRow(ACTION_RESTORE_SNAPSHOT, 0, ""), "none"},
      {"personal drive", with(NewRow(ACTION_CREATE, Create::UPLOAD, "/up.txt", ann_drive_),
                              [](auto& r) { r.IsSharedDrive = false; }),
       "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.row), c.want) << c.name;
}

TEST_F(SystemEventTest, NamesOfUnknownUsersAndDrivesAndTheirExpiry) {
  Journal();
  const std::string stranger = model::Uuid::NewRandom().String();
  EXPECT_EQ(service_->GetUserFullName(stranger), "Removed User");
  EXPECT_TRUE(log_.Contains("Get user '" + stranger + "' from nlp failed:"));
  const int calls = directory_->Calls();
  EXPECT_EQ(service_->GetUserFullName(stranger), "Removed User");
  EXPECT_EQ(directory_->Calls(), calls);  // cached, failure included

  auto gone = service_->GetDriveName(model::Uuid::NewRandom().String());
  EXPECT_EQ(gone.name, "Removed Drive");
  EXPECT_TRUE(gone.isPersonal);
  EXPECT_EQ(service_->GetDriveName(team_).name, "team");
  db().Exec("DELETE FROM shared_drives WHERE id = $1", {team_});
  clock_->Advance(std::chrono::seconds(9));
  EXPECT_EQ(service_->GetDriveName(team_).name, "team");
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(service_->GetDriveName(team_).name, "Removed Drive");

  // A registry that cannot be read is no proof that the drive is gone.
  db().Exec("ALTER TABLE shared_drives RENAME TO shared_drives_away");
  auto unknown = service_->GetDriveName(docs_);
  EXPECT_EQ(unknown.name, "Unknown Drive");
  EXPECT_TRUE(unknown.isPersonal);
  db().Exec("ALTER TABLE shared_drives_away RENAME TO shared_drives");
}

TEST_F(SystemEventTest, WithoutADirectoryEveryUserIsRemoved) {
  directory_ = nullptr;
  Journal();
  EXPECT_EQ(service_->GetUserFullName(bob_.String()), "Removed User");
  EXPECT_EQ(service_->GetDriveName(ann_drive_).name, "Removed User's Drive");
}

class MigrationTest : public SystemEventTest {
 protected:
  // `n` shared-drive download rows of distinct paths at one time; their ids.
  std::vector<std::int64_t> Fill(int n, const std::string& at) {
    std::vector<std::int64_t> ids;
    for (const auto& r : db().Query(
             "INSERT INTO file_activities (created_at, user_id, action, sub_action, is_shared_drive, drive_id, "
             "root_type, path) SELECT $1::timestamptz, $2::uuid, 5, 5, true, $3::uuid, 1, '/f' || g "
             "FROM generate_series(1, $4) AS g RETURNING id",
             {at, bob_.String(), team_, n})) {
      ids.push_back(r.Get<std::int64_t>(0));
    }
    return ids;
  }
  nlohmann::json Progress() {
    keyval::DBKeyVal kv(handle());
    nlohmann::json j;
    kv.Get(kMigrationKey, j);
    return j;
  }
  std::multiset<std::string> ReportedPaths() {
    std::multiset<std::string> out;
    for (const auto& e : recorder_->Events()) {
      auto* m = dynamic_cast<sysevent::ItemDownloadedV1*>(e.message.get());
      EXPECT_NE(m, nullptr) << e.name;
      if (m) out.insert(m->data().path());
    }
    return out;
  }
};

TEST_F(MigrationTest, RowsSharingOneTimeAcrossPagesAreAllConverted) {
  Fill(150, "2024-01-01 00:00:00+00");
  Journal();
  service_->MigrateSystemEvents(vask::ctx::Background());
  const auto paths = ReportedPaths();
  EXPECT_EQ(paths.size(), 150u);
  for (int i = 1; i <= 150; ++i) EXPECT_EQ(paths.count("/f" + std::to_string(i)), 1u) << i;
  for (const auto& e : recorder_->Events()) {
    EXPECT_EQ(e.at, vask::database::ParseTime("2024-01-01 00:00:00+00"));
  }
  const auto p = Progress();
  EXPECT_TRUE(p.at("Finished").get<bool>());
  EXPECT_EQ(p.at("FileActivityCreatedBefore"), "2024-01-01T00:00:00Z");

  // A finished migration ends at once.
  service_->MigrateSystemEvents(vask::ctx::Background());
  EXPECT_EQ(recorder_->Events().size(), 150u);
}

TEST_F(MigrationTest, ACancelledMigrationResumesAtTheNextUnconvertedRow) {
  const auto ids = Fill(150, "2024-01-01 00:00:00+00");
  Journal();
  std::stop_source stop;
  int seen = 0;
  recorder_->on_report = [&] {
    if (++seen == 30) stop.request_stop();
  };
  service_->MigrateSystemEvents(vask::ctx::Background().WithStopToken(stop.get_token()));
  EXPECT_EQ(recorder_->Events().size(), 30u);
  EXPECT_TRUE(log_.Contains("System event migration cancelled"));
  auto p = Progress();
  EXPECT_FALSE(p.at("Finished").get<bool>());
  // Newest first: the 30th converted row is the 30th highest id.
  EXPECT_EQ(p.at("FileActivityIDBefore").get<std::int64_t>(), ids[ids.size() - 30]);

  recorder_->on_report = nullptr;
  service_->MigrateSystemEvents(vask::ctx::Background());
  const auto paths = ReportedPaths();
  EXPECT_EQ(paths.size(), 150u);
  for (int i = 1; i <= 150; ++i) EXPECT_EQ(paths.count("/f" + std::to_string(i)), 1u) << i;
  EXPECT_TRUE(Progress().at("Finished").get<bool>());
}

TEST_F(MigrationTest, EqualNeighboursAreReportedOnceAndPersonalRowsNever) {
  // Two downloads of one file, then a personal-drive row.
  db().Exec(
      "INSERT INTO file_activities (created_at, user_id, action, sub_action, is_shared_drive, drive_id, root_type, "
      "path) VALUES ('2024-01-01 00:00:01+00', $1, 5, 5, true, $2, 1, '/same'), "
      "('2024-01-01 00:00:00+00', $1, 5, 5, true, $2, 1, '/same'), "
      "('2024-01-01 00:00:02+00', $1, 5, 5, false, $3, 1, '/mine')",
      {bob_.String(), team_, ann_drive_});
  Journal();
  service_->MigrateSystemEvents(vask::ctx::Background());
  EXPECT_EQ(recorder_->Names(), (std::vector<std::string>{"ItemDownloadedV1"}));
  EXPECT_TRUE(Progress().at("Finished").get<bool>());
}

TEST_F(MigrationTest, NoRowsFinishAtTheZeroTime) {
  Journal();
  service_->MigrateSystemEvents(vask::ctx::Background());
  EXPECT_EQ(Progress(), (nlohmann::json{{"Finished", true},
                                        {"FileActivityCreatedBefore", "0001-01-01T00:00:00Z"},
                                        {"FileActivityIDBefore", 0}}));
  EXPECT_TRUE(recorder_->Events().empty());
}

TEST_F(MigrationTest, AMalformedProgressTimeStopsWithAClearError) {
  Fill(2, "2024-01-01 00:00:00+00");
  keyval::DBKeyVal kv(handle());
  for (const char* stored : {"abcd-01-01T00:00:00Z", "2024-01-01", "2024-13-01T00:00:00Z"}) {
    kv.Store(kMigrationKey, nlohmann::json{{"Finished", false}, {"FileActivityCreatedBefore", stored}});
    Journal();
    service_->MigrateSystemEvents(vask::ctx::Background());
    EXPECT_TRUE(recorder_->Events().empty()) << stored;
    EXPECT_TRUE(log_.Contains("Get migration status failed: read FileActivityCreatedBefore of the system event migration"))
        << stored;
  }
}

TEST_F(MigrationTest, AnOldProgressRecordWithoutAnIdResumesBelowItsTime) {
  Fill(3, "2024-01-01 00:00:00+00");
  Fill(2, "2023-01-01 00:00:00+00");
  keyval::DBKeyVal kv(handle());
  kv.Store(kMigrationKey, nlohmann::json{{"Finished", false}, {"FileActivityCreatedBefore", "2024-01-01T00:00:00Z"}});
  Journal();
  service_->MigrateSystemEvents(vask::ctx::Background());
  EXPECT_EQ(recorder_->Events().size(), 2u);
}

}  // namespace
}  // namespace sundrel::fileactivity
