/*
 * Checks what a finished, started or progressing run sends out, using fakes in place of the
 * notification manager, the event service and the event handler. Each test hands a task and a run
 * to the reporter, whose background tasks call the fakes, and then compares what the fakes
 * recorded. Finish tasks are awaited with Wait, while legacy events, start and progress are polled
 * for because Wait does not cover them. The mapping from event type to catalog message is also
 * called directly, without a reporter.
 */
#include "internal/remotebackup/run_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/eventcenter/center.h"
#include "internal/remotebackup/errors.h"
#include "proto/sysevent/settings_backups.pb.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

using namespace std::chrono_literals;

// Keeps the catalog messages it is handed. The mutex is needed because reports arrive from
// background tasks while the test thread reads.
class Service : public eventcenter::EventService {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lock(mu);
    // A null message is dropped, so the size of messages counts real messages only.
    if (m) messages.push_back(std::move(m));
  }
  std::mutex mu;
  std::vector<std::unique_ptr<google::protobuf::Message>> messages;
};

// Records only the type of each legacy event, in the order of arrival.
class Handler : public eventcenter::EventHandler {
 public:
  void HandleEvents(const std::vector<model::SysEvent>& events) override {
    std::lock_guard lock(mu);
    for (const auto& e : events) types.push_back(e.type);
  }
  std::mutex mu;
  std::vector<std::string> types;
};

// Turns each client notification into a short string, so that a test can compare a whole sequence
// of calls at once.
class Notifier : public RunNotifier {
 public:
  void Started(const std::string& id, const std::string&) override { Add("started " + id); }
  void Progress(const std::string&, const std::string&, std::chrono::nanoseconds, double, double progress) override {
    // The cast drops the fraction: 50.0 is recorded as "progress 50", where to_string of the
    // double would give "progress 50.000000".
    Add("progress " + std::to_string(static_cast<int>(progress)));
  }
  void Succeeded(const std::string&, const std::string&) override { Add("succeeded"); }
  void PartiallySuccessful(const std::string&, const std::string&, const model::RemoteBackupTaskRun& r) override {
    Add("partially " + r.run.status);
  }
  void Failed(const std::string&, const std::string&, const model::RemoteBackupTaskRun& r) override {
    // at(0) throws on an empty list, so a run reported as failed must carry an error code.
    Add("failed " + r.run.error_codes.at(0));
  }
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Wires a reporter to the three fakes. Members are destroyed in reverse order, so reporter_ goes
// before the center, the fakes and the log its tasks use.
class RunEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    center_ = std::make_shared<eventcenter::EventCenter>(service_);
    handler_handle_ = center_->Attach(handler_);
    reporter_ = std::make_unique<RunReporter>(log_.Logger(), notifier_, center_);
    task_.basic.id = model::Uuid::NewRandom();
    task_.name = "Nightly";
    task_.remote.type = "rsync";
    // The address comes back as the source server in the rsync message checked further down.
    task_.remote.ip = "10.0.0.7";
  }
  // An empty code leaves error_codes empty, as in a run that succeeded.
  model::RemoteBackupTaskRun Run(std::string_view status, std::string code = {}) {
    model::RemoteBackupTaskRun r;
    r.run.status = std::string(status);
    if (!code.empty()) r.run.error_codes = {code};
    return r;
  }
  // Legacy events are handled in a task of their own.
  std::vector<std::string> LegacyTypes(std::size_t want) {
    // Polls up to 200 times with 10 ms between, about 2 seconds, until want types have arrived.
    // The inner scope frees the lock before the sleep, or the handler could not add its event.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(handler_->mu);
        if (handler_->types.size() >= want) return handler_->types;
      }
      std::this_thread::sleep_for(10ms);
    }
    // On a timeout the caller gets what did arrive, so its comparison shows the difference.
    std::lock_guard lock(handler_->mu);
    return handler_->types;
  }
  // EXPECT_EQ does not end the function, so at(0) guards the empty case by throwing. The reference
  // outlives the lock because the message stays owned by service_.
  const google::protobuf::Message& OnlyMessage() {
    std::lock_guard lock(service_->mu);
    EXPECT_EQ(service_->messages.size(), 1u);
    return *service_->messages.at(0);
  }

  vask::logger::testing::LogCapture log_{vask::logger::Level::kDebug};
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::observer::hooks::Handle handler_handle_;
  std::unique_ptr<RunReporter> reporter_;
  model::RemoteBackupTask task_;
};

// Without a run error the outcome is a completed one, sent as a catalog message, a legacy event
// and a client notification.
TEST_F(RunEvents, CompletedRun) {
  reporter_->SendFinishNotifAndEvents(nullptr, task_, Run(model::kRunStatusSucceeded));
  reporter_->Wait();
  // A dynamic_cast to a reference throws std::bad_cast on another message type, which fails the
  // test.
  const auto& m = dynamic_cast<const sysevent::BackupTaskCompletedV1&>(OnlyMessage());
  EXPECT_EQ(m.data().task(), "Nightly");
  EXPECT_EQ(m.panel_data().backuptask().id(), task_.basic.id.String());
  EXPECT_EQ(LegacyTypes(1), std::vector<std::string>{"remoteBackupTaskRunCompleted"});
  EXPECT_EQ(notifier_->calls, std::vector<std::string>{"succeeded"});
}

// The run's status decides over the error: a stop error is passed in, yet all three outputs say
// partially successful.
TEST_F(RunEvents, StoppedAfterDataIsPartiallySuccessful) {
  const auto stopped = ErrTaskStopped();
  reporter_->SendFinishNotifAndEvents(&stopped, task_, Run(model::kRunStatusPartiallySuccessful, "E_FAILED"));
  reporter_->Wait();
  EXPECT_NE(dynamic_cast<const sysevent::BackupTaskPartiallyCompletedV1*>(&OnlyMessage()), nullptr);
  EXPECT_EQ(LegacyTypes(1), std::vector<std::string>{"remoteBackupTaskRunPartiallySuccessful"});
  EXPECT_EQ(notifier_->calls, std::vector<std::string>{"partially partially-successful"});
}

// An NFS-isolation outcome has a catalog message and a client notification but no legacy event.
TEST_F(RunEvents, IsolatedDestinationReportsTheMessageAlone) {
  const auto isolated = ErrDstNFSIsolated();
  reporter_->SendFinishNotifAndEvents(&isolated, task_, Run(model::kRunStatusFailed, "E_DST_NFS_ISOLATED"));
  reporter_->Wait();
  const auto& m = dynamic_cast<const sysevent::BackupTaskFailedDestinationNFSIsolatedV1&>(OnlyMessage());
  EXPECT_EQ(m.mail_data().task_type(), "local");
  EXPECT_EQ(m.mail_data().task_name(), "Nightly");
  // The absence of an event cannot be waited for, so a stray one gets 50 ms to show up.
  // LegacyTypes(0) then returns at once, since any size satisfies a want of 0.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(LegacyTypes(0).empty());
  EXPECT_EQ(notifier_->calls, std::vector<std::string>{"failed E_DST_NFS_ISOLATED"});

  // The task type in the mail data follows the remote: "local" for the rsync task above, "offsite"
  // for smb.
  task_.remote.type = "smb";
  const auto msg = MapBackupTaskRunEventToProtobuf("remoteBackupTaskRunDrivesNFSIsolated", task_);
  EXPECT_EQ(dynamic_cast<const sysevent::BackupTaskFailedDrivesNFSIsolatedV1&>(*msg).mail_data().task_type(),
            "offsite");
}

// Covers the messages that carry more than the task, then checks that the remaining types map to a
// message at all.
TEST_F(RunEvents, MessagesWithFieldsOfTheirOwn) {
  const auto reauth = ErrReauthRequired();
  reporter_->SendFinishNotifAndEvents(&reauth, task_, Run(model::kRunStatusFailed, "E_NEED_REAUTH"));
  reporter_->Wait();
  EXPECT_EQ(dynamic_cast<const sysevent::BackupTaskFailedInvalidServerCredentialsV1&>(OnlyMessage()).data().servertype(),
            "Rsync");
  EXPECT_EQ(LegacyTypes(1), std::vector<std::string>{"remoteBackupTaskRunInvalidServerCredentials"});

  model::RemoteBackupTask smb = task_;
  smb.remote.type = "smb";
  auto m = MapBackupTaskRunEventToProtobuf("remoteBackupTaskRunInvalidServerCredentials", smb);
  EXPECT_EQ(dynamic_cast<const sysevent::BackupTaskFailedInvalidServerCredentialsV1&>(*m).data().servertype(),
            "CIFS/SMB");
  // The provider reads "Google Drive" although this task's remote is smb, so the remote type plays
  // no part in it.
  m = MapBackupTaskRunEventToProtobuf("remoteBackupTaskRunRateLimitExceeded", smb);
  EXPECT_EQ(dynamic_cast<const sysevent::BackupTaskFailedRateLimitExceededV1&>(*m).data().cloudprovider(),
            "Google Drive");
  m = MapBackupTaskRunEventToProtobuf("remoteBackupTaskRunRsyncSrcServerInaccessible", task_);
  EXPECT_EQ(dynamic_cast<const sysevent::BackupTaskFailedRsyncSourceServerInaccessibleV1&>(*m).data().sourceserver(),
            "10.0.0.7");
  // An unknown type gives null, which callers have to check before they use the message.
  EXPECT_EQ(MapBackupTaskRunEventToProtobuf("somethingElse", task_), nullptr);
  const std::vector<std::string> every = {
      "remoteBackupTaskRunFailed", "remoteBackupTaskRunConnFailed", "remoteBackupTaskRunAuthFailed",
      "remoteBackupTaskRunDstNotFound", "remoteBackupTaskRunSrcNotFound", "remoteBackupTaskRunMultiErrors",
      "remoteBackupTaskRunDstStorageFull", "remoteBackupTaskRunDrivesLocked",
      "remoteBackupTaskRunInvalidCloudCredentials", "remoteBackupTaskRunRemoteAccessDisabled",
      "remoteBackupTaskRunB2LimitExceeded", "remoteBackupTaskRunDstDriveLocked",
      "remoteBackupTaskRunDstDriveDeactivated", "remoteBackupTaskRunDstDriveEjected"};
  // The streamed type names the entry that failed, as the loop goes on after a failed EXPECT.
  for (const auto& t : every) EXPECT_NE(MapBackupTaskRunEventToProtobuf(t, task_), nullptr) << t;
}

TEST_F(RunEvents, StartProgressAndUnwiredHalves) {
  reporter_->SendStartNotif(task_);
  reporter_->SendProgressNotif(3s, 1000, 12.5, 50, task_);
  // Wait counts finish tasks only, so the two notifications are polled for, again for at most
  // about 2 seconds.
  for (int i = 0; i < 200 && notifier_->calls.size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Start and progress run as separate tasks and may arrive in either order; sorting makes the
  // comparison independent of it.
  std::sort(notifier_->calls.begin(), notifier_->calls.end());
  EXPECT_EQ(notifier_->calls, (std::vector<std::string>{"progress 50", "started " + task_.basic.id.String()}));

  RunReporter unwired(log_.Logger(), nullptr, nullptr);
  unwired.SendStartNotif(task_);
  unwired.SendFinishNotifAndEvents(nullptr, task_, Run(model::kRunStatusSucceeded));
  unwired.Wait();
  // The start and the finish each miss the notifier, which gives 2 lines, while only the finish
  // needs the center, which gives 1.
  EXPECT_EQ(log_.Count("no notification manager"), 2);
  EXPECT_EQ(log_.Count("no event center"), 1);
}

}  // namespace
}  // namespace sundrel::remotebackup
