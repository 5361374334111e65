// The start-up wiring over a real PostgreSQL and a real application: the
// handle every handler uses is the one the wiring sizes, and the managers the
// wiring builds are there and connected.
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/latest_migration.h"
#include "cmd/sundrel/nfs_family.h"
#include "internal/analytics/manager.h"
#include "internal/consolebackup/service.h"
#include "internal/service/manager.h"
#include "internal/service/nfs/helper.h"
#include "internal/zdchelper/config.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/backup/manager.h"
#include "orvane/internal/core/core.h"
#include "internal/nlpgo/client.h"
#include "internal/storage/service.h"
#include "pkg/zdstream/stream.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/server.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vask::database::testing::ServerSessions;

using sundrel::cmd::testing::LatestMigration;

// The maker's trace service: counts the traces it accepts.
class TraceSink {
 public:
  // Listens on port 0, so the system picks a free port and parallel runs do not collide. The real
  // number is known only once the server has started, which is why URL() asks the server for it.
  TraceSink()
      : server_({.address = "127.0.0.1", .port = 0}, [this](vask::http::server::ResponseWriter& w,
                                                            vask::http::server::Request& r) {
          // Other paths get the same 202 but are not counted. The crash report address in the
          // test's configuration points at this server too, and must not raise the trace count by
          // itself.
          if (r.path == "/traces") {
            std::lock_guard lock(mu_);
            ++traces_;
            cv_.notify_all();
          }
          w.WriteHeader(202);
        }) {
    server_.Start();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  // Takes the lock because the handler may be raising the count on a server thread at the same
  // moment.
  int Traces() {
    std::lock_guard lock(mu_);
    return traces_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int traces_ = 0;
  // Declared last, so it is destroyed first, while the mutex, the condition variable and the count
  // that its handler uses still exist.
  vask::http::server::Server server_;
};

// Gives each test its own database, folder and application. InitApplication is left to the test,
// so that it can change the configuration or look at the application before the wiring.
class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = vask::database::testing::RequireServer();
    // Without a server app_ stays null, which is why each test begins by checking it. The folder
    // path stays empty as well, and TearDown uses that to see there is nothing to remove.
    if (!server_) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server_);
    // The random number keeps the folders of runs on the same machine apart.
    dir_ = fs::temp_directory_path() / ("wiring-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");
    const auto& s = temp_->Settings();
    // The whole configuration of the program under test. The migration version is read from the
    // migrations folder, so a new migration needs no change here. Both analytics addresses lead to
    // the local sink, and the socket, logs and stream lie in the test's own folder.
    config_ = {
        {"log", {{"level", "info"}, {"folder", (dir_ / "log").string()}, {"errorLog", (dir_ / "log" / "error.log").string()}}},
        {"database", {{"dialect", "postgres"}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
                      {"password", s.password}, {"db", s.db}}},
        {"migration", {{"path", SUNDREL_MIGRATIONS_DIR}, {"version", LatestMigration(SUNDREL_MIGRATIONS_DIR)}}},
        {"manifest", {{"name", "sundrel"}, {"version", "0.0.0-test"}}},
        {"zdc", {{"socket", (dir_ / "zdcd.sock").string()}}},
        {"ncore", {{"host", "127.0.0.1:1"}, {"grpcAddress", "127.0.0.1:1"}}},
        {"nlpgo", {{"port", 1}, {"getUsersCacheExpiration", "30s"}}},
        {"analytics", {{"traceURL", sink_.URL()}, {"crashReportURL", sink_.URL()}, {"retryLimit", 1}}},
        {"services", {{"defaultEnabled", {"smb"}}}},
        {"messageStream", {{"dir", (dir_ / "stream").string()}}},
        {"backup", {{"dir", "backup"}}},
        {"adoption", {{"enable", false}, {"maxInterfaces", 4}}},
    };
    Make();
  }
  void TearDown() override {
    // The application goes before the temporary database, so that its connections are closed by
    // the time the database is given up. A test that has already called Stop() is no problem,
    // since the second call finds null pointers.
    Stop();
    temp_.reset();
    if (dir_.empty()) return;
    // The program's logs of a failed test stay for whoever looks into it.
    if (HasFailure()) {
      std::cerr << "wiring test logs kept in " << (dir_ / "log").string() << "\n";
      return;
    }
    fs::remove_all(dir_);
  }
  // The application takes the configuration as it is at this moment. A test that edits config_
  // afterwards has to stop and make the application again for the edit to count.
  void Make() { app_ = std::make_unique<orvane::application::Application>(orvane::core::New(config_)); }
  // The program's stop: the teardowns, then the framework.
  void Stop() {
    // The teardowns need the application's logger and the managers they stop, so they run before
    // either pointer is reset.
    if (s_ && app_) s_->teardowns.Run(app_->Logger("app"));
    // The wiring goes before the application it was built on. It is null from here on, so a test
    // that wires again has to make a new Sundrel first.
    s_.reset();
    if (app_) app_->Disconnect();
    app_.reset();
  }

  std::optional<vask::database::testing::ServerSettings> server_;
  // Declared before app_ and s_, so it outlives both and can still take a trace sent while they
  // shut down.
  TraceSink sink_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path dir_;
  nlohmann::json config_;
  std::unique_ptr<orvane::application::Application> app_;
  // Made together with the fixture, so a test that keeps the default configuration can go straight
  // to InitApplication.
  std::unique_ptr<Sundrel> s_ = std::make_unique<Sundrel>();
};

// The database's sessions as "pid state application backend_start", for a
// failure message.
std::string SessionList(vask::database::DB& monitor) {
  // The query leaves out the monitor's own session by its backend pid, and coalesces the state,
  // which PostgreSQL may report as null.
  std::string out;
  for (const auto& row : monitor.Query(
           "SELECT pid, coalesce(state, ''), application_name, backend_start::text FROM pg_stat_activity "
           "WHERE datname = current_database() AND pid <> pg_backend_pid() ORDER BY pid")) {
    out += "\n  " + std::to_string(row.Get<int>(0)) + " " + row.Get<std::string>(1) + " " +
           row.Get<std::string>(2) + " " + row.Get<std::string>(3);
  }
  return out;
}

// Polls `sample` until it gives the same value `runs` times in a row, 50 ms
// apart, or `limit` has passed; the last value.
int Settle(const std::function<int()>& sample, int runs, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int last = sample();
  // The first sample counts as a run of one. With runs at 5, the samples 4, 3, 3, 3, 3, 3 give
  // runs of 1, 1, 2, 3, 4, 5, and 3 is returned after five sleeps. At the time limit the last
  // value comes back even though it has not settled, so callers can't tell the two cases apart.
  for (int same = 1; same < runs && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    int now = sample();
    same = now == last ? same + 1 : 1;
    last = now;
  }
  return last;
}

// Puts 75 one-second queries on a handle limited to 60 connections, and watches the count from the
// pool's side and from the server's. Afterwards it checks that the pool shrinks to 30 idle
// connections.
TEST_F(WiringTest, ProcessWideHandleKeepsToSixtyOpenAndThirtyIdle) {
  if (!app_) return;
  InitApplication(*app_, *s_);
  auto db = app_->RawDB();
  ASSERT_TRUE(db);

  // A connection of its own, so that counting sessions neither waits for nor uses up a place in
  // the pool under test.
  auto monitor = temp_->Open();
  // Sessions of the database that are not the handle's (the migrator's, and
  // whatever the start-up opened), once those that are closing have gone.
  const int others = Settle([&] { return ServerSessions(*monitor) - db->Stats().open; }, 5, 20s);
  std::atomic<bool> done{false};
  std::atomic<int> peak_server{0};
  std::atomic<int> peak_pool{0};
  // Samples every 5 ms while the load runs. Only this thread writes the two peaks, so a separate
  // load and store lose no update; the main thread reads them after the join.
  std::thread watch([&] {
    while (!done.load()) {
      peak_server = std::max(peak_server.load(), ServerSessions(*monitor));
      peak_pool = std::max(peak_pool.load(), db->Stats().open);
      std::this_thread::sleep_for(5ms);
    }
  });
  // More users than the limit, each holding its connection long enough for
  // the others to connect on a loaded machine.
  std::vector<std::thread> users;
  // With 60 places, 15 of the 75 queries have to wait for a connection, so the load lasts about
  // two seconds and the limit is really reached for.
  for (int i = 0; i < 75; ++i) {
    users.emplace_back([&] { db->Exec("SELECT pg_sleep(1)"); });
  }
  for (auto& t : users) t.join();
  // Set only after the users are joined, so the watcher covers the whole load.
  done = true;
  watch.join();
  SCOPED_TRACE("sessions not the handle's before the load: " + std::to_string(others));

  // Guards against an empty pass: if the threads ran one after another, the upper limits below
  // would hold without proving anything. The bound is 50 and not 60 to leave room for a slow
  // machine.
  EXPECT_GE(peak_pool.load(), 50);  // the users did run side by side
  EXPECT_LE(peak_pool.load(), 60);
  EXPECT_LE(peak_server.load(), 60 + others);
  // The pool and the server are counted once they have settled: a closed
  // connection's backend leaves the server's list a moment later.
  auto stats = db->Stats();
  // Waits for the pool and the server to agree, at most 20 seconds. Running out of time is no
  // failure here; the expectations below then report the last numbers seen.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int sessions = ServerSessions(*monitor);
  while (std::chrono::steady_clock::now() < deadline &&
         (stats.open != 30 || stats.idle != 30 || sessions != 30 + others)) {
    std::this_thread::sleep_for(20ms);
    stats = db->Stats();
    sessions = ServerSessions(*monitor);
  }
  EXPECT_EQ(stats.max_open, 60);
  EXPECT_EQ(stats.max_idle, 30);
  EXPECT_EQ(stats.idle, 30);
  EXPECT_EQ(stats.open, 30);
  EXPECT_EQ(sessions, 30 + others) << "sessions:" << SessionList(*monitor);
}

// Follows the process-wide error sender through three stages: before the wiring, during it and
// after the stop. Only the middle one may reach the sink.
TEST_F(WiringTest, ErrorSenderReportsOnlyWhileTheWiringLives) {
  if (!app_) return;
  sundrel::analytics::DefaultErrorSender().SendGeneralError("before");
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->events && s_->events->Analytics());
  sundrel::analytics::DefaultErrorSender().SendGeneralError("during");
  // The total of one also shows that "before" was not sent, nor held back and delivered later.
  // There is no wait before this check, so it relies on the trace having arrived when
  // SendGeneralError returns.
  EXPECT_EQ(sink_.Traces(), 1) << "one trace, sent through the framework's analytics";

  // Runs the teardowns, among them the one that uninstalls the error sender. The default sender
  // can still be called afterwards, but nothing more reaches the sink.
  Stop();
  sundrel::analytics::DefaultErrorSender().SendGeneralError("after");
  EXPECT_EQ(sink_.Traces(), 1);
}

// InitApplication is expected to fill in the file system type in the console context; the test's
// configuration does not mention it.
TEST_F(WiringTest, SetsTheStorageFileSystemTypeBeforeTheManagers) {
  if (!app_) return;
  InitApplication(*app_, *s_);
  EXPECT_EQ(s_->console.file_system_type, sundrel::storage::kFileSystemTypeBtrfs);
}

// The "zdc" section is read once into the console context, and the managers
// built from it get its values.
TEST_F(WiringTest, ReadsTheDriveConfigSettingsIntoTheConsoleContext) {
  if (!app_) return;
  // The group id and the NFS user name are left out on purpose, to see what a missing key turns
  // into: the default of Config for the id, an empty text for the name.
  config_["zdc"]["driveUser"] = "drives";
  config_["zdc"]["driveUserId"] = 2001;
  config_["zdc"]["nfsUserId"] = 2002;
  config_["zdc"]["realtimeQuotaThrottleTime"] = "1.5s";
  // The application from SetUp already has the old configuration, so it is stopped and made anew
  // before the wiring reads these values.
  Stop();
  Make();
  s_ = std::make_unique<Sundrel>();
  InitApplication(*app_, *s_);
  EXPECT_EQ(s_->console.zdc.drive_user, "drives");
  EXPECT_EQ(s_->console.zdc.drive_user_id, 2001u);
  EXPECT_EQ(s_->console.zdc.drive_group_id, sundrel::zdchelper::Config{}.drive_group_id) << "an id left out";
  EXPECT_EQ(s_->console.zdc.nfs_user, "") << "a text left out";
  // A fraction of a second has to survive the parsing: "1.5s" becomes 1500 ms, not 1 s.
  EXPECT_EQ(s_->console.zdc.realtime_quota_throttle_time, 1500ms);
  ASSERT_TRUE(s_->nfs);
  // Checks that the values reach a manager and not just the context. The anonymous user is the
  // nfsUserId, 2002, and the anonymous group is the number given as driveUserId, 2001.
  EXPECT_EQ(s_->nfs->Exports().squash_ids().anon_uid, 2002u);
  EXPECT_EQ(s_->nfs->Exports().squash_ids().anon_gid, 2001u);
}

TEST_F(WiringTest, BuildsTheDirectoryClientServicesAndTheirSetUpStep) {
  if (!app_) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->directory);
  ASSERT_TRUE(s_->events && s_->events->SharedCenter());
  ASSERT_TRUE(s_->system_services && s_->system_services->SharedServices());
  // Only the presence of the step matters here; the test of the start-up order below fixes its
  // place among the others.
  auto names = s_->pre_setup.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "set default enabled services"), names.end());
  // SMB and Time Machine are the manager's own; the set-up step goes on
  // whatever a default-enabled service answers.
  EXPECT_NO_THROW(s_->system_services->SharedServices()->GetService("smb"));
  EXPECT_NO_THROW(s_->system_services->SharedServices()->GetService("time-machine"));
  EXPECT_NO_THROW(s_->system_services->SharedServices()->GetService("nfs"));
  // Runs the real steps, with "smb" as the one default-enabled service. An exception that got out
  // of a step would fail the test here.
  s_->pre_setup.Run(app_->Logger("app"));
}

// The order the managers start and stop in is the order the wiring registers
// their teardowns, phase steps and cron jobs.
TEST_F(WiringTest, RegistersTeardownsPhaseStepsAndCronJobsInStartUpOrder) {
  // The lists below are compared whole, so adding, renaming or moving a teardown, phase step or
  // cron job in the wiring means changing them too.
  if (!app_) return;
  // Each job fires on a second of its own, so its entry tells which job it is.
  config_["fileActivity"]["retentionSchedule"] = "1 0 3 * * *";
  // The first of the six fields is the second. The numbers are unique but not in start-up order,
  // so a job that is registered in another place changes the sequence checked at the end.
  config_["systemEvent"]["retentionSchedule"] = "2 0 3 * * *";
  config_["userservice"]["syncUsersSchedule"] = "3 0 3 * * *";
  config_["userservice"]["syncGroupsSchedule"] = "6 0 3 * * *";
  config_["fileSharing"]["passwordAuth"]["attemptCleanupSchedule"] = "4 0 3 * * *";
  config_["fileSharing"]["clean"]["schedule"] = "5 0 3 * * *";
  config_["storageUsageMonitor"]["schedule"] = "7 0 3 * * *";
  config_["dataRetention"]["schedule"] = "8 0 3 * * *";
  config_["subvolCleaner"]["schedule"] = "10 0 3 * * *";
  config_["remoteBackup"]["checkTaskRuns"]["schedule"] = "9 0 3 * * *";
  config_["snapshot"]["schedule"] = "11 0 3 * * *";
  config_["nfs"]["ensurePermSchedule"] = "12 0 3 * * *";
  config_["analytics"]["reportSchedule"] = "13 0 3 * * *";
  Stop();
  Make();
  s_ = std::make_unique<Sundrel>();
  InitApplication(*app_, *s_);

  using Names = std::vector<std::string>;
  EXPECT_EQ(s_->teardowns.Names(), (Names{
                                       "stopping subvol cleaner...",
                                       "stopping user service background tasks...",
                                       "stopping cron jobs...",
                                       "stopping system manager...",
                                       "closing configuration daemon client...",
                                       "stopping storage pool manager...",
                                       "disconnecting Storage Service...",
                                       "stopping file activity service...",
                                       "uninstalling error sender...",
                                       "stopping system event related services...",
                                       "stopping alarm trigger cleaner...",
                                       "stopping realtime drive quotas...",
                                       "closing message stream...",
                                       "disconnecting file service...",
                                       "stopping group service...",
                                       "stopping personal drive transfers...",
                                       "stopping nid event manager...",
                                       "stopping ad integration...",
                                       "stopping file sharing pool expire watcher...",
                                       "stopping iostat manager...",
                                       "stopping disk stat manager...",
                                       "stopping iSCSI service...",
                                       "stopping remote backup worker...",
                                       "stopping recycle manager...",
                                       "stopping online users manager...",
                                       "stopping instant support...",
                                       "stopping websocket rpc router...",
                                       "closing file-system watcher...",
                                       "waiting for background snapshot tasks...",
                                       "stopping oauth2 sign-ins...",
                                       "stopping internal api service...",
                                       "stopping analytics connection records...",
                                   }));
  EXPECT_EQ(s_->pre_setup.Names(), (Names{"update alarm manifest", "set default enabled services",
                                              "create default shared drive", "ad integration pre setup"}));
  EXPECT_EQ(s_->post_setup.Names(), (Names{
                                        "start system event service",
                                        "initialize alarm manager",
                                        "regenerate shared drive samba configs",
                                        "file sharing single-link-per-file migration",
                                        "file sharing orphaned creator migration",
                                        "remote backup legacy account",
                                        "remote backup accounts migration",
                                    }));
  EXPECT_EQ(s_->after_setup.Names(), (Names{"start cron jobs", "update storage profile names", "sync samba permissions",
                                            "report user assignments", "sync shadow users", "sync user shares",
                                            "update nid global credentials on start", "start ad integration",
                                            "sync recycle bin"}));

  auto entries = s_->cron->Entries();
  // Sorting by id puts the jobs in the order they were registered, whatever order Entries() gives
  // them in.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<long> seconds;
  for (const auto& entry : entries) {
    // A job without a next run would have no time to read below, so the test ends here instead of
    // using an empty optional.
    ASSERT_TRUE(entry.next_run);
    // The remainder by 60 gives back the second field: a job set to "10 0 3 * * *" next runs at
    // 03:00:10 and yields 10. Time zones shift by whole minutes, so they do not affect it.
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(entry.next_run->time_since_epoch()).count() % 60);
  }
  EXPECT_EQ(seconds, (std::vector<long>{1, 2, 10, 12, 6, 3, 4, 5, 11, 7, 8, 9, 13}))
      << "file activity retention, system event retention, subvol cleaner, nfs permission repair, group sync, "
         "user sync, attempt clean-up, "
         "link clean-up, snapshot routine, usage monitor, data retention, remote backup task runs, analytics report";
}

// Publishes with no consumer registered, stops the program and wires a second one on the same
// folder. The message can only come from what the first run left on disk.
TEST_F(WiringTest, StreamKeepsAMessageAcrossARestartInTheConfiguredFolder) {
  if (!app_) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->system_services && s_->system_services->Stream()) << "the configured folder opens";
  // Publish takes the full subject, prefix included, while RegisterRaw further down is given the
  // bare name.
  s_->system_services->Stream()->Publish(std::string(sundrel::zdstream::kSubjectPrefix) + "WIRING-TEST", "kept");
  Stop();
  // Looked at after the stop, when the teardown has closed the stream, so this is what a restart
  // would find.
  EXPECT_TRUE(fs::exists(dir_ / "stream")) << "the stream lives in the configured folder";
  EXPECT_FALSE(fs::is_empty(dir_ / "stream"));

  Make();
  s_ = std::make_unique<Sundrel>();
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->system_services && s_->system_services->Stream());
  // These three are declared before the publisher, whose callback refers to them, so they are
  // destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto publisher = sundrel::zdstream::RegisterRaw(s_->system_services->Stream().get(), app_->Logger("test"), "WIRING-TEST",
                                                  [&](const vask::ctx::Context&, const std::string& payload) {
                                                    // The callback may come from another thread, hence
                                                    // the lock around the list and the wake-up for the
                                                    // wait below.
                                                    std::lock_guard lock(mu);
                                                    got.push_back(payload);
                                                    cv.notify_all();
                                                  });
  std::unique_lock lock(mu);
  // The predicate is checked before waiting, so a message delivered before this line is not
  // missed.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"kept"});
}

// An ordinary file stands where the folder should be, so opening the stream fails. The family logs
// that and leaves its stream empty, and InitApplication has to go on without throwing.
TEST_F(WiringTest, UnopenableStreamFolderFallsBackToMemory) {
  if (!app_) return;
  std::ofstream(dir_ / "not-a-folder") << "x";
  config_["messageStream"]["dir"] = (dir_ / "not-a-folder").string();
  Stop();
  Make();
  s_ = std::make_unique<Sundrel>();
  InitApplication(*app_, *s_);
  EXPECT_FALSE(s_->system_services && s_->system_services->Stream());
}

// Asks the framework for the same backup twice: before the wiring, when no service is set, and
// after it, when the console backup answers.
TEST_F(WiringTest, ConsoleBackupAnswersTheFrameworkBackup) {
  if (!app_) return;
  orvane::internal::backup::BackupRequest request;
  request.dir = (dir_ / "export").string();
  try {
    app_->BackupManager().Backup(request);
    ADD_FAILURE() << "no service before the wiring";
  } catch (const std::exception& e) {
    // The error code is checked, not just that something was thrown, so a failure for another
    // reason does not pass.
    EXPECT_TRUE(vask::errors::HasCode(e, orvane::backup::kErrNoBackupService)) << e.what();
  }

  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->system_services && s_->system_services->ConsoleBackup());
  // An exception here fails the test, since nothing catches it. The files are then expected in the
  // folder named by the request.
  app_->BackupManager().Backup(request);
  for (const char* file : {"personal_drive_snapshots.json", "shared_drive_snapshots.json", "console.json"}) {
    EXPECT_TRUE(fs::exists(dir_ / "export" / file)) << file;
  }
}

// The two managers belong to the application and depend on its configuration alone, so the test
// never runs the wiring. SetUp has adoption switched off, which gives the first half.
TEST_F(WiringTest, DiscoveryAndAdoptionExistOnlyWhenEnabled) {
  if (!app_) return;
  EXPECT_EQ(app_->DiscoveryManager(), nullptr);
  EXPECT_EQ(app_->AdoptionManager(), nullptr);

  // This leaves s_ null too, which does no harm here because InitApplication is not called after
  // it.
  Stop();
  config_["adoption"]["enable"] = true;
  Make();
  EXPECT_NE(app_->DiscoveryManager(), nullptr);
  EXPECT_NE(app_->AdoptionManager(), nullptr);
}

}  // namespace
}  // namespace sundrel::cmd
