// The framework routes on a running application (real sockets, a real
// database): the console backup exported and imported through them, with
// the status the console core reads while the import runs, and the other
// routes' answers.
#include "orvane/internal/application/framework_routes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/consolebackup/data_service.h"
#include "internal/consolebackup/service.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/backup/manager.h"
#include "orvane/internal/core/core.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"

namespace orvane::application {
namespace {

namespace fs = std::filesystem;
namespace cb = sundrel::consolebackup;
using nlohmann::json;
using vask::http::server::testing::ClientResponse;

// Takes the highest number formed by the first six characters of the names in the migrations
// folder, so a file named 000012_x.sql gives 12. The configuration thus asks for the newest schema
// without a constant to keep up to date. An entry whose name does not begin with a number makes
// stoll throw.
std::int64_t LatestMigration() {
  std::int64_t v = 0;
  for (const auto& e : fs::directory_iterator(SUNDREL_MIGRATIONS_DIR)) {
    v = std::max<std::int64_t>(v, std::stoll(e.path().filename().string().substr(0, 6)));
  }
  return v;
}

// Holds an exclusive lock on a table from its own connection until
// released, so that a restore writing it waits right there.
class TableLock {
 public:
  // Returns only once the lock is held: the worker sets the promise after LOCK TABLE has succeeded
  // and the constructor waits for it. A restore started after construction is therefore sure to
  // meet the lock.
  TableLock(std::shared_ptr<vask::database::DB> db, std::string table) : db_(std::move(db)) {
    std::promise<void> locked;
    auto held = locked.get_future();
    worker_ = std::thread([this, table = std::move(table), locked = std::move(locked)]() mutable {
      db_->Transaction([&](vask::database::Executor& tx) {
        // This mode conflicts with every other table lock, even that of a plain SELECT, so
        // counting the rows of a held table would block as well.
        tx.Exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
        locked.set_value();
        // Waiting inside the transaction is what keeps the lock, because PostgreSQL gives it up
        // when the transaction ends.
        release_.get_future().wait();
      });
    });
    held.wait();
  }
  // Destroying a thread that is still joinable ends the program, so a test that leaves early must
  // still release and join.
  ~TableLock() { Release(); }
  void Release() {
    // Makes a second call do nothing. Once joined, the thread is no longer joinable, so the
    // destructor after an explicit Release does not set the promise again, which would throw.
    if (!worker_.joinable()) return;
    release_.set_value();
    worker_.join();
  }

 private:
  std::shared_ptr<vask::database::DB> db_;
  std::promise<void> release_;
  std::thread worker_;
};

// Gives each test its own temporary database, a folder named after it and a configuration, but
// starts nothing. A test may still change config_ before it calls Start; afterwards it talks to
// the application over HTTP through Call and prepares or counts rows directly through DB.
class FrameworkRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    // Skipping skips the test body but not TearDown, which then finds app_ null and root_ empty
    // and has to check both.
    if (!server) GTEST_SKIP() << "no PostgreSQL";
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    root_ = fs::temp_directory_path() / ("framework-routes-" + temp_->Name());
    fs::create_directories(root_);
    const auto& s = temp_->Settings();
    // The servers ask for port 0, so the system picks free ports and runs can go side by side. The
    // outside services point at loopback port 1, where normally nothing listens, so that no test
    // depends on them.
    config_ = {
        {"log", {{"level", "error"}, {"folder", (root_ / "log").string()}}},
        {"database", {{"dialect", "postgres"}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
                      {"password", s.password}, {"db", s.db}}},
        {"migration", {{"path", SUNDREL_MIGRATIONS_DIR}, {"version", LatestMigration()}}},
        {"manifest", {{"name", "sundrel"}, {"type", "app"}, {"port", 8800}, {"version", "1.2.3"},
                      {"features", {{"drives", true}}}}},
        {"ncore", {{"host", "127.0.0.1:1"}, {"grpcAddress", "127.0.0.1:1"}, {"retryInterval", "1h"}}},
        {"http", {{"internal", {{"port", 0}}}, {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}},
        {"analytics", {{"traceURL", "http://127.0.0.1:1"}, {"crashReportURL", "http://127.0.0.1:1"}}},
    };
  }
  void TearDown() override {
    if (app_) {
      // The application is stopped, disconnected and destroyed before its folder and its database
      // are taken away, since it uses both while it runs.
      app_->Shutdown();
      app_->Disconnect();
    }
    app_.reset();
    std::error_code ec;
    // The overload with an error code does not throw when the folder cannot be removed, so the
    // database is still released after it.
    if (!root_.empty()) fs::remove_all(root_, ec);
    temp_.reset();
  }

  // The application with its framework routes, serving; with the console
  // backup of both snapshot tables unless `with_backup` is false.
  void Start(bool with_backup = true, Application::FrameworkRouteHooks hooks = {},
             Application::SupportDump support_dump = {}) {
    app_ = std::make_unique<Application>(orvane::core::New(config_));
    if (with_backup) {
      auto registry = std::make_shared<cb::Registry>();
      auto paths = [this] { return std::vector<std::string>{(root_ / "pool").string()}; };
      registry->Register(std::string(cb::kPersonalDriveSnapshots),
                         cb::NewPersonalDriveSnapshotService(app_->Logger("consoleBackup"), "backup", paths,
                                                             cb::NewLocalFileOperator()));
      registry->Register(std::string(cb::kSharedDriveSnapshots),
                         cb::NewSharedDriveSnapshotService(app_->Logger("consoleBackup"), "backup", paths,
                                                           cb::NewLocalFileOperator()));
      backup_ = std::make_shared<cb::ConsoleBackup>(app_->Logger("consoleBackup"), app_->RawDB(), registry,
                                                    [] { return std::string("console-A"); }, nullptr);
      app_->BackupManager().SetBackupService(backup_);
    }
    app_->AddFrameworkRoutes(std::move(hooks));
    // Set after the routes are registered, so a route that kept the hook it saw at registration
    // would answer 503 in the support dump tests.
    if (support_dump) app_->SetSupportDump(std::move(support_dump));
    app_->Start();
    const std::string addr = app_->InternalAddr();
    // The configuration asked for port 0, so the real port has to be read back. Cutting at the
    // last colon also works for an IPv6 address: "[::1]:40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  ClientResponse Call(std::string_view method, std::string_view path, std::string_view body = {}) {
    // A client per call shares nothing between threads, which lets a test poll the status while an
    // import is still running in another thread.
    vask::http::server::testing::Client client(port_, std::chrono::seconds(60));
    return client.Do(method, std::string("/api") + std::string(path), {}, body);
  }
  // Sends the same request as Call but with extra headers, which is how a test poses as another
  // caller. Call sends none and so passes as the console.
  ClientResponse CallAs(std::string_view method, std::string_view path, const vask::http::server::Headers& headers,
                        std::string_view body = {}) {
    vask::http::server::testing::Client client(port_, std::chrono::seconds(60));
    return client.Do(method, std::string("/api") + std::string(path), headers, body);
  }
  // An answer that is not JSON or has no "data" member throws here and fails the test. An error
  // envelope gives null.
  static json Data(const ClientResponse& r) { return json::parse(r.body).at("data"); }
  json Status() {
    auto r = Call("GET", "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return Data(r);
  }
  // Polls the status until `pred` holds (10 s at most).
  json WaitStatus(const std::function<bool(const json&)>& pred) {
    json last;
    for (int i = 0; i < 200; ++i) {
      last = Status();
      if (pred(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The failure is recorded without leaving the test, and the last status is returned. The
    // caller can then go on to release its locks instead of leaving an import blocked on them.
    ADD_FAILURE() << "status never matched; last: " << last.dump();
    return last;
  }

  std::shared_ptr<vask::database::DB> DB() { return app_->RawDB(); }
  void AddSnapshots() {
    // One row in each table: the counts of 1 and 0 in the tests refer to these rows.
    DB()->Exec("INSERT INTO personal_drive_snapshots (id, name, user_id) VALUES "
               "('00000000-0000-4000-8000-0000000000a1', 'daily-1', '00000000-0000-4000-8000-000000000001')");
    DB()->Exec("INSERT INTO shared_drive_snapshots (id, name, locked, shared_drive_id) VALUES "
               "('00000000-0000-4000-8000-0000000000b1', 'team', true, '00000000-0000-4000-8000-000000000002')");
  }
  std::int64_t Count(const std::string& table) {
    return DB()->MustQueryRow("SELECT count(*) FROM " + table).Get<std::int64_t>(0);
  }
  std::string ExportDir() const { return (root_ / "export").string(); }
  void Export() {
    auto r = Call("POST", kBackupExportPath, json{{"dir", ExportDir()}, {"withFullData", true}}.dump());
    // A failed ASSERT leaves only this helper, not the test that called it, so later failures in
    // that test may just follow from this one.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string ImportBody() const { return json{{"dir", ExportDir()}}.dump(); }

  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path root_;
  json config_;
  std::unique_ptr<Application> app_;
  std::shared_ptr<cb::ConsoleBackup> backup_;
  std::uint16_t port_ = 0;
};

TEST_F(FrameworkRoutesTest, ExportThenImportShowsTheRestoreInTheStatus) {
  Start();
  AddSnapshots();
  EXPECT_EQ(Status()["controllerStatus"], "READY");
  Export();
  for (const char* f : {"personal_drive_snapshots.json", "shared_drive_snapshots.json", "console.json"}) {
    EXPECT_TRUE(fs::exists(fs::path(ExportDir()) / f)) << f;
  }
  // Both tables are emptied after the export, so the counts of 1 at the end can only come from the
  // import.
  DB()->Exec("DELETE FROM personal_drive_snapshots");
  DB()->Exec("DELETE FROM shared_drive_snapshots");

  // Each table the restore writes is held, so that every stage can be seen.
  auto personal = std::make_unique<TableLock>(temp_->Open(), "personal_drive_snapshots");
  auto shared = std::make_unique<TableLock>(temp_->Open(), "shared_drive_snapshots");
  // The future is destroyed before the two locks, and one made by std::async waits for its thread.
  // Leaving the test early would thus wait for a request that is itself waiting for the locks, so
  // keep the checks before get() non-fatal.
  auto import = std::async(std::launch::async, [&] { return Call("POST", kBackupImportPath, ImportBody()); });

  // With both tables held the import has to stop at 10. Releasing the personal table lets it go on
  // to 50, and releasing the shared one lets it finish. A missing percentage reads as 0, so polls
  // made before the import begins simply continue.
  auto busy = WaitStatus([](const json& s) { return s.value("restorePercentage", 0) == 10; });
  EXPECT_EQ(busy["controllerStatus"], "BUSY");
  personal->Release();
  busy = WaitStatus([](const json& s) { return s.value("restorePercentage", 0) == 50; });
  EXPECT_EQ(busy["controllerStatus"], "BUSY");
  shared->Release();

  auto r = import.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r), "OK");
  auto done = Status();
  EXPECT_EQ(done["controllerStatus"], "READY");
  // An idle status has no percentage at all, so the field must be gone rather than stay at 100.
  EXPECT_FALSE(done.contains("restorePercentage")) << done.dump();
  EXPECT_EQ(Count("personal_drive_snapshots"), 1);
  EXPECT_EQ(Count("shared_drive_snapshots"), 1);
}

TEST_F(FrameworkRoutesTest, PartialImportIsItsOwnAnswerAndEndsReady) {
  Start();
  AddSnapshots();
  Export();
  // A missing file makes the import partial and answers 207, while a file that is there but cannot
  // be parsed, as in the next test, fails the whole import with 500.
  fs::remove(fs::path(ExportDir()) / "shared_drive_snapshots.json");
  DB()->Exec("DELETE FROM personal_drive_snapshots");

  auto r = Call("POST", kBackupImportPath, ImportBody());
  EXPECT_EQ(r.status, kPartialRestoreStatus) << r.body;
  auto data = Data(r);
  EXPECT_EQ(data["restore"], "partial");
  EXPECT_NE(data["error"].get<std::string>().find("shared_drive_snapshots"), std::string::npos) << r.body;
  // What was there is restored; the status is back.
  EXPECT_EQ(Count("personal_drive_snapshots"), 1);
  auto status = Status();
  // The backup manager sets the status ready before it passes the partial error on, so a 207 and
  // READY belong together.
  EXPECT_EQ(status["controllerStatus"], "READY");
  EXPECT_FALSE(status.contains("restorePercentage"));
}

TEST_F(FrameworkRoutesTest, FailingImportIsAnErrorAndLeavesTheStatusBusy) {
  Start();
  AddSnapshots();
  Export();
  // The temporary stream is closed at the end of this statement, so the broken content is in the
  // file before the import reads it.
  std::ofstream(fs::path(ExportDir()) / "shared_drive_snapshots.json", std::ios::trunc) << "{not json";
  DB()->Exec("DELETE FROM personal_drive_snapshots");

  auto r = Call("POST", kBackupImportPath, ImportBody());
  EXPECT_EQ(r.status, 500) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["err"]["msg"], "restore failed");
  EXPECT_NE(body["err"]["metadata"]["error"].get<std::string>().find("shared_drive_snapshots"), std::string::npos);
  // Rolled back as a whole; the console sees the application busy.
  EXPECT_EQ(Count("personal_drive_snapshots"), 0);
  auto status = Status();
  EXPECT_EQ(status["controllerStatus"], "BUSY");
  // The last percentage reported before the failure stays: the personal table had been dealt with,
  // then the shared file failed. The backup manager rethrows without touching the status, so only
  // a later import that ends well clears it.
  EXPECT_EQ(status["restorePercentage"], 50);

  // A good folder afterwards brings it back.
  Export();
  // The second export has replaced the broken file. The personal table was empty by then, so this
  // import is checked for its answer and the status, not for rows.
  r = Call("POST", kBackupImportPath, ImportBody());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Status()["controllerStatus"], "READY");
}

TEST_F(FrameworkRoutesTest, BadBodiesAreRefusedAndChangeNothing) {
  Start();
  // This folder exists, so the paths built on it are refused for their form and not because their
  // base is missing.
  fs::create_directories(root_ / "ok");
  const std::string ok = (root_ / "ok").string();
  struct Case {
    std::string_view path;
    std::string body;
  };
  // Covers bodies that are empty, not JSON or not an object, fields that are missing or of the
  // wrong type, and the folder rules. The explicit length 8 keeps the NUL and the "b" after it in
  // the string. The long path has 5001 bytes, above the limit of 4095.
  const std::vector<Case> cases = {
      {kBackupExportPath, ""},
      {kBackupExportPath, "not json"},
      {kBackupExportPath, R"({"withFullData": true})"},
      {kBackupExportPath, R"({"dir": "relative/folder"})"},
      {kBackupExportPath, json{{"dir", ok + "/../escape"}}.dump()},
      {kBackupExportPath, json{{"dir", ok + "//twice"}}.dump()},
      {kBackupExportPath, R"({"dir": "/"})"},
      {kBackupExportPath, json{{"dir", std::string("/tmp/a\0b", 8)}}.dump()},
      {kBackupExportPath, R"({"dir": 5})"},
      {kBackupExportPath, json{{"dir", ok}, {"withFullData", "yes"}}.dump()},
      {kBackupExportPath, json{{"dir", "/" + std::string(5000, 'a')}}.dump()},
      {kBackupImportPath, "[]"},
      {kBackupImportPath, json{{"dir", ok + "/./x"}}.dump()},
      {kBackupImportPath, json{{"dir", (root_ / "missing").string()}}.dump()},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << " -> " << r.body;
    EXPECT_FALSE(json::parse(r.body)["err"]["msg"].get<std::string>().empty()) << r.body;
  }
  // These are the places where an accepted request would have left something: inside "ok" for the
  // doubled slash, beside it for the ".." path, and at the missing import folder.
  EXPECT_TRUE(fs::is_empty(root_ / "ok"));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  auto status = Status();
  // A restore marks the status busy before it calls the service and stays busy when that fails.
  // READY therefore shows that the bad import folders were refused before a restore began.
  EXPECT_EQ(status["controllerStatus"], "READY");
  EXPECT_FALSE(status.contains("restorePercentage"));
}

TEST_F(FrameworkRoutesTest, WithoutServicesTheRoutesAnswerUnavailable) {
  Start(/*with_backup=*/false);
  // With the folder in place the import cannot be refused as missing, so the 503 has to come from
  // the absent service.
  fs::create_directories(ExportDir());
  for (auto path : {kBackupExportPath, kBackupImportPath}) {
    auto r = Call("POST", path, ImportBody());
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "no backup service") << path;
  }
  // Start was given neither hooks nor a support dump, so these routes have nothing to serve from,
  // and each has to name its own reason.
  for (auto [method, path, what] : {std::tuple{"POST", kSupportDumpPath, "no support service"},
                                    std::tuple{"GET", kCloudPath, "no cloud API manager"},
                                    std::tuple{"GET", kStorageStatePath, "no storage pools"}}) {
    auto r = Call(method, path);
    EXPECT_EQ(r.status, 503) << path << " " << r.body;
    EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], what) << path;
  }
  EXPECT_EQ(Status()["controllerStatus"], "READY");
}

TEST_F(FrameworkRoutesTest, StatusManifestAndDevices) {
  Start();
  auto status = Status();
  EXPECT_EQ(status["isConfigured"], true);
  EXPECT_EQ(status["version"], "1.2.3");
  EXPECT_EQ(status["controllerStatus"], "READY");
  // The record as a notification carries it: "info" in key order, stamped.
  std::vector<std::string> keys;
  for (const auto& [k, v] : status["info"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"adoptedDevicesCount", "ready", "startedAt", "timestamp"}));
  EXPECT_GE(status["info"]["timestamp"].get<std::int64_t>(), status["info"]["ready"].get<std::int64_t>());

  auto manifest = Call("GET", kManifestPath);
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  // Comparing parsed values ignores the order of members and spacing, but a missing or additional
  // member fails. The settings that config_ leaves out are expected as empty strings, not left
  // out.
  EXPECT_EQ(Data(manifest), json::parse(R"({"name":"sundrel","type":"app","port":8800,"uiDir":"","uiCdn":"",
      "uiIndex":"","uiVersion":"","version":"1.2.3","swaiVersion":"","features":{"drives":true}})"));

  // Adoption is off: no devices.
  auto devices = Call("GET", kDevicesPath);
  ASSERT_EQ(devices.status, 200) << devices.body;
  auto body = json::parse(devices.body);
  EXPECT_EQ(body["type"], "collection");
  // The data has to be an empty array; a null would not compare equal.
  EXPECT_EQ(body["data"], json::array());
  EXPECT_EQ(body["total"], 0);
}

TEST_F(FrameworkRoutesTest, CloudStorageStateAndSupportDumpThroughTheirHooks) {
  int cloud_calls = 0;
  Application::FrameworkRouteHooks hooks;
  hooks.cloud_status = [&cloud_calls](const vask::ctx::Context&) -> std::optional<orvane::cloudapi::CloudStatus> {
    // The answers are scripted by call number, so the order of the cloud requests below matters:
    // first no manager, then a state, then a CloudError, then another error from the fourth call
    // on.
    switch (++cloud_calls) {
      case 1:
        return std::nullopt;  // no manager yet
      case 2: {
        orvane::cloudapi::CloudStatus s;
        s.device_id = "dev-1";
        s.enabled = true;
        s.connected = true;
        return s;
      }
      case 3:
        throw orvane::cloudapi::CloudError(500, "cloud down");
      default:
        throw vask::errors::Error(vask::errors::Kind::kUnavailable, "connection refused");
    }
  };
  hooks.storage_state = [] {
    return StorageState{true, {{"p1", 2, "provisioned"}, {"p2", 1, "provisioning"}}};
  };
  // The hook is read when a request comes, not when the routes are made.
  int dumps = 0;
  // Has to come before Start, which builds the application from config_.
  config_["adoption"] = {{"enable", true}};
  Start(true, std::move(hooks), [&dumps]() -> std::string {
    // The counter reaches 1 on the first request and gives "issue-1". On the second it reaches 2
    // and throws a conflict, which the route has to turn into a 409.
    if (++dumps == 2) throw vask::errors::Error(vask::errors::Kind::kConflict, "a collection runs");
    return "issue-" + std::to_string(dumps);
  });

  EXPECT_EQ(Call("GET", kCloudPath).status, 503);
  auto cloud = Call("GET", kCloudPath);
  ASSERT_EQ(cloud.status, 200) << cloud.body;
  EXPECT_EQ(Data(cloud)["deviceId"], "dev-1");
  EXPECT_EQ(Data(cloud)["connected"], true);
  // These are the third and fourth cloud calls. A CloudError puts its code before its message, so
  // 500 and "cloud down" become "500: cloud down". Both failures answer 502, unlike the 503 given
  // while there is no manager.
  for (const char* text : {"500: cloud down", "connection refused"}) {
    auto r = Call("GET", kCloudPath);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], text);
  }

  auto storage = Call("GET", kStorageStatePath);
  ASSERT_EQ(storage.status, 200) << storage.body;
  // The hook's record comes back unchanged under the JSON names given in Fields, so
  // provision_state appears as "provisionState".
  EXPECT_EQ(Data(storage), json::parse(R"({"ready":true,"pools":[{"id":"p1","provisionState":2,"state":"provisioned"},
      {"id":"p2","provisionState":1,"state":"provisioning"}]})"));

  // Adoption on, nothing adopted yet.
  auto devices = Call("GET", kDevicesPath);
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(json::parse(devices.body)["data"], json::array());

  auto dump = Call("POST", kSupportDumpPath);
  // The answer is 202 and not 200 because the collection has only been started; the key names it.
  EXPECT_EQ(dump.status, 202) << dump.body;
  EXPECT_EQ(Data(dump), json({{"key", "issue-1"}}));
  dump = Call("POST", kSupportDumpPath);
  EXPECT_EQ(dump.status, 409) << dump.body;
  EXPECT_EQ(json::parse(dump.body)["err"]["metadata"]["error"], "a collection runs");
}

// A folder the export cannot make, or one reached through a link, is the
// caller's mistake; the answer says why without naming the machine's paths.
TEST_F(FrameworkRoutesTest, AnExportToAFolderThatCannotBeMadeIsRefusedNamingTheReason) {
  Start();
  // A regular file stands where a parent folder is needed, so "a-file/sub" cannot be created.
  std::ofstream((root_ / "a-file").string()) << "x";
  // The link leads back to root_, so an export that followed it would create root_/sub, which is
  // checked for at the end.
  fs::create_directory_symlink(root_, root_ / "link");
  struct Case {
    std::string dir;
    const char* reason;
  } cases[] = {
      {(root_ / "a-file" / "sub").string(), "not a folder"},
      {(root_ / "link" / "sub").string(), "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = Call("POST", kBackupExportPath, json{{"dir", c.dir}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(root_.string()), std::string::npos) << r.body;
    auto in = Call("POST", kBackupImportPath, json{{"dir", c.dir}}.dump());
    EXPECT_EQ(in.status, 400) << in.body;
  }
  EXPECT_FALSE(fs::exists(root_ / "sub"));
  EXPECT_EQ(Status()["controllerStatus"], "READY");
}

// The cloud state (which holds the device's token), the backup export and
// import and the support dump are the console's own calls: a console user's
// request, valid or not, and a relayed one are refused before anything is
// read or written; the status records stay readable.
TEST_F(FrameworkRoutesTest, TheConsolesOwnCallsRefuseEveryOtherCallerBeforeDoingAnything) {
  int cloud_calls = 0;
  int dumps = 0;
  Application::FrameworkRouteHooks hooks;
  hooks.cloud_status = [&cloud_calls](const vask::ctx::Context&) -> std::optional<orvane::cloudapi::CloudStatus> {
    ++cloud_calls;
    orvane::cloudapi::CloudStatus s;
    s.device_id = "dev-1";
    s.device_auth = "the-device-token";
    return s;
  };
  hooks.storage_state = [] { return StorageState{true, {}}; };
  Start(true, std::move(hooks), [&dumps] { return "issue-" + std::to_string(++dumps); });
  AddSnapshots();
  Export();
  // With the row gone and a good export in place, an import that got through in spite of its
  // caller would show as a count of 1.
  DB()->Exec("DELETE FROM personal_drive_snapshots");
  const std::string elsewhere = (root_ / "elsewhere").string();

  // The user header counts by being there, whether its value is a plausible id, an unknown name or
  // empty. The forwarding header marks a request as relayed by a proxy.
  struct Caller {
    const char* name;
    const char* header;
    const char* value;
  } callers[] = {
      {"a console user", "X-UserId", "00000000-0000-4000-8000-000000000001"},
      {"an unknown user", "X-UserId", "nobody"},
      {"an empty user id", "X-UserId", ""},
      {"a relayed caller", "X-Forwarded-For", "198.51.100.7"},
  };
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.name);
    vask::http::server::Headers headers;
    headers.Add(caller.header, caller.value);
    headers.Set("Content-Type", "application/json");
    auto cloud = CallAs("GET", kCloudPath, headers);
    EXPECT_EQ(cloud.status, 403) << cloud.body;
    // A refusal must not carry the token in its body either, so the status code alone is not
    // enough.
    EXPECT_EQ(cloud.body.find("the-device-token"), std::string::npos);
    auto exported = CallAs("POST", kBackupExportPath, headers, json{{"dir", elsewhere}}.dump());
    EXPECT_EQ(exported.status, 403) << exported.body;
    EXPECT_FALSE(fs::exists(elsewhere));
    auto imported = CallAs("POST", kBackupImportPath, headers, ImportBody());
    EXPECT_EQ(imported.status, 403) << imported.body;
    EXPECT_EQ(Count("personal_drive_snapshots"), 0);
    auto dump = CallAs("POST", kSupportDumpPath, headers);
    EXPECT_EQ(dump.status, 403) << dump.body;
    EXPECT_EQ(json::parse(dump.body)["err"]["msg"], "Forbidden");
    // The same headers get a 200 here, which shows that the refusal belongs to the single routes
    // and not to the whole server.
    for (auto path : {kStatusPath, kManifestPath, kDevicesPath, kStorageStatePath}) {
      EXPECT_EQ(CallAs("GET", path, headers).status, 200) << path;
    }
  }
  // The answers alone would not show whether a hook had run before the refusal; the counters do.
  EXPECT_EQ(cloud_calls, 0);
  EXPECT_EQ(dumps, 0);
  EXPECT_EQ(Status()["controllerStatus"], "READY");

  // The console itself.
  auto cloud = Call("GET", kCloudPath);
  // The same calls without the headers succeed, so the refusals above came from the caller and not
  // from a broken setup. The import brings back the row exported at the start.
  EXPECT_EQ(cloud.status, 200) << cloud.body;
  EXPECT_EQ(Call("POST", kSupportDumpPath).status, 202);
  EXPECT_EQ(Call("POST", kBackupImportPath, ImportBody()).status, 200);
  EXPECT_EQ(Count("personal_drive_snapshots"), 1);
}

// Calls the check directly, without the fixture, so it runs even where there is no PostgreSQL.
TEST(BackupDirTest, RefusesWhatTheBackupWouldMisuse) {
  // A single slash at the end is accepted although a doubled one is not. Names may begin with a
  // dot or contain "..", because only components that are exactly "." or ".." are refused.
  for (std::string_view ok : {"/share/backup", "/a", "/a/b/", "/a/.hidden/b..c"}) {
    EXPECT_NO_THROW(CheckBackupDir(ok)) << ok;
  }
  for (std::string_view bad : {"", "a/b", "/", "/a/../b", "/a/./b", "/..", "/a//b", "//a"}) {
    EXPECT_THROW(CheckBackupDir(bad), vask::errors::Error) << bad;
  }
}

}  // namespace
}  // namespace orvane::application
