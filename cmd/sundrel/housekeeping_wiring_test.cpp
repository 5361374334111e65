// The start-up wiring of the housekeeping managers: the trash expiry job, the
// storage-clean route of the framework, the per-user state store and the
// device info lookup.
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/latest_migration.h"
#include "cmd/sundrel/wiring.h"
#include "internal/nidb/nidb.h"
#include "internal/userstate/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;

class HousekeepingWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    dir_ = fs::temp_directory_path() / ("housekeeping-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");
    const auto& s = temp_->Settings();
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
        {"trashcan", {{"schedule", "7 0 3 * * *"}}},
        {"nidb", nlohmann::json::object({{"host", "http://127.0.0.1:1"},
                                         {"models", nlohmann::json::object({{"0xea1c", "11111111-2222-3333-4444-555555555555"},
                                                                            {"bad key", "x"}})}})},
    };
    app_ = std::make_unique<orvane::application::Application>(orvane::core::New(config_));
    s_ = std::make_unique<Sundrel>();
    InitApplication(*app_, *s_);
  }
  void TearDown() override {
    if (s_ && app_) s_->teardowns.Run(app_->Logger("app"));
    s_.reset();
    if (app_) app_->Disconnect();
    app_.reset();
    temp_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path dir_;
  nlohmann::json config_;
  std::unique_ptr<orvane::application::Application> app_;
  std::unique_ptr<Sundrel> s_;
};

TEST_F(HousekeepingWiringTest, StorageCleanRouteRemovesOlderRotatedLogs) {
  if (!app_) return;
  for (const char* name : {"app-2024-05-01T10-00-00.1.log", "app-2024-05-02T10-00-00.1.log"}) {
    std::ofstream(dir_ / "log" / name) << "x";
  }
  auto req = vask::http::server::testing::NewRequest("POST", std::string("/api") + std::string(kStorageCleanPath));
  vask::http::server::testing::ResponseRecorder w;
  app_->InternalRouter().Router().ServeHTTP(w, req);
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_FALSE(fs::exists(dir_ / "log" / "app-2024-05-01T10-00-00.1.log"));  // 0 keeps one
  EXPECT_TRUE(fs::exists(dir_ / "log" / "app-2024-05-02T10-00-00.1.log"));
}

TEST_F(HousekeepingWiringTest, BuildsTheTrashJobStateStoreAndDeviceInfo) {
  if (!app_) return;
  ASSERT_TRUE(s_->housekeeping && s_->housekeeping->Trashcan());
  bool trash_job = false;
  for (const auto& entry : s_->cron->Entries()) {
    if (entry.next_run &&
        std::chrono::duration_cast<std::chrono::seconds>(entry.next_run->time_since_epoch()).count() % 60 == 7) {
      trash_job = true;
    }
  }
  EXPECT_TRUE(trash_job);

  ASSERT_TRUE(s_->housekeeping->UserStates());
  const vask::ctx::Context ctx = vask::ctx::Background();
  s_->housekeeping->UserStates()->Set(ctx, "00000000-0000-4000-8000-000000000001", "layout", "{}");
  EXPECT_EQ(s_->housekeeping->UserStates()->GetAll(ctx, "00000000-0000-4000-8000-000000000001").size(), 1u);

  ASSERT_TRUE(s_->housekeeping->DeviceInfo());
  try {
    s_->housekeeping->DeviceInfo()->GetNIDBInfo(0xea1d);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid sysid");
  }
  try {
    s_->housekeeping->DeviceInfo()->GetNIDBInfo(0xea1c);  // in the table; the host does not answer
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("fetch public devices: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::cmd
