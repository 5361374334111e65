// The remote backup task routes and the cloud storage adoption routes through
// the whole start-up wiring over a real PostgreSQL: they are bound in the v1
// table in place of its placeholders.
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/latest_migration.h"
#include "cmd/sundrel/wiring.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;

// Boots the application with its whole start-up wiring over a throwaway database for each test and
// hands requests straight to the routers, with no listening socket. SetUp builds the
// configuration, then the application, then the wiring on top of it; Serve picks the internal or
// the public router and records the answer. The tests read status codes, JSON bodies and one
// database flag, so a refusal can be told from a write that went through. Without a PostgreSQL
// server app_ stays null, and the tests return at once when they see that.
class RemoteBackupAPIWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    // Returning here leaves the pointers null and dir_ empty, which TearDown checks for before it
    // touches any of them.
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    dir_ = fs::temp_directory_path() / ("rbapi-wiring-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");
    const auto& s = temp_->Settings();
    // The other services point at port 1 of loopback, where nothing is expected to listen, so a
    // test does not reach a real one by accident. The migration version is read from the
    // migrations folder, so a new migration needs no change here.
    config_ = {
        {"log", {{"level", "info"}, {"folder", (dir_ / "log").string()}, {"maxBackupsOnCleanup", 0}}},
        {"database", {{"dialect", "postgres"}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
                      {"password", s.password}, {"db", s.db}}},
        {"migration", {{"path", SUNDREL_MIGRATIONS_DIR}, {"version", testing::LatestMigration(SUNDREL_MIGRATIONS_DIR)}}},
        {"manifest", {{"name", "sundrel"}, {"version", "0.0.0-test"}}},
        {"zdc", {{"socket", (dir_ / "zdcd.sock").string()}}},
        {"ncore", {{"host", "127.0.0.1:1"}, {"grpcAddress", "127.0.0.1:1"}}},
        {"nlpgo", {{"port", 1}}},
        {"messageStream", {{"dir", (dir_ / "stream").string()}}},
        {"analytics", {{"traceURL", "http://127.0.0.1:1"}, {"crashReportURL", "http://127.0.0.1:1"}, {"retryLimit", 1}}},
        {"services", {{"defaultEnabled", {"smb"}}}},
        {"backup", {{"dir", "backup"}}},
        {"adoption", {{"enable", false}, {"maxInterfaces", 4}}},
    };
    app_ = std::make_unique<orvane::application::Application>(orvane::core::New(config_));
    s_ = std::make_unique<Sundrel>();
    // Takes both objects by reference, so the application and the empty Sundrel have to exist
    // before this call.
    InitApplication(*app_, *s_);
  }
  void TearDown() override {
    // The teardowns log through the application, so they run while it and the wired services are
    // both still alive.
    if (s_ && app_) s_->teardowns.Run(app_->Logger("app"));
    s_.reset();
    if (app_) app_->Disconnect();
    app_.reset();
    // Only after the application has disconnected: PostgreSQL refuses a plain drop of a database
    // that still has sessions.
    temp_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // One request through the internal (or public) router from `peer`.
  srv::testing::ResponseRecorder Serve(std::string_view method, const std::string& target, bool is_public = false,
                                       const std::string& peer = "127.0.0.1:40000", const std::string& user = "") {
    auto req = srv::testing::NewRequest(method, target);
    // The default peer is loopback, as for a request from the machine itself; the adoption test
    // passes another address to be refused.
    req.remote_addr = peer;
    // The framework signs the request in as the header's user.
    if (!user.empty()) req.headers.Set("X-UserId", user);
    srv::testing::ResponseRecorder w;
    (is_public ? app_->PublicRouter() : app_->InternalRouter()).Router().ServeHTTP(w, req);
    return w;
  }
  // Reads the flag from the table and not through a route, so the test does not depend on the code
  // it checks. No row counts as not adopted.
  bool Adopted() {
    auto row = app_->RawDB()->QueryRow("SELECT is_ncs_adopted FROM ncs_state");
    return row && row->Get<bool>(0);
  }

  // Members are destroyed from the last to the first, so s_ goes before app_ and the database
  // last, the same order as in TearDown.
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path dir_;
  nlohmann::json config_;
  std::unique_ptr<orvane::application::Application> app_;
  std::unique_ptr<Sundrel> s_;
};

TEST_F(RemoteBackupAPIWiringTest, AdoptionRoutesAnswerThroughTheTable) {
  if (!app_) return;
  auto status = Serve("GET", "/public/api/v1/ncs/status", true);
  ASSERT_EQ(status.Code(), 200) << status.Body();
  EXPECT_EQ(nlohmann::json::parse(status.Body())["data"]["migration"]["status"], "none");

  // Each refused call differs in one thing from the one that succeeds below: first the peer is not
  // loopback, then a user is named in X-UserId.
  EXPECT_EQ(Serve("PUT", "/api/v1/ncs/adopt", false, "192.0.2.77:40000").Code(), 403);
  EXPECT_EQ(Serve("PUT", "/api/v1/ncs/adopt", false, "127.0.0.1:40000", "6f1c2a4e-2b8d-4c1e-9a57-3d2f1e0b9c88").Code(),
            403);
  // A 403 alone would not show that the refused calls left the state untouched.
  EXPECT_FALSE(Adopted());
  auto adopt = Serve("PUT", "/api/v1/ncs/adopt");
  EXPECT_EQ(adopt.Code(), 200) << adopt.Body();
  EXPECT_TRUE(Adopted());
  auto internal = Serve("GET", "/api/v1/ncs/status");
  ASSERT_EQ(internal.Code(), 200);
  EXPECT_EQ(nlohmann::json::parse(internal.Body())["data"]["enable"], true);
}

TEST_F(RemoteBackupAPIWiringTest, TaskRoutesAreBoundInPlaceOfThePlaceholders) {
  if (!app_) return;
  // No task in the fresh database has this id, so a 403 below, and not a 404, shows that the user
  // is checked before the task is looked up.
  const std::string id = "0b7e2f5c-1d3a-4c8e-9f61-2a4b6c8d0e1f";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/remote-backup/tasks"},
           {"POST", "/api/v1/remote-backup/tasks"},
           {"GET", "/api/v1/remote-backup/tasks/" + id},
           {"PATCH", "/api/v1/remote-backup/tasks/" + id},
           {"DELETE", "/api/v1/remote-backup/tasks/" + id},
           {"POST", "/api/v1/remote-backup/tasks-batch-operation"},
           {"POST", "/api/v1/remote-backup/check-task/" + id},
           {"POST", "/api/v1/remote-backup/run-task/" + id},
           {"POST", "/api/v1/remote-backup/stop-task/" + id},
           {"DELETE", "/api/v1/remote-backup/tasks/" + id + "/dst-dir-rename-required-alert"},
           {"GET", "/api/v1/remote-backup/error-lists/" + id + "/1.log"}}) {
    // Names the route in a failure message, as the expectation is shared by the whole table.
    SCOPED_TRACE(method + " " + path);
    // Without a console user every route refuses, and none is a placeholder.
    auto w = Serve(method, path);
    EXPECT_EQ(w.Code(), 403) << w.Body();
  }
  // The same id in upper case answers 404 where the lower case one got 403, so the spelling of the
  // id is judged before the user is.
  EXPECT_EQ(Serve("GET", "/api/v1/remote-backup/tasks/" + std::string("0B7E2F5C-1D3A-4C8E-9F61-2A4B6C8D0E1F")).Code(),
            404);
}

TEST_F(RemoteBackupAPIWiringTest, DestinationAndAccountRoutesAreBoundInPlaceOfThePlaceholders) {
  if (!app_) return;
  const std::string id = "0b7e2f5c-1d3a-4c8e-9f61-2a4b6c8d0e1f";
  // The connection id has the form of a temporary one, but nothing was connected, and the POST
  // requests carry no body. The 403 therefore comes before either would matter.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/remote-backup/accounts"},
           {"DELETE", "/api/v1/remote-backup/accounts/" + id},
           {"POST", "/api/v1/remote-backup/check-account/" + id},
           {"POST", "/api/v1/systems/remote-backup/connect"},
           {"GET", "/api/v1/systems/remote-backup/destinations/tmp-1-00000000/a/b"},
           {"POST", "/api/v1/systems/remote-backup/destinations/tmp-1-00000000/buckets"},
           {"GET", "/api/v1/systems/remote-backup/kelvo-list"},
           {"GET", "/api/v1/systems/remote-backup/region-list"},
           {"GET", "/api/v1/systems/remote-backup/schedule-overview"}}) {
    SCOPED_TRACE(method + " " + path);
    auto w = Serve(method, path);
    EXPECT_EQ(w.Code(), 403) << w.Body();
  }
}

}  // namespace
}  // namespace sundrel::cmd
