// The start-up wiring of fan control, the speed test and the testing routes:
// the handlers reach the route tables, and the testing group exists only
// with the root key "testing".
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

// Boots the program through InitApplication on a temporary PostgreSQL database and hands requests
// directly to its internal router, so no client connection is involved. Both tests run with the
// root key off and on, since GetParam() goes into the configuration. When no database server is
// available SetUp returns early, app_ stays null and the test bodies return at once. TearDown then
// undoes only what was built.
class SystemHardwareWiringTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    dir_ = fs::temp_directory_path() / ("system-hardware-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");
    const auto& s = temp_->Settings();
    // The peers' addresses use port 1 on the loopback or a socket path in the fresh folder, so
    // start-up and the routes tested here must not depend on a peer answering.
    nlohmann::json config = {
        {"log", {{"level", "info"}, {"folder", (dir_ / "log").string()}}},
        {"database", {{"dialect", "postgres"}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
                      {"password", s.password}, {"db", s.db}}},
        {"migration", {{"path", SUNDREL_MIGRATIONS_DIR}, {"version", testing::LatestMigration(SUNDREL_MIGRATIONS_DIR)}}},
        {"manifest", {{"name", "sundrel"}, {"version", "0.0.0-test"}}},
        {"zdc", {{"socket", (dir_ / "zdcd.sock").string()}}},
        {"ncore", {{"host", "127.0.0.1:1"}, {"grpcAddress", "127.0.0.1:1"}}},
        {"nlpgo", {{"port", 1}}},
        {"messageStream", {{"dir", (dir_ / "stream").string()}}},
        {"analytics", {{"traceURL", "http://127.0.0.1:1"}, {"crashReportURL", "http://127.0.0.1:1"}, {"retryLimit", 1}}},
        {"backup", {{"dir", "backup"}}},
        {"adoption", {{"enable", false}, {"maxInterfaces", 4}}},
        {"testing", GetParam()},
    };
    // The application must exist first: InitApplication takes both objects and fills s_ with what
    // it wires around app_.
    app_ = std::make_unique<orvane::application::Application>(orvane::core::New(config));
    s_ = std::make_unique<Sundrel>();
    InitApplication(*app_, *s_);
  }
  void TearDown() override {
    // The teardown steps run while both objects are alive, as they log through app_. The wired
    // parts go next, then the database connection, and the temporary database only after that.
    if (s_ && app_) s_->teardowns.Run(app_->Logger("app"));
    s_.reset();
    if (app_) app_->Disconnect();
    app_.reset();
    temp_.reset();
    // An empty dir_ means SetUp stopped before making the folder.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  srv::testing::ResponseRecorder Serve(std::string_view method, std::string_view target, std::string body = {}) {
    auto req = srv::testing::NewRequest(method, target, std::move(body));
    srv::testing::ResponseRecorder w;
    app_->InternalRouter().Router().ServeHTTP(w, req);
    return w;
  }

  // Members are destroyed in reverse order, so even without TearDown the database outlives the
  // application and the application outlives s_.
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path dir_;
  std::unique_ptr<orvane::application::Application> app_;
  std::unique_ptr<Sundrel> s_;
};

TEST_P(SystemHardwareWiringTest, SpeedTestAndFanControlAreServed) {
  if (!app_) return;
  auto w = Serve("GET", "/api/v2/speed-test/download?size=5000");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body().size(), 5000u);
  w = Serve("GET", "/api/v2/speed-test/download?size=x");
  EXPECT_EQ(w.Code(), 400) << w.Body();

  w = Serve("POST", "/api/v2/speed-test/upload", std::string(4321, 'u'));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(nlohmann::json::parse(w.Body())["bytes"], 4321);

  // The fan routes answer from their handler, not the placeholder.
  w = Serve("GET", "/api/v2/systems/fan-control");
  // The exact status is left open; ruling out 501 and 404 is enough to show that a real handler is
  // registered.
  EXPECT_NE(w.Code(), 501) << w.Body();
  EXPECT_NE(w.Code(), 404) << w.Body();
}

TEST_P(SystemHardwareWiringTest, TestingRoutesOnlyWithTheTestingKey) {
  if (!app_) return;
  auto w = Serve("GET", "/api/testing/fake-system-events");
  if (!GetParam()) {
    // With the key off the group is absent, so the router itself answers 404 and the remaining
    // checks do not apply.
    EXPECT_EQ(w.Code(), 404) << w.Body();
    return;
  }
  ASSERT_EQ(w.Code(), 200) << w.Body().substr(0, 300);
  EXPECT_GT(nlohmann::json::parse(w.Body()).size(), 200u);
  w = Serve("POST", "/api/testing/system-events", R"({"name":"NoSuchEventV1"})");
  // An unknown event name gives 400, not 404, which also shows that the POST route is there.
  EXPECT_EQ(w.Code(), 400) << w.Body();
}

INSTANTIATE_TEST_SUITE_P(Testing, SystemHardwareWiringTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TestingOn" : "TestingOff"; });

}  // namespace
}  // namespace sundrel::cmd
