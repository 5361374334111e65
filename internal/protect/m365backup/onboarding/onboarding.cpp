#include "internal/protect/m365backup/onboarding/onboarding.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/onboarding/application_manager.h"
#include "internal/protect/m365backup/onboarding/workaround_tenants_data.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "internal/protect/msgraph/directory.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onboarding {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using Clock = std::chrono::system_clock;

// The same instant a hundred calendar years later (29 February becomes the
// last day of February).
Clock::time_point HundredYearsAfter(Clock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  ymd += std::chrono::years(100);
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / std::chrono::last;
  return std::chrono::sys_days(ymd) + (t - day);
}

Error MultipleApplications() {
  return vask::errors::Conflict(std::string(model::kErrMultipleApplications),
                                std::string(model::kErrMultipleApplications));
}

}  // namespace

model::WorkaroundTenants ParseWorkaroundTenants(std::string_view json_text) {
  const nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (!j.is_object()) throw vask::errors::Invalid("workaround tenants: not a JSON object");
  model::WorkaroundTenants out;
  for (const auto& [tenant, object_id] : j.items()) {
    if (!object_id.is_string() || tenant.empty() || object_id.get<std::string>().empty()) {
      throw vask::errors::Invalid("workaround tenants: each tenant names an application object id");
    }
    out.emplace_back(tenant, object_id.get<std::string>());
  }
  return out;
}

model::WorkaroundTenants BuiltInWorkaroundTenants() {
  static const model::WorkaroundTenants table = ParseWorkaroundTenants(kBuiltInWorkaroundTenantsJSON);
  return table;
}

Onboarding::Onboarding(Deps deps) : deps_(std::move(deps)) {}

void Onboarding::RefuseAnotherTenant(const std::string& tenant_id) {
  std::vector<model::M365Application> apps;
  try {
    apps = deps_.store->ListApplications();
  } catch (const std::exception& e) {
    throw Error("check existing application failed", e);
  }
  for (const auto& a : apps) {
    if (a.tenant_id != tenant_id) throw MultipleApplications();
  }
}

model::M365Application Onboarding::CreateApplicationWithOAuth(const vask::ctx::Context& ctx,
                                                              const std::string& access_token) {
  // 1: the token's tenant; its signature is Graph's to verify.
  msgraph::TokenClaims claims;
  try {
    claims = msgraph::ExtractTokenClaims(access_token);
  } catch (const std::exception& e) {
    throw Error("extract tenant ID from token", e);
  }
  if (claims.tid.empty()) throw vask::errors::Invalid("missing tenant ID");
  if (!deps_.credential_key) throw vask::errors::Unavailable("no credential key");
  // One tenant per console, before anything is written in the directory.
  RefuseAnotherTenant(claims.tid);

  // 2-3
  std::shared_ptr<msgraph::Client> client = deps_.graph_client(access_token);
  msgraph::Organization org;
  try {
    org = msgraph::GetOrganization(*client, claims.tid).Exec(ctx).item.data;
  } catch (const std::exception& e) {
    throw Error("get organization failed", e);
  }

  model::M365Application app;
  app.tenant_id = claims.tid;
  app.tenant_name = org.display_name;
  std::unique_ptr<model::Credential> credential;
  bool registered = false;
  const std::string* workaround = nullptr;
  for (const auto& [tenant, object_id] : deps_.workaround_tenants) {
    if (tenant == claims.tid) workaround = &object_id;
  }
  ApplicationManager manager(client, deps_.logger);
  if (workaround != nullptr) {
    // 4: a secret on the application that is already there.
    deps_.logger.Infof("detected workaround tenant {}, using existing application {}", claims.tid, *workaround);
    msgraph::Application existing;
    try {
      existing = msgraph::GetApplication(*client, ctx, *workaround);
    } catch (const std::exception& e) {
      throw Error("get application failed", e);
    }
    const Clock::time_point end = HundredYearsAfter(Clock::now());
    msgraph::PasswordCredential request;
    request.display_name = fmt::format("Sundrel Backup Secret ({})", claims.name);
    request.end_date_time = GraphTime(end);
    msgraph::PasswordCredential added;
    try {
      added = msgraph::AddPassword(*client, ctx, existing.id, request);
    } catch (const std::exception& e) {
      throw Error("add password to workaround application", e);
    }
    app.application_id = existing.app_id;
    app.application_object_id = existing.id;
    credential = std::make_unique<model::ClientSecretCredential>(
        model::ClientSecretData{added.secret_text, added.key_id, end});
    std::fill(added.secret_text.begin(), added.secret_text.end(), '\0');
  } else {
    // 5
    CreatedApplication created;
    try {
      created = manager.CreateBackupApplication(ctx);
    } catch (const std::exception& e) {
      throw Error("create backup application", e);
    }
    registered = true;
    app.application_id = created.application.app_id;
    app.application_object_id = created.application.id;
    credential = std::make_unique<model::CertificateCredential>(created.credential);
    std::fill(created.credential.private_key_pem.begin(), created.credential.private_key_pem.end(), '\0');
  }

  // A registration that cannot be stored is removed again, as a failed
  // grant removes it.
  auto remove_registered = [&] {
    if (!registered) return;
    deps_.logger.Warnf("rolling back application creation: {}", app.application_object_id);
    try {
      manager.DeleteApplication(vask::ctx::Background(), app.application_object_id);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("failed to delete application during rollback: {}", e.what());
    }
  };
  // 6
  try {
    model::SetCredential(app, *credential, *deps_.credential_key);
  } catch (const std::exception& e) {
    remove_registered();
    throw Error("set credentials", e);
  }
  credential.reset();
  // 7
  try {
    deps_.store->CreateApplication(app);
  } catch (const std::exception& e) {
    remove_registered();
    throw Error("create application", e);
  }
  // 8
  if (registered) {
    if (deps_.drop_graph_client) deps_.drop_graph_client(app.tenant_id);
    deps_.logger.Infof("successfully created M365 application for tenant {} (app: {})", app.tenant_id,
                       app.application_id);
  }
  if (deps_.trigger_user_sync) deps_.trigger_user_sync(app.tenant_id);
  return app;
}

model::M365Application Onboarding::CreateApplicationWithDeviceCode(const vask::ctx::Context& ctx,
                                                                   const std::string& client_id,
                                                                   const OnDeviceCode& on_code) {
  deps_.logger.Infof("creating M365 application with device code flow");
  msgraph::DeviceCodeResponse start;
  try {
    start = msgraph::StartDeviceCodeFlow(deps_.auth_settings, ctx, client_id, kDeviceCodeScopes);
  } catch (const std::exception& e) {
    throw Error("start device code flow", e);
  }
  if (on_code) on_code({start.verification_uri, start.user_code, start.expires_in});
  std::string token;
  try {
    token = msgraph::PollForToken(deps_.auth_settings, ctx, client_id, start.device_code, start.interval);
  } catch (const std::exception& e) {
    throw Error("poll for token", e);
  }
  model::M365Application app;
  try {
    app = CreateApplicationWithOAuth(ctx, token);
  } catch (const std::exception& e) {
    std::fill(token.begin(), token.end(), '\0');
    throw Error("create application with token", e);
  }
  std::fill(token.begin(), token.end(), '\0');
  deps_.logger.Infof("successfully created M365 application via device code flow: {}", app.application_id);
  return app;
}

void Onboarding::DeleteApplication(const vask::ctx::Context& ctx, const std::string& application_id,
                                   const std::string& access_token) {
  model::M365Application app;
  try {
    app = deps_.store->GetApplicationByID(application_id);
  } catch (const std::exception& e) {
    throw Error("get application", e);
  }
  if (!app.application_object_id.empty()) {
    deps_.logger.Infof("deleting Azure AD application: {}", app.application_object_id);
    ApplicationManager manager(deps_.graph_client(access_token), deps_.logger);
    try {
      manager.DeleteApplication(ctx, app.application_object_id);
      deps_.logger.Infof("successfully deleted Azure AD application: {}", app.application_object_id);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("failed to delete Azure AD application {}: {}", app.application_object_id, e.what());
    }
  }
  try {
    deps_.store->DeleteApplication(application_id);
  } catch (const std::exception& e) {
    throw Error("delete application", e);
  }
  deps_.logger.Infof("successfully deleted M365 application for tenant: {}", app.tenant_name);
}

std::vector<model::M365Application> Onboarding::ListApplications() { return deps_.store->ListApplications(); }

Onboarding::Deps DepsFor(service::Service& service) {
  Onboarding::Deps d;
  d.store = &service.Store();
  d.credential_key = service.CredentialKeyRef();
  d.graph_client = [&service](const std::string& token) { return service.NewBearerGraphClient(token); };
  d.auth_settings = msgraph::AuthSettingsFor(service.GraphSettings());
  d.drop_graph_client = [&service](const std::string& tenant_id) { service.DropGraphClient(tenant_id); };
  d.trigger_user_sync = [&service](const std::string& tenant_id) { service.UserSync().Trigger(tenant_id); };
  d.workaround_tenants = BuiltInWorkaroundTenants();
  d.logger = service.Logger();
  return d;
}

}  // namespace sundrel::protect::m365backup::onboarding
