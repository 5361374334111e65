/*
 * Checks the quota text, the configuration loader and the Samba file writer through their public
 * functions. The configuration tests feed JSON sections to LoadConfig and look both at the values
 * and at the key named in each refusal. The Samba tests write real folders below the temporary
 * directory, then inspect modes, raw text and parsed JSON.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/zdchelper/config.h"
#include "internal/zdchelper/quota.h"
#include "internal/zdchelper/samba.h"
#include "vask/errors/error.h"

namespace sundrel::zdchelper {
namespace {

using namespace std::chrono_literals;

TEST(Quota, Format) {
  EXPECT_EQ(QuotaFormat(-1), "none");
  EXPECT_EQ(QuotaFormat(0), "0");
  EXPECT_EQ(QuotaFormat(2), "2000000000");
  EXPECT_EQ(QuotaFormat(5), "5000000000");
  // About 9.2e17 GB, far above the limit of 9223372036 GB at which the byte count still fits in 64
  // signed bits.
  EXPECT_THROW(QuotaFormat(INT64_MAX / 10), vask::errors::Error);
}

TEST(Config, DefaultsAndLoad) {
  const Config defaults;
  EXPECT_EQ(defaults.drive_user, "sundrel");
  EXPECT_EQ(defaults.drive_user_id, 988u);
  EXPECT_EQ(defaults.root_dir, "/volume1/.srv/.sundrel");
  EXPECT_EQ(defaults.realtime_quota_throttle_time, 200ms);

  Config c = LoadConfig(nlohmann::json{{"driveUser", "drive"}, {"driveUserId", 1001}, {"rootDir", "/r"},
                                       {"realtimeQuotaThrottleTime", "1m30s"}});
  EXPECT_EQ(c.drive_user, "drive");
  EXPECT_EQ(c.drive_user_id, 1001u);
  EXPECT_EQ(c.root_dir, "/r");
  EXPECT_EQ(c.realtime_quota_throttle_time, 90s);
  // Missing texts are empty; missing ids keep their defaults, never 0 (root).
  EXPECT_EQ(c.nfs_user, "");
  EXPECT_EQ(c.drive_group_id, 988u);
  EXPECT_EQ(c.nfs_user_id, 977u);
  EXPECT_EQ(c.home_dir, "");

  // A bare number counts nanoseconds: 5000000 is 5ms.
  c = LoadConfig(nlohmann::json{{"realtimeQuotaThrottleTime", 5000000}});
  EXPECT_EQ(c.realtime_quota_throttle_time, 5ms);
  // A wrong type gives no settings: those held stay.
  EXPECT_THROW(c = LoadConfig(nlohmann::json{{"driveUserId", "x"}, {"rootDir", "/q"}}), vask::errors::Error);
  EXPECT_THROW(c = LoadConfig(nlohmann::json{{"driveUserId", -1}}), vask::errors::Error);
  // LoadConfig throws before the assignment happens, so `c` still holds the result of the 5000000
  // load.
  EXPECT_EQ(c.realtime_quota_throttle_time, 5ms);
  // Empty from that same load, which had no rootDir; "/q" from the refused section must not show
  // up.
  EXPECT_EQ(c.root_dir, "");
}

TEST(Config, MissingIdsKeepTheirDefaults) {
  // An empty object, a null section and null ids all count as absent, so every id falls back to
  // its default.
  for (const nlohmann::json& section : {nlohmann::json::object(), nlohmann::json(nullptr),
                                        nlohmann::json{{"driveUserId", nullptr}, {"nfsUserId", nullptr}}}) {
    SCOPED_TRACE(section.dump());
    const Config c = LoadConfig(section);
    EXPECT_EQ(c.drive_user_id, 988u);
    EXPECT_EQ(c.drive_group_id, 988u);
    EXPECT_EQ(c.nfs_user_id, 977u);
  }
}

TEST(Config, BadIdsAreRefusedByName) {
  struct Case {
    nlohmann::json value;
    const char* want;
  };
  for (const char* key : {"driveUserId", "driveGroupId", "nfsUserId"}) {
    // The text, the negative and the fraction fail the integer check. 4294967296 is 2^32, one more
    // than a 32-bit id can hold; it passes that check and is refused by the range check. 0 has its
    // own message.
    for (const Case& c : {Case{"977", "want a non-negative integer"}, Case{-1, "want a non-negative integer"},
                          Case{97.5, "want a non-negative integer"}, Case{4294967296ULL, "out of range"},
                          Case{0, "0 is the superuser"}}) {
      SCOPED_TRACE(std::string(key) + "=" + c.value.dump());
      try {
        LoadConfig(nlohmann::json{{key, c.value}, {"rootDir", "/changed"}});
        // Records the failure without leaving the test, so the remaining values are still tried.
        ADD_FAILURE() << "accepted";
      } catch (const vask::errors::Error& e) {
        std::string what = e.what();
        EXPECT_NE(what.find(key), std::string::npos) << what;
        EXPECT_NE(what.find(c.want), std::string::npos) << what;
        EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
      }
    }
  }
}

// Texts and durations follow the section rule: an empty text is absent, a
// mistyped or unreadable value is refused by its key.
TEST(Config, TextsAndDurationsFollowTheSectionRule) {
  // In a section an empty duration text means zero, whereas ParseDuration itself refuses an empty
  // text.
  const Config c = LoadConfig(nlohmann::json{{"rootDir", ""}, {"realtimeQuotaThrottleTime", ""}});
  EXPECT_EQ(c.root_dir, "");
  EXPECT_EQ(c.realtime_quota_throttle_time, 0ns);

  struct Case {
    const char* key;
    nlohmann::json value;
  };
  // 99999999999h has a readable form but overflows 64-bit nanoseconds, which end near 2.5 million
  // hours. The bare number 1.5 is refused too, although the text "1.5s" is a duration.
  for (const Case& c : {Case{"rootDir", 5}, Case{"driveUser", true}, Case{"realtimeQuotaThrottleTime", "10x"},
                        Case{"realtimeQuotaThrottleTime", "99999999999h"}, Case{"realtimeQuotaThrottleTime", 1.5}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
    try {
      LoadConfig(nlohmann::json{{c.key, c.value}, {"homeDir", "/changed"}});
      ADD_FAILURE() << "accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    }
  }
  // A section that is a text instead of an object is refused as a whole.
  EXPECT_THROW(LoadConfig(nlohmann::json("zdc")), vask::errors::Error);
}

TEST(Config, ParseDuration) {
  EXPECT_EQ(ParseDuration("200ms"), 200ms);
  EXPECT_EQ(ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(ParseDuration("2h45m"), 2h + 45min);
  // Zero is accepted without a unit; "5" in the list below is not.
  EXPECT_EQ(ParseDuration("0"), 0ns);
  for (const char* bad : {"", "5", "ms", "1x", "1..2s", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseDuration(bad), vask::errors::Error);
  }
}

TEST(Samba, FileHoldsTheConfig) {
  SharedDriveSambaConfig c;
  c.share_drive.name = "docs";
  c.share_drive.root_path = "/volume/P/.srv/.sundrel";
  c.share_drive.uuid = "0b0c7c3e-2a7c-4b8e-9c55-5f1b8c1f6a10";
  // `read_list` stays unset on purpose, so that the null form is covered next to a filled list.
  c.share_drive.write_list = std::vector<std::string>{"u1", "qxshd-abc"};
  c.timestamp = 1700000000;
  auto file = CreateSharedDriveSambaConfigFile(c);
  EXPECT_EQ(std::filesystem::path(file.Path()).filename(), "0b0c7c3e-2a7c-4b8e-9c55-5f1b8c1f6a10.json");
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // random suffix open.
  EXPECT_EQ(std::filesystem::path(file.Dir()).filename().string().rfind("shared-drive-samba-config_", 0), 0u);
  struct stat dir_st {}, file_st {};
  ASSERT_EQ(::stat(file.Dir().c_str(), &dir_st), 0);
  ASSERT_EQ(::stat(file.Path().c_str(), &file_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  // Compared exactly, so the mode must not depend on the umask the test runs under.
  EXPECT_EQ(file_st.st_mode & 0777, 0640u);
  std::stringstream body;
  body << std::ifstream(file.Path()).rdbuf();
  // Looks at the raw text because parsing drops the indentation: four spaces at the first level,
  // eight at the second.
  EXPECT_NE(body.str().find("\n    \"share_drive\": {\n        \"write_list\": ["), std::string::npos) << body.str();
  auto doc = nlohmann::ordered_json::parse(body.str());
  EXPECT_EQ(doc["timestamp"], 1700000000);
  auto& share = doc["share_drive"];
  EXPECT_TRUE(share["read_list"].is_null());
  EXPECT_EQ(share["write_list"], nlohmann::ordered_json({"u1", "qxshd-abc"}));
  EXPECT_FALSE(share.contains("samba_recycle_enabled"));
  EXPECT_FALSE(share.contains("encrypted"));
  EXPECT_FALSE(share.contains("filesystem"));
  std::vector<std::string> keys;
  for (auto& [k, v] : share.items()) keys.push_back(k);
  // ordered_json keeps the keys as they stand in the file, so this pins the written order; plain
  // json would sort them.
  EXPECT_EQ(keys, (std::vector<std::string>{"write_list", "read_list", "comment", "quota", "name", "root_path", "uuid"}));
  file.Delete();
  EXPECT_FALSE(std::filesystem::exists(file.Dir()));

  // With these set, the keys found missing above have to appear.
  c.share_drive.encrypted = true;
  c.share_drive.samba_recycle_enabled = true;
  c.share_drive.filesystem = "ZFS";
  auto doc2 = nlohmann::ordered_json::parse(EncodeSharedDriveSambaConfig(c));
  EXPECT_EQ(doc2["share_drive"]["encrypted"], true);
  EXPECT_EQ(doc2["share_drive"]["filesystem"], "ZFS");
}

TEST(Samba, RefusesAUuidThatIsNoFileName) {
  // Each of these would give an empty name, a parent folder or a path with further elements if it
  // were used as a file name stem.
  for (std::string bad : {"", "..", "../../etc/cron.d/x", "a/b"}) {
    SharedDriveSambaConfig c;
    c.share_drive.uuid = bad;
    EXPECT_THROW(CreateSharedDriveSambaConfigFile(c), vask::errors::Error) << bad;
  }
}

}  // namespace
}  // namespace sundrel::zdchelper
