#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/smb_session.h"
#include "internal/model/system/client_notification.h"
#include "internal/model/system/device_info.h"
#include "internal/model/system/service.h"
#include "internal/model/system/storage_info.h"
#include "internal/model/system/system_info.h"

namespace sundrel::model {
namespace {

using nlohmann::json;

json J(const vask::meta::Any& v) { return json::parse(vask::meta::Marshal(v)); }

TEST(StorageInfo, BriefAndDetail) {
  StorageInfo s;
  json brief = J(s.ToBrief());
  EXPECT_EQ(brief, json::parse(R"({"status":"not_setup","diskInfo":{"slots":[],"needMoreDisk":false,)"
                               R"("recommendedDiskSize":0},"estimate":0,"progress":0})"));
  orvane::storage::Disk d;
  d.slot = 2;
  d.state = "normal";
  d.model = "M";
  d.node = "/dev/sda";
  s.disk_info.slots.disks.push_back(d);
  s.usage = {1, 2, 3, 4};
  s.total_quota = s.usage.Total();
  json detail = J(s.ToDetail());
  EXPECT_EQ(detail["totalQuota"], 10);
  EXPECT_EQ(detail["usage"]["unassigned"], 4);
  EXPECT_EQ(detail["diskInfo"]["slots"][0], json::parse(R"({"model":"M","rpm":0,"slot":2,"state":"normal"})"));
  EXPECT_EQ(J(s.ToBrief())["diskInfo"]["slots"][0], json::parse(R"({"model":"M","slot":2,"state":"normal"})"));
  EXPECT_FALSE(J(s.ToBrief()).contains("usage"));
  EXPECT_EQ(StorageStatusOf("syncing"), "syncing");
  EXPECT_EQ(StorageStatusOf("weird"), "not_setup");
}

TEST(StorageInfo, WindowAndSeries) {
  using namespace std::chrono;
  StatsTimeWindow w;
  w.start = Time(seconds(1700000000) + milliseconds(500));
  w.end = Time(seconds(1700000300));
  w.interval = minutes(1);
  w.samples = 5;
  json j = J(w.ToView());
  EXPECT_DOUBLE_EQ(j["start"].get<double>(), 1700000000.5);
  EXPECT_DOUBLE_EQ(j["interval"].get<double>(), 60.0);
  EXPECT_EQ(j["samples"], 5);
  DiskStatsSeries d;
  d.read_kbps = {1.5, std::nullopt};
  json dj = J(d.ToView());
  EXPECT_TRUE(dj["readKBPS"][1].is_null());
  EXPECT_FALSE(dj.contains("lifeSpan"));
  d.life_span = {std::nullopt, 7u};
  EXPECT_EQ(J(d.ToView())["lifeSpan"], json::parse("[null,7]"));
}

TEST(SystemInfo, NullsAndNesting) {
  SystemInfo s;
  s.console_sys_id = "20";
  s.features.iscsi.lun_and_host_group_management = {false, "E_NORVI_OS_OUTDATED"};
  json j = J(s.ToBrief());
  EXPECT_TRUE(j["nidb"].is_null());
  EXPECT_TRUE(j["deviceLayout"].is_null());
  EXPECT_EQ(j["console"]["sysId"], "20");
  EXPECT_EQ(j["features"]["iscsi"]["lunAndHostGroupManagement"]["unsupportedCode"], "E_NORVI_OS_OUTDATED");
  EXPECT_FALSE(j["features"]["thumbnail"]["uploadHEVC"].contains("unsupportedCode"));
  EXPECT_EQ(j["ui"]["swaiVersion"], 0);
  s.nidb = NIDBInfo{"g", "i", {"d", "n", "t"}, {"ab", "nm"}};
  EXPECT_EQ(J(s.ToBrief())["nidb"]["product"]["abbrev"], "ab");
}

TEST(DeviceInfo, View) {
  DeviceInfo d;
  d.network_interfaces.push_back({"ethernet", "eth0", false, "GbE", "", "", ""});
  d.status = "STATE_RUNNING";
  json j = J(d.ToBrief());
  EXPECT_EQ(j["networkInterfaces"][0], json::parse(R"({"interface":"ethernet","interfaceName":"eth0",)"
                                                   R"("connected":false,"maxSpeed":"GbE","linkSpeed":""})"));
  EXPECT_EQ(j["memory"], json::parse(R"({"free":0,"total":0,"available":0})"));
  EXPECT_EQ(j["status"], "STATE_RUNNING");
}

TEST(Service, StateAndViews) {
  Service s{ServiceNFSID, "nfs", true};
  EXPECT_EQ(s.GetState(), "active");
  EXPECT_EQ(J(s.ToBrief()), json::parse(R"({"enable":true})"));
  EXPECT_EQ(J(s.ToDetail())["id"], ServiceNFSID.String());
  s.enable = false;
  EXPECT_EQ(s.GetState(), "inactive");
}

struct FakeResource {
  View ToBrief() const { return {{"name", "a.txt"}, {"path", "/mydrive/a.txt"}}; }
};

TEST(ClientNotification, Bodies) {
  json r = json::parse(ResourceNotification::Of(FakeResource{}).MarshalJSON());
  EXPECT_EQ(r["oldPath"], "");
  EXPECT_EQ(r["name"], "a.txt");
  EXPECT_FALSE(r.contains("resource"));
  ResourceNotification bad{vask::meta::Any(std::string("text")), ""};
  EXPECT_THROW(bad.MarshalJSON(), vask::errors::Error);

  SharedDriveStorageNotification s;
  s.id = Uuid::NewRandom();
  s.name = "team";
  s.quota = 10;
  EXPECT_EQ(json::parse(vask::meta::Marshal(s)),
            json({{"id", s.id.String()}, {"name", "team"}, {"quota", 10}}));
  M365RestoreOneDriveFailedNotif n;
  n.id = "r";
  EXPECT_FALSE(json::parse(vask::meta::Marshal(n)).contains("fileName"));
  n.file_name = "";
  EXPECT_TRUE(json::parse(vask::meta::Marshal(n)).contains("fileName"));
  EXPECT_TRUE(J(ResourceAttachmentNotification{}.ToView()).empty());
  EXPECT_TRUE(J(SambaEvent{}.ToView()).empty());
  EXPECT_EQ(json::parse(vask::meta::Marshal(SambaSessionList{})), json::object());
}

}  // namespace
}  // namespace sundrel::model
