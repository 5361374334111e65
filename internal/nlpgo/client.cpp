#include "internal/nlpgo/client.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/service/http/client/client.h"
#include "internal/nlpgo/nos_json.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::nlpgo {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
namespace hc = orvane::service::http::client;

namespace {

constexpr std::string_view kAPIBase = "/api/v2";
constexpr std::string_view kDirectoryBase = "/directory/api/v1";
constexpr std::string_view kCodeDirectoryNotRegistered = "CODE_DIRECTORY_NOT_REGISTERED";
// Password verification answers this code for a right password that needs
// a second step; the password itself was right.
constexpr std::int64_t kCodeLoginNeedsMore = 430022;
constexpr std::int64_t kCodeTooManyRequests = -19;

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The envelope's code, absent when it is missing or not an integer.
std::optional<std::int64_t> Code(const json& j) {
  auto it = j.find("code");
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

bool Succeeded(const json& j) { return Code(j) == 1; }

Error MsgError(const json& j) {
  return Error(Kind::kInternal, fmt::format("msg: {}, error: {}", Text(j, "msg"), Text(j, "error")));
}
// The same, naming a user the directory does not have as not found.
Error UserError(const json& j, int status) {
  Error e = MsgError(j);
  return status == 404 ? Error(Kind::kNotFound, e.what()) : e;
}
Error MsgOnlyError(const json& j) { return Error(Kind::kInternal, fmt::format("msg: {}", Text(j, "msg"))); }
Error CodeError(const json& j) {
  return Error(Kind::kInternal,
               fmt::format("code: {}, codeS: {}, msg: {}", Code(j).value_or(0), Text(j, "codeS"), Text(j, "msg")));
}

// The envelope's data, or null when absent.
const json& Data(const json& j) {
  static const json kNull;
  auto it = j.find("data");
  return it == j.end() ? kNull : *it;
}

std::vector<model::NosUser> UsersOf(const json& data) {
  std::vector<model::NosUser> users;
  if (data.is_null()) return users;
  if (!data.is_array()) throw vask::errors::Invalid("decode directory users err: data is not a list");
  for (const auto& u : data) users.push_back(UserFromJSON(u));
  return users;
}

// The reason phrase of a status, as a status line carries it.
std::string StatusLine(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::vector<std::string> Segments(std::initializer_list<std::string_view> parts) {
  return std::vector<std::string>(parts.begin(), parts.end());
}

}  // namespace

void CheckPathID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/?#%") != std::string_view::npos) {
    throw vask::errors::Invalid(fmt::format("directory id {:?} is not a single path segment", id));
  }
}

struct Client::Call {
  std::string method;
  std::string_view base;
  std::vector<std::string> segments;
  std::vector<hc::UrlOption> query;
  hc::HeaderList headers;
  std::optional<std::string> body;  // JSON unless a Content-Type header says otherwise
};

struct Client::Answer {
  int status = 0;
  std::string body;

  // The body as a JSON object; anything else (an HTML error page) is a
  // decoding error.
  json Object() const {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) throw vask::errors::Invalid("decode directory answer err: not JSON");
    if (!j.is_object()) throw vask::errors::Invalid("decode directory answer err: not an object");
    return j;
  }
};

Client::Client(Options options)
    : options_(std::move(options)),
      http_(std::make_unique<hc::HttpClient>(options_.logger, "sundrel", "directory")),
      cache_(options_.cache_expiration, [this] { return GetUsers(""); }) {
  http_->SetTimeout(options_.timeout);
}

Client::~Client() = default;

Client::Answer Client::Send(const vask::ctx::Context& ctx, Call call) {
  std::string path(call.base);
  for (const auto& s : call.segments) path += "/" + hc::PathEscape(s);
  hc::Request req;
  req.method = call.method;
  req.url = hc::URL("http", options_.host, options_.port, path, call.query);
  req.headers.emplace_back("User-Agent", options_.user_agent);
  bool typed = false;
  for (auto& h : call.headers) {
    if (vask::strings::EqualFoldAscii(h.first, "Content-Type")) typed = true;
    req.headers.push_back(std::move(h));
  }
  if (call.body) {
    if (!typed) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*call.body);
  }
  hc::Response resp = http_->Do(ctx, std::move(req));
  return Answer{resp.status_code, std::move(resp.body)};
}

model::NosUser Client::CreateUser(const vask::ctx::Context& ctx, const model::NosUser& user) {
  Call call{"POST", kAPIBase, Segments({"user"}), {}, {}, UserToJSON(user).dump()};
  if (const auto* actor = ctx.Get<std::string>(kUserIDKey); actor != nullptr && !actor->empty()) {
    call.headers.emplace_back("X-UserId", *actor);
  }
  json j = Send(ctx, std::move(call)).Object();
  if (!Succeeded(j)) throw MsgError(j);
  return UserFromJSON(Data(j));
}

void Client::DeleteUser(const model::Uuid& id) {
  json j = Send(vask::ctx::Background(), {"DELETE", kAPIBase, {"user", id.String()}}).Object();
  if (!Succeeded(j)) throw MsgError(j);
}

void Client::UpdateUserStatus(const std::string& id, std::string_view status) {
  CheckPathID(id);
  std::string verb = status == model::kUserStatusDeactivated ? "deactivate" : "active";
  json j = Send(vask::ctx::Background(), {"PUT", kAPIBase, {"user", id, verb}}).Object();
  if (!Succeeded(j)) throw MsgError(j);
}

model::NosUser Client::GetUser(const std::string& id) { return GetUser(vask::ctx::Background(), id); }

model::NosUser Client::GetUser(const vask::ctx::Context& ctx, const std::string& id) {
  CheckPathID(id);
  const Answer a = Send(ctx, {"GET", kAPIBase, {"user", id}});
  json j = a.Object();
  if (!Succeeded(j)) throw UserError(j, a.status);
  return UserFromJSON(Data(j));
}

std::vector<model::NosUser> Client::GetUsers(const std::string& condition) {
  json j = Send(vask::ctx::Background(),
                {"GET", kAPIBase, Segments({"users", "search"}), {hc::WithQueryString("condition", condition)}})
               .Object();
  if (!Succeeded(j)) throw MsgError(j);
  return UsersOf(Data(j));
}

void Client::UpdateUser(const model::NosUser& user) {
  json j = Send(vask::ctx::Background(), {"PUT", kAPIBase, {"user", user.id.String()}, {}, {}, UserToJSON(user).dump()})
               .Object();
  if (!Succeeded(j)) throw MsgError(j);
}

void Client::UpdateAdmin(const model::NosUser& user) {
  json j = Send(vask::ctx::Background(), {"PUT", kAPIBase, {"driver", "user", user.id.String(), "local_credentials"},
                                          {}, {}, UserToJSON(user).dump()})
               .Object();
  if (!Succeeded(j)) throw MsgError(j);
}

std::string Client::UpdateAvatar(const std::string& id, const vask::http::server::Request& incoming) {
  CheckPathID(id);
  Call call{"POST", kAPIBase, {"user", id, "avatar"}, {}, {}, incoming.body};
  call.headers.emplace_back("Content-Type", incoming.headers.Get("Content-Type"));
  const Answer a = Send(incoming.context, std::move(call));
  json j = a.Object();
  if (!Succeeded(j)) throw UserError(j, a.status);
  const json& data = Data(j);
  if (!data.is_object() || !data.contains("url") || !data["url"].is_string()) {
    throw vask::errors::Invalid("decode directory avatar answer err: no text url");
  }
  return data["url"].get<std::string>();
}

std::string Client::GetLocalCred(const std::string& id) {
  CheckPathID(id);
  json j = Send(vask::ctx::Background(), {"GET", kAPIBase, {"user", id, "credential"}}).Object();
  if (!Succeeded(j)) throw MsgError(j);
  const json& data = Data(j);
  if (!data.is_object() || !data.contains("password") || !data["password"].is_string()) {
    throw vask::errors::Invalid("decode directory credential answer err: no text password");
  }
  return data["password"].get<std::string>();
}

void Client::VerifyUserPassword(const std::string& username, const std::string& password) {
  json body = {{"username", username}, {"password", password}, {"token", ""}, {"send_default_mfa", false},
               {"source", "drive"}};
  Answer a = Send(vask::ctx::Background(), {"POST", kAPIBase, Segments({"login_v2"}), {}, {}, body.dump()});
  json j = a.Object();
  auto code = Code(j);
  if (code == kCodeLoginNeedsMore) return;
  if (a.status >= 200 && a.status <= 299 && code == 1) return;
  if (a.status == 429 || code == kCodeTooManyRequests) {
    throw Error(Kind::kUnavailable, std::string(kErrTooManyRequests), std::string(kErrTooManyRequests));
  }
  throw Error(Kind::kUnauthorized, std::string(kErrInvalidUsernameOrPassword),
              std::string(kErrInvalidUsernameOrPassword));
}

namespace {

json AssignmentsJSON(const UserAssignments& a) { return {{"user_id", a.user_id}, {"assignments", a.assignments}}; }

}  // namespace

void Client::ReplaceAllUsersAssignments(const std::vector<UserPermission>& permissions) {
  json body = json::array();
  for (const auto& p : permissions) body.push_back(AssignmentsJSON(p.ToUserAssignments()));
  json j = Send(vask::ctx::Background(),
                {"POST", kAPIBase, Segments({"users", "assignments", "by_app", "drive"}), {}, {}, body.dump()})
               .Object();
  if (!Succeeded(j)) throw MsgOnlyError(j);
}

void Client::AddUserAssignments(const UserPermission& permission) {
  CheckPathID(permission.user_id);
  json body = permission.ToUserAssignments().assignments;
  if (body.is_null()) body = json::array();
  json j = Send(vask::ctx::Background(),
                {"POST", kAPIBase, {"user", permission.user_id, "assignments", "append"}, {}, {}, body.dump()})
               .Object();
  if (!Succeeded(j)) throw MsgOnlyError(j);
}

void Client::RemoveUserAssignments(const UserPermission& permission) {
  CheckPathID(permission.user_id);
  // With no flag set there is nothing to remove, and the empty last segment
  // would end the path one segment early, at another endpoint.
  std::string list = permission.ToUserAssignmentsString();
  if (list.empty()) return;
  json j = Send(vask::ctx::Background(), {"DELETE", kAPIBase, {"user", permission.user_id, "assignment", list}})
               .Object();
  if (!Succeeded(j)) throw MsgOnlyError(j);
}

bool Client::GetIdentitySettings(std::string_view setting) {
  json j = Send(vask::ctx::Background(), {"GET", kAPIBase, Segments({"identity", "workspace", "info"})}).Object();
  if (!Succeeded(j)) throw MsgError(j);
  const json& data = Data(j);
  if (data.is_object()) {
    auto it = data.find(setting);
    if (it != data.end() && it->is_boolean()) return it->get<bool>();
  }
  throw vask::errors::NotFound(fmt::format("setting [{}] does not exist", setting));
}

bool Client::GetIdentityServiceEnableStatus(std::string_view service) {
  json j = Send(vask::ctx::Background(), {"GET", kAPIBase, Segments({"identity", "service", "status"})}).Object();
  if (!Succeeded(j)) throw MsgError(j);
  const json& data = Data(j);
  auto it = data.is_object() ? data.find(service) : data.end();
  if (!data.is_object() || it == data.end()) {
    throw vask::errors::NotFound(fmt::format("service [{}] does not exist", service));
  }
  if (!it->is_object()) throw vask::errors::Invalid(fmt::format("service [{}] is not an object", service));
  auto enabled = it->find("enabled");
  if (enabled == it->end() || !enabled->is_boolean()) throw vask::errors::Invalid("enabled field does not exist");
  return enabled->get<bool>();
}

NidEnterpriseInfo Client::GetNidEnterpriseInfo() {
  json j = Send(vask::ctx::Background(), {"GET", kAPIBase, Segments({"info"})}).Object();
  if (!Succeeded(j)) throw MsgError(j);
  const json& data = Data(j);
  NidEnterpriseInfo info;
  if (!data.is_object()) return info;
  if (auto it = data.find("nid_adopted"); it != data.end() && it->is_boolean()) info.adopted = it->get<bool>();
  if (auto nid = data.find("nid"); nid != data.end() && nid->is_object()) {
    if (auto env = nid->find("env"); env != nid->end() && env->is_object()) info.admin_portal = Text(*env, "admin_portal");
  }
  return info;
}

NLPFeatures Client::GetSupportedFeatures() {
  json j = Send(vask::ctx::Background(), {"GET", kAPIBase, Segments({"info"})}).Object();
  if (!Succeeded(j)) throw MsgError(j);
  const json& data = Data(j);
  NLPFeatures f;
  if (!data.is_object()) return f;
  auto features = data.find("features");
  if (features == data.end() || !features->is_array()) return f;
  for (const auto& name : *features) {
    if (!name.is_string()) continue;
    if (name == "userConsolidationViaGlobalFunc") f.user_consolidation_via_global_func = true;
    if (name == "driveUIComponentForUserConsolidation") f.drive_ui_component_for_user_consolidation = true;
  }
  return f;
}

namespace {

// A failed directory envelope of the administration base.
[[noreturn]] void ThrowDirectoryFailure(const json& j) {
  if (Text(j, "codeS") == kCodeDirectoryNotRegistered) {
    throw Error(Kind::kNotFound, std::string(kErrDirectoryNotRegistered), std::string(kErrDirectoryNotRegistered));
  }
  throw CodeError(j);
}

}  // namespace

ADConfig Client::GetADConfig(const vask::ctx::Context& ctx, const std::string& user_id) {
  Answer a = Send(ctx, {"GET", kDirectoryBase, Segments({"admin", "ldap", "config", "base"}),
                        {hc::WithQueryString("unmask", "true")}, {{"x-userid", user_id}}});
  if (a.status >= 400) {
    throw Error(Kind::kUnavailable, fmt::format("HTTP {}, body: {}", StatusLine(a.status), a.body));
  }
  json j = a.Object();
  if (!Succeeded(j)) ThrowDirectoryFailure(j);
  const json& data = Data(j);
  if (data.is_null()) throw Error(Kind::kNotFound, std::string(kErrInvalidLDAPConfig), std::string(kErrInvalidLDAPConfig));
  if (!data.is_object()) throw vask::errors::Invalid("decode directory LDAP config err: data is not an object");
  if (Text(data, "type") != "AD") throw Error(Kind::kNotFound, std::string(kErrNotADConfig), std::string(kErrNotADConfig));
  ADConfig c;
  c.bind_dn = Text(data, "bind_dn");
  c.host = Text(data, "host");
  c.port = Int(data, "port");
  c.ssl = data.value("ssl", false) == true;
  c.root_dn = Text(data, "root_dn");
  c.bind_password = Text(data, "bind_password");
  std::string status = Text(data, "status");
  if (status == kADStatusActivated || status == kADStatusDeactivated) c.status = status;
  return c;
}

ADImportRecord Client::GetLastADImportRecord(const vask::ctx::Context& ctx, const std::string& user_id) {
  json j = Send(ctx, {"POST", kDirectoryBase, Segments({"admin", "import", "ad", "records"}),
                      {hc::WithQueryString("page_size", "1"), hc::WithQueryString("page_num", "1")},
                      {{"x-userid", user_id}}})
               .Object();
  if (!Succeeded(j)) ThrowDirectoryFailure(j);
  const json& data = Data(j);
  if (!data.is_null() && !data.is_array()) throw vask::errors::Invalid("decode directory import records err: not a list");
  if (data.is_null() || data.empty()) throw vask::errors::NotFound("empty import record");
  if (!data[0].is_object()) throw vask::errors::Invalid("decode directory import record err: not an object");
  return ADImportRecord{Int(data[0], "created_at"), Int(data[0], "status")};
}

ADUsersPage Client::GetADUsers(const vask::ctx::Context& ctx, const std::string& user_id, int page_num, int page_size) {
  json j = Send(ctx, {"POST", kDirectoryBase, Segments({"admin", "import", "ad", "users"}),
                      {hc::WithQueryString("page_num", std::to_string(page_num)),
                       hc::WithQueryString("page_size", std::to_string(page_size))},
                      {{"x-userid", user_id}}})
               .Object();
  if (!Succeeded(j)) throw CodeError(j);
  ADUsersPage page;
  page.pagination = Pagination{Int(j, "num"), Int(j, "page"), Int(j, "total")};
  const json& data = Data(j);
  if (data.is_null()) return page;
  if (!data.is_array()) throw vask::errors::Invalid("decode directory AD users err: data is not a list");
  for (const auto& u : data) {
    if (!u.is_object()) throw vask::errors::Invalid("decode directory AD user err: not an object");
    DirectoryUser du;
    if (auto attr = u.find("attribute"); attr != u.end() && attr->is_object()) du.dn = Text(*attr, "dn");
    du.email = Text(u, "email");
    du.match_user_id = Text(u, "match_user_id");
    page.users.push_back(std::move(du));
  }
  return page;
}

std::vector<model::NosGroup> Client::GetAllUserGroups(const vask::ctx::Context& ctx, const std::vector<std::string>& expand) {
  Call call{"GET", kAPIBase, Segments({"user_groups"})};
  for (const auto& e : expand) call.query.push_back(hc::WithQueryString("expand[]", e));
  json j = Send(ctx, std::move(call)).Object();
  if (!Succeeded(j)) throw MsgError(j);
  const json& data = Data(j);
  std::vector<model::NosGroup> groups;
  if (data.is_null()) return groups;
  if (!data.is_array()) throw vask::errors::Invalid("decode directory groups err: data is not a list");
  for (const auto& g : data) groups.push_back(GroupFromJSON(g));
  return groups;
}

std::vector<std::string> Client::GetGroupUserIDs(const vask::ctx::Context& ctx, const model::Uuid& group_id) {
  json j = Send(ctx, {"GET", kAPIBase, {"user_group", group_id.String(), "user_ids"}}).Object();
  if (!Succeeded(j)) throw MsgError(j);
  const json& data = Data(j);
  std::vector<std::string> ids;
  if (data.is_null()) return ids;
  if (!data.is_array()) throw vask::errors::Invalid("decode directory group members err: data is not a list");
  for (const auto& id : data) {
    if (!id.is_string()) throw vask::errors::Invalid("decode directory group members err: an id is not a text");
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

UserList Client::GetAllUsersWithCache() { return cache_.GetAllUsers(); }

}  // namespace sundrel::nlpgo
