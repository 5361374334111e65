#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/account_secret.h"
#include "vask/meta/meta.h"

namespace sundrel::model {
namespace {

TEST(IdentityRecordsTest, OmittedKeys) {
  NIDUserCred c;
  c.user_id = Uuid::NewRandom();
  auto j = nlohmann::json::parse(vask::meta::Marshal(c));
  auto smb = j["credential"]["smb"];
  EXPECT_EQ(smb.size(), 1u);  // only "enabled": user, password and drives left out
  c.credential.smb.user = "qxshd-x";
  c.credential.smb.password = "pw";
  c.credential.smb.drives = NIDDriveList{};
  smb = nlohmann::json::parse(vask::meta::Marshal(c))["credential"]["smb"];
  EXPECT_EQ(smb["user"], "qxshd-x");
  EXPECT_TRUE(smb["drives"].contains("shared_drive_detail"));

  NIDSMBServiceInfo info;
  auto i = nlohmann::json::parse(vask::meta::Marshal(info));
  EXPECT_FALSE(i.contains("port"));
  EXPECT_FALSE(i.contains("network_interfaces"));
  EXPECT_TRUE(i.contains("time_machine"));
}

TEST(IdentityRecordsTest, ConsoleInfoView) {
  KelvoInfo k;
  k.mac = "aa";
  k.ip = {"10.0.0.2"};
  auto v = nlohmann::json::parse(vask::meta::Marshal(k.ToBrief()));
  EXPECT_EQ(v["metadata"]["used_capacity"], 0);
  EXPECT_FALSE(v["metadata"].contains("critical_events"));
  EXPECT_EQ(vask::meta::Marshal(QVAAuthToken{"s", "t"}.ToBrief()), R"({"ssoId":"s","token":"t"})");
  SignInStats s{2, {{"ios", 2, 1, 1}}};
  EXPECT_EQ(vask::meta::Marshal(s.ToBrief()),
            R"({"count":2,"statistics":[{"type":"ios","total":2,"remote":1,"local":1}]})");
}

}  // namespace
}  // namespace sundrel::model
