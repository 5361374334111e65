// The v2 storage routes of the wired program over its internal HTTP server,
// against the LVM/Btrfs backend on platformd's firmware stand-in: a pool
// created over HTTP from the two bays shows in the storage view, and its
// slots are refused to a second pool.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/api/frame/api.h"
#include "internal/drives/drive.h"
#include "internal/model/basic.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd::testing {
namespace {

using nlohmann::json;
using sundrel::platform::testing::Eventually;
using namespace std::chrono_literals;

class StorageRoutesTest : public WiringDrivesTest {
 protected:
  // The wiring and its servers with the owner in the directory, and no pool
  // yet.
  void StartWithoutPool() {
    owner_ = AddUser("olga", true);
    member_ = AddUser("max", false);
    InitApplication(*app_, *s_);
    StartServers();
    const std::string addr = app_->InternalAddr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  }

  vask::http::server::testing::ClientResponse Post(const std::string& target, const json& body,
                                                   const sundrel::model::User& as) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send("POST", target, as, h, body.dump());
  }

  json View() {
    auto r = Send("GET", "/api/v2/storage", owner_);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  sundrel::model::User member_;
};

TEST_F(StorageRoutesTest, CreatePoolOverHTTPThenItsSlotsAreTaken) {
  if (!Ready()) return;
  StartWithoutPool();
  if (HasFatalFailure()) return;
  const json raid1 = {{"preferLevel", "raid1"}, {"raidGroups", json::array({{{"slotIds", {"1", "2"}}}})}};

  // Only the owner changes storage; a slot no bay has is refused before the
  // storage service sees the request.
  auto other = Post("/api/v2/storage/pools", raid1, member_);
  EXPECT_EQ(other.status, 403) << other.body;
  auto unknown = Post("/api/v2/storage/pools",
                      {{"preferLevel", "raid1"}, {"raidGroups", json::array({{{"slotIds", {"1", "99"}}}})}}, owner_);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(json::parse(unknown.body)["err"]["msg"], "invalid slot ID: 99");
  EXPECT_TRUE(View()["pools"].empty());

  auto created = Post("/api/v2/storage/pools", raid1, owner_);
  ASSERT_EQ(created.status, 202) << created.body << "\n" << Logs();
  EXPECT_EQ(created.body, "null");

  // The pool shows in the view once the task has made it, on both bays.
  json pool;
  ASSERT_TRUE(Eventually([&] {
    const json v = View();
    if (!v.is_object() || v["pools"].size() != 1) return false;
    pool = v["pools"][0];
    return pool.value("status", "") != "creating" && !pool.value("id", "").empty();
  }, 20s)) << Logs();
  EXPECT_EQ(pool["preferLevel"], "raid1");
  EXPECT_EQ(pool["type"], "lvm");
  EXPECT_FALSE(pool["raidGroups"].empty());
  EXPECT_TRUE(pool.contains("initializingStatus"));
  const std::string pool_id = pool["id"];
  ASSERT_TRUE(Eventually([&] {
    const json v = View();
    int on_pool = 0;
    for (const auto& d : v["disks"]) on_pool += d.value("poolId", "") == pool_id ? 1 : 0;
    return on_pool == 2;
  }, 10s)) << View().dump();

  // Slot 1 belongs to that pool now: the storage service refuses it.
  auto again = Post("/api/v2/storage/pools",
                    {{"preferLevel", "raid1"}, {"raidGroups", json::array({{{"slotIds", {"1"}}}})}}, owner_);
  EXPECT_EQ(again.status, 422) << again.body;
  const std::string msg = json::parse(again.body, nullptr, false)["err"].value("msg", "");
  EXPECT_TRUE(msg.starts_with("validation failed")) << msg;
  EXPECT_EQ(View()["pools"].size(), 1u);
}

// Disk and SMART routes of the wired program: the slot check over the
// service's bays, the manager guard over the stored managers, and the
// service's own history answer.
TEST_F(StorageRoutesTest, DiskAndSmartRoutesBehindTheirGuards) {
  if (!Ready()) return;
  const auto boss = AddUser("mia", false, true);
  StartWithoutPool();
  if (HasFatalFailure()) return;
  app_->RawDB()->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                      {sundrel::model::ManagerGroupID.String(), boss.basic.id.String()});
  auto unknown = Send("POST", "/api/v2/storage/disks/99/hotspare", owner_);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(json::parse(unknown.body, nullptr, false)["err"].value("msg", ""), "invalid slot ID: 99");
  EXPECT_EQ(Send("POST", "/api/v2/storage/disks/1/hotspare", member_).status, 403);
  EXPECT_EQ(Send("GET", "/api/v2/storage/disks/1/smart-tests", member_).status, 403);
  auto bad_limit = Send("GET", "/api/v2/storage/disks/1/smart-tests?limit=abc", boss);
  EXPECT_EQ(bad_limit.status, 400) << bad_limit.body;
  auto history = Send("GET", "/api/v2/storage/disks/1/smart-tests", boss);
  EXPECT_EQ(history.status, 200) << history.body << "\n" << Logs();
  const json list = json::parse(history.body, nullptr, false);
  EXPECT_TRUE(list.is_null() || list.is_array()) << history.body;
  auto cache_slot = Send("GET", "/api/v2/storage/cache-slots/3/smart-tests", boss);
  EXPECT_EQ(cache_slot.status, 400) << cache_slot.body;
}

// The usage report of a pool with a personal and a shared drive: the
// pool's figures from the daemon's global quota group, the drives' from
// their own quotas, and nothing of snapshots, iSCSI or deduplication on
// this backend.
TEST_F(StorageRoutesTest, UsageReportFromTheDaemonsQuotas) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  std::ofstream(Shared("team", "/report.bin")) << std::string(256 * 1024, 'x');
  EXPECT_EQ(Send("GET", "/api/v2/storage/usage", editor_).status, 403) << "managers only";
  const auto r = Send("GET", "/api/v2/storage/usage", manager_);
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();
  const json usage = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(usage.contains(pool_)) << r.body;
  const json& p = usage[pool_];
  const std::string srv = s_->console.service_paths.GetServicePathByStoragePoolID(pool_)->String();
  const auto group = s_->zdc->DriveQuotaGroupGet(srv, sundrel::client::QuotaGroup::kGlobal, true);
  ASSERT_TRUE(group);
  EXPECT_EQ(p["poolId"], pool_);
  // The stand-in's free space is the scratch file system's, which other
  // writers on this machine move between the two reads (tests running
  // beside this one write up to a gibibyte).
  EXPECT_NEAR(static_cast<double>(p["available"].get<std::int64_t>()),
              static_cast<double>(std::max<std::int64_t>(group->avail, 0)), 2048.0 * 1024 * 1024);
  EXPECT_GT(p["available"].get<std::int64_t>(), 0);
  EXPECT_EQ(p["capacity"].get<std::uint64_t>(), p["used"].get<std::uint64_t>() + p["available"].get<std::uint64_t>());
  const auto team = s_->zdc->DriveQuotaGet(sundrel::zdpath::NewSharedDrivePath(s_->console.service_paths, pool_, "team")->String(), true);
  const auto mine = s_->zdc->DriveQuotaGet(sundrel::zdpath::NewPersonalDrivePath(s_->console.service_paths, pool_, "olga")->String(), true);
  ASSERT_TRUE(team && mine);
  EXPECT_GE(team->usage, 256 * 1024);
  EXPECT_GE(p["usedBySharedDrives"].get<std::int64_t>(), team->usage);
  EXPECT_GE(p["usedByPersonalDrives"].get<std::int64_t>(), mine->usage);
  for (const char* key : {"usedBySnapshots", "iscsiInfo", "deduplicationEverEnabled"}) {
    EXPECT_FALSE(p.contains(key)) << key;
  }
}

// The pool volume hooks of the wired program on its hook server: only a
// known pool's volume is acted on, and umount-top waits until the program
// has closed what it holds below the volume.
TEST_F(StorageRoutesTest, PoolVolumeHooksActOnKnownPoolsAndWaitForOpenFiles) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  auto* hook_server = s_->http_api->API()->HookServer();
  ASSERT_NE(hook_server, nullptr) << "the hook server did not listen\n" << Logs();
  auto hook = [&](const std::string& path, const json& body) {
    return vask::http::server::testing::Do(hook_server->Port(), "POST", "/firmware-hooks" + path, {}, body.dump());
  };
  for (const std::string v : {"/volume/../x", "/volume/unknown-pool", "/volume/"}) {
    EXPECT_EQ(hook("/volume/umount-top", {{"volumes", {v}}}).status, 404) << v;
  }
  EXPECT_EQ(hook("/usbvolume/umount-top", {{"volumes", {"/usbvolume/"}}, {"media_type", "usb"}}).status, 404);
  EXPECT_EQ(hook("/volume/umount-bottom", {{"volumes", {"/volume/" + pool_}}}).status, 200) << Logs();

  const std::string volume = "/volume/" + pool_;
  EXPECT_EQ(hook("/volume/umount-top", {{"volumes", {volume}}}).status, 200) << Logs();
  const auto file = Personal("olga", "/held.txt");
  std::ofstream(file) << "held";
  {
    std::ifstream held(file);
    ASSERT_TRUE(held.is_open());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(hook("/volume/umount-top", {{"volumes", {volume}}}).status, 500);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 5s);
  }
  EXPECT_EQ(hook("/volume/umount-top", {{"volumes", {volume}}}).status, 200) << Logs();
}

// A stick the firmware has mounted: its mount-bottom hook makes the drive
// row; its volume is known from the firmware's listing before the row
// exists, and a volume the firmware does not list is refused.
TEST_F(StorageRoutesTest, UsbMountBottomHookRecordsTheStick) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  auto* hook_server = s_->http_api->API()->HookServer();
  ASSERT_NE(hook_server, nullptr) << Logs();
  const json stick = json::array({{{"disk_info", {{"path", "/dev/sdb"}, {"model", "Stick"}, {"vendor", "Acme"},
                                                  {"size", 16000000000LL}, {"serial", "SER-1"}}},
                                   {"children", json::array({{{"path", "/dev/sdb1"}, {"size", 8000000000LL},
                                                              {"partuuid", "pu-1"}, {"uuid", "AB12-CD34"},
                                                              {"fstype", "vfat"}, {"mountpoint", "/usbvolume/AB12-CD34"},
                                                              {"fssize", 7900000000LL}, {"fsused", 100},
                                                              {"label", "STICK"}, {"rw_status", "rw"}}})}}});
  std::ofstream(std::filesystem::path(layout().state_dir) / "extstorage.json") << stick.dump();
  const json body = {{"volumes", {"/usbvolume/AB12-CD34"}}, {"media_type", "usb"}, {"mount_opts", {"rw"}}};
  auto r = vask::http::server::testing::Do(hook_server->Port(), "POST", "/firmware-hooks/usbvolume/mount-bottom", {},
                                           body.dump());
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();
  const std::string id = sundrel::drives::USBVolumeUUIDToDriveID("AB12-CD34").String();
  auto row = app_->RawDB()->QueryRow("SELECT status FROM shared_drives WHERE id = $1", {id});
  ASSERT_TRUE(row) << Logs();
  EXPECT_EQ(row->Get<std::string>("status"), "active");
  // The volume the firmware did not mount is no volume of this console.
  const json other = {{"volumes", {"/usbvolume/FFFF-0000"}}, {"media_type", "usb"}};
  EXPECT_EQ(vask::http::server::testing::Do(hook_server->Port(), "POST", "/firmware-hooks/usbvolume/mount-bottom", {},
                                            other.dump())
                .status,
            404);
}

}  // namespace
}  // namespace sundrel::cmd::testing
