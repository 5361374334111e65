#include "internal/protect/msgraph/directory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/msgraph_testing.h"

namespace sundrel::protect::msgraph {
namespace {

using testing::GraphFixture;

class DirectoryTest : public ::testing::Test, public GraphFixture {};

TEST_F(DirectoryTest, OnboardingRegistersTheApplicationGrantsItsRolesAndAddsASecret) {
  auto client = TenantClient();
  auto graph = GetMicrosoftGraphServicePrincipal(*client, {});
  EXPECT_EQ(graph.app_id, kGraphApplicationID);
  // The disabled duplicate comes first in the list and is skipped.
  auto files = FindAppRoleByValue(graph, "Files.ReadWrite.All");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->id, "role-files");
  EXPECT_FALSE(FindAppRoleByValue(graph, "Sites.FullControl.All").has_value());

  Application app;
  app.display_name = "Backup";
  app.sign_in_audience = "AzureADMyOrg";
  app.required_resource_access = {{std::string(kGraphApplicationID), {{files->id, "Role"}}}};
  auto created = CreateApplication(*client, {}, app);
  EXPECT_FALSE(created.id.empty());
  EXPECT_EQ(GetApplication(*client, {}, created.id).display_name, "Backup");

  auto sp = CreateServicePrincipal(*client, {}, created.app_id);
  for (const char* value : {"Files.ReadWrite.All", "Mail.Read", "User.Read.All"}) {
    GrantAppRole(*client, {}, graph.id, sp.id, FindAppRoleByValue(graph, value)->id);
  }
  // Two pages of assignments; the first page only.
  EXPECT_EQ(ListAppRoleAssignments(*client, {}, sp.id).size(), 2u);

  auto secret = AddPassword(*client, {}, created.id, {.display_name = "backup secret"});
  EXPECT_FALSE(secret.secret_text.empty());
  // The new secret signs in as the new application.
  auto as_app = NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true, .clock = clock});
  as_app->SetAuthProvider(NewClientSecretAuthProvider(Settings(), testing::kTenant, created.app_id, secret.secret_text));
  EXPECT_EQ(as_app->R("GET", {"/users"}).Execute({}).status, 200);

  RemovePassword(*client, {}, created.id, secret.key_id);
  DeleteApplication(*client, {}, created.id);
  try {
    GetApplication(*client, {}, created.id);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasStatusCode(e, {404}));
  }
}

TEST_F(DirectoryTest, KeyLifetimePolicyIsAGraphErrorCode) {
  standin.Control("PUT", "/settings", R"({"keyLifetimeDays": 365})");
  Application app;
  app.display_name = "Backup";
  app.key_credentials = {{.end_date_time = "2028-01-01T00:00:00Z", .key = "AAAA", .start_date_time = "2026-01-01T00:00:00Z",
                          .type = "AsymmetricX509Cert", .usage = "Verify"}};
  try {
    CreateApplication(*TenantClient(), {}, app);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasErrorCode(e, {"CredentialInvalidLifetimeAsPerAppPolicy"}));
  }
}

TEST_F(DirectoryTest, BodiesLeaveEmptyFieldsOut) {
  EXPECT_EQ(EncodeRecord(PasswordCredential{.display_name = "x"}), R"({"displayName":"x"})");
  EXPECT_EQ(EncodeRecord(Application{}), R"({"displayName":""})");
}

TEST_F(DirectoryTest, IdsStayOneSegmentAndOrganizationIsTenantScoped) {
  auto client = TenantClient();
  try {
    GetApplication(*client, {}, "../users");
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasStatusCode(e, {404}));
  }
  for (const char* bad : {"", ".", "..", "a\0b"}) {
    try {
      GetApplication(*client, {}, std::string(bad, bad[0] == 'a' ? 3 : std::strlen(bad)));
      FAIL() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(kErrInvalidItemPath));
    }
  }
  bool found = false;
  for (const auto& r : standin.Requests()) found |= r.path == "/v1.0/applications/../users";
  EXPECT_TRUE(found);
  EXPECT_EQ(GetOrganization(*client, testing::kTenant).Exec({}).item.data.display_name, "Tenant One");
  EXPECT_THROW(GetOrganization(*client, "tenant-2").Exec({}), vask::errors::Error);
  EXPECT_EQ(GetUsersDelta(*client, "").Next({}).value.size(), 0u);
}

}  // namespace
}  // namespace sundrel::protect::msgraph
