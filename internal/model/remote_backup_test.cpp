/*
 * Checks how remote backup records are rendered to JSON, how schedule records decode, and how
 * account credentials are sealed and opened. The view tests fill a record in memory, marshal its
 * view and parse the text again, so they assert on the JSON output and not on C++ fields. The
 * cryptor tests work on a real key file in a temporary directory made for each test. The last test
 * swaps the process-wide credential cryptor for null and puts the earlier one back at its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/remote_backup.h"
#include "internal/model/remote_backup_credential.h"
#include "internal/model/snapshot.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/meta/meta.h"

namespace sundrel::model {
namespace {

namespace fs = std::filesystem;
nlohmann::json Json(const View& v) { return nlohmann::json::parse(vask::meta::Marshal(v)); }

TEST(RemoteBackupTaskTest, MissingOwnerShowsNullCreator) {
  RemoteBackupTask t;
  t.user_id = Uuid::NewRandom();  // owner row gone: Join leaves created_by nil
  EXPECT_TRUE(Json(t.ToBrief())["createdBy"].is_null());
  EXPECT_FALSE(t.DoesUserExist());
  EXPECT_FALSE(t.IsUserDeactivated());
  // DoesUserExist looks at the id inside created_by, so a non-nil id there is enough; no users row
  // is needed.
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
  // The pending flag changes just the rendered value. schedule.enable stays true underneath, so
  // clearing the flag below brings the true back.
  t.ncs_inheritance_pending = true;
  EXPECT_EQ(Json(t.ToDetail())["schedule"]["enable"], false);
  EXPECT_FALSE(Json(t.ToBrief()).contains("schedule"));
  t.ncs_inheritance_pending = false;
  EXPECT_EQ(Json(t.ToDetail())["schedule"]["enable"], true);
}

TEST(RemoteBackupTaskTest, RemoteObjectHidesSecrets) {
  RemoteBackupTask t;
  t.remote.type = std::string(kRemoteTypeRsync);
  // "sshPath" is the internal value, which the view rewrites to "ssh".
  t.remote.transport = "sshPath";
  t.remote.access_key = "AK";
  t.remote.encrypted_secret = "sealed";
  t.remote.account_id = Uuid::NewRandom();
  auto remote = Json(t.RemoteMap());
  EXPECT_EQ(remote["transport"], "ssh");
  EXPECT_TRUE(remote["deviceId"].is_null());
  EXPECT_TRUE(remote["oauth2Account"].is_null());
  // Searching the whole text finds a leaked secret under whatever key it might appear, including
  // keys added later.
  std::string text = remote.dump();
  EXPECT_EQ(text.find("AK"), std::string::npos);
  EXPECT_EQ(text.find("sealed"), std::string::npos);
  EXPECT_EQ(text.find(t.remote.account_id.String()), std::string::npos);
  t.remote.type = std::string(kRemoteTypeSMB);
  EXPECT_FALSE(Json(t.RemoteMap()).contains("transport"));
}

TEST(RemoteBackupTaskTest, HealthCheckDirectory) {
  // The bucket stores keep what stands before the first slash, so "bucket/a/b" gives "bucket", and
  // a name without a slash stays whole. An SMB path is not cut.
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
  // The second member is the success flag. The last one is empty, and an empty errorListPath is
  // left out of the JSON.
  r.report.jobs["copy"] = {true, false, {"E_X"}, ""};
  // finished_at is still unset here, so the deleted status alone must not produce a deletedAt.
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
  // Metadata of two characters or less, such as "{}", would be left out of the view; this value is
  // longer and appears as a parsed object.
  a.metadata = R"({"drive":"x"})";
  // The two nullopt members have no key in the view, while the final true shows as "deleted".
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
  // The JSON field record and ToView list their keys separately, so this comparison fails when a
  // key is added to one and forgotten in the other.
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
  // 1,500,000,000 ns must come out as 1.5 seconds. Comparing exact text also fixes the key order
  // and shows that zero speed and progress are still written.
  n.eta.ns = 1'500'000'000;
  EXPECT_EQ(vask::meta::Marshal(n), R"({"taskID":"t","eta":1.5,"speed":0,"progress":0})");
}

TEST(ServerTypeTest, Names) {
  EXPECT_EQ(SMBServerConfig{}.ServerType(), "smb");
  SMBServerConfig peer;
  // A device id is what turns the same config from "smb" into "kelvo".
  peer.norvi_device_id = "dev";
  EXPECT_EQ(peer.ServerType(), "kelvo");
  for (auto [type, want] : {std::pair{"dropbox", "dropbox"}, {"onedrive", "oneDrive"}, {"googledrive", "googleDrive"},
                            {"box", "unknown"}}) {
    OAuth2ServerConfig c;
    c.type = type;
    EXPECT_EQ(c.ServerType(), want);
  }
}

class CryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part of the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("cryptor-" + Uuid::NewRandom().String());
    fs::create_directories(dir_);
    key_ = (dir_ / "key").string();
    // The added newline checks that reading the key tolerates trailing white space.
    std::ofstream(key_) << CredentialCryptor::GenerateKeyText() << "\n";
    // A key file that others can read is refused, so without this line the tests would depend on
    // the umask.
    fs::permissions(key_, fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string key_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(CryptorTest, RoundTripNeverShowsThePlainText) {
  // The nonce is derived from this address, so sealing and opening must see the same one.
  CredentialCryptor c(key_, [] { return std::string("aa:bb:cc:dd:ee:ff"); }, log_.Logger());
  std::string secret = "refresh-token-0123456789";
  std::string a = c.Encrypt(secret);
  std::string b = c.Encrypt(secret);
  EXPECT_NE(a, b);  // fresh random bytes every time
  EXPECT_EQ(a.find(secret), std::string::npos);
  EXPECT_EQ(c.Decrypt(a), secret);
  // Sealing an empty text still yields random bytes and a box, unlike an empty sealed value, which
  // is refused in the next test.
  EXPECT_EQ(c.Decrypt(c.Encrypt("")), "");
}

TEST_F(CryptorTest, FailuresThrowAndLogWithoutValues) {
  CredentialCryptor c(key_, [] { return std::string("aa:bb"); }, log_.Logger());
  std::string sealed = c.Encrypt("s3cret");
  std::string tampered = sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // "QUJD" is well-formed base64, but four characters hold just three bytes, too few for the 24
  // random bytes in front of the box.
  for (const std::string& bad : {std::string(), std::string("%%%"), std::string("QUJD"), tampered}) {
    EXPECT_THROW(c.Decrypt(bad), vask::errors::Error) << bad;
  }
  EXPECT_TRUE(log_.Contains("failed to decrypt credential"));
  // Another console (MAC address) or another key cannot open it.
  CredentialCryptor other_mac(key_, [] { return std::string("11:22"); });
  // Another address gives another nonce, so the box fails its authentication even under the right
  // key.
  EXPECT_THROW(other_mac.Decrypt(sealed), vask::errors::Error);
  // A missing key file, and one that others can read, are refused.
  fs::path open_key = dir_ / "open-key";
  // The copy holds a valid key, which leaves its permissions as the one reason to refuse it.
  fs::copy_file(key_, open_key);
  fs::permissions(open_key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  for (const fs::path& key_file : {dir_ / "missing", open_key}) {
    CredentialCryptor no_key(key_file.string(), [] { return std::string("aa:bb"); }, log_.Logger());
    try {
      no_key.Encrypt("s3cret");
      ADD_FAILURE() << key_file;
    } catch (const std::exception& e) {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("read key err", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(log_.Contains("failed to encrypt credential"));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST_F(CryptorTest, ShortKeyIsRefused) {
  // Truncating replaces the key but keeps the file's permissions, so the length is what gets
  // refused: this text holds five bytes and a key needs 32. The constructor below does not throw,
  // because the key is read at each use.
  std::ofstream(key_, std::ios::trunc) << "c2hvcnQ=";
  CredentialCryptor c(key_, [] { return std::string("m"); });
  EXPECT_THROW(c.Encrypt("x"), vask::errors::Error);
}

TEST(CredentialColumnTest, NeedsACryptor) {
  auto previous = GetAccountCredentialCryptor();
  SetAccountCredentialCryptor(nullptr);
  // Empty text and NULL map to each other before a cryptor is needed, so both directions work with
  // none set.
  EXPECT_TRUE(EncryptedCredentialValue("").IsNull());
  EXPECT_EQ(ScanEncryptedCredential(std::nullopt), "");
  try {
    EncryptedCredentialValue("x");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "credential cryptor not initialized");
  }
  EXPECT_THROW(ScanEncryptedCredential(std::string("x")), vask::errors::Error);
  SetAccountCredentialCryptor(previous);
}

}  // namespace
}  // namespace sundrel::model
