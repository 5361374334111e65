#pragma once

// Test support: a wiring fixture on a console forced to ZFS, with a mirror
// pool of the pool tool's stand-in made of bays 1 and 2 and the owner
// "olga"'s personal drive on it.
//
//   class ZfsRestoreTest : public testing::ZfsWiring<RestoreTest> {};
//   TEST_F(ZfsRestoreTest, X) {
//     StartZfs();
//     if (HasFatalFailure()) return;
//     ...
//   }

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/events.h"
#include "internal/storage/model.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd::testing {

// Base: a WiringDrivesTest (or one derived from it).
template <class Base>
class ZfsWiring : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (!this->Ready()) return;
    for (const char* slot : {"1", "2"}) {
      sundrel::platform::control::Disk d;
      d.device = std::string("sd") + static_cast<char>('a' + (slot[0] - '1'));
      d.serial = std::string("ZSER") + slot;
      d.by_id = std::string("ata-DISK_") + slot;
      d.size = 4ull << 40;
      d.rpm = 7200;
      this->control().PutDisk({false, slot}, d);
    }
  }
  nlohmann::json ExtraConfig() const override {
    auto c = Base::ExtraConfig();
    c["storage"] = {{"forceZFS", true},
                    {"grpc", {{"retryInterval", "200ms"}}},
                    {"zfs", {{"storageImportServiceCheckInterval", "1h"}}}};
    return c;
  }

  // The wiring started on ZFS, after its set-up, with the pool made and the
  // owner's personal drive on it.
  void StartZfs() {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    using sundrel::platform::testing::Eventually;
    this->owner_ = this->AddUser("olga", true);
    InitApplication(*this->app_, *this->s_);
    ASSERT_EQ(this->s_->console.file_system_type, "ZFS");
    this->s_->zdc->CreateQXUser("olga");
    this->StartServers();
    const std::string addr = this->app_->InternalAddr();
    this->port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    this->s_->post_setup.Run(this->app_->Logger("app"));
    ASSERT_TRUE(Eventually([&] { return this->s_->storage->Service()->GetStorage().disks.size() >= 2; }, 20s))
        << this->Logs();
    std::mutex mu;
    std::string id;
    auto sub = vask::observer::subscriber::New([&](const std::any& v) {
      const auto& e = std::any_cast<const sundrel::storage::PoolAddedEvent&>(v);
      std::lock_guard lock(mu);
      id = e.pool_id;
    });
    auto added = this->s_->storage->Service()->EventObservable(sundrel::storage::kEventPoolAdded);
    added->Register(sub);
    this->s_->storage->Service()->CreatePool(sundrel::storage::PoolCreateOpts{
        .prefer_level = std::string(sundrel::storage::kRaidLevelMirror), .raid_groups = {{.slot_ids = {"1", "2"}}}});
    const bool got = Eventually([&] {
      std::lock_guard lock(mu);
      return !id.empty();
    }, 30s);
    added->Unregister(sub);
    ASSERT_TRUE(got) << this->Logs();
    {
      std::lock_guard lock(mu);
      this->pool_ = id;
    }
    auto pool_of_owner = [&] {
      auto row = this->app_->RawDB()->QueryRow(
          "SELECT COALESCE(storage_pool_id, '') AS pool FROM policies WHERE id = $1",
          {this->owner_.applied_policy_id.String()});
      return row ? row->template Get<std::string>("pool") : std::string();
    };
    ASSERT_TRUE(Eventually([&] { return pool_of_owner() == this->pool_; }, 30s)) << this->Logs();
    ASSERT_TRUE(Eventually([&] { return fs::is_directory(this->Personal("olga", "/")); }, 30s)) << this->Logs();
  }
};

}  // namespace sundrel::cmd::testing
