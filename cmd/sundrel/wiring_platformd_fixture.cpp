#include "cmd/sundrel/wiring_platformd_fixture.h"

#include <unistd.h>

#include <any>
#include <random>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/latest_migration.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "client/daemon.h"
#include "internal/model/basic.h"
#include "internal/model/store.h"
#include "internal/userservice/nos_user.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"
#include "vask/database/testing/pgtest.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd::testing {

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parent gets the child's pid at once, or -1 when fork fails; a program that can't be executed
// shows up only in the child's exit status.
pid_t SpawnProgram(const char* binary, const std::filesystem::path& config, const std::filesystem::path& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Append mode keeps the output of an earlier run when a test starts the program twice with the
    // same file. If the file can't be opened, the child goes on with the output it inherited.
    if (FILE* f = std::fopen(out.c_str(), "a")) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    ::execl(binary, binary, "--config", config.c_str(), nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

WiringPlatformdTest::WiringPlatformdTest() : s_(std::make_unique<Sundrel>()) {}

// Defined here because the header only forward-declares the application and the database, and
// unique_ptr needs the complete types to delete them.
WiringPlatformdTest::~WiringPlatformdTest() = default;

void WiringPlatformdTest::SetUp() {
  namespace fs = std::filesystem;
  using nlohmann::json;
  PlatformdTest::SetUp();
  // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
  // checked before going on.
  if (IsSkipped() || HasFatalFailure()) return;
  auto server = vask::database::testing::RequireServer();
  // Leaves app_ null, which Ready reports and TearDown copes with.
  if (!server) return;
  temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
  // The random suffix keeps test processes that run at the same time out of each other's folder.
  dir_ = fs::temp_directory_path() / ("wiring-platformd-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir_ / "log");

  // Two bays the pool is made of; the storage service reads them when
  // the wiring connects it.
  for (const char* slot : {"1", "2"}) {
    // Slot "1" becomes sda with serial SER1 and slot "2" becomes sdb with SER2, each of 4 << 40
    // bytes, which is 4 TiB. CreatePool asks for these same two slot names.
    sundrel::platform::control::Disk d;
    d.device = std::string("sd") + (slot[0] == '1' ? "a" : "b");
    d.serial = std::string("SER") + slot;
    d.size = 4ull << 40;
    d.rpm = 7200;
    control().PutDisk({false, slot}, d);
  }

  const auto& s = temp_->Settings();
  json base = {
      {"log", {{"level", "info"}, {"folder", (dir_ / "log").string()}, {"errorLog", (dir_ / "log" / "error.log").string()}}},
      {"database", {{"dialect", "postgres"}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
                    {"password", s.password}, {"db", s.db}}},
      {"migration", {{"path", SUNDREL_MIGRATIONS_DIR},
                     {"version", sundrel::cmd::testing::LatestMigration(SUNDREL_MIGRATIONS_DIR)}}},
      {"manifest", {{"name", "sundrel"}, {"version", "0.0.0-test"}}},
      {"nlpgo", {{"getUsersCacheExpiration", "30s"}}},
      {"analytics", {{"retryLimit", 1}}},
      {"messageStream", {{"dir", (dir_ / "stream").string()}}},
      {"backup", {{"dir", "backup"}}},
      {"adoption", {{"enable", false}, {"maxInterfaces", 4}}},
  };
  // The merge is shallow: a section from ExtraConfig replaces the whole section of that name. An
  // override of "log" with just a level would lose the folder and the error log.
  base.update(ExtraConfig());
  // Set last, so a non-null app_ also means that the folder, the database and the disks are in
  // place.
  app_ = std::make_unique<orvane::application::Application>(orvane::core::New(ConfigWithEndpoints(base)));
}

void WiringPlatformdTest::TearDown() {
  // Does nothing more if the test has already run it. It has to come before the database is
  // dropped, as the application is still connected to it.
  RunTeardown();
  temp_.reset();
  // Empty when SetUp returned before choosing a folder.
  if (!dir_.empty()) {
    // With an error code, a file that can't be removed doesn't throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PlatformdTest::TearDown();
}

nlohmann::json WiringPlatformdTest::ExtraConfig() const { return nlohmann::json::object(); }

// The raw pointers stay owned by s_, and a part the test has not built goes in as null. The family
// is therefore for use before RunTeardown resets s_.
std::unique_ptr<RemoteBackupFamily> WiringPlatformdTest::WireRemoteBackupAsStartUp() {
  // Dereferenced below, so it must exist; kept in s_, so a second call reuses it.
  if (!s_->cron) s_->cron = std::make_unique<CronJobs>(app_->Logger("app"));
  return WireRemoteBackup(*app_, {.late_tasks = s_->late_remote_backup_tasks,
                                  .late_accounts = s_->late_remote_accounts,
                                  .late_cloud_api = s_->late_cloud_api,
                                  .console = s_->console,
                                  .cron = *s_->cron,
                                  .phases = s_->StartupPhases(),
                                  .zdc = s_->zdc.get(),
                                  .directory = s_->directory,
                                  .group_lookups = s_->group_lookups,
                                  .encryption = s_->encryption.get(),
                                  .events = s_->events.get(),
                                  .alarms = s_->alarms.get(),
                                  .users = s_->users.get(),
                                  .shared_drives = s_->shared_drives.get(),
                                  .system_manager = s_->system_manager.get(),
                                  .system_handler = s_->system_handler.get(),
                                  .system_services = s_->system_services.get(),
                                  .network = s_->network.get(),
                                  .hardware = s_->hardware.get(),
                                  .storage = s_->storage.get(),
                                  .test_endpoints = s_->remote_backup_test_endpoints});
}

void WiringPlatformdTest::RunTeardown() {
  // started_ also stands for app_ being set, since only StartServers turns it on. Clearing it
  // makes a second call harmless.
  if (started_) app_->Shutdown();
  started_ = false;
  if (s_ && app_) s_->teardowns.Run(app_->Logger("app"));
  // The wired parts go after their teardown steps, which still need them, and before the
  // application they were wired on.
  s_.reset();
  if (app_) app_->Disconnect();
  app_.reset();
}

// The kvstore folder is absolute because the pool encryption refuses a relative one; its key file
// lands beside it, as encryption/kvstore.key, and goes with the test's folder.
nlohmann::json WiringPlatformdTest::EncryptionConfig() const {
  return {{"accessToken",
           {{"expiration", "10m"},
            {"privateKey", (dir_ / "keys/encryption_private.pem").string()},
            {"publicKey", (dir_ / "keys/encryption_public.pem").string()}}},
          {"password", {{"dir", ".encryption_password"}}},
          {"kvstore", {{"dir", (dir_ / "encryption/kvstore").string()}}}};
}

void WiringPlatformdTest::StartServers() {
  app_->Start();
  // Set after Start returns, so a start that throws is not followed by a Shutdown.
  started_ = true;
}

sundrel::model::User WiringPlatformdTest::AddUser(const std::string& name, bool owner, bool manager) {
  sundrel::model::User u;
  u.username = name;
  u.status = "active";
  // Chosen before either row is written, so the user can name the profile that is stored after it.
  u.applied_policy_id = sundrel::model::Uuid::NewRandom();
  sundrel::model::CreateUser(*app_->RawDB(), u);
  sundrel::model::Policy p;
  p.basic.id = u.applied_policy_id;
  p.name = name;
  p.quota = 0;
  p.enable = false;
  p.type = "personal";
  sundrel::model::CreatePolicy(*app_->RawDB(), p);
  // A plain user's entry carries neither "roles" nor "scopes"; the keys are added only for an
  // owner or a manager.
  nlohmann::json entry = {{"username", name}};
  if (owner) entry["roles"] = nlohmann::json::array({{{"system_key", "owner"}, {"level", 1}}});
  if (manager) entry["scopes"] = nlohmann::json::array({std::string(sundrel::userservice::kDriveManageScope)});
  // The directory entry goes under the id of the users row, the same id Send puts in "X-UserId".
  control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
  return u;
}

std::string WiringPlatformdTest::CreatePool() {
  using namespace std::chrono_literals;
  // Guards id, which the event callback writes while the wait below reads it.
  std::mutex mu;
  std::string id;
  auto sub = vask::observer::subscriber::New([&](const std::any& v) {
    auto e = std::any_cast<sundrel::storage::PoolAddedEvent>(v);
    std::lock_guard lock(mu);
    id = e.pool_id;
  });
  auto added = s_->storage->Service()->EventObservable(sundrel::storage::kEventPoolAdded);
  // Registered before the pool is created, so that an event sent right away is not missed.
  added->Register(sub);
  s_->storage->Service()->CreatePool(
      sundrel::storage::PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
  bool got = sundrel::platform::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return !id.empty();
  }, 15s);
  // The callback refers to locals of this function, so it is unregistered before they go out of
  // scope.
  added->Unregister(sub);
  // Not fatal, as ASSERT can't be used in a function that returns a value. The caller gets an
  // empty id on a timeout and has to check it.
  EXPECT_TRUE(got) << "no pool.added";
  std::lock_guard lock(mu);
  return id;
}

// Costs nothing in a passing test: gtest evaluates what is streamed into an assertion only when it
// fails.
std::string WiringPlatformdTest::Logs() const {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "log")) {
    if (e.is_regular_file()) out += "--- " + e.path().filename().string() + "\n" + ReadFile(e.path());
  }
  return out;
}

void WiringDrivesTest::SetUp() {
  WiringPlatformdTest::SetUp();
  // Without the check, a skipped test with an empty dir_ would write "blacklist" into the working
  // directory.
  if (Ready()) std::ofstream(dir_ / "blacklist") << "Thumbs.db\n";
}

nlohmann::json WiringDrivesTest::ExtraConfig() const {
  // Port 0 lets the system pick free ports, so parallel tests don't collide; Start reads the
  // internal one back.
  return {{"nameBlacklist", {{"path", (dir_ / "blacklist").string()}}},
          {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                    {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
}

void WiringDrivesTest::Start() {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  using sundrel::platform::testing::Eventually;
  // Set before the wiring runs. The shift is read on each call, so AdvanceStatusClock takes effect
  // while the servers are running; it is atomic because their threads may read it.
  s_->upload_status_clock = [this] {
    return std::chrono::system_clock::now() + std::chrono::seconds(status_clock_shift_.load());
  };
  // The owner is in the directory before the program starts, as on a
  // console that is set up; the first pool goes to the owner found there.
  owner_ = AddUser("olga", true);
  InitApplication(*app_, *s_);
  s_->zdc->CreateQXUser("olga");
  StartServers();
  const std::string addr = app_->InternalAddr();
  port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // CreatePool names both bays, so the service must have heard of two disks first.
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";

  pool_ = CreatePool();
  ASSERT_FALSE(pool_.empty());
  auto pool_of_owner = [&] {
    // A missing row and a NULL pool both read as "", which can't equal the pool id checked above.
    auto row = app_->RawDB()->QueryRow(
        "SELECT COALESCE(storage_pool_id, '') AS pool FROM policies WHERE id = $1", {owner_.applied_policy_id.String()});
    return row ? row->Get<std::string>("pool") : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return pool_of_owner() == pool_; }, 20s)) << Logs();
  // The row naming the pool doesn't prove that the drive's folder exists, so that is awaited
  // separately.
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(Personal("olga", "/")); }, 10s)) << Logs();
}

void WiringDrivesTest::StartWithTeam() {
  Start();
  // A failed ASSERT in Start returns only from Start.
  if (HasFatalFailure()) return;
  AddTeam();
}

void WiringDrivesTest::AddTeam() {
  manager_ = AddAccount("mona", false, true);
  editor_ = AddAccount("ed", false, false);
  team_ = CreateSharedDrive("team", manager_, editor_);
  ASSERT_FALSE(team_.empty());
}

sundrel::model::User WiringDrivesTest::AddAccount(const std::string& name, bool owner, bool manager) {
  auto u = AddUser(name, owner, manager);
  // Its account on the console, which owns what it uploads.
  s_->zdc->CreateQXUser(name);
  if (manager) {
    // The scope from AddUser covers the directory's side; this row puts the manager in the
    // program's own group.
    sundrel::model::GroupsUsers row{sundrel::model::ManagerGroupID, u.basic.id};
    sundrel::model::CreateGroupsUsers(*app_->RawDB(), row);
  }
  return u;
}

vask::http::server::testing::ClientResponse WiringDrivesTest::Send(const std::string& method,
                                                                   const std::string& target,
                                                                   const sundrel::model::User& as,
                                                                   vask::http::server::Headers h,
                                                                   const std::string& body) {
  // h is this function's own copy, so the caller's headers stay as they were.
  h.Set("X-UserId", as.basic.id.String());
  return vask::http::server::testing::Do(port_, method, target, h, body);
}

std::string WiringDrivesTest::CreateSharedDrive(const std::string& name, const sundrel::model::User& manager,
                                                const sundrel::model::User& editor) {
  using nlohmann::json;
  using namespace std::chrono_literals;
  json body = {{"name", name},
               {"quota", -1},
               {"members", json::array({{{"id", editor.basic.id.String()}, {"role", "editor"}}})},
               {"storagePoolId", pool_}};
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  auto r = Send("POST", "/api/v1/shared", manager, h, body.dump());
  EXPECT_EQ(r.status, 201) << r.body << "\n" << Logs();
  // EXPECT doesn't stop the function, and an error body need not have the "data" read below.
  // AddTeam fails on the empty id.
  if (r.status != 201) return "";
  const std::string id = json::parse(r.body)["data"].value("id", "");
  EXPECT_TRUE(sundrel::platform::testing::Eventually([&] { return std::filesystem::is_directory(Shared(name, "/")); },
                                                     10s))
      << Logs();
  return id;
}

std::filesystem::path WiringDrivesTest::Personal(const std::string& user, const std::string& rel) const {
  return sundrel::zdpath::NewPersonalDrivePathByName(s_->console.service_paths, user)->GetDataPath(rel).String();
}

std::filesystem::path WiringDrivesTest::Shared(const std::string& name, const std::string& rel) const {
  return sundrel::zdpath::NewSharedDrivePathByName(s_->console.service_paths, name)->GetDataPath(rel).String();
}

std::filesystem::path WiringDrivesTest::Staging(const std::shared_ptr<sundrel::zdpath::DrivePath>& drive) {
  // Lies directly under the drive's root, not under the data path that Personal and Shared return.
  return std::filesystem::path(drive->String()) / ".uploads";
}

std::string WiringDrivesTest::Status(const sundrel::model::User& as, const std::string& location) {
  auto r = Send("GET", location, as);
  // An error comes back as its code in text, so a caller can compare with "404" as with any
  // status.
  if (r.status != 200) return std::to_string(r.status);
  return nlohmann::json::parse(r.body).value("status", "");
}

void WiringDrivesTest::ExpectCompleted(const sundrel::model::User& as, const std::string& location) {
  using namespace std::chrono_literals;
  std::string last;
  EXPECT_TRUE(sundrel::platform::testing::Eventually([&] {
    last = Status(as, location);
    // Anything but "processing" ends the wait, so a failed or vanished upload is reported at once,
    // not after ten seconds.
    return last != "processing";
  }, 10s));
  EXPECT_EQ(last, "completed") << Logs();
}

void WiringDrivesTest::ExpectStatusGoneAfterTenMinutes(const sundrel::model::User& as, const std::string& location) {
  using namespace std::chrono_literals;
  // Shifts add up: 9 and then 1 minute make 600 seconds. Real time counts too, so call this within
  // a minute of the upload's end.
  AdvanceStatusClock(9min);
  EXPECT_EQ(Status(as, location), "completed");
  AdvanceStatusClock(1min);
  EXPECT_EQ(Status(as, location), "404");
}

void WiringDrivesTest::AddOwnerSnapshotSetting(int max_snapshots, const std::string& last, bool enable) {
  // Needs the owner_ that Start sets. The defaults bind 10 snapshots, "18:00" as the last run and
  // a disabled schedule.
  app_->RawDB()->Exec(
      "INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots, schedule_interval, "
      "schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable) "
      "VALUES ($1, $2, $3, 60, '*', '', '08:00', $4, $5)",
      {sundrel::model::Uuid::NewRandom().String(), owner_.basic.id.String(), max_snapshots, last, enable});
}

std::vector<std::string> WiringDrivesTest::OwnerSnapshots() {
  std::vector<std::string> out;
  // The cast lets the id be read as a string.
  for (const auto& r : app_->RawDB()->Query(
           "SELECT id::text AS id FROM personal_drive_snapshots WHERE user_id = $1 ORDER BY created_at",
           {owner_.basic.id.String()})) {
    out.push_back(r.Get<std::string>("id"));
  }
  return out;
}

}  // namespace sundrel::cmd::testing
