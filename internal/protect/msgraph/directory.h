#pragma once

// Directory operations of the Graph client: the backup application's
// registration, its secrets, service principals and app-role grants, the
// organisation and the tenant's users.
//
//   auto sp = msgraph::GetMicrosoftGraphServicePrincipal(*client, ctx);
//   auto role = msgraph::FindAppRoleByValue(sp, "Files.ReadWrite.All");
//
// Ids are escaped as one path segment each, so an id can never address
// another resource.

#include <optional>
#include <string>
#include <vector>

#include "internal/protect/msgraph/records.h"
#include "internal/protect/msgraph/requests.h"
#include "internal/protect/msgraph/transport.h"

namespace sundrel::protect::msgraph {

struct ResourceAccess {
  std::string id, type;
};
struct RequiredResourceAccess {
  std::string resource_app_id;
  std::vector<ResourceAccess> resource_access;
};
// Byte fields (custom key identifier, key) are kept as their base64 text.
struct KeyCredential {
  std::string custom_key_identifier, display_name, end_date_time, key, key_id, start_date_time, type, usage;
};
struct PasswordCredential {
  std::string custom_key_identifier, display_name, end_date_time, hint, key_id, secret_text, start_date_time;
};
struct Application {
  std::string id, app_id, display_name, sign_in_audience, created_date_time;
  std::vector<RequiredResourceAccess> required_resource_access;
  std::vector<KeyCredential> key_credentials;
};
struct AppRole {
  std::string id, display_name, value, description;
  std::vector<std::string> allowed_member_types;
  bool is_enabled = false;
};
struct ServicePrincipal {
  std::string id, app_id, display_name, service_principal_type;
  std::vector<AppRole> app_roles;
};
struct AppRoleAssignment {
  std::string id, principal_id, resource_id, app_role_id, principal_type;
};

void DecodeRecord(std::string_view json, Application& out);
void DecodeRecord(std::string_view json, PasswordCredential& out);
void DecodeRecord(std::string_view json, ServicePrincipal& out);
void DecodeRecord(std::string_view json, AppRoleAssignment& out);
// JSON bodies, members left out when empty (displayName always sent).
std::string EncodeRecord(const Application& app);
std::string EncodeRecord(const PasswordCredential& cred);

Application CreateApplication(const Client& client, const vask::ctx::Context& ctx, const Application& app);
Application GetApplication(const Client& client, const vask::ctx::Context& ctx, const std::string& object_id);
void DeleteApplication(const Client& client, const vask::ctx::Context& ctx, const std::string& object_id);
PasswordCredential AddPassword(const Client& client, const vask::ctx::Context& ctx, const std::string& object_id,
                               const PasswordCredential& cred);
void RemovePassword(const Client& client, const vask::ctx::Context& ctx, const std::string& object_id,
                    const std::string& key_id);
ServicePrincipal CreateServicePrincipal(const Client& client, const vask::ctx::Context& ctx,
                                        const std::string& app_id);
ServicePrincipal GetServicePrincipal(const Client& client, const vask::ctx::Context& ctx,
                                     const std::string& object_id);
// The first service principal of the Graph application id on the first
// page; "Microsoft Graph service principal not found" when none.
ServicePrincipal GetMicrosoftGraphServicePrincipal(const Client& client, const vask::ctx::Context& ctx);
AppRoleAssignment GrantAppRole(const Client& client, const vask::ctx::Context& ctx, const std::string& resource_id,
                               const std::string& principal_id, const std::string& app_role_id);
// The first page only.
std::vector<AppRoleAssignment> ListAppRoleAssignments(const Client& client, const vask::ctx::Context& ctx,
                                                      const std::string& service_principal_id);
ItemRequest<Organization> GetOrganization(const Client& client, const std::string& tenant_id);
CollectionRequest<User> GetUsers(const Client& client);
// `link`: a saved delta or next link (its origin checked when sent), or empty.
CollectionRequest<User> GetUsersDelta(const Client& client, const std::string& link);

// The first enabled app role with that value, in list order.
std::optional<AppRole> FindAppRoleByValue(const ServicePrincipal& sp, const std::string& value);

}  // namespace sundrel::protect::msgraph
