#include "internal/api/usersapi/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/usersapi/users_internal.h"
#include "internal/model/store.h"
#include "vask/http/responses/responses.h"
#include "orvane/auth/user.h"
#include "pkg/osext/sockets.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::usersapi {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

namespace {

// "1.2.3.4:80" or "[::1]:80" as address and port.
// helpers-check: allow an address and its port, brackets of IPv6 removed; not a field split
bool SplitHostPort(std::string_view addr, std::string& host, unsigned& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string p(addr.substr(colon + 1));
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  host = std::string(h);
  port = static_cast<unsigned>(std::stoul(p));
  return port <= 65535;
}

bool IsLoopback(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

std::optional<unsigned> AccountUID(const std::string& account) {
  if (account.empty()) return std::nullopt;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return static_cast<unsigned>(pw.pw_uid);
}

// 16-byte order of ids.
bool ByBytes(const Uuid& a, const Uuid& b) { return a.bytes < b.bytes; }

constexpr std::string_view kShadowDomainFormat = "sundrelinternal\\{}";

}  // namespace

IdentityAPI::IdentityAPI(IdentityDeps deps) : deps_(std::move(deps)) {
  if (!deps_.base) deps_.base = std::make_shared<frame::ApiBase>();
}

std::shared_ptr<vask::database::DB> IdentityAPI::DB() const {
  auto db = deps_.db ? deps_.db() : nullptr;
  if (!db) throw Error(Kind::kUnavailable, "no database handle");
  return db;
}

bool IdentityAPI::CheckAuth(Context& c) const {
  const auto& r = c.Req();
  std::string host;
  unsigned port = 0;
  in6_addr addr{};
  if (!SplitHostPort(r.remote_addr, host, port) || !osext::ToV6Address(host, addr) || !IsLoopback(addr)) {
    deps_.log.Warnf("IP {} tries to access NID credentials API", host.empty() ? r.remote_addr : host);
    c.Forbidden();
    return false;
  }
  if (auto user = frame::GetLoginUser(r.context); user && !user->unique_id.empty()) {
    deps_.log.Warnf("user {} tries to access NID credentials API", user->unique_id);
    c.Forbidden();
    return false;
  }
  if (auto forwarded = r.headers.Values("X-Forwarded-For"); !forwarded.empty()) {
    std::string joined;
    for (const auto& v : forwarded) joined += (joined.empty() ? "" : ",") + v;
    deps_.log.Warnf("forwarded IP {} tries to access NID credentials API", joined);
    c.Forbidden();
    return false;
  }
  // The peer's socket must belong to the identity app's account.
  const auto want = AccountUID(deps_.account);
  const auto owner = osext::TCPSocketOwner(host, port, deps_.proc_net);
  if (!want || !owner || *want != *owner) {
    deps_.log.Warnf("client of account {} tries to access NID credentials API (user-agent {})",
                    owner ? std::to_string(*owner) : std::string("unknown"), r.headers.Get("User-Agent"));
    c.Forbidden();
    return false;
  }
  return true;
}

std::string IdentityAPI::CloudEnv(const vask::ctx::Context& ctx, bool& failed) const {
  std::lock_guard lock(cloud_env_mu_);
  if (!cloud_env_.empty()) return cloud_env_;
  IdentityConsole::CloudAccess status;
  try {
    if (!deps_.console) throw Error(Kind::kUnavailable, "no console information");
    status = deps_.console->CloudStatus(ctx);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get cloud status from ncore: {}", e.what());
    failed = true;
    return {};
  }
  if (!status.enabled) {
    deps_.log.Warnf("cloud access not enabled");
    return {};
  }
  if (status.env != "dev" && status.env != "prd" && status.env != "stg") {
    deps_.log.Warnf("unrecognized cloud env: {}", status.env);
  }
  cloud_env_ = status.env;
  return cloud_env_;
}

void IdentityAPI::GetGlobalCredentials(Context& c) const {
  if (!CheckAuth(c)) return;
  deps_.log.Infof("get NID global credentials");
  const auto& ctx = c.Req().context;
  bool has_error = false;
  json health = {{"available", false}, {"running", false}, {"configured", false}};
  try {
    if (!deps_.console) throw Error(Kind::kUnavailable, "no console information");
    bool found = false;
    for (const auto& app : deps_.console->ConsoleApplications(ctx)) {
      if (app.name != "drive") continue;
      health = {{"available", app.running && app.configured}, {"running", app.running}, {"configured", app.configured}};
      found = true;
      break;
    }
    if (!found) {
      deps_.log.Errorf("drive not found in console applications");
      has_error = true;
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get console applications: {}", e.what());
    has_error = true;
  }
  std::string url;
  const std::string env = CloudEnv(ctx, has_error);
  if (auto it = deps_.remote_access_urls.find(env); !env.empty() && it != deps_.remote_access_urls.end()) {
    url = it->second;
  }
  json smb = {{"enable", false}, {"time_machine", false}};
  bool enable = false;
  try {
    if (!deps_.console) throw Error(Kind::kUnavailable, "no console information");
    enable = deps_.console->AnyPoolProvisioned();
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get storage pool provision states: {}", e.what());
    has_error = true;
  }
  if (enable) {
    try {
      bool smb_on = false;
      try {
        smb_on = deps_.console->ServiceEnabled("smb");
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to get smb service: {}", e.what());
        throw;
      }
      if (smb_on) {
        bool time_machine = false;
        try {
          time_machine = deps_.console->ServiceEnabled("time-machine");
        } catch (const std::exception& e) {
          deps_.log.Errorf("failed to get time machine service: {}", e.what());
          throw;
        }
        std::vector<IdentityConsole::NetInterface> interfaces;
        try {
          interfaces = deps_.console->NetworkInterfaces();
        } catch (const std::exception& e) {
          deps_.log.Errorf("failed to get hardware info");
          throw frame::ErrInternal();
        }
        json list = json::array();
        for (const auto& i : interfaces) {
          if (!i.connected) continue;
          json entry = json::object();
          if (!i.max_speed.empty()) entry["max_speed"] = i.max_speed;
          if (!i.address.empty()) entry["address"] = i.address;
          list.push_back(std::move(entry));
        }
        if (list.empty()) {
          deps_.log.Errorf("no available network interface");
          throw frame::ErrInternal();
        }
        smb = {{"enable", true}, {"network_interfaces", list}, {"port", 445}, {"time_machine", time_machine}};
      }
    } catch (const std::exception&) {
      has_error = true;
    }
  }
  c.JSON(200, json{{"credential",
                    {{"smb", smb},
                     {"photo_backup", {{"enable", true}}},
                     {"health", health},
                     {"has_error", has_error},
                     {"enable", enable},
                     {"url_for_remote_access", url}}}});
}

void IdentityAPI::MergeDirectoryUser(model::User& user, model::NosUser& nos) const {
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    nos = deps_.directory->GetUser(user.basic.id.String());
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to get nos user {}: {}", user.basic.id.String(), e.what());
    nos = model::NosUser{};
  }
  user.MergeNosUser(nos);
}

void IdentityAPI::GetUserCredentials(Context& c) const {
  if (!CheckAuth(c)) return;
  std::vector<Uuid> ids;
  try {
    json body = json::parse(c.Req().body);
    if (!body.is_object()) throw Error(Kind::kInvalid, "request body is not an object");
    if (auto it = body.find("user_ids"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) throw Error(Kind::kInvalid, "user_ids: not a list");
      for (const auto& el : *it) {
        auto id = el.is_string() ? Uuid::Parse(el.get<std::string>()) : std::nullopt;
        if (!id) throw Error(Kind::kInvalid, "user_ids: not a list of UUIDs");
        ids.push_back(*id);
      }
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("bind nid user credentials request body err: {}", e.what());
    return c.BadRequest(e);
  }
  if (ids.empty()) return c.JSON(200, json{{"credentials", nullptr}});
  std::sort(ids.begin(), ids.end(), ByBytes);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string id_texts;
  for (const auto& id : ids) id_texts += (id_texts.empty() ? "" : " ") + id.String();
  deps_.log.Infof("get NID user credentials: [{}]", id_texts);
  std::vector<model::User> users;
  try {
    std::string clause = "id IN (";
    std::vector<vask::database::Value> args;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      clause += fmt::format("{}${}", i ? ", " : "", i + 1);
      args.emplace_back(ids[i].String());
    }
    clause += ")";
    model::FindUsers(*DB(), users, {clause, args});
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get users: {}", e.what());
    return c.InternalError(frame::ErrInternal());
  }
  std::sort(users.begin(), users.end(), [](const model::User& a, const model::User& b) {
    return ByBytes(a.basic.id, b.basic.id);
  });
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < users.size(); ++i) {
    model::NosUser nos;
    MergeDirectoryUser(users[i], nos);
    const bool usable = users[i].status == model::kUserStatusActive || users[i].status == model::kUserStatusPending;
    if (usable && nos.HasIdentityFileAccess()) eligible.push_back(i);
  }
  // The drive lists and the shadow credentials are read side by side.
  auto lists = std::async(std::launch::async, [&] {
    std::map<std::size_t, json> out;
    for (auto i : eligible) {
      try {
        if (!deps_.drive_list) throw Error(Kind::kUnavailable, "no drive list");
        out[i] = deps_.drive_list(users[i]);
      } catch (const std::exception&) {
      }
    }
    return out;
  });
  auto creds = std::async(std::launch::async, [&] {
    std::map<std::size_t, std::pair<std::string, std::string>> out;
    for (auto i : eligible) {
      try {
        if (!deps_.shadow_cred) throw Error(Kind::kUnavailable, "no shadow users");
        out[i] = deps_.shadow_cred(users[i]);
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to get shadow user credential of user {}: {}", users[i].basic.id.String(), e.what());
      }
    }
    return out;
  });
  const auto drive_lists = lists.get();
  const auto shadow = creds.get();
  json out = json::array();
  for (std::size_t i = 0; i < users.size(); ++i) {
    const bool enabled = std::find(eligible.begin(), eligible.end(), i) != eligible.end();
    json smb = {{"enabled", false}};
    json photo = {{"enabled", false}, {"personal_drive", {{"enabled", false}, {"locked", false}}}};
    auto dl = drive_lists.find(i);
    auto sc = shadow.find(i);
    if (dl != drive_lists.end() && sc != shadow.end()) {
      smb = {{"enabled", true}, {"drives", dl->second}};
      if (!sc->second.first.empty()) smb["user"] = fmt::format(kShadowDomainFormat, sc->second.first);
      if (!sc->second.second.empty()) smb["password"] = sc->second.second;
      const json personal = dl->second.value("personal", json::object());
      photo = {{"enabled", true},
               {"personal_drive",
                {{"enabled", personal.value("enabled", false)}, {"locked", personal.value("locked", false)}}}};
    }
    out.push_back({{"user_id", users[i].basic.id.String()},
                   {"credential", {{"enabled", enabled}, {"smb", smb}, {"photo_backup", photo}}}});
  }
  c.JSON(200, json{{"credentials", out}});
}

void IdentityAPI::RotateSMBCredential(Context& c) const {
  if (!CheckAuth(c)) return;
  Uuid id;
  try {
    json body = json::parse(c.Req().body);
    if (!body.is_object()) throw Error(Kind::kInvalid, "request body is not an object");
    if (auto it = body.find("user_id"); it != body.end() && !it->is_null()) {
      auto parsed = it->is_string() ? Uuid::Parse(it->get<std::string>()) : std::nullopt;
      if (!parsed) throw Error(Kind::kInvalid, "user_id: not a UUID");
      id = *parsed;
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("bind nid user credentials request body err: {}", e.what());
    return c.BadRequest(e);
  }
  if (id.IsNil()) return c.BadRequest(Error(Kind::kInvalid, "empty user id"));
  model::User user;
  try {
    model::FirstUser(*DB(), user, {"id = $1", {id.String()}});
  } catch (const std::exception& e) {
    if (Carries(e, vask::database::kErrRecordNotFound)) {
      deps_.log.Errorf("user {} not found", id.String());
      return c.NotFound("not found");
    }
    deps_.log.Warnf("failed to get user {}: {}", id.String(), e.what());
    return c.BadRequest(e);
  }
  model::NosUser nos;
  MergeDirectoryUser(user, nos);
  try {
    if (!deps_.reset_shadow_cred) throw Error(Kind::kUnavailable, "no shadow users");
    deps_.reset_shadow_cred(user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to reset shadow user credential of user {}: {}", id.String(), e.what());
    return c.InternalError(e);
  }
  c.Ok();
}

// The drive-info record takes no caller check of its own: it holds no
// secret.
void IdentityAPI::GetKelvoInfo(Context& c) const {
  deps_.log.Infof("get NID KELVO info");
  json info;
  try {
    if (!deps_.kelvo_info) throw Error(Kind::kUnavailable, "no identity product publisher");
    info = deps_.kelvo_info();
  } catch (const std::exception& e) {
    deps_.log.Errorf("generate kelvo info err: {}", e.what());
    return c.InternalError(e);
  }
  vask::http::responses::Single out;
  out.type = std::string(vask::http::responses::kSingle);
  out.data = std::move(info);
  c.JSON(200, out);
}

}  // namespace sundrel::api::usersapi
