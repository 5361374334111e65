#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/analytics.h"
#include "internal/model/nfs.h"
#include "internal/model/notification_config.h"
#include "internal/model/sys_event.h"
#include "internal/model/system_log.h"

namespace sundrel::model {
namespace {

using nlohmann::json;

json J(const vask::meta::Any& v) { return json::parse(vask::meta::Marshal(v)); }

SysEventDataParam P(std::string text) {
  SysEventDataParam p;
  p.text = std::move(text);
  return p;
}

TEST(AlarmTable, TriggerIds) {
  struct Case {
    std::string type, id;
  } cases[] = {
      {"webAccessUnauthenticated", "activity.web.access.unauthenticated"},
      {"storagePoolAtRisk", "storage.pool.at.risk"},
      {"storageCacheNotFound", "storage.cache.not.found"},
      {"m365TaskDecryptedMultiple", "settings.m365.task.decrypted"},
      {"remoteBackupTaskRunB2LimitExceeded", "settings.remote.backup.task.run.b2.limit.exceeded"},
      {"remoteBackupTaskDstDirRenameFailed", "settings.remote.backup.dst.dir.rename.failed"},
      {"scheduledSharedDriveSnapshotFailedAllLocked", "settings.scheduled.drive.snapshot.failed.all.locked"},
      {"drivesEncrypted", "settings.drives.encrypted"},
      {"iscsiLunCreated", "activity.iscsi.lun.created"},
      {"m365BackupTaskFailedOther", "settings.m365.backup.task.failed.other"},
      {"smbAccessUnauthenticated", ""},
      {"noSuchType", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToAlarmEventID(c.type), c.id) << c.type;
  EXPECT_EQ(SysEventTypeToTriggerIDMap().size(), 87u);
}

TEST(AlarmTable, ReverseAndCopy) {
  EXPECT_EQ(SysEventTypeOfTriggerID("storage.pool.at.risk"), "storagePoolAtRisk");
  auto shared = SysEventTypeOfTriggerID("settings.drives.encrypted");
  EXPECT_TRUE(shared == "driveEncrypted" || shared == "drivesEncrypted");
  EXPECT_EQ(SysEventTypeOfTriggerID("nothing"), "");
  // Four trigger ids belong to two event types each.
  EXPECT_EQ(TriggerIDToSysEventType().size(), 87u - 4u);
  auto copy = SysEventTypeToTriggerIDMap();
  copy["storagePoolAtRisk"] = "changed";
  EXPECT_EQ(ToAlarmEventID("storagePoolAtRisk"), "storage.pool.at.risk");
}

TEST(SysEvent, RenderReplacesEveryOccurrenceAndKeepsUnknown) {
  SysEventData d;
  d.params["pool"] = P("Pool 1");
  d.params["action"] = P("repair");
  d.params["gone"] = std::nullopt;
  EXPECT_EQ(d.Render("{pool} needs {action}; {pool} again; {admin} {gone}"),
            "Pool 1 needs repair; Pool 1 again; {admin} {gone}");
}

TEST(SysEvent, NewSysEventLeavesAbsentOut) {
  SysEventDataStoragePool rec;
  rec.pool = P("p");
  rec.action = P("a");
  SysEvent e = NewSysEvent("storagePoolFailed", rec);
  EXPECT_EQ(e.type, "storagePoolFailed");
  ASSERT_EQ(e.data.params.size(), 2u);
  EXPECT_EQ(e.data.params.at("pool")->text, "p");
  EXPECT_EQ(e.timestamp, Time{});
  EXPECT_TRUE(NewSysEvent("x", SysEventDataEmpty{}).data.params.empty());
}

TEST(SysEvent, JsonRoundTripAndOptionalKeys) {
  SysEventDataSharedDrive rec;
  rec.admin = P("root");
  json j = json::parse(vask::meta::Marshal(rec));
  EXPECT_TRUE(j.contains("sharedDrive"));  // not optional: null
  EXPECT_TRUE(j["sharedDrive"].is_null());
  EXPECT_FALSE(j.contains("before"));       // optional: left out

  SysEvent e = NewSysEvent("sharedDriveAdded", rec);
  SysEventDataParam list;
  list.sub_text_ids = {{"1", "a", "sharedDrive"}};
  e.data.params["drives"] = list;
  std::string text = MarshalSysEvent(e);
  EXPECT_EQ(json::parse(text), json::parse(R"({"type":"sharedDriveAdded","data":{"admin":{"text":"root"},)"
                                           R"("drives":{"subTextIds":[{"id":"1","text":"a","type":"sharedDrive"}]}}})"));
  EXPECT_EQ(UnmarshalSysEvent(text), e);
  EXPECT_THROW(UnmarshalSysEvent("[1]"), vask::errors::Error);
}

TEST(SysLog, ViewsAndDecodeErrors) {
  SysLog l;
  l.id = Uuid::NewRandom();
  l.category = "storage";
  l.event = R"({"type":"storagePoolFailed","data":{"pool":{"text":"P"}}})";
  l.template_revision = 2;
  l.tmpl = "{pool} failed";
  l.message = "P failed";
  json v = J(l.ToBrief());
  EXPECT_EQ(v["event"]["data"]["pool"]["text"], "P");
  EXPECT_EQ(v["templateRevision"], 2);
  EXPECT_FALSE(v.contains("message"));
  EXPECT_TRUE(v["createdAt"].is_null());
  EXPECT_EQ(l.GetEvent().data.Render(l.tmpl), "P failed");

  l.event = "{bad";
  EXPECT_THROW(l.ToBrief(), vask::errors::Error);
  try {
    l.GetEvent();
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unmarshal sys event err: ", 0), 0u) << e.what();
  }
}

TEST(NotificationConfig, MapsAndHardwareFilter) {
  ASSERT_EQ(NotificationFlags().size(), 56u);
  UserNotificationConfig c;
  c.enable = true;
  c.drives_encrypted = 1;
  c.my_drive_activated = 2;  // bit 1 only: no e-mail
  c.smb_access_unauthenticated = 3;
  View m = c.ToMap();
  EXPECT_EQ(m.size(), 57u);
  json j = J(m);
  EXPECT_EQ(j["drivesEncrypted"], json({{"email", true}}));
  EXPECT_EQ(j["myDriveActivated"]["email"], false);
  EXPECT_EQ(j["smbAccessUnauthenticated"]["email"], true);
  EXPECT_TRUE(j.contains("nfsConnectivityDisabled"));
  EXPECT_EQ(j["enable"], true);

  auto ev = c.ToSysEventMap();
  EXPECT_EQ(ev.size(), 60u);
  EXPECT_EQ(ev.at("driveEncrypted"), 1);
  EXPECT_EQ(ev.at("drivesEncrypted"), 1);
  EXPECT_EQ(ev.count("scheduledPersonalDriveSnapshotFailedStorageFull"), 1u);
  EXPECT_EQ(ev.count("scheduledDriveSnapshotFailedStorageFull"), 0u);

  NotificationHardwareTable table{{1, 3}, {2, 3}};
  auto keys = [](const View& v) { return v.size(); };
  EXPECT_EQ(keys(ToBriefForSysID(c, 1, table)), 55u);
  EXPECT_FALSE(ToBriefForSysID(c, 1, table).contains("storageCacheRemoved"));
  EXPECT_EQ(keys(ToBriefForSysID(c, 2, table)), 54u);
  EXPECT_EQ(keys(ToBriefForSysID(c, 3, table)), 52u);
  EXPECT_EQ(keys(ToBriefForSysID(c, 99, table)), 57u);
  EXPECT_EQ(NotificationMethod::FromSet(2).ToSet(), 0);
  EXPECT_EQ(NotificationMethod{true}.ToSet(), 1);
}

TEST(NFS, ToNFSConnections) {
  Uuid d1 = Uuid::NewRandom(), d2 = Uuid::NewRandom();
  NFSSharedDriveRules rules;
  rules.push_back({Uuid{}, "b", "{}", {}, {}, NFSClient{"b", {"E_RESOLVE"}}});
  rules.push_back({d1, "a", R"({"permission":"rw","async":true})", {}, {}, std::nullopt});
  rules.push_back({d2, "a", R"({"permission":"ro","async":false,"noRootSquash":true})", {}, {}, std::nullopt});
  std::map<Uuid, NFSDriveFacts> drives{{d1, {"One", "active", "unencrypted"}}};
  auto conns = ToNFSConnections(rules, drives);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].client, "a");
  EXPECT_FALSE(conns[0].async);  // the later rule wins
  ASSERT_EQ(conns[0].shared_drives.size(), 2u);
  EXPECT_EQ(conns[0].shared_drives[0].name, "One");
  EXPECT_EQ(conns[0].shared_drives[1].name, "");
  EXPECT_EQ(conns[0].shared_drives[1].permission, "ro");
  EXPECT_FALSE(NFSPermissionWritable(conns[0].shared_drives[1].permission));
  json b = json::parse(vask::meta::Marshal(conns[1]));
  EXPECT_EQ(b, json::parse(R"({"client":"b","async":false,"errorCodes":["E_RESOLVE"],"sharedDrives":[]})"));
  EXPECT_TRUE(ToNFSConnections({}, {}).empty());

  rules.push_back({d1, "c", "not json", {}, {}, std::nullopt});
  EXPECT_THROW(ToNFSConnections(rules, drives), vask::errors::Error);
  EXPECT_EQ(json::parse(NFSRuleOptions{"rw", true, false}.ToJsonb()), json::parse(R"({"permission":"rw","async":true})"));
}

TEST(Analytics, EncodingsAndKinds) {
  AnalyticsDriveRecord r;
  r.SetRecordInfo({"WD", "", "failed", Time{}});
  json info = json::parse(r.info);
  EXPECT_EQ(info["model"], "WD");
  EXPECT_FALSE(info.contains("firmware_version"));
  EXPECT_EQ(LoginEventName(kLoginTypeSamba, false), "samba_login_failure");
  EXPECT_EQ(DriveStorageTypeOfQuota(-1), "unlimited");
  EXPECT_EQ(DriveStorageTypeOfQuota(0), "no_personal_drive");
  EXPECT_EQ(DriveStorageTypeOfQuota(5), "limited");
  FileTypesReport ft;
  ft.updated_at = 12;
  EXPECT_FALSE(json::parse(ft.ToJsonb()).contains("updated_at"));
  ReportMetric m;
  m.file_types = ft;
  EXPECT_EQ(json::parse(m.ToJSON())["file_types"]["updated_at"], 12);
  json conns = json::parse(ReportConnections{}.ToJsonb());
  EXPECT_TRUE(conns.contains("conns"));
  EXPECT_TRUE(conns.contains("drop_conns"));
  EXPECT_EQ(json::parse(vask::meta::Marshal(OperationLatencyHistogram{}))["inf"], 0);
}

}  // namespace
}  // namespace sundrel::model
