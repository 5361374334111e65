#include "internal/protect/msgraph/directory.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/msgraph/json_fields.h"
#include "vask/errors/error.h"

namespace sundrel::protect::msgraph {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

json Parse(std::string_view text) { return detail::ParseObject(text); }

std::string S(const json& j, const char* key) { return detail::TextField(j, key); }

void Put(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

PasswordCredential DecodePassword(const json& j) {
  return {S(j, "customKeyIdentifier"), S(j, "displayName"), S(j, "endDateTime"), S(j, "hint"),
          S(j, "keyId"),               S(j, "secretText"),  S(j, "startDateTime")};
}

json EncodePassword(const PasswordCredential& c) {
  json j = json::object();
  Put(j, "customKeyIdentifier", c.custom_key_identifier);
  Put(j, "displayName", c.display_name);
  Put(j, "endDateTime", c.end_date_time);
  Put(j, "hint", c.hint);
  Put(j, "keyId", c.key_id);
  Put(j, "secretText", c.secret_text);
  Put(j, "startDateTime", c.start_date_time);
  return j;
}

// One path segment per id.
std::string Seg(const std::string& id) { return EscapeID(id); }

template <typename T>
T ExecItem(Request req, const vask::ctx::Context& ctx) {
  return ItemRequest<T>(std::move(req)).Exec(ctx).item.data;
}

}  // namespace

void DecodeRecord(std::string_view text, Application& out) {
  json j = Parse(text);
  out.id = S(j, "id");
  out.app_id = S(j, "appId");
  out.display_name = S(j, "displayName");
  out.sign_in_audience = S(j, "signInAudience");
  out.created_date_time = S(j, "createdDateTime");
  if (auto it = j.find("requiredResourceAccess"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      RequiredResourceAccess rra{S(r, "resourceAppId"), {}};
      if (auto a = r.find("resourceAccess"); a != r.end() && a->is_array()) {
        for (const auto& x : *a) rra.resource_access.push_back({S(x, "id"), S(x, "type")});
      }
      out.required_resource_access.push_back(std::move(rra));
    }
  }
  if (auto it = j.find("keyCredentials"); it != j.end() && it->is_array()) {
    for (const auto& k : *it) {
      out.key_credentials.push_back({S(k, "customKeyIdentifier"), S(k, "displayName"), S(k, "endDateTime"),
                                     S(k, "key"), S(k, "keyId"), S(k, "startDateTime"), S(k, "type"),
                                     S(k, "usage")});
    }
  }
}

void DecodeRecord(std::string_view text, PasswordCredential& out) { out = DecodePassword(Parse(text)); }

void DecodeRecord(std::string_view text, ServicePrincipal& out) {
  json j = Parse(text);
  out.id = S(j, "id");
  out.app_id = S(j, "appId");
  out.display_name = S(j, "displayName");
  out.service_principal_type = S(j, "servicePrincipalType");
  if (auto it = j.find("appRoles"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      AppRole role{S(r, "id"), S(r, "displayName"), S(r, "value"), S(r, "description"), {}, false};
      if (auto t = r.find("allowedMemberTypes"); t != r.end() && t->is_array()) {
        for (const auto& m : *t) {
          if (m.is_string()) role.allowed_member_types.push_back(m.get<std::string>());
        }
      }
      if (auto e = r.find("isEnabled"); e != r.end() && e->is_boolean()) role.is_enabled = e->get<bool>();
      out.app_roles.push_back(std::move(role));
    }
  }
}

void DecodeRecord(std::string_view text, AppRoleAssignment& out) {
  json j = Parse(text);
  out = {S(j, "id"), S(j, "principalId"), S(j, "resourceId"), S(j, "appRoleId"), S(j, "principalType")};
}

std::string EncodeRecord(const Application& app) {
  json j = json::object();
  Put(j, "id", app.id);
  Put(j, "appId", app.app_id);
  j["displayName"] = app.display_name;
  Put(j, "signInAudience", app.sign_in_audience);
  if (!app.required_resource_access.empty()) {
    json list = json::array();
    for (const auto& r : app.required_resource_access) {
      json access = json::array();
      for (const auto& a : r.resource_access) access.push_back({{"id", a.id}, {"type", a.type}});
      list.push_back({{"resourceAppId", r.resource_app_id}, {"resourceAccess", access}});
    }
    j["requiredResourceAccess"] = list;
  }
  Put(j, "createdDateTime", app.created_date_time);
  if (!app.key_credentials.empty()) {
    json list = json::array();
    for (const auto& k : app.key_credentials) {
      json kj = json::object();
      Put(kj, "customKeyIdentifier", k.custom_key_identifier);
      Put(kj, "displayName", k.display_name);
      Put(kj, "endDateTime", k.end_date_time);
      Put(kj, "key", k.key);
      Put(kj, "keyId", k.key_id);
      Put(kj, "startDateTime", k.start_date_time);
      Put(kj, "type", k.type);
      Put(kj, "usage", k.usage);
      list.push_back(kj);
    }
    j["keyCredentials"] = list;
  }
  return j.dump();
}

std::string EncodeRecord(const PasswordCredential& cred) { return EncodePassword(cred).dump(); }

Application CreateApplication(const Client& client, const vask::ctx::Context& ctx, const Application& app) {
  Request req = client.R("POST", {"/applications"});
  req.SetBody(Body::JSON(EncodeRecord(app)));
  return ExecItem<Application>(std::move(req), ctx);
}

Application GetApplication(const Client& client, const vask::ctx::Context& ctx, const std::string& object_id) {
  return ExecItem<Application>(client.R("GET", {"/applications", Seg(object_id)}), ctx);
}

void DeleteApplication(const Client& client, const vask::ctx::Context& ctx, const std::string& object_id) {
  NoContentRequest(client.R("DELETE", {"/applications", Seg(object_id)})).Exec(ctx);
}

PasswordCredential AddPassword(const Client& client, const vask::ctx::Context& ctx, const std::string& object_id,
                               const PasswordCredential& cred) {
  Request req = client.R("POST", {"/applications", Seg(object_id), "addPassword"});
  req.SetBody(Body::JSON(json{{"passwordCredential", EncodePassword(cred)}}.dump()));
  return ExecItem<PasswordCredential>(std::move(req), ctx);
}

void RemovePassword(const Client& client, const vask::ctx::Context& ctx, const std::string& object_id,
                    const std::string& key_id) {
  Request req = client.R("POST", {"/applications", Seg(object_id), "removePassword"});
  req.SetBody(Body::JSON(json{{"keyId", key_id}}.dump()));
  NoContentRequest(std::move(req)).Exec(ctx);
}

ServicePrincipal CreateServicePrincipal(const Client& client, const vask::ctx::Context& ctx,
                                        const std::string& app_id) {
  Request req = client.R("POST", {"/servicePrincipals"});
  req.SetBody(Body::JSON(json{{"appId", app_id}}.dump()));
  return ExecItem<ServicePrincipal>(std::move(req), ctx);
}

ServicePrincipal GetServicePrincipal(const Client& client, const vask::ctx::Context& ctx,
                                     const std::string& object_id) {
  return ExecItem<ServicePrincipal>(client.R("GET", {"/servicePrincipals", Seg(object_id)}), ctx);
}

ServicePrincipal GetMicrosoftGraphServicePrincipal(const Client& client, const vask::ctx::Context& ctx) {
  CollectionRequest<ServicePrincipal> req(client.R("GET", {"/servicePrincipals"}));
  req.WithFilter(fmt::format("appId eq '{}'", kGraphApplicationID));
  auto page = req.Next(ctx);
  if (page.value.empty()) throw Error(Kind::kNotFound, "Microsoft Graph service principal not found");
  return page.value.front().data;
}

AppRoleAssignment GrantAppRole(const Client& client, const vask::ctx::Context& ctx, const std::string& resource_id,
                               const std::string& principal_id, const std::string& app_role_id) {
  Request req = client.R("POST", {"/servicePrincipals", Seg(resource_id), "appRoleAssignedTo"});
  req.SetBody(Body::JSON(
      json{{"principalId", principal_id}, {"resourceId", resource_id}, {"appRoleId", app_role_id}}.dump()));
  return ExecItem<AppRoleAssignment>(std::move(req), ctx);
}

std::vector<AppRoleAssignment> ListAppRoleAssignments(const Client& client, const vask::ctx::Context& ctx,
                                                      const std::string& service_principal_id) {
  CollectionRequest<AppRoleAssignment> req(
      client.R("GET", {"/servicePrincipals", Seg(service_principal_id), "appRoleAssignments"}));
  auto page = req.Next(ctx);
  std::vector<AppRoleAssignment> out;
  for (auto& item : page.value) out.push_back(std::move(item.data));
  return out;
}

ItemRequest<Organization> GetOrganization(const Client& client, const std::string& tenant_id) {
  return ItemRequest<Organization>(client.R("GET", {"/organization", Seg(tenant_id)}));
}

CollectionRequest<User> GetUsers(const Client& client) { return CollectionRequest<User>(client.R("GET", {"/users"})); }

CollectionRequest<User> GetUsersDelta(const Client& client, const std::string& link) {
  CollectionRequest<User> req(client.R("GET", {"/users/delta"}));
  if (!link.empty()) req.ReplaceURL(link);
  return req;
}

std::optional<AppRole> FindAppRoleByValue(const ServicePrincipal& sp, const std::string& value) {
  for (const auto& r : sp.app_roles) {
    if (r.value == value && r.is_enabled) return r;
  }
  return std::nullopt;
}

}  // namespace sundrel::protect::msgraph
