// Settings and USB events that stand apart in storage: the two events without
// any field store empty data and no panel data, and a backup failure on an
// NFS-isolated drive hands its mail data to the mail sender under the alarm
// and template of its definition.
#include <gtest/gtest.h>

#include <string>

#include "internal/syseventservice/mailing_service_testing.h"
#include "platform/testing/eventually.h"
#include "proto/sysevent/activity_usbActivity.pb.h"
#include "proto/sysevent/settings_backups.pb.h"

namespace sundrel::syseventservice {
namespace {

using namespace std::chrono_literals;

// The base fixture supplies service_ and mail_, so the tests here just report and wait for the
// outcome.
class SettingsEventsTest : public MailingServiceTest {
 protected:
  // Counts by event name, so that a test can wait for each of its events separately.
  std::int64_t Rows(const std::string& name) {
    return db().MustQueryRow("SELECT count(*) FROM system_events WHERE event_name = $1", {name}).Get<std::int64_t>(0);
  }
};

TEST_F(SettingsEventsTest, EventsWithoutFieldsStoreEmptyDataAndNoPanelData) {
  service_->Report(std::make_unique<sysevent::UsbDriveNotRecognizedV1>());
  service_->Report(std::make_unique<sysevent::BackupTasksUpdatedV1>());
  // Waits for both rows, since the two reports may be written in one batch or in two.
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return Rows("UsbDriveNotRecognizedV1") == 1 && Rows("BackupTasksUpdatedV1") == 1; }, 10s));
  // The coalesce makes a NULL data count as length 0 like an empty value, so the loop accepts
  // either. For panel_data the check is stricter: it has to be NULL.
  for (const auto& row :
       db().Query("SELECT event_name, event_type, severity, coalesce(octet_length(data), 0), panel_data IS NULL "
                  "FROM system_events ORDER BY id")) {
    const auto name = row.Get<std::string>(0);
    SCOPED_TRACE(name);
    // The expected type is chosen by the row's name, so the loop does not depend on which event
    // was stored first.
    EXPECT_EQ(row.Get<std::int32_t>(1),
              name == "UsbDriveNotRecognizedV1" ? sysevent::TYPE_USB_ACTIVITY : sysevent::TYPE_BACKUPS);
    EXPECT_EQ(row.Get<std::int32_t>(2), sysevent::SEVERITY_LOW);
    EXPECT_EQ(row.Get<std::int32_t>(3), 0);
    EXPECT_TRUE(row.Get<bool>(4));
  }
  EXPECT_TRUE(mail_->Sent().empty());
}

TEST_F(SettingsEventsTest, NFSIsolatedBackupFailureMailsItsData) {
  // The task id goes into both panel data and mail data, while the type is set in the mail data
  // alone. That makes it possible to see below which part ended up where.
  auto m = std::make_unique<sysevent::BackupTaskFailedDrivesNFSIsolatedV1>();
  m->mutable_data()->set_task("Nightly");
  m->mutable_panel_data()->mutable_backuptask()->set_id("0b5b8c1e-3f3a-4c55-9d6c-2a1f7e9b4d10");
  m->mutable_mail_data()->set_task_name("Nightly");
  m->mutable_mail_data()->set_task_id("0b5b8c1e-3f3a-4c55-9d6c-2a1f7e9b4d10");
  m->mutable_mail_data()->set_task_type("offsite");
  service_->Report(std::move(m));
  ASSERT_TRUE(platform::testing::Eventually([&] { return mail_->Sent().size() == 1; }, 10s));
  // Needs no wait of its own: mails go out after the insert, so the row is already there once the
  // mail has been seen.
  EXPECT_EQ(Rows("BackupTaskFailedDrivesNFSIsolatedV1"), 1);

  const SentMail sent = mail_->Sent().front();
  EXPECT_EQ(sent.alarm_id, "settings.remote.backup.task.run.drives.nfs.isolated");
  EXPECT_EQ(sent.template_name, "drive-app-remote-backup-task-run-drives-nfs-isolated");
  EXPECT_EQ(sent.type, "sundrel.sysevent.BackupTaskFailedDrivesNFSIsolatedV1.MailData");
  sysevent::BackupTaskFailedDrivesNFSIsolatedV1::MailData mail;
  // The bytes are parsed as the type whose name was checked just above.
  ASSERT_TRUE(mail.ParseFromString(sent.bytes));
  EXPECT_EQ(mail.ShortDebugString(),
            R"(task_name: "Nightly" task_id: "0b5b8c1e-3f3a-4c55-9d6c-2a1f7e9b4d10" task_type: "offsite")");

  // The stored row keeps the data and the task reference, not the mail data.
  auto row = db().MustQueryRow(
      "SELECT data, panel_data FROM system_events WHERE event_name = 'BackupTaskFailedDrivesNFSIsolatedV1'");
  sysevent::BackupTaskFailedDrivesNFSIsolatedV1::Data data;
  const auto bytes = row.Get<vask::database::Bytes>(0);
  ASSERT_TRUE(data.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  // The debug string lists each field that is set, so this comparison also fails if something
  // beyond the task name was stored.
  EXPECT_EQ(data.ShortDebugString(), R"(task: "Nightly")");
  sysevent::BackupTaskFailedDrivesNFSIsolatedV1::PanelData panel;
  const auto panel_bytes = row.Get<vask::database::Bytes>(1);
  ASSERT_TRUE(panel.ParseFromArray(panel_bytes.data(), static_cast<int>(panel_bytes.size())));
  EXPECT_EQ(panel.backuptask().id(), "0b5b8c1e-3f3a-4c55-9d6c-2a1f7e9b4d10");
}

}  // namespace
}  // namespace sundrel::syseventservice
