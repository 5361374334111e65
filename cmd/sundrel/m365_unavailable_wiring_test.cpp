// The Microsoft 365 backup routes of a console whose credential key file
// cannot be used: the rest of the program starts, and every route of the
// group (plain, behind the task pool guard, the browse routes behind the
// encryption lock) answers a manager 503 with the reason, while the
// manager guard still comes first.
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;

struct KeyCase {
  const char* name;
  const char* content;  // null: no file at all
};

class M365UnavailableWiringTest : public testing::WiringDrivesTest,
                                  public ::testing::WithParamInterface<KeyCase> {
 protected:
  nlohmann::json ExtraConfig() const override {
    auto c = WiringDrivesTest::ExtraConfig();
    c["m365backup"] = {{"credentialKeyFile", (dir_ / "m365_credential.key").string()}};
    return c;
  }
};

TEST_P(M365UnavailableWiringTest, EveryRouteAnswers503WithTheReason) {
  if (!Ready()) return;
  if (GetParam().content) std::ofstream(dir_ / "m365_credential.key") << GetParam().content;
  const auto owner = AddUser("olga", true);
  InitApplication(*app_, *s_);
  ASSERT_EQ(s_->m365, nullptr);
  StartServers();
  const std::string addr = app_->InternalAddr();
  port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  const auto manager = AddAccount("mona", false, true);
  const auto user = AddAccount("ed", false, false);

  const std::string task = "/api/v2/m365-backup/tasks/0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e51";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v2/m365-backup/tasks"},
           {"POST", "/api/v2/m365-backup/applications/device-code"},
           {"POST", task + "/run-backup"},
           {"GET", task + "/users/u1/onedrive"},
       }) {
    SCOPED_TRACE(method + " " + path);
    auto r = Send(method, path, manager);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_THAT(r.body, ::testing::HasSubstr(
                            "Microsoft 365 backup is not available: its credential key file is missing or unusable"));
  }
  EXPECT_EQ(Send("GET", "/api/v2/m365-backup/tasks", user).status, 403) << "the manager guard comes first";
  // The rest of the program serves.
  EXPECT_EQ(Send("GET", "/api/v2/storage", owner).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Keys, M365UnavailableWiringTest,
                         ::testing::Values(KeyCase{"missing", nullptr}, KeyCase{"not_a_key", "not a key\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sundrel::cmd
