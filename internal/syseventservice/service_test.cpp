#include "internal/syseventservice/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/eventcenter/center.h"
#include "platform/ncore/standin.h"
#include "internal/sysevent/report.h"
#include "platform/testing/eventually.h"
#include "proto/norvi/core/cloud_proxy/v1/api.pb.h"
#include "proto/norvi/core/console/v1/api.pb.h"
#include "proto/sysevent/activity_userAccess.pb.h"
#include "proto/sysevent/panel.pb.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::syseventservice {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;
using TimePoint = std::chrono::system_clock::time_point;
namespace console_v1 = norvi::core::console::v1;

// A clock that moves only when told to.
class TestClock {
 public:
  explicit TestClock(TimePoint start) : now_(start) {}
  TimePoint Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Locked because the test thread moves the clock while service threads may read it through
  // Options::now.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

// Every mail asked for, as "<alarm id> <template> <mail data>".
class RecordingMailSender : public MailSender {
 public:
  // Mail tasks may call this from threads other than the test's, hence the lock. A null payload is
  // written as "-", so an entry has its three parts in either case.
  void SendEventMail(const vask::ctx::Context&, const std::string& alarm_id, const std::string& template_name,
                     const google::protobuf::Message* data) override {
    std::lock_guard lock(mu_);
    mails_.push_back(alarm_id + " " + template_name + " " + (data ? data->ShortDebugString() : "-"));
  }
  // Hands out a copy, so a test can index or iterate the list while further mails are being
  // recorded.
  std::vector<std::string> Mails() const {
    std::lock_guard lock(mu_);
    return mails_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> mails_;
};

// A low-severity event without mail data: it is stored but neither uploaded nor mailed. The user
// name also sets the panel id, so Low("user0") carries the id "id-user0", which lets a test check
// data and panel_data separately.
std::unique_ptr<google::protobuf::Message> Low(const std::string& user) {
  auto m = std::make_unique<sysevent::SMBConnectivityEnabledV1>();
  m->mutable_data()->set_user(user);
  m->mutable_panel_data()->mutable_performedby()->set_id("id-" + user);
  return m;
}

// A high-severity event, the kind that is uploaded. The address is its one varying field, so a
// test can tell from it which report an upload came from.
std::unique_ptr<google::protobuf::Message> High(const std::string& address) {
  auto m = std::make_unique<sysevent::SharedLinkRemovedAfterFailedAttemptsV1>();
  m->mutable_data()->set_drive("Team");
  m->mutable_data()->set_path("/a.txt");
  m->mutable_data()->set_address(address);
  return m;
}

// An event whose definition names a mail. The user goes into both data and mail data, so text that
// is not valid UTF-8 spoils the encoding of the stored part while the mail data is still present.
std::unique_ptr<google::protobuf::Message> Mailed(const std::string& user) {
  auto m = std::make_unique<sysevent::NFSSharedDriveSquashOptionChangedV1>();
  m->mutable_data()->set_user(user);
  m->mutable_data()->set_drive("Team");
  m->mutable_mail_data()->set_user_name(user);
  return m;
}

console_v1::ConsoleStatusResponse Status(console_v1::TramelSystemLogState state) {
  console_v1::ConsoleStatusResponse r;
  r.mutable_tramel_info()->set_system_log_state(state);
  return r;
}

class SystemEventServiceTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. Without this line the migration would run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    core_ = std::make_unique<platform::ncore::StandIn>();
    core_->Start();
  }

  void TearDown() override {
    // The writer goes first because it still uses the core and the database, which the next two
    // lines take down.
    StopWriter();
    core_.reset();
    DatabaseTest::TearDown();
  }

  // Short intervals keep the tests quick: a partly filled batch waits 300 ms at most by this
  // setting, and a broken status stream is retried after 100 ms. The retention limit stays at its
  // default.
  std::unique_ptr<Service> NewService() {
    Options options;
    options.flush_interval = 300ms;
    options.status_retry = 100ms;
    options.now = [this] { return clock_.Now(); };
    return std::make_unique<Service>(options);
  }

  void Init(Service& service) { service.Init(log_.Logger(), handle(), core_->GrpcAddress(), mail_); }

  void StartWriter(Service& service) {
    // jthread passes its own stop token to the lambda, and the context carries it into Start, so
    // request_stop() is what ends the service loop. The service is captured by reference and must
    // outlive the thread.
    writer_ = std::jthread([&service](std::stop_token st) { service.Start(vask::ctx::Background().WithStopToken(st)); });
  }
  // Returns once the writer and every task it started have ended.
  void StopWriter() {
    // TearDown calls this again after tests that have already stopped their writer, and joining a
    // thread that is not joinable would throw.
    if (!writer_.joinable()) return;
    writer_.request_stop();
    writer_.join();
  }

  // With no name given it counts the whole table, otherwise the rows of one event.
  std::int64_t Rows(std::string_view name = {}) {
    if (name.empty()) return db().MustQueryRow("SELECT count(*) FROM system_events").Get<std::int64_t>(0);
    return db().MustQueryRow("SELECT count(*) FROM system_events WHERE event_name = $1", {name}).Get<std::int64_t>(0);
  }
  // Waits for at least n rows, so it can't show that there are no more than n. Tests that need the
  // exact number call Rows() again once the writer is stopped.
  bool WaitRows(std::int64_t n) {
    return Eventually([&] { return Rows() >= n; }, 10s, 10ms);
  }

  // Starts on a whole second, so that expected seconds and nanoseconds can be written out by hand.
  TestClock clock_{TimePoint(std::chrono::seconds(1'700'000'000))};
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<RecordingMailSender> mail_ = std::make_shared<RecordingMailSender>();
  std::unique_ptr<platform::ncore::StandIn> core_;
  // Declared last and so destroyed first: the destructor of a jthread requests a stop and joins,
  // while the clock, log, mail sender and core above still exist.
  std::jthread writer_;
};

// All 250 reports are queued before the writer starts, so the split into batches does not depend
// on how fast the two threads run.
TEST_F(SystemEventServiceTest, QueuedReportsAreWrittenInBatchesOfAHundred) {
  auto service = NewService();
  Init(*service);
  for (int i = 0; i < 250; ++i) {
    service->Report(Low("user" + std::to_string(i)));
    // Gives each report a time of its own. By the time the writer starts, the clock is 250 ms past
    // its start.
    clock_.Advance(1ms);
  }
  StartWriter(*service);
  ASSERT_TRUE(WaitRows(250));
  StopWriter();

  // One insert statement is one transaction: its rows share xmin.
  std::vector<std::int64_t> batches;
  for (const auto& row : db().Query("SELECT count(*) FROM system_events GROUP BY xmin::text ORDER BY min(id)")) {
    batches.push_back(row.Get<std::int64_t>(0));
  }
  // 250 queued events make two full batches and a rest of 50. Ordering the groups by their lowest
  // id puts them in the order of insertion.
  EXPECT_EQ(batches, (std::vector<std::int64_t>{100, 100, 50}));

  // Rows in report order, with the report time and the definition's numbers.
  auto first = db().MustQueryRow(
      "SELECT created_at, event_type, severity, data, panel_data FROM system_events ORDER BY id LIMIT 1");
  // The first report was made before the clock moved, so finding the start time here shows that
  // the time is taken in Report and not when the batch is written.
  EXPECT_EQ(first.Get<TimePoint>(0), TimePoint(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(first.Get<std::int32_t>(1), sysevent::TYPE_FILE_SERVICES);
  EXPECT_EQ(first.Get<std::int32_t>(2), sysevent::SEVERITY_LOW);
  sysevent::SMBConnectivityEnabledV1::Data data;
  auto bytes = first.Get<vask::database::Bytes>(3);
  ASSERT_TRUE(data.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(data.user(), "user0");
  sysevent::SMBConnectivityEnabledV1::PanelData panel;
  auto panel_bytes = first.Get<vask::database::Bytes>(4);
  ASSERT_TRUE(panel.ParseFromArray(panel_bytes.data(), static_cast<int>(panel_bytes.size())));
  EXPECT_EQ(panel.performedby().id(), "id-user0");
}

// Two services run one after the other on the same database: the first without a console status,
// the second while the status goes from enabled to disabled. Row counts therefore add up across
// both, to 2, then 4, then 5.
TEST_F(SystemEventServiceTest, OnlySevereEventsAreUploadedAndOnlyWhileTheConsoleAllowsIt) {
  auto& uploads = core_->Grpc().tramel_system_logs;

  // No status yet: the upload is off, and nothing says so.
  auto off = NewService();
  Init(*off);
  StartWriter(*off);
  off->Report(High("10.0.0.1"));
  off->Report(Low("ada"));
  ASSERT_TRUE(WaitRows(2));
  // Joining the writer also ends the tasks it started, so an upload still under way could not slip
  // past the check that there was none.
  StopWriter();
  EXPECT_TRUE(uploads.Requests().empty());
  EXPECT_FALSE(log_.Contains("tramel"));

  core_->Grpc().console_status.Set(Status(console_v1::TRAMEL_SYSTEM_LOG_STATE_ENABLED));
  auto on = NewService();
  Init(*on);
  StartWriter(*on);
  // The status arrives over a stream once the writer runs. A severe event reported before the flag
  // is set would be stored but not uploaded, and the wait for the upload below would time out.
  ASSERT_TRUE(Eventually([&] { return on->UploadEnabled(); }, 10s));
  // The column keeps microseconds: the upload carries the stored time, as
  // the log query will read it back.
  clock_.Advance(999'999'600ns);
  on->Report(High("10.0.0.2"));
  on->Report(Low("bob"));
  // Upload and insert are awaited separately; the 4 rows are two from the first service and two
  // from this one.
  ASSERT_TRUE(uploads.WaitCalls(1, 10s));
  ASSERT_TRUE(WaitRows(4));

  auto requests = uploads.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Two events were reported but the request holds one entry: the low one was filtered out before
  // the upload.
  ASSERT_EQ(requests[0].logs_size(), 1);
  const auto& entry = requests[0].logs(0);
  // The first service stored a severe event of the same name, so the highest id is needed to pick
  // the row for 10.0.0.2.
  auto stored = db().MustQueryRow(
      "SELECT id, created_at FROM system_events WHERE event_name = 'SharedLinkRemovedAfterFailedAttemptsV1' "
      "ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(entry.type(), "SharedLinkRemovedAfterFailedAttemptsV1");
  EXPECT_EQ(entry.component(), norvi::core::common::v1::COMPONENT_TYPE_SUNDREL);
  EXPECT_EQ(entry.version(), "1.0.0");
  EXPECT_EQ(entry.severity(), norvi::core::common::v1::SYSTEM_LOG_ENTRY_SEVERITY_HIGH);
  // Computed from the row as read back, which ties the uploaded id to the stored id and time
  // instead of the values held in memory.
  EXPECT_EQ(entry.uuid(), GenerateEventUUID(stored.Get<std::int64_t>(0), stored.Get<TimePoint>(1)));
  EXPECT_EQ(entry.timestamp().seconds(), 1'700'000'000);
  // The clock stood at 999'999'600 ns past the second. Cut to microseconds that is 999'999 us, or
  // 999'999'000 ns; rounding to the nearest would have carried into the next second and failed the
  // check above too.
  EXPECT_EQ(entry.timestamp().nanos(), 999'999'000);
  EXPECT_FALSE(entry.has_site_id());
  EXPECT_EQ(entry.data().fields().at("address").string_value(), "10.0.0.2");
  EXPECT_EQ(entry.data().fields().at("drive").string_value(), "Team");
  EXPECT_EQ(entry.data().fields().at("path").string_value(), "/a.txt");

  // Switched off again: logged once, and the next severe event stays home.
  core_->Grpc().console_status.Set(Status(console_v1::TRAMEL_SYSTEM_LOG_STATE_DISABLED));
  // The change has to reach the service before the next report, or that event could still be
  // uploaded under the old flag.
  ASSERT_TRUE(Eventually([&] { return !on->UploadEnabled(); }, 10s));
  on->Report(High("10.0.0.3"));
  ASSERT_TRUE(WaitRows(5));
  StopWriter();
  // Still the single request from before, checked after the join so that no upload is left
  // running.
  EXPECT_EQ(uploads.Requests().size(), 1u);
  // One line per change. The status stayed the same while events were being reported, and that
  // added no further lines.
  EXPECT_EQ(log_.Count("Tramel system log upload state changed, enabled=true"), 1);
  EXPECT_EQ(log_.Count("Tramel system log upload state changed, enabled=false"), 1);
}

TEST_F(SystemEventServiceTest, UploadRefusalsAreLoggedAndTheRowsStay) {
  core_->Grpc().console_status.Set(Status(console_v1::TRAMEL_SYSTEM_LOG_STATE_ENABLED));
  norvi::core::cloud_proxy::v1::TramelSystemLogsResponse refused;
  // The call itself succeeds and the refusal sits inside the reply, so the service has to look at
  // the response and not just at the gRPC status.
  refused.mutable_failure()->set_http_status_code(413);
  core_->Grpc().tramel_system_logs.SetReply(refused);
  auto service = NewService();
  Init(*service);
  StartWriter(*service);
  ASSERT_TRUE(Eventually([&] { return service->UploadEnabled(); }, 10s));
  service->Report(High("10.0.0.1"));
  // The low event takes no part in the upload; it shows that rows are kept for both kinds when the
  // upload is refused.
  service->Report(Low("ada"));
  ASSERT_TRUE(core_->Grpc().tramel_system_logs.WaitCalls(1, 10s));
  StopWriter();
  EXPECT_EQ(Rows(), 2);
  // The two reports may reach the writer in one cycle or in two.
  EXPECT_GE(log_.Count("events to tramel failed: send tramel system logs get failure result: "), 1)
      << testing::PrintToString(log_.Lines());
}

TEST_F(SystemEventServiceTest, ABrokenStatusStreamIsReopenedAndTheFlagKept) {
  auto& status = core_->Grpc().console_status;
  status.Set(Status(console_v1::TRAMEL_SYSTEM_LOG_STATE_ENABLED));
  auto service = NewService();
  Init(*service);
  StartWriter(*service);
  ASSERT_TRUE(Eventually([&] { return service->UploadEnabled(); }, 10s));
  // The state is cleared before the stream is broken, so the flag checked below rests on what the
  // service kept, not on a state set anew.
  status.ClearState();
  status.Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "core restarting"));
  // The first opening is the one that delivered the enabled state, so the second is the reopening
  // after the failure.
  ASSERT_TRUE(status.WaitOpened(2, 10s));
  EXPECT_TRUE(service->UploadEnabled());
  EXPECT_TRUE(log_.Contains("Console status monitor got error: receive message failed: "));
  StopWriter();
  // Cancellation ends the stream quietly.
  EXPECT_EQ(log_.Count("Console status monitor got error"), 1) << testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.Contains("System event service stopped"));
}

// Reports a null message, one without a definition, one that does not encode and one good one. All
// four are queued before the writer starts, so the bad ones are met together with the good one.
TEST_F(SystemEventServiceTest, BadMessagesAreLoggedAndNotStored) {
  auto service = NewService();
  Init(*service);
  service->Report(nullptr);
  service->Report(std::make_unique<sysevent::PanelDataUser>());  // no definition
  // Proto3 texts must be UTF-8: this data does not encode, but its mail goes
  // out with the batch, which has another event that is stored.
  service->Report(Mailed("\xff\xfe"));
  service->Report(Low("ada"));
  StartWriter(*service);
  ASSERT_TRUE(WaitRows(1));
  // The row can be visible before the mail task has run, so the mail needs a wait of its own. Low
  // carries no mail data, so the one mail must belong to the event that failed to encode.
  ASSERT_TRUE(Eventually([&] { return mail_->Mails().size() == 1; }, 10s));
  StopWriter();
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Rows("SMBConnectivityEnabledV1"), 1);
  EXPECT_EQ(log_.Count("Event definition PanelDataUser not found"), 1);
  EXPECT_EQ(log_.Count("Marshal event NFSSharedDriveSquashOptionChangedV1 failed: "), 1);
  // rfind with position 0 can match only at the very start, which makes this a prefix test on
  // alarm id and template. The mail data behind them is left out of the comparison.
  EXPECT_EQ(mail_->Mails()[0].rfind("settings.nfs.shared.drive.squash.option.changed "
                                    "drive-app-nfs-shared-drive-squash-option-changed ",
                                    0),
            0u);

  // A batch of which nothing encodes stores nothing and mails nothing.
  service->Report(Mailed("\xff"));
  // Starts the same service a second time: after a stop it can run again without another Init.
  StartWriter(*service);
  // The captured log is cumulative, so 2 means the earlier failure plus this one.
  ASSERT_TRUE(Eventually([&] { return log_.Count("Marshal event NFSSharedDriveSquashOptionChangedV1") == 2; }, 10s));
  StopWriter();
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(mail_->Mails().size(), 1u);
}

TEST_F(SystemEventServiceTest, AFailedInsertDropsTheWholeBatchAndItsMails) {
  auto service = NewService();
  Init(*service);
  // Renaming the table makes the insert fail while the connection stays good, and it can be undone
  // while the writer is running.
  db().Exec("ALTER TABLE system_events RENAME TO system_events_away");
  service->Report(Low("ada"));
  // Queued with the event above before the writer starts, so both fall into one batch, which the
  // "2 events" in the expected log line relies on.
  service->Report(Mailed("bob"));
  StartWriter(*service);
  ASSERT_TRUE(Eventually([&] { return log_.Contains("Batch insert 2 events failed: insert system events failed: "); },
                         10s));
  db().Exec("ALTER TABLE system_events_away RENAME TO system_events");
  // Shows that the writer survives the failure and goes on with new reports.
  service->Report(Low("carol"));
  ASSERT_TRUE(WaitRows(1));
  StopWriter();
  // Just carol's row: the two events of the failed batch were not tried again once the table was
  // back.
  EXPECT_EQ(Rows(), 1);
  EXPECT_TRUE(mail_->Mails().empty());
}

TEST_F(SystemEventServiceTest, MailsThroughTheUnavailableSenderAreLoggedAsFailures) {
  auto service = NewService();
  service->Init(log_.Logger(), handle(), core_->GrpcAddress(), NewUnavailableMailSender());
  service->Report(Mailed("ada"));
  StartWriter(*service);
  ASSERT_TRUE(WaitRows(1));
  // The mail goes out apart from the insert, so its failure may be logged after the row appears.
  // Joining the writer makes sure the line is there.
  StopWriter();
  EXPECT_TRUE(log_.Contains("failed to send event mail for NFSSharedDriveSquashOptionChangedV1: no mail sender"))
      << testing::PrintToString(log_.Lines());
}

// The calls differ before Init: Report drops the message, Start returns and Retention throws. The
// later part shows that these early calls do not keep the service from being initialised and
// started normally.
TEST_F(SystemEventServiceTest, BeforeInitReportsAreDroppedAndStartAndRetentionRefuse) {
  auto service = NewService();
  service->Report(Low("ada"));
  service->Start(vask::ctx::Background());  // returns at once
  EXPECT_TRUE(log_.Lines().empty());         // nothing was logged: no logger yet
  try {
    service->Retention(vask::ctx::Background());
    FAIL() << "retention ran before init";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "Service is not initialized");
  }
  Init(*service);
  StartWriter(*service);
  service->Report(Low("bob"));
  ASSERT_TRUE(WaitRows(1));
  StopWriter();
  // One row, bob's: the report made before Init was dropped and not held back for later.
  EXPECT_EQ(Rows(), 1);
}

// The event center takes the report while the service is still uninitialised and passes it on
// afterwards. Compare the test above, where a report made directly to such a service is lost.
TEST_F(SystemEventServiceTest, AReportHeldByTheEventCenterIsStoredWithItsDeliveryTime) {
  auto service = std::shared_ptr<Service>(NewService());
  eventcenter::EventCenter center(service);
  center.ReportNewEventOnly(Low("ada"));
  // Separates the time of the report from the time of delivery: the expected created_at is
  // 1'700'000'005 s, not 1'700'000'000 s.
  clock_.Advance(5s);
  const TimePoint delivered = clock_.Now();
  // Measured with the steady clock, since clock_ stands still here. Delivery by the center, the
  // 300 ms flush interval and the insert must together stay below the 1500 ms checked below.
  const auto init = std::chrono::steady_clock::now();
  Init(*service);
  StartWriter(*service);
  ASSERT_TRUE(WaitRows(1));
  const auto waited = std::chrono::steady_clock::now() - init;
  StopWriter();
  EXPECT_LT(waited, 1500ms);
  EXPECT_EQ(db().MustQueryRow("SELECT created_at FROM system_events").Get<TimePoint>(0), delivered);
}

// Works at the default limit: 4'999'999 events and 3 legacy rows are 5'000'002 records, and the 2
// that go both come from the legacy table, which leaves 5'000'000.
TEST_F(SystemEventServiceTest, RetentionDeletesTheOldestLegacyRowsFirst) {
  // Initialised first, so that the panel_data step finds an empty table.
  auto service = NewService();
  Init(*service);
  // Five million rows in seconds rather than minutes: no write-ahead log and
  // no secondary index while they go in; counting and deleting need neither.
  db().Exec("ALTER TABLE system_events SET UNLOGGED");
  db().Exec("DROP INDEX idx_system_events_created_at");
  db().Exec("DROP INDEX idx_system_events_event_type");
  db().Exec("DROP INDEX idx_system_events_created_at_id");
  db().Exec(
      "INSERT INTO system_events (created_at, event_type, event_name, severity, data) "
      "SELECT now(), 1, 'SMBConnectivityEnabledV1', 1, ''::bytea FROM generate_series(1, 4999999)");
  // Inserted out of order on purpose, so that the survivor is decided by created_at and not by
  // insertion order: days 3 and 2 are deleted, day 1 stays.
  for (int day : {3, 1, 2}) {
    db().Exec("INSERT INTO sys_logs (category, template_revision, message, created_at) "
              "VALUES ('settings', 1, $1, now() - make_interval(days => $2))",
              {"day " + std::to_string(day), day});
  }
  service->Retention(vask::ctx::Background());
  EXPECT_EQ(Rows(), 4999999);
  EXPECT_EQ(db().MustQueryRow("SELECT string_agg(message, ',') FROM sys_logs").Get<std::string>(0), "day 1");
  EXPECT_TRUE(log_.Contains("[Retention] 2,2 records has been deleted from sys_logs table"));
}

// With a limit of 100 over both tables, the excess comes out of the legacy rows first and out of
// system_events for the rest. For 104 events and 3 legacy rows the total is 107 and the excess 7:
// 3 legacy rows and 4 events go. For 95 and 10 the excess of 5 fits into the legacy rows, and 60
// and 40 meet the limit exactly, so nothing is deleted.
TEST_F(SystemEventServiceTest, RetentionDeletesSystemEventsForWhatTheLegacyLogCannotCover) {
  struct Case {
    int events;
    int legacy;
    std::int64_t events_left;
    std::int64_t legacy_left;
  };
  for (const Case& c : {Case{110, 0, 100, 0}, Case{95, 10, 95, 5}, Case{104, 3, 100, 0}, Case{60, 40, 60, 40}}) {
    SCOPED_TRACE(testing::Message() << c.events << " events, " << c.legacy << " legacy rows");
    // The cases share one database, so both tables are emptied before the next one.
    db().Exec("DELETE FROM system_events");
    db().Exec("DELETE FROM sys_logs");
    // now() is fixed within a statement, so row i is exactly i seconds old and row 1 is the
    // newest.
    db().Exec("INSERT INTO system_events (created_at, event_type, event_name, severity, data) "
              "SELECT now() - make_interval(secs => i), 1, 'x', 1, ''::bytea FROM generate_series(1, $1) AS i",
              {c.events});
    db().Exec("INSERT INTO sys_logs (category, template_revision, message, created_at) "
              "SELECT 'settings', 1, 'm', now() - make_interval(secs => i) FROM generate_series(1, $1) AS i",
              {c.legacy});
    Options options;
    options.retention_limit = 100;
    Service service(options);
    service.Init(log_.Logger(), handle(), core_->GrpcAddress(), mail_);
    service.Retention(vask::ctx::Background());
    EXPECT_EQ(Rows(), c.events_left);
    EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM sys_logs").Get<std::int64_t>(0), c.legacy_left);
    // With 100 rows left, the oldest kept one should be 99 s behind the newest. The bound of 99.5
    // s lies half a second beyond that, so a row that should have been deleted, 100 s or more
    // behind, would be counted.
    if (c.events_left < c.events) {
      // The newest stayed: they are one second apart, the newest first.
      EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM system_events WHERE created_at < "
                                  "(SELECT max(created_at) FROM system_events) - make_interval(secs => $1)",
                                  {static_cast<double>(c.events_left) - 0.5})
                    .Get<std::int64_t>(0),
                0);
    }
  }
}

TEST_F(SystemEventServiceTest, TheStartUpStepServesPackageReportsUntilItsTeardown) {
  // Default options, so the real clock and the regular intervals apply here.
  auto service = std::make_shared<Service>();
  Runner runner(service);
  runner.Start(log_.Logger(), handle(), "", mail_);
  EXPECT_TRUE(service->Initialized());
  // Goes through the free function with an explicit service instead of calling the service's own
  // method.
  sysevent::Report(service.get(), Low("ada"));
  ASSERT_TRUE(WaitRows(1));
  // The address left empty is the console core's default one, where nothing
  // listens here: the status monitor says so (its first attempt may come
  // after the first row on a loaded machine).
  EXPECT_TRUE(Eventually([&] { return log_.Contains("Console status monitor got error"); }, 10s, 10ms))
      << testing::PrintToString(log_.Lines());
  runner.Stop();
  EXPECT_TRUE(log_.Contains("System event service stopped"));
}

// Two wirings of one process, one after the other: each start-up step binds
// its service to its own database and logger.
TEST_F(SystemEventServiceTest, ASecondStartUpStepStoresInItsOwnDatabase) {
  // Declared before second_db, so the connection is released before the temporary database is.
  vask::database::testing::TempDatabase second(*vask::database::testing::ServerFromEnv());
  second.Migrate(SUNDREL_MIGRATIONS_DIR);
  std::shared_ptr<vask::database::DB> second_db = second.Open();
  // Protobuf writes a string field's bytes unchanged into the encoding, so a user can be found by
  // a byte search in data without decoding the rows.
  auto rows_in = [](vask::database::DB& db, const std::string& user) {
    return db.MustQueryRow("SELECT count(*) FROM system_events WHERE event_name = 'SMBConnectivityEnabledV1' "
                           "AND position($1::bytea IN data) > 0",
                           {user})
        .Get<std::int64_t>(0);
  };

  {
    // The block ends the life of the first runner and service before the second pair is built.
    auto service = std::make_shared<Service>();
    Runner first(service);
    first.Start(log_.Logger(), handle(), core_->GrpcAddress(), mail_);
    sysevent::Report(service.get(), Low("first-wiring"));
    ASSERT_TRUE(Eventually([&] { return rows_in(db(), "first-wiring") == 1; }, 10s, 10ms));
  }
  vask::logger::testing::LogCapture second_log;
  {
    auto service = std::make_shared<Service>();
    Runner again(service);
    again.Start(second_log.Logger(), second_db, core_->GrpcAddress(), mail_);
    EXPECT_TRUE(service->Initialized());
    sysevent::Report(service.get(), Low("second-wiring"));
    ASSERT_TRUE(Eventually([&] { return rows_in(*second_db, "second-wiring") == 1; }, 10s, 10ms));
    // While the writer runs, another initialisation leaves it bound as it is.
    service->Init(log_.Logger(), handle(), core_->GrpcAddress(), mail_);
    // Init has just been given the first database again. This report still has to land in the
    // second one, to which the running writer is bound.
    sysevent::Report(service.get(), Low("still-second"));
    ASSERT_TRUE(Eventually([&] { return rows_in(*second_db, "still-second") == 1; }, 10s, 10ms));
  }
  // The reverse checks: no event of one wiring may turn up in the other's database.
  EXPECT_EQ(rows_in(db(), "second-wiring"), 0);
  EXPECT_EQ(rows_in(db(), "still-second"), 0);
  EXPECT_EQ(rows_in(*second_db, "first-wiring"), 0);
  // Stop() was not called on the second runner, so this line shows that leaving the block ended
  // its writer.
  EXPECT_TRUE(second_log.Contains("System event service stopped"));
}

// The ids are pinned as literal strings because they must not change between builds: the same row
// id and time have to give the same id again, as the upload test above relies on.
TEST(GenerateEventUUIDTest, IsTheNameBasedIdOfRowIdAndMilliseconds) {
  EXPECT_EQ(GenerateEventUUID(1, TimePoint()), "b326e49a-2a42-5848-b18a-f51d006ea5bc");
  // Below a millisecond does not count.
  const TimePoint t = TimePoint(std::chrono::milliseconds(1'700'000'000'123)) + std::chrono::microseconds(999);
  EXPECT_EQ(GenerateEventUUID(42, t), "99da9348-0d6c-5e05-bc95-1b31fbfd4e4f");
  // The time t lies 999 us past the millisecond and still gives the same id as the bare
  // millisecond.
  EXPECT_EQ(GenerateEventUUID(42, t), GenerateEventUUID(42, TimePoint(std::chrono::milliseconds(1'700'000'000'123))));
}

}  // namespace
}  // namespace sundrel::syseventservice
