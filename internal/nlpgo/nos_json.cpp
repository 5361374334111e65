#include "internal/nlpgo/nos_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::nlpgo {

using nlohmann::json;

namespace {

void PutText(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}

// The value under `key`, or null when absent.
const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void GetText(const json& j, const char* key, std::string& out) {
  const json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) throw vask::errors::Invalid(fmt::format("directory record key {} is not a text", key));
  out = v->get<std::string>();
}

void GetInt(const json& j, const char* key, std::int64_t& out) {
  const json* v = Member(j, key);
  if (v == nullptr) return;
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_float()) {
    out = static_cast<std::int64_t>(v->get<double>());
  } else {
    throw vask::errors::Invalid(fmt::format("directory record key {} is not a number", key));
  }
}

void GetTexts(const json& j, const char* key, std::vector<std::string>& out) {
  const json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) throw vask::errors::Invalid(fmt::format("directory record key {} is not a list", key));
  for (const auto& item : *v) {
    if (!item.is_string()) throw vask::errors::Invalid(fmt::format("directory record key {} holds a non-text", key));
    out.push_back(item.get<std::string>());
  }
}

void GetUuid(const json& j, const char* key, model::Uuid& out) {
  std::string text;
  GetText(j, key, text);
  if (!text.empty()) out = model::Uuid::MustParse(text);
}

void CheckObject(const json& j, const char* what) {
  if (!j.is_object()) throw vask::errors::Invalid(fmt::format("directory {} is not an object", what));
}

}  // namespace

json UserToJSON(const model::NosUser& u) {
  json j = json::object();
  if (!u.id.IsNil()) j["unique_id"] = u.id.String();
  PutText(j, "username", u.username);
  PutText(j, "password", u.password);
  PutText(j, "first_name", u.first_name);
  PutText(j, "full_name", u.full_name);
  PutText(j, "last_name", u.last_name);
  PutText(j, "user_email", u.user_email);
  PutText(j, "email", u.email);
  PutText(j, "employee_number", u.employee_number);
  PutInt(j, "onboard_time", u.onboard_time);
  PutText(j, "email_status", u.email_status);
  PutText(j, "user_status", u.user_status);
  PutText(j, "status", u.status);
  PutInt(j, "create_time", u.created_at);
  PutInt(j, "login_time", u.last_login);
  if (!u.roles.empty()) {
    json roles = json::array();
    for (const auto& r : u.roles) {
      json role = json::object();
      PutText(role, "system_key", r.system_key);
      PutInt(role, "level", r.level);
      roles.push_back(std::move(role));
    }
    j["roles"] = std::move(roles);
  }
  PutText(j, "avatar_rpath2", u.avatar_nlp_path);
  PutText(j, "sso_picture", u.avatar_sso_path);
  PutText(j, "sso_uuid", u.sso_id);
  PutText(j, "nid_sso_id", u.nid_sso_id);
  if (!u.extras.member_type.empty()) j["extras"] = {{"member_type", u.extras.member_type}};
  if (!u.scopes.empty()) j["scopes"] = u.scopes;
  if (!u.groups.empty()) {
    json groups = json::array();
    for (const auto& g : u.groups) groups.push_back(GroupToJSON(g));
    j["groups"] = std::move(groups);
  }
  return j;
}

model::NosUser UserFromJSON(const json& j) {
  CheckObject(j, "user");
  model::NosUser u;
  GetUuid(j, "unique_id", u.id);
  GetText(j, "username", u.username);
  GetText(j, "password", u.password);
  GetText(j, "first_name", u.first_name);
  GetText(j, "full_name", u.full_name);
  GetText(j, "last_name", u.last_name);
  GetText(j, "user_email", u.user_email);
  GetText(j, "email", u.email);
  GetText(j, "employee_number", u.employee_number);
  GetInt(j, "onboard_time", u.onboard_time);
  GetText(j, "email_status", u.email_status);
  GetText(j, "user_status", u.user_status);
  GetText(j, "status", u.status);
  GetInt(j, "create_time", u.created_at);
  GetInt(j, "login_time", u.last_login);
  if (const json* roles = Member(j, "roles")) {
    if (!roles->is_array()) throw vask::errors::Invalid("directory record key roles is not a list");
    for (const auto& r : *roles) {
      CheckObject(r, "role");
      model::NosUserRole role;
      GetText(r, "system_key", role.system_key);
      GetInt(r, "level", role.level);
      u.roles.push_back(std::move(role));
    }
  }
  GetText(j, "avatar_rpath2", u.avatar_nlp_path);
  GetText(j, "sso_picture", u.avatar_sso_path);
  GetText(j, "sso_uuid", u.sso_id);
  GetText(j, "nid_sso_id", u.nid_sso_id);
  if (const json* extras = Member(j, "extras")) {
    CheckObject(*extras, "user extras");
    GetText(*extras, "member_type", u.extras.member_type);
  }
  GetTexts(j, "scopes", u.scopes);
  if (const json* groups = Member(j, "groups")) {
    if (!groups->is_array()) throw vask::errors::Invalid("directory record key groups is not a list");
    for (const auto& g : *groups) u.groups.push_back(GroupFromJSON(g));
  }
  return u;
}

json GroupToJSON(const model::NosGroup& g) {
  json j = json::object();
  if (!g.id.IsNil()) j["unique_id"] = g.id.String();
  PutText(j, "name", g.name);
  PutText(j, "system_name", g.system_name);
  if (!g.users.empty()) {
    json users = json::array();
    for (const auto& u : g.users) users.push_back(UserToJSON(u));
    j["users"] = std::move(users);
  }
  PutInt(j, "user_count", g.member_count);
  return j;
}

model::NosGroup GroupFromJSON(const json& j) {
  CheckObject(j, "group");
  model::NosGroup g;
  GetUuid(j, "unique_id", g.id);
  GetText(j, "name", g.name);
  GetText(j, "system_name", g.system_name);
  if (const json* users = Member(j, "users")) {
    if (!users->is_array()) throw vask::errors::Invalid("directory record key users is not a list");
    for (const auto& u : *users) g.users.push_back(UserFromJSON(u));
  }
  GetInt(j, "user_count", g.member_count);
  return g;
}

}  // namespace sundrel::nlpgo
