#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/schedule/remote_backup.h"
#include "internal/model/schedule/snapshot.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace sundrel::model {
namespace {

nlohmann::json Json(const View& v) { return nlohmann::json::parse(vask::meta::Marshal(v)); }

TEST(RemoteBackupTaskTest, MissingOwnerShowsNullCreator) {
  RemoteBackupTask t;
  t.user_id = Uuid::NewRandom();  // owner row gone: Join leaves created_by nil
  EXPECT_TRUE(Json(t.ToBrief())["createdBy"].is_null());
  EXPECT_FALSE(t.DoesUserExist());
  EXPECT_FALSE(t.IsUserDeactivated());
  t.created_by.basic.id = t.user_id;
  t.created_by.status = std::string(kUserStatusDeactivated);
  EXPECT_TRUE(t.DoesUserExist());
  EXPECT_TRUE(t.IsUserDeactivated());
  EXPECT_EQ(Json(t.ToBrief())["createdBy"]["status"], "deactivated");
}

TEST(RemoteBackupTaskTest, CloudTaskPendingInheritanceShowsScheduleOff) {
  RemoteBackupTask t;
  t.remote.type = std::string(kRemoteTypeNCS);
  t.schedule.enable = true;
  t.ncs_inheritance_pending = true;
  EXPECT_EQ(Json(t.ToDetail())["schedule"]["enable"], false);
  EXPECT_FALSE(Json(t.ToBrief()).contains("schedule"));
  t.ncs_inheritance_pending = false;
  EXPECT_EQ(Json(t.ToDetail())["schedule"]["enable"], true);
}

TEST(RemoteBackupTaskTest, RemoteObjectHidesSecrets) {
  RemoteBackupTask t;
  t.remote.type = std::string(kRemoteTypeRsync);
  t.remote.transport = "sshPath";
  t.remote.access_key = "AK";
  t.remote.encrypted_secret = "sealed";
  t.remote.account_id = Uuid::NewRandom();
  auto remote = Json(t.RemoteMap());
  EXPECT_EQ(remote["transport"], "ssh");
  EXPECT_TRUE(remote["deviceId"].is_null());
  EXPECT_TRUE(remote["oauth2Account"].is_null());
  std::string text = remote.dump();
  EXPECT_EQ(text.find("AK"), std::string::npos);
  EXPECT_EQ(text.find("sealed"), std::string::npos);
  EXPECT_EQ(text.find(t.remote.account_id.String()), std::string::npos);
  t.remote.type = std::string(kRemoteTypeSMB);
  EXPECT_FALSE(Json(t.RemoteMap()).contains("transport"));
}

TEST(RemoteBackupTaskTest, HealthCheckDirectory) {
  struct Case {
    std::string_view type;
    std::string dir, want;
  } cases[] = {{kRemoteTypeB2, "bucket/a/b", "bucket"},
               {kRemoteTypeWasabi, "bucket", "bucket"},
               {kRemoteTypeS3, "b/x", "b"},
               {kRemoteTypeSMB, "share/a/b", "share/a/b"}};
  for (const auto& c : cases) {
    RemoteBackupTask t;
    t.remote.type = std::string(c.type);
    t.destination_dir = c.dir;
    EXPECT_EQ(t.RemoteDirForHealthCheck(), c.want) << c.type;
  }
}

TEST(RemoteBackupTaskRunTest, DeletedAtOnlyForFinishedDeletedRun) {
  RemoteBackupTaskRun r;
  r.run.basic.id = Uuid::NewRandom();
  r.run.status = std::string(kRunStatusDeleted);
  r.report.jobs["copy"] = {true, false, {"E_X"}, ""};
  auto v = Json(r.LastRunView());
  EXPECT_FALSE(v.contains("deletedAt"));
  EXPECT_EQ(v["report"]["jobs"]["copy"]["errorCodes"][0], "E_X");
  EXPECT_FALSE(v["report"]["jobs"]["copy"].contains("errorListPath"));
  r.run.finished_at = std::chrono::system_clock::now();
  EXPECT_TRUE(Json(r.LastRunView()).contains("deletedAt"));
}

TEST(RemoteBackupAccountTest, ViewOmitsEmptyParts) {
  RemoteBackupAccount a;
  a.credential = "token-value";
  auto v = Json(a.ToBrief());
  EXPECT_FALSE(v.contains("metadata"));
  EXPECT_FALSE(v.contains("tasks"));
  EXPECT_FALSE(v.contains("createdAt"));
  EXPECT_EQ(v.dump().find("token-value"), std::string::npos);
  a.metadata = R"({"drive":"x"})";
  a.tasks.push_back({Uuid::NewRandom(), "t", std::nullopt, std::nullopt, true});
  v = Json(a.ToBrief());
  EXPECT_EQ(v["metadata"]["drive"], "x");
  EXPECT_EQ(v["tasks"][0]["deleted"], true);
  EXPECT_FALSE(v["tasks"][0].contains("lastTaskRun"));
}

// Both schedule records share their fields; each keeps its own name in
// decoding errors.
template <class S>
void CheckScheduleJSON(std::string_view record) {
  S s;
  vask::meta::Unmarshal(
      R"({"interval":30,"weekdays":"1,3","monthdays":"L","firstRunTime":"08:00","lastRunTime":"18:00","enable":true})", s);
  EXPECT_EQ(s.interval, 30);
  EXPECT_EQ(s.GetWeekdays(), (std::vector<int>{1, 3}));
  EXPECT_TRUE(s.GetMonthdays().last_day);
  EXPECT_EQ(nlohmann::json::parse(vask::meta::Marshal(s)), Json(s.ToView()));
  try {
    vask::meta::Unmarshal(R"({"interval":"often"})", s);
    ADD_FAILURE() << "a text interval decoded";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find(fmt::format("field {}.interval", record)), std::string::npos) << e.what();
  }
}

TEST(ScheduleTest, SnapshotAndRemoteBackupSchedulesDecodeAlikeUnderTheirOwnNames) {
  CheckScheduleJSON<SnapshotSchedule>("SnapshotSchedule");
  CheckScheduleJSON<RemoteBackupSchedule>("RemoteBackupSchedule");
}

TEST(DurationSecTest, SecondsWithFraction) {
  RemoteBackupTaskRunProgressNotif n;
  n.task_id = "t";
  n.eta.ns = 1'500'000'000;
  EXPECT_EQ(vask::meta::Marshal(n), R"({"taskID":"t","eta":1.5,"speed":0,"progress":0})");
}

TEST(ServerTypeTest, Names) {
  EXPECT_EQ(SMBServerConfig{}.ServerType(), "smb");
  SMBServerConfig peer;
  peer.norvi_device_id = "dev";
  EXPECT_EQ(peer.ServerType(), "kelvo");
  for (auto [type, want] : {std::pair{"dropbox", "dropbox"}, {"onedrive", "oneDrive"}, {"googledrive", "googleDrive"},
                            {"box", "unknown"}}) {
    OAuth2ServerConfig c;
    c.type = type;
    EXPECT_EQ(c.ServerType(), want);
  }
}

TEST(CredentialColumnTest, NeedsACryptor) {
  EXPECT_TRUE(EncryptedCredentialValue(nullptr, "").IsNull());
  EXPECT_EQ(ScanEncryptedCredential(nullptr, std::nullopt), "");
  try {
    EncryptedCredentialValue(nullptr, "x");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "credential cryptor not initialized");
  }
  EXPECT_THROW(ScanEncryptedCredential(nullptr, std::string("x")), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::model
