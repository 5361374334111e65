#pragma once

// Tenant onboarding: with an administrator's delegated token the backup
// registers its application in the tenant (or, for a tenant of the
// workaround table, adds a client secret to an application that exists
// there) and stores it with its credential sealed. One tenant per console:
// another tenant is refused before any Graph call that writes.
//
//   Onboarding o(DepsFor(service));
//   model::M365Application app = o.CreateApplicationWithOAuth(ctx, token);
//
// Tokens, secrets, private keys and device codes are never logged and
// never part of an error text.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/protect/m365backup/model/credential.h"
#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/msgraph/auth.h"
#include "internal/protect/msgraph/settings.h"
#include "internal/protect/msgraph/transport.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::store {
class TaskStore;
}
namespace sundrel::protect::m365backup::service {
class Service;
}

namespace sundrel::protect::m365backup::onboarding {

// The scopes the device-code sign-in asks for.
inline const std::vector<std::string> kDeviceCodeScopes = {"Application.ReadWrite.All",
                                                           "AppRoleAssignment.ReadWrite.All", "offline_access"};

// The workaround tenant table built into the program (a JSON object of
// tenant id to application object id, chosen when building; empty by
// default).
model::WorkaroundTenants BuiltInWorkaroundTenants();
// Reads such a JSON object; throws kind invalid for another form.
model::WorkaroundTenants ParseWorkaroundTenants(std::string_view json_text);

// What the device-code sign-in shows its user.
struct DeviceCode {
  std::string verification_uri;
  std::string user_code;
  std::int64_t expires_in = 0;
};
using OnDeviceCode = std::function<void(const DeviceCode&)>;

class Onboarding {
 public:
  struct Deps {
    store::TaskStore* store = nullptr;
    std::shared_ptr<const model::CredentialKey> credential_key;  // null: nothing can be stored
    // A Graph client authorised by the bearer token.
    std::function<std::shared_ptr<msgraph::Client>(const std::string& access_token)> graph_client;
    msgraph::AuthSettings auth_settings;  // of the device-code sign-in
    std::function<void(const std::string& tenant_id)> drop_graph_client;   // may be empty
    std::function<void(const std::string& tenant_id)> trigger_user_sync;   // may be empty
    model::WorkaroundTenants workaround_tenants;
    vask::logger::Logger logger;
  };

  explicit Onboarding(Deps deps);

  model::M365Application CreateApplicationWithOAuth(const vask::ctx::Context& ctx, const std::string& access_token);
  // Blocks for the whole sign-in (up to 15 minutes of polling); `on_code`
  // (may be empty) learns the code once it is issued.
  model::M365Application CreateApplicationWithDeviceCode(const vask::ctx::Context& ctx, const std::string& client_id,
                                                         const OnDeviceCode& on_code);
  void DeleteApplication(const vask::ctx::Context& ctx, const std::string& application_id,
                         const std::string& access_token);
  std::vector<model::M365Application> ListApplications();

 private:
  // The stored application of the tenant other than `tenant_id`, if any.
  void RefuseAnotherTenant(const std::string& tenant_id);

  Deps deps_;
};

// The service's store, key, Graph settings, client cache and user sync,
// with the built-in workaround table.
Onboarding::Deps DepsFor(service::Service& service);

}  // namespace sundrel::protect::m365backup::onboarding
