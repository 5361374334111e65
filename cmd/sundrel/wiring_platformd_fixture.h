#pragma once

// Test support: the start-up wiring in this process against platformd (the
// LVM/Btrfs backend on its firmware stand-in, its configuration daemon and
// its directory) over a real PostgreSQL, with two bays for a pool.

#include <any>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/latest_migration.h"
#include "cmd/sundrel/wiring.h"
#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/core/core.h"
#include "pkg/storage/events.h"
#include "pkg/storage/service.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WiringPlatformdTest : public sundrel::platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    using nlohmann::json;
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    dir_ = fs::temp_directory_path() / ("wiring-platformd-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");

    // Two bays the pool is made of; the storage service reads them when
    // the wiring connects it.
    for (const char* slot : {"1", "2"}) {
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
    base.update(ExtraConfig());
    previous_paths_ = sundrel::zdpath::CurrentServicePathHelper();
    app_ = std::make_unique<orvane::application::Application>(orvane::core::New(ConfigWithEndpoints(base)));
  }

  void TearDown() override {
    if (started_) app_->Shutdown();
    if (s_ && app_) s_->teardowns.Run(app_->Logger("app"));
    s_.reset();
    if (app_) app_->Disconnect();
    app_.reset();
    if (previous_paths_) sundrel::zdpath::SetServicePathHelper(previous_paths_);
    temp_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    PlatformdTest::TearDown();
  }

  // Sections merged over the configuration; called once `dir_` is set.
  virtual nlohmann::json ExtraConfig() const { return nlohmann::json::object(); }

  bool Ready() const { return app_ != nullptr; }

  // Starts both HTTP servers of the wired application; TearDown shuts them.
  void StartServers() {
    app_->Start();
    started_ = true;
  }

  // A users row applying a stored profile without a drive, as a new console
  // has it, and its directory entry; an owner has the owner role.
  sundrel::model::User AddUser(const std::string& name, bool owner) {
    sundrel::model::User u;
    u.username = name;
    u.status = "active";
    u.applied_policy_id = sundrel::model::Uuid::NewRandom();
    sundrel::model::CreateUser(*app_->RawDB(), u);
    sundrel::model::Policy p;
    p.basic.id = u.applied_policy_id;
    p.name = name;
    p.quota = 0;
    p.enable = false;
    p.type = "personal";
    sundrel::model::CreatePolicy(*app_->RawDB(), p);
    nlohmann::json entry = {{"username", name}};
    if (owner) entry["roles"] = nlohmann::json::array({{{"system_key", "owner"}, {"level", 1}}});
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
    return u;
  }

  // Creates a pool on the stand-in through the wiring's storage service;
  // its id.
  std::string CreatePool() {
    using namespace std::chrono_literals;
    std::mutex mu;
    std::string id;
    auto sub = vask::observer::subscriber::New([&](const std::any& v) {
      auto e = std::any_cast<sundrel::storage::PoolAddedEvent>(v);
      std::lock_guard lock(mu);
      id = e.pool_id;
    });
    auto added = s_->storage->EventObservable(sundrel::storage::kEventPoolAdded);
    added->Register(sub);
    s_->storage->CreatePool(
        sundrel::storage::PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
    bool got = sundrel::platform::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return !id.empty();
    }, 15s);
    added->Unregister(sub);
    EXPECT_TRUE(got) << "no pool.added";
    std::lock_guard lock(mu);
    return id;
  }

  // The program's logs, for failure messages.
  std::string Logs() const {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "log")) {
      if (e.is_regular_file()) out += "--- " + e.path().filename().string() + "\n" + ReadFile(e.path());
    }
    return out;
  }

  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::filesystem::path dir_;
  std::shared_ptr<const sundrel::zdpath::ServicePathHelper> previous_paths_;
  std::unique_ptr<orvane::application::Application> app_;
  std::unique_ptr<Sundrel> s_ = std::make_unique<Sundrel>();
  bool started_ = false;
};

}  // namespace sundrel::cmd::testing
