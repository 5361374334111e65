// Tenant onboarding through the whole program: the cloud sign-in against
// platformd's family cloud stand-in (which knows the console by the console
// core stand-in's cloud status), the registration against its Graph
// stand-in, the application and tenant rows in a real PostgreSQL with the
// credential sealed, and the tenant list over the program's own HTTP server.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/m365_wiring_fixture.h"
#include "internal/model/store.h"
#include "orvane/internal/application/application.h"
#include "internal/protect/m365backup/model/credential.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/store/task_store.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
namespace m365 = sundrel::protect::m365backup;

// The Microsoft 365 wiring, its cloud sign-in pointed at the family cloud
// stand-in.
class M365OnboardingWiringTest : public testing::M365WiringTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    json c = M365WiringTest::ExtraConfig();
    const json ep = control().Endpoints();
    if (ep.contains("services") && ep["services"].contains("ncscloud") && ep["services"]["ncscloud"].is_object()) {
      c["m365backup"]["qxCloudAuthBaseUrl"] = ep["services"]["ncscloud"]["url"];
    }
    return c;
  }
};

TEST_F(M365OnboardingWiringTest, AManagerOnboardsTheStandInTenantOverHTTP) {
  if (!StartService()) return;
  const auto ed = AddAccount("ed", false, false);
  const auto mona = AddAccount("mona", false, true);
  Control("PUT", "/tenants/tenant-1", {{"displayName", "Tenant One"}});

  const std::string base = "/api/v2/m365-backup";
  EXPECT_EQ(JSON("POST", base + "/oauth2/initiate", ed, {{"redirectUri", "https://console.example/cb"}}).status, 403);
  auto init = JSON("POST", base + "/oauth2/initiate", mona, {{"redirectUri", "https://console.example/cb"}});
  ASSERT_EQ(init.status, 200) << init.body << Logs();
  const std::string state = json::parse(init.body)["state"];
  json complete = {{"state", state}, {"tenant", "tenant-1"}, {"name", "Olga Admin"}};
  control().Call("POST", "/ncscloud/cloudauth/complete", &complete);

  EXPECT_EQ(JSON("POST", base + "/applications", ed, {{"state", state}}).status, 403);
  auto created = JSON("POST", base + "/applications", mona, {{"state", state}});
  ASSERT_EQ(created.status, 200) << created.body << Logs();
  const json app = json::parse(created.body);
  EXPECT_EQ(app["tenantName"], "Tenant One");

  // One application and tenant row, its credential sealed with the key file.
  auto rows = s_->m365->Backup().Store().ListApplications();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tenant_id, "tenant-1");
  EXPECT_EQ(rows[0].application_id, app["applicationId"]);
  EXPECT_EQ(rows[0].credentials.find("PRIVATE KEY"), std::string::npos);
  const auto key = m365::model::CredentialKey::FromFile(KeyFile());
  EXPECT_EQ(m365::model::GetCredential(rows[0], key)->Type(), "certificate");
  const json dir = control().Call("GET", "/msgraph/tenants/tenant-1/directory");
  ASSERT_EQ(dir["applications"].size(), 1u);
  EXPECT_EQ(dir["applications"][0]["appId"], app["applicationId"]);
  EXPECT_EQ(dir["appRoleAssignments"].size(), 3u);

  auto tenants = Send("GET", base + "/tenants", mona);
  ASSERT_EQ(tenants.status, 200) << tenants.body;
  EXPECT_EQ(json::parse(tenants.body), json::parse(R"({"tenants":[{"id":"tenant-1","name":"Tenant One"}]})"));
  EXPECT_EQ(Send("GET", base + "/tenants", ed).status, 403);
  // The state is spent.
  EXPECT_EQ(JSON("POST", base + "/applications", mona, {{"state", state}}).status, 400);
  // No secret in the program's logs nor anywhere in the stored row.
  EXPECT_EQ(Logs().find(state), std::string::npos);
  EXPECT_EQ(Logs().find("PRIVATE KEY"), std::string::npos);
  auto row = app_->RawDB()->MustQueryRow("SELECT m::text AS t FROM m365_applications m");
  EXPECT_EQ(row.Get<std::string>("t").find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(row.Get<std::string>("t").find("BEGIN"), std::string::npos);
}

}  // namespace
}  // namespace sundrel::cmd
