/*
 * Checks the name parser against a table of accepted and rejected pairs, then sends reports
 * through three of the adapters into the fixture's journal. The second test compares the stored
 * rows, the log and the recorded event names, and relies on rows coming back in the order of the
 * reports.
 */
#include "internal/api/fileactivities/adapters.h"

#include <gtest/gtest.h>

#include "internal/fileactivity/testing_fixture.h"

namespace sundrel::api::fileactivities {
namespace {

using fileactivity::testing::JournalTest;
namespace fa = sundrel::fileactivity;

TEST(ParseNoDataActionTest, SchemaNamesInLowerCase) {
  struct Case {
    const char* kind;
    const char* action;
    bool ok;
    fa::Action want;
    // A plain int, so that values of different nested enums fit one column.
    int sub;
  } cases[] = {
      {"create", "upload", true, fa::ACTION_CREATE, fa::Create::UPLOAD},
      {"create", "", true, fa::ACTION_CREATE, fa::Create::UNSPECIFIED},
      {"info", "create_share_link", true, fa::ACTION_INFO, fa::Info::CREATE_SHARE_LINK},
      {"info", "download", true, fa::ACTION_INFO, fa::Info::DOWNLOAD},
      {"delete", "move_to_other_drive", true, fa::ACTION_DELETE, fa::Delete::MOVE_TO_OTHER_DRIVE},
      {"take_snapshot", "", true, fa::ACTION_TAKE_SNAPSHOT, 0},
      {"create", "download", false, fa::ACTION_UNSPECIFIED, 0},
      {"unspecified", "", false, fa::ACTION_UNSPECIFIED, 0},
      {"rename", "", false, fa::ACTION_UNSPECIFIED, 0},
      {"", "upload", false, fa::ACTION_UNSPECIFIED, 0},
  };
  for (const auto& c : cases) {
    const auto got = ParseNoDataAction(c.kind, c.action);
    EXPECT_EQ(got.ok, c.ok) << c.kind << "/" << c.action;
    // A rejected pair is judged by ok alone; the last two columns of those rows are never
    // compared.
    if (c.ok) {
      EXPECT_EQ(got.action, c.want) << c.kind << "/" << c.action;
      EXPECT_EQ(got.sub_action, c.sub) << c.kind << "/" << c.action;
    }
  }
}

TEST_F(JournalTest, AdaptersRecordThroughTheJournal) {
  Journal();
  // What is created, uploaded or moved to is put on disk before it is reported; old.txt is not,
  // like the source of a finished move.
  std::filesystem::create_directories(Data("team") + "/made");
  Touch(Data("team") + "/up.txt");
  Touch(Data("team") + "/moved.txt");
  UploadJournal upload(service_, log_.Logger());
  DriveFilesJournal drive_files(service_);
  SharedServicesJournal services(service_);
  upload.ReportNoData(bob_.String(), Data("team") + "/up.txt", "create", "upload");
  // Expected to leave a log line and no row, which is why five reports give four rows.
  upload.ReportNoData(bob_.String(), Data("team") + "/up.txt", "create", "nonsense");
  drive_files.ReportCreate(bob_.String(), Data("team") + "/made");
  drive_files.ReportDownloads(bob_.String(), Data("team"), {"up.txt"});
  services.ReportMove(bob_.String(), Data("team") + "/old.txt", Data("team") + "/moved.txt");
  // The rows are read only after the service has stopped, so the checks see its final state.
  service_->Stop();
  const auto rows = AllRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].SubAction, fa::Create::UPLOAD);
  // The report gave a full path; the row is expected to hold it relative to the drive.
  EXPECT_EQ(rows[1].Path, "/made");
  EXPECT_EQ(rows[2].SubAction, fa::Info::DOWNLOAD);
  EXPECT_EQ(rows[3].Action, fa::ACTION_MOVE);
  EXPECT_TRUE(log_.Contains("report no data activity failed(create, nonsense"));
  // A move within one folder is expected as a rename event, though its row keeps ACTION_MOVE.
  EXPECT_EQ(recorder_->Names(),
            (std::vector<std::string>{"ItemUploadedV1", "FolderCreatedV1", "ItemDownloadedV1", "ItemRenamedV1"}));
}

}  // namespace
}  // namespace sundrel::api::fileactivities
