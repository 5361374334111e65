/*
 * Runs the console backup against a PostgreSQL database and real folders, mostly through the
 * framework's backup manager, which drives Restore and PostRestore and reports to a status
 * manager. The fixture migrates the schema, registers two snapshot services and wires them into
 * one ConsoleBackup; tests then add rows, export, disturb the rows or the files, restore and
 * compare. Outcomes are read back with ResultChecker or straight from the tables. The plain tests
 * at the end need no database and cover registry names, folder names and service paths.
 */
#include "internal/consolebackup/service.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/consolebackup/result_checker.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/backup/manager.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/files/read.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::consolebackup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vask::database::migrator::Runner;

// Schema version a test steps back to before restoring, so that PostRestore has migrations to
// apply. It must stay below the newest migration and still have the tables a restore writes.
constexpr std::int64_t kOlderSchema = 36;

// What the framework's backup manager tells the status manager.
class RecordingStatus : public orvane::status::Manager {
 public:
  void SetAdoptedDevicesCount(std::int64_t) override {}
  void SetReady() override {}
  void SetRestoreBusy() override { calls.push_back("BUSY"); }
  void SetRestorePercentage(std::int64_t p) override {
    calls.push_back(std::to_string(p));
    percentages.push_back(p);
  }
  void SetRestoreReady() override { calls.push_back("READY"); }
  void SetStopping() override {}
  orvane::status::Status Status() const override { return {}; }
  // Busy, ready and the percentages share one list, so a test can check what came first and last;
  // the list below holds the numbers alone.
  std::vector<std::string> calls;
  std::vector<std::int64_t> percentages;
};

// Gives each test a migrated database, a folder tree under root_ and a ConsoleBackup already
// handed to the framework's manager. The pool folders are only named here, not created.
class ConsoleBackupTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skipped or failed base SetUp leaves root_ empty, which TearDown checks before it removes
    // anything.
    if (IsSkipped() || HasFatalFailure()) return;
    Migrations().Up();
    // The temporary directory must itself be reachable without a link, since OpenExportFolder
    // refuses one anywhere on the way.
    root_ = fs::temp_directory_path() / ("consolebackup-" + temp().Name());
    fs::create_directories(root_);
    pools_ = {(root_ / "volume/p1/.srv/.sundrel").string(), (root_ / "volume/p2/.srv/.sundrel").string()};
    auto registry = std::make_shared<Registry>();
    // Reads pools_ at each call, so a test can add a pool after SetUp and the services still see
    // it.
    auto paths = [this] { return pools_; };
    // The order of the two registrations matters: a restore applies the personal drive file first,
    // and the tests that break the shared drive file rely on that to show a rollback.
    registry->Register(std::string(kPersonalDriveSnapshots),
                       NewPersonalDriveSnapshotService(log_.Logger(), "backup", paths, NewLocalFileOperator()));
    registry->Register(std::string(kSharedDriveSnapshots),
                       NewSharedDriveSnapshotService(log_.Logger(), "backup", paths, NewLocalFileOperator()));
    registry_ = registry;
    vask::database::ConnectionSettings cs{"postgres", settings().host, settings().port, settings().user,
                                          settings().password, settings().db};
    // The real migrator is used, up to the newest version found in the migrations folder, so
    // PostRestore is tested with actual schema changes.
    backup_ = std::make_shared<ConsoleBackup>(log_.Logger(), handle(), registry_, [] { return std::string("console-A"); },
                                              NewMigrateFn(log_.Logger(), cs, SUNDREL_MIGRATIONS_DIR, LatestVersion()));
    framework_.SetBackupService(backup_);
  }
  void TearDown() override {
    // The error_code form does not throw for a file system error, so the base TearDown still runs.
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    DatabaseTest::TearDown();
  }
  Runner Migrations() { return Runner("file://" + std::string(SUNDREL_MIGRATIONS_DIR), settings().Url()); }
  // Takes the highest number among the file names' first six characters: "000042_x.up.sql" counts
  // as 42, since stoll reads base ten despite the zeros. An entry that does not start with a
  // number makes it throw.
  static std::int64_t LatestVersion() {
    std::int64_t v = 0;
    for (const auto& e : fs::directory_iterator(SUNDREL_MIGRATIONS_DIR)) {
      v = std::max<std::int64_t>(v, std::stoll(e.path().filename().string().substr(0, 6)));
    }
    return v;
  }
  // Two personal drive snapshots of one user and one locked shared drive snapshot; the counts 2
  // and 1 in the tests come from here.
  void AddSnapshots() {
    db().Exec("INSERT INTO personal_drive_snapshots (id, name, user_id) VALUES "
              "('00000000-0000-4000-8000-0000000000a1', 'daily-1', '00000000-0000-4000-8000-000000000001'), "
              "('00000000-0000-4000-8000-0000000000a2', 'daily-2', '00000000-0000-4000-8000-000000000001')");
    db().Exec("INSERT INTO shared_drive_snapshots (id, name, locked, shared_drive_id) VALUES "
              "('00000000-0000-4000-8000-0000000000b1', 'team', true, '00000000-0000-4000-8000-000000000002')");
  }
  std::int64_t Count(const std::string& table) {
    return db().MustQueryRow("SELECT count(*) FROM " + table).Get<std::int64_t>(0);
  }
  std::string ExportDir() { return (root_ / "export").string(); }
  // Calls the backup directly, without the framework's manager, so it leaves no calls in status_.
  void Export() { backup_->Backup({false, ExportDir(), std::chrono::system_clock::now()}); }

  vask::logger::testing::LogCapture log_;
  fs::path root_;
  std::vector<std::string> pools_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<ConsoleBackup> backup_;
  RecordingStatus status_;
  // Built from log_ and status_, so it has to be declared after them: members are initialized in
  // declaration order.
  orvane::internal::backup::Manager framework_{log_.Logger(), status_};
};

TEST_F(ConsoleBackupTest, PersonalDriveSnapshotsWrittenUnderEveryPool) {
  AddSnapshots();
  // A pool whose service path is a plain file cannot be written: only logged.
  std::ofstream((root_ / "broken").string()) << "x";
  pools_.push_back((root_ / "broken").string());
  // The service is called directly, with no export folder. The copies it keeps under the pools are
  // named in the singular, personal_drive_snapshot.json, unlike the export's
  // personal_drive_snapshots.json.
  auto service = registry_->Get(kPersonalDriveSnapshots);
  auto when = vask::timeutil::ParseRFC3339("2026-03-04T05:06:07Z");
  auto data = service->Backup({false, "", when}, db());
  EXPECT_FALSE(data.cancel);
  for (const auto& pool : {pools_[0], pools_[1]}) {
    std::string content = vask::files::ReadFileLimited(pool + "/backup/personal_drive_snapshot.json", 1 << 20);
    EXPECT_EQ(content, data.json);
    auto j = json::parse(content);
    ASSERT_EQ(j["Snapshots"].size(), 2u);
    EXPECT_EQ(j["Snapshots"][0]["name"], "daily-1");
    EXPECT_EQ(j["Timestamp"], "2026-03-04T05:06:07Z");
  }
  // One unwritable pool costs one log line and neither stops the other pools nor fails the call.
  EXPECT_EQ(log_.Count("broken/backup/personal_drive_snapshot.json err"), 1);
  // Only the service that was called writes its copy.
  EXPECT_FALSE(fs::exists(pools_[0] + "/backup/shared_drive_snapshot.json"));
}

TEST_F(ConsoleBackupTest, SnapshotReadErrorIsReturned) {
  // Without its table the service cannot read its rows; that has to surface as an error and not as
  // an export with no snapshots.
  db().Exec("DROP TABLE personal_drive_snapshots");
  EXPECT_THROW(registry_->Get(kPersonalDriveSnapshots)->Backup({}, db()), vask::errors::Error);
}

TEST_F(ConsoleBackupTest, RestoreThroughFrameworkManager) {
  AddSnapshots();
  Export();
  EXPECT_TRUE(fs::exists(ExportDir() + "/personal_drive_snapshots.json"));
  EXPECT_TRUE(fs::exists(ExportDir() + "/shared_drive_snapshots.json"));
  EXPECT_TRUE(fs::exists(ExportDir() + "/console.json"));
  // The tables now differ from the export in three ways: a row is gone, a flag has changed and a
  // row was added. Getting 2, 1 and a locked snapshot back shows that a restore replaces the rows
  // rather than merging them.
  db().Exec("DELETE FROM personal_drive_snapshots WHERE name = 'daily-2'");
  db().Exec("UPDATE shared_drive_snapshots SET locked = false");
  db().Exec("INSERT INTO shared_drive_snapshots (id, name, shared_drive_id) VALUES "
            "('00000000-0000-4000-8000-0000000000b9', 'later', '00000000-0000-4000-8000-000000000002')");
  // Stepped back only after the export, so the restore itself runs on the older schema and the
  // version check below proves that PostRestore migrated.
  Migrations().Migrate(kOlderSchema);

  std::vector<int> order;
  backup_->AppendPostRestore({[&] { order.push_back(1); }, [&] { order.push_back(2); }});
  // The first of these throws; 3 still appears in the order because each function's failure is
  // caught on its own.
  backup_->AppendPostRestore({[&] { throw vask::errors::Internal("step failed"); }, [&] { order.push_back(3); }});
  framework_.Restore({ExportDir()});

  EXPECT_EQ(Count("personal_drive_snapshots"), 2);
  EXPECT_EQ(Count("shared_drive_snapshots"), 1);
  EXPECT_TRUE(db().MustQueryRow("SELECT locked FROM shared_drive_snapshots").Get<bool>(0));
  // The value is jsonb, so its text form keeps the quotes around the ID.
  EXPECT_EQ(db().MustQueryRow("SELECT value::text FROM key_values WHERE key = $1", {"last_restore_source_console_id"})
                .Get<std::string>(0),
            "\"console-A\"");
  EXPECT_EQ(Migrations().Version().version, LatestVersion());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(log_.Contains("info: all post restore functions are finished"));
  EXPECT_EQ(status_.calls.front(), "BUSY");
  EXPECT_EQ(status_.calls.back(), "READY");
  for (std::size_t i = 1; i < status_.percentages.size(); ++i) {
    EXPECT_GT(status_.percentages[i], status_.percentages[i - 1]);
  }
  // With two files present ConsoleBackup alone reports 10, 50, 90 and 95.
  EXPECT_GT(status_.percentages.size(), 3u);
  auto check = ResultChecker(handle()).IsLastRestoreSuccess();
  EXPECT_TRUE(check.success);
  EXPECT_FALSE(check.error);
}

TEST_F(ConsoleBackupTest, PartialRestoreStillRunsPostRestore) {
  AddSnapshots();
  Export();
  // One file less makes the restore partial: the personal drive rows are still committed, and the
  // error names the service left out.
  fs::remove(ExportDir() + "/shared_drive_snapshots.json");
  db().Exec("DELETE FROM personal_drive_snapshots");
  int ran = 0;
  backup_->AppendPostRestore({[&] { ++ran; }});
  try {
    framework_.Restore({ExportDir()});
    FAIL() << "no partial restore";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(orvane::backup::kErrPartialRestore)) << e.what();
    EXPECT_NE(std::string(e.what()).find("shared_drive_snapshots"), std::string::npos);
  }
  EXPECT_EQ(Count("personal_drive_snapshots"), 2);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log_.Contains("all post restore functions are finished"));
  EXPECT_EQ(status_.calls.back(), "READY");
  auto check = ResultChecker(handle()).IsLastRestoreSuccess();
  // The recorded row says failure, and there is no error because the row itself could be read.
  EXPECT_FALSE(check.success);
  EXPECT_FALSE(check.error);
}

TEST_F(ConsoleBackupTest, MalformedExportRollsEverythingBack) {
  AddSnapshots();
  Export();
  db().Exec("DELETE FROM personal_drive_snapshots");
  db().Exec("DELETE FROM shared_drive_snapshots");
  // The first file is applied before the second fails: both stay as they were.
  std::ofstream(ExportDir() + "/shared_drive_snapshots.json") << R"({"Snapshots": [{"id": "not-a-uuid"}]})";
  // The console ID is stored after all services have been applied, so a failing service must leave
  // this count unchanged.
  const auto key_values_before = Count("key_values");
  int ran = 0;
  backup_->AppendPostRestore({[&] { ++ran; }});
  EXPECT_THROW(framework_.Restore({ExportDir()}), vask::errors::Error);
  EXPECT_EQ(Count("personal_drive_snapshots"), 0);
  EXPECT_EQ(Count("shared_drive_snapshots"), 0);
  EXPECT_EQ(Count("key_values"), key_values_before);
  // A failed restore, unlike a partial one, neither runs the post-restore functions nor reports
  // ready.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(std::count(status_.calls.begin(), status_.calls.end(), "READY"), 0);
  // The row is there although the data was rolled back, because the outcome is recorded outside
  // the transaction.
  auto row = db().MustQueryRow("SELECT is_success, error_message FROM system_restore_results");
  EXPECT_FALSE(row.Get<bool>(0));
  EXPECT_NE(row.Get<std::string>(1).find("restore shared_drive_snapshots err"), std::string::npos);
}

TEST_F(ConsoleBackupTest, RestoreOfMissingFolderFails) {
  EXPECT_THROW(framework_.Restore({(root_ / "nothing").string()}), vask::errors::Error);
  // With no row at all the check would answer true, so false shows that even a folder that cannot
  // be opened is recorded as a failed restore.
  EXPECT_FALSE(ResultChecker(handle()).IsLastRestoreSuccess().success);
}

// The folder the console names is written beneath it and never through a
// link; a folder that cannot be made is refused as the caller's mistake,
// and no error names the machine's paths above it.
TEST_F(ConsoleBackupTest, AnExportWritesOnlyBeneathTheNamedFolderAndNeverThroughALink) {
  AddSnapshots();
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream((outside / "victim").string()) << "keep";
  fs::create_directory_symlink(outside, root_ / "link-to-outside");
  std::ofstream((root_ / "a-file").string()) << "x";
  fs::create_directories(root_ / "with-link");
  // This folder is a real one and opens; the link is the file the first service would write, so
  // the refusal comes from WriteExportFile.
  fs::create_symlink(outside / "victim", root_ / "with-link" / "personal_drive_snapshots.json");
  // The first three cases already fail in OpenExportFolder, before any service is asked for data.
  struct Case {
    const char* name;
    fs::path dir;
    const char* reason;
  } cases[] = {
      {"a link on the way", root_ / "link-to-outside" / "sub", "symbolic link"},
      {"the folder a link", root_ / "link-to-outside", "symbolic link"},
      {"a file on the way", root_ / "a-file" / "sub", "not a folder"},
      {"a file of the export a link", root_ / "with-link", "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      framework_.Backup({c.dir.string(), false});
      ADD_FAILURE() << "exported";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      // The folder is named by its place and last name only, so the test's root path must not show
      // up in the message.
      EXPECT_EQ(std::string(e.what()).find(root_.string()), std::string::npos) << e.what();
    }
  }
  // Neither a new file beside the victim nor a change to its content may result from the refused
  // exports.
  std::vector<std::string> in_outside;
  for (const auto& e : fs::directory_iterator(outside)) in_outside.push_back(e.path().filename().string());
  EXPECT_EQ(in_outside, std::vector<std::string>{"victim"});
  EXPECT_EQ(vask::files::ReadFileLimited((outside / "victim").string(), 64), "keep");
  EXPECT_FALSE(fs::exists(root_ / "a-file" / "sub"));
  // Missing folders are made.
  framework_.Backup({(root_ / "new" / "deeper").string(), false});
  EXPECT_TRUE(fs::is_regular_file(root_ / "new" / "deeper" / "console.json"));
}

// An import reads only the regular files of the expected names beneath the
// named folder: a link, a FIFO (never waited on) or a device is refused,
// naming the file and never quoting what it holds; nothing is restored.
TEST_F(ConsoleBackupTest, AnImportReadsOnlyRegularFilesOfTheNamedFolder) {
  AddSnapshots();
  Export();
  // Emptied so that the count of 0 after each case tells a refused restore from one that wrote
  // rows.
  db().Exec("DELETE FROM personal_drive_snapshots");
  const fs::path secret = root_ / "secret";
  std::ofstream(secret.string()) << "secret-first-line\nmore\n";
  const fs::path shared = fs::path(ExportDir()) / "shared_drive_snapshots.json";
  // Kept to put the file back after the cases and prove that the same export still restores.
  const std::string good = vask::files::ReadFileLimited(shared.string(), 1 << 20);
  // The link fails at open. The FIFO, the device and the folder are refused by the regular-file
  // check after it. The bad text passes the reading and fails in the service, when the personal
  // drive rows are already written and must be rolled back.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"a link to a file outside", [&] { fs::create_symlink(secret, shared); }, "symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(shared.c_str(), 0600), 0); }, "not a regular file"},
      {"a device",
       [&] {
         // A device node where one can be made (as root), else a FIFO again.
         if (::mknod(shared.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
           ASSERT_EQ(::mkfifo(shared.c_str(), 0600), 0);
         }
       },
       "not a regular file"},
      {"a folder", [&] { fs::create_directory(shared); }, "not a regular file"},
      {"text that is not JSON", [&] { std::ofstream(shared.string()) << "secret-first-line {"; }, "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name has to be free first: making a link or a FIFO fails when something is already
    // there.
    fs::remove(shared);
    c.make();
    auto restore = std::async(std::launch::async, [&] { framework_.Restore({ExportDir()}); });
    ASSERT_EQ(restore.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the restore waits";
    try {
      // get rethrows here what the restore threw in its own thread.
      restore.get();
      ADD_FAILURE() << "restored";
    } catch (const vask::errors::Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("shared_drive_snapshots"), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      // The secret's first line is also the start of the bad JSON, so this covers both a followed
      // link and a parse error that quotes its input.
      EXPECT_EQ(what.find("secret-first-line"), std::string::npos) << what;
      EXPECT_EQ(what.find(root_.string()), std::string::npos) << what;
    }
    EXPECT_EQ(Count("personal_drive_snapshots"), 0);
  }
  // The named folder itself through a link is refused before anything starts.
  fs::remove_all(shared);
  std::ofstream(shared.string()) << good;
  fs::create_directory_symlink(ExportDir(), root_ / "export-link");
  // CheckRestoreDir opens the folder without creating it, so a missing one is refused just as a
  // link is.
  EXPECT_THROW(framework_.CheckRestoreDir((root_ / "export-link").string()), vask::errors::Error);
  EXPECT_THROW(framework_.CheckRestoreDir((root_ / "none-such").string()), vask::errors::Error);
  EXPECT_NO_THROW(framework_.CheckRestoreDir(ExportDir()));
  // None of the refusals above left anything behind that hinders a restore of the intact export.
  framework_.Restore({ExportDir()});
  EXPECT_EQ(Count("personal_drive_snapshots"), 2);
}

TEST_F(ConsoleBackupTest, LastRestoreCheck) {
  // An empty table answers true together with an error, which is how a caller tells "never
  // restored" from "restored".
  auto empty = ResultChecker(handle()).IsLastRestoreSuccess();
  EXPECT_TRUE(empty.success);
  ASSERT_TRUE(empty.error);
  EXPECT_STREQ(empty.error->what(), "no restore record");
  EXPECT_TRUE(empty.error->Has(kErrNoRestoreRecord));

  // The older row succeeded and the newer one failed, so the expected false can only come from the
  // newer row.
  db().Exec("INSERT INTO system_restore_results (id, created_at, is_success) VALUES "
            "('00000000-0000-4000-8000-000000000c01', now() - interval '1 hour', true), "
            "('00000000-0000-4000-8000-000000000c02', now(), false)");
  auto newest = ResultChecker(handle()).IsLastRestoreSuccess();
  EXPECT_FALSE(newest.success);
  EXPECT_FALSE(newest.error);

  // Dropping the table makes the read itself fail: false with an error, unlike the recorded
  // failure above, which has none.
  db().Exec("DROP TABLE system_restore_results");
  auto broken = ResultChecker(handle()).IsLastRestoreSuccess();
  EXPECT_FALSE(broken.success);
  EXPECT_TRUE(broken.error);
}

TEST(RegistryTest, RefusesNamesItCannotKeep) {
  Registry r;
  vask::logger::testing::LogCapture log;
  // The service is only registered and never run, so it gets no paths or file operator.
  auto service = NewPersonalDriveSnapshotService(log.Logger(), "backup", nullptr, nullptr);
  r.Register("personal_drive_snapshots", service);
  // A name taken twice is a conflict, and so is "console", whose file would be the export's own
  // console.json. Empty, path-like or upper-case names are invalid.
  struct Case {
    const char* name;
    vask::errors::Kind kind;
  } cases[] = {{"personal_drive_snapshots", vask::errors::Kind::kConflict},
               {"console", vask::errors::Kind::kConflict},
               {"", vask::errors::Kind::kInvalid},
               {"../x", vask::errors::Kind::kInvalid},
               {"Upper", vask::errors::Kind::kInvalid}};
  for (const auto& c : cases) {
    try {
      r.Register(c.name, service);
      ADD_FAILURE() << c.name;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
  }
  // Just the first registration is left: a refused name is not stored.
  EXPECT_EQ(r.Services().size(), 1u);
}

TEST(SnapshotServiceTest, BackupDirMustBeOneFolderName) {
  vask::logger::testing::LogCapture log;
  // The name is checked when the service is built, so a bad one fails before any export runs.
  for (const char* dir : {"", ".", "..", "a/b", "/abs"}) {
    EXPECT_THROW(NewPersonalDriveSnapshotService(log.Logger(), dir, nullptr, nullptr), vask::errors::Error) << dir;
  }
}

// The pools the records are written under are those the slot holds when
// the export runs, not when the service was built.
TEST(SnapshotServiceTest, ServicePathsAreTheSlotsAtEachCall) {
  zdpath::ServicePaths paths;
  const ServicePathsFn list = ServicePathsOf(paths);
  // What the slot answers before anything has been exchanged into it.
  EXPECT_EQ(list(), std::vector<std::string>{"/srv/.sundrel"});
  paths.Exchange(std::make_shared<zdpath::ServicePathHelper>(zdpath::NewDummyServicePathDB(),
                                                             zdpath::NewConstantVolumeServicePaths("/pools/one"),
                                                             [] { return std::string(); }));
  // The same function object as before now answers the new path, so it looks into the slot each
  // time instead of keeping a copy.
  EXPECT_EQ(list(), std::vector<std::string>{"/pools/one"});
}

}  // namespace
}  // namespace sundrel::consolebackup
