// The v1 encryption routes of the whole program against platformd's
// stand-ins over a real PostgreSQL: the owner sets a pool's password, a
// manager gets an encryption token with it, the key file downloads under the
// pool's name, a pool id holding a path answers 500, repeated wrong
// passwords answer 429, and no secret reaches the log.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using json = nlohmann::json;

class EncryptionAPIWiringTest : public testing::WiringDrivesTest {
 protected:
  json ExtraConfig() const override {
    json config = WiringDrivesTest::ExtraConfig();
    config["encryption"] = EncryptionConfig();
    config["encryption"]["auth"] = {{"failedPasswordsPerMinute", 3}};
    return config;
  }
  vask::http::server::Headers Headers(const std::string& token = "") const {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    return h;
  }
};

TEST_F(EncryptionAPIWiringTest, PasswordTokenKeyFileAndRefusals) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const auto mona = AddAccount("mona", false, true);
  // The drive engine lists the removed personal drives of a pool and fails
  // while the pool has no folder for them yet.
  std::filesystem::create_directories("/volume/" + pool_ + "/.srv/.sundrel/.trashcan/homes");
  const std::string pools = "/api/v1/encryption/storage/pools/" + pool_;
  const std::string secret = "Wiring-Secret-7";

  auto set = Send("POST", pools + "/password", owner_, Headers(), json{{"password", secret}}.dump());
  ASSERT_EQ(set.status, 200) << set.body << "\n" << Logs();
  auto state = Send("GET", pools + "/password", mona);
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_TRUE(json::parse(state.body)["data"]["set"].get<bool>());
  EXPECT_EQ(Send("POST", pools + "/password", mona, Headers(), json{{"password", secret}}.dump()).status, 403);

  auto auth = Send("POST", pools + "/auth", mona, Headers(), json{{"Password", secret}}.dump());
  ASSERT_EQ(auth.status, 200) << auth.body << "\n" << Logs();
  const std::string token = json::parse(auth.body)["data"].value("accessToken", "");
  ASSERT_FALSE(token.empty());

  // Set up and authorised, the pool is locked until it is unlocked.
  auto lock = Send("GET", pools + "/lock", owner_);
  ASSERT_EQ(lock.status, 200) << lock.body;
  auto unlock = Send("POST", pools + "/unlock", mona, Headers(token));
  EXPECT_EQ(unlock.status, 200) << unlock.body << "\n" << Logs();
  EXPECT_TRUE(sundrel::platform::testing::Eventually(
      [&] {
        auto r = Send("GET", pools + "/lock", owner_);
        return r.status == 200 && !json::parse(r.body)["data"]["locked"].get<bool>();
      },
      std::chrono::seconds(20)))
      << Logs();
  EXPECT_EQ(Send("POST", pools + "/unlock", mona, Headers()).status, 403);

  auto key = Send("GET", pools + "/key", owner_, Headers(token));
  ASSERT_EQ(key.status, 200) << key.body << "\n" << Logs();
  const std::string disposition = key.headers.Get("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"")) << disposition;
  EXPECT_NE(disposition.find(" Pool "), std::string::npos) << disposition;
  EXPECT_NE(disposition.find(" Encryption.txt\""), std::string::npos) << disposition;
  EXPECT_FALSE(key.body.empty());

  auto unsafe = Send("GET", "/api/v1/encryption/lock?poolId=..%2Fx", mona);
  EXPECT_EQ(unsafe.status, 400) << unsafe.body;

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send("POST", pools + "/auth", mona, Headers(), R"({"Password":"Wrong-Secret-1"})").status, 403);
  }
  EXPECT_EQ(Send("POST", pools + "/auth", mona, Headers(), json{{"Password", secret}}.dump()).status, 429);

  const std::string logs = Logs();
  EXPECT_EQ(logs.find(secret), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
  EXPECT_EQ(logs.find(key.body), std::string::npos);
}

}  // namespace
}  // namespace sundrel::cmd
