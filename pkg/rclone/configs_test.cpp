#include "pkg/rclone/configs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sundrel::rclone {
namespace {

using nlohmann::json;
const WasabiHosts kHosts{"s3.main.test", "region.test"};

json AsJSON(const RawConfig& m) {
  json j = json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

TEST(RemoteConfigs, WrongKindErrorsAreParseErrors) {
  struct Case {
    const char* name;
    std::function<void()> parse;
    std::string_view code;
    const char* text;
  };
  const RawConfig wasabi{{"type", "s3"}, {"provider", "Wasabi"}};
  const RawConfig aws{{"type", "s3"}, {"provider", "AWS"}};
  const RawConfig smb{{"type", "smb"}};
  const std::vector<Case> cases = {
      {"s3 of wasabi", [&] { ParseS3Config("r", wasabi); }, kNotS3Config, "parse config: not a s3 type"},
      {"wasabi of aws", [&] { ParseWasabiConfig("r", aws, kHosts); }, kNotWasabiConfig,
       "parse config: not a wasabi type"},
      {"b2 of smb", [&] { ParseB2Config("r", smb); }, kNotB2Config, "parse config: not a b2 type"},
      {"dropbox", [&] { ParseDropboxConfig("r", smb); }, kNotDropboxConfig, "parse config: not a dropbox type"},
      {"drive", [&] { ParseGoogleDriveConfig("r", smb); }, kNotGoogleDriveConfig,
       "parse config: not a google drive type"},
      {"onedrive", [&] { ParseOneDriveConfig("r", smb); }, kNotOneDriveConfig, "parse config: not a one drive type"},
      {"local", [&] { ParseLocalConfig("r", smb); }, kNotLocalConfig, "parse config: not a local type"},
      {"smb of missing type", [&] { ParseSMBConfig("r", RawConfig{}); }, kNotSMBConfig,
       "parse config: not a smb type"},
      {"smb of non-text type", [&] { ParseSMBConfig("r", RawConfig{{"type", 1}}); }, kNotSMBConfig,
       "parse config: not a smb type"},
  };
  for (const auto& c : cases) {
    try {
      c.parse();
      ADD_FAILURE() << c.name;
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
      EXPECT_TRUE(e.Has(c.code)) << c.name;
      EXPECT_TRUE(IsParseConfig(e)) << c.name;
    }
  }
}

TEST(RemoteConfigs, B2RoundTripKeepsPrivateKeys) {
  const RawConfig raw{{"type", "b2"}, {"Account", "acc"}, {"KEY", "k"}, {"__sundrel_root_path", "bucket/x"},
                      {"hard_delete", "true"}, {"name", "ignored"}};
  const B2Config c = ParseB2Config("remote1", raw);
  EXPECT_EQ(c.name, "remote1");
  EXPECT_EQ(c.account, "acc");
  EXPECT_EQ(c.key, "k");
  EXPECT_EQ(c.parameters.at("type"), "b2");
  EXPECT_EQ(c.parameters.at("__sundrel_root_path"), "bucket/x");
  EXPECT_EQ(c.parameters.at("hard_delete"), "true");
  const auto [name, back] = c.ToRawConfig();
  EXPECT_EQ(name, "remote1");
  EXPECT_EQ(AsJSON(back), json({{"type", "b2"}, {"account", "acc"}, {"key", "k"}, {"account_id", ""},
                                {"__sundrel_root_path", "bucket/x"}, {"hard_delete", "true"}}));
}

TEST(RemoteConfigs, NonTextFieldFailsOverParseConfig) {
  try {
    ParseSMBConfig("r", RawConfig{{"type", "smb"}, {"user", true}});
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(IsParseConfig(e));
    EXPECT_EQ(std::string(e.what()).rfind("parse config: ", 0), 0u) << e.what();
  }
}

TEST(RemoteConfigs, S3RegionsAndWasabiEndpoints) {
  EXPECT_EQ(NewS3Config("r", "", "a", "s", "us-east-1").parameters.count("location_constraint"), 0u);
  EXPECT_EQ(NewS3Config("r", "", "a", "s", "").parameters.count("location_constraint"), 0u);
  EXPECT_EQ(NewS3Config("r", "", "a", "s", "eu-west-1").parameters.at("location_constraint"), "eu-west-1");
  EXPECT_EQ(NewS3Config("r", "", "a", "s", "").ToRawConfig().second.count("region"), 0u);
  EXPECT_EQ(NewS3Config("r", "", "a", "s", "").ToRawConfig().second.at("provider"), "AWS");

  EXPECT_EQ(NewWasabiConfig("r", "", "a", "s", "us-east-1", kHosts).ToRawConfig().second.at("endpoint"),
            "s3.main.test");
  const auto eu = NewWasabiConfig("r", "", "a", "s", "eu-central-1", kHosts).ToRawConfig().second;
  EXPECT_EQ(eu.at("endpoint"), "s3.eu-central-1.region.test");
  EXPECT_EQ(eu.at("type"), "s3");
  EXPECT_EQ(eu.at("provider"), "Wasabi");
  // No endpoint can be formed for an empty region.
  EXPECT_THROW(NewWasabiConfig("r", "", "a", "s", "", kHosts), vask::errors::Error);
  const auto stored = ParseWasabiConfig("r", RawConfig{{"type", "s3"}, {"provider", "Wasabi"}}, kHosts);
  EXPECT_THROW(stored.ToRawConfig(), vask::errors::Error);
}

TEST(RemoteConfigs, SMBPortAndPredicates) {
  auto smb = NewSMBConfig("r", "u", "p", "h", {WithSMBConfigPort(4450)});
  EXPECT_EQ(smb.Port(), 4450);
  smb.parameters["port"] = "abc";
  EXPECT_EQ(smb.Port(), std::nullopt);
  smb.parameters.erase("port");
  EXPECT_EQ(smb.Port(), std::nullopt);
  smb.SetPort(445);
  EXPECT_EQ(smb.OverwriteRemoteParameters().at("port"), "445");
  EXPECT_EQ(smb.OverwriteRemoteParameters().at("type"), "smb");

  EXPECT_TRUE(IsGoogleDriveRemoteConfig(RawConfig{{"type", "drive"}}));
  EXPECT_FALSE(IsGoogleDriveRemoteConfig(RawConfig{{"type", 3}}));
  EXPECT_TRUE(IsOneDriveRemoteConfig(RawConfig{{"type", "onedrive"}}));
  EXPECT_TRUE(IsDropboxRemoteConfig(RawConfig{{"type", "dropbox"}}));
  EXPECT_FALSE(IsDropboxRemoteConfig(RawConfig{}));

  const std::string nil = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(AccountID(RawConfig{{"account_id", 12}}), nil);
  EXPECT_EQ(AccountID(RawConfig{{"account_id", "not-a-uuid"}}), nil);
  EXPECT_EQ(AccountID(RawConfig{}), nil);
  EXPECT_EQ(AccountID(RawConfig{{"account_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}),
            "6f9619ff-8b86-d011-b42d-00c04fc964ff");
}

TEST(RemoteConfigs, CloudRecordsRawConfigs) {
  const auto od = NewOneDriveConfig("o", "id", "acc", "tok", "d1", "personal", {WithOneDriveConfigPath("/x")});
  EXPECT_EQ(AsJSON(od.ToRawConfig().second),
            json({{"account_id", "id"}, {"account", "acc"}, {"token", "tok"}, {"drive_id", "d1"},
                  {"drive_type", "personal"}, {"type", "onedrive"}, {"_root", "/x"}}));
  const auto db = NewDropboxConfig("d", "id", "acc", "tok", {WithDropboxConfigClientID("c"),
                                                             WithDropboxConfigClientSecret("s")});
  EXPECT_EQ(db.ToRawConfig().second.at("client_secret"), "s");
  EXPECT_EQ(ParseDropboxConfig("d", db.ToRawConfig().second).token, "tok");
  const auto gd = ParseGoogleDriveConfig("g", NewGoogleDriveConfig("g", "i", "a", "t").ToRawConfig().second);
  EXPECT_EQ(gd.account, "a");
  EXPECT_EQ(NewLocalConfig("l", {{"__sundrel_user", "u"}}).ToRawConfig().second.at("type"), "local");
}

}  // namespace
}  // namespace sundrel::rclone
