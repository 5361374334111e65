/*
 * Answers reads and changes of the rsync settings through the functions in RsyncServiceDeps,
 * keeping no settings of its own. PUT and PATCH share one path: ReadChange turns the body into
 * optional fields, then Change checks the account, resolves the login to a directory record, and
 * applies the account before the switch. A change ends in GetSettings, so the answer shows state
 * read back rather than the request echoed. A bad body or account answers 400, an unusable login
 * 403, and other failures are logged and answer a plain 500.
 */
#include "internal/api/remotebackupapi/rsync_settings.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/remotebackupapi/remotebackupapi.h"

namespace sundrel::api::remotebackupapi {
namespace {

using vask::http::router::GroupContext;

// An empty field means its key was absent, and that setting is left as it is.
struct Change {
  std::optional<bool> enable;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The body; none after answering 400. The password is never echoed.
std::optional<Change> ReadChange(GroupContext& c, const vask::logger::Logger& log) {
  // With exceptions turned off, malformed or empty text parses to a discarded value, which the
  // object check below refuses along with arrays and bare values.
  auto j = nlohmann::json::parse(c.Req().body, nullptr, false);
  Change out;
  auto refuse = [&](const char* why) {
    log.Warnf("rsync settings: {}", why);
    frame::RespondError(c, 400, "invalid request body");
    return std::nullopt;
  };
  if (!j.is_object()) return refuse("body is not an object");
  // Unknown keys are passed over, but a known key holding null is refused, as null is neither a
  // boolean nor a text.
  for (const auto& [key, value] : j.items()) {
    if (key == "enable") {
      if (!value.is_boolean()) return refuse("enable is not a boolean");
      out.enable = value.get<bool>();
    } else if (key == "username") {
      if (!value.is_string()) return refuse("username is not a text");
      out.username = value.get<std::string>();
    } else if (key == "password") {
      if (!value.is_string()) return refuse("password is not a text");
      out.password = value.get<std::string>();
    }
  }
  return out;
}

}  // namespace

RsyncServiceAPI::RsyncServiceAPI(RsyncServiceDeps deps) : d_(std::move(deps)) {}

void RsyncServiceAPI::GetSettings(GroupContext& c) const {
  nlohmann::json out;
  try {
    if (!d_.enabled || !d_.account) throw std::runtime_error("rsync service is not available");
    out["enable"] = d_.enabled();
    out["username"] = d_.account();
  } catch (const std::exception& e) {
    d_.log.Errorf("get rsync settings: {}", e.what());
    return frame::RespondError(c, 500, "internal error");
  }
  c.JSON(200, out);
}

void RsyncServiceAPI::UpdateSettings(GroupContext& c) const { Change(c); }
void RsyncServiceAPI::PatchSettings(GroupContext& c) const { Change(c); }

void RsyncServiceAPI::Change(GroupContext& c) const {
  auto change = ReadChange(c, d_.log);
  if (!change) return;
  const bool account_change = change->username || change->password;
  if (account_change) {
    // An absent password counts as length 0, so a user name sent alone is refused just like a
    // password sent alone. Lengths are in bytes: 12 and 64 pass, 11 and 65 do not.
    const std::size_t len = change->password ? change->password->size() : 0;
    if (!change->username || Blank(*change->username) || len < 12 || len > 64) {
      d_.log.Warnf("rsync settings: invalid account (user name {}, password of {} characters)",
                   change->username ? "\"" + *change->username + "\"" : "absent", len);
      return frame::RespondError(c, 400, "invalid rsync account");
    }
  }
  const auto login = frame::GetLoginUser(c.Context());
  model::NosUser by;
  try {
    // All three are checked before the first is called, so a missing one cannot stop a change
    // halfway.
    if (!d_.directory_user || !d_.set_enabled || !d_.upsert_account) {
      throw std::runtime_error("rsync service is not available");
    }
    auto id = login ? model::Uuid::Parse(login->unique_id) : std::nullopt;
    if (!id) return frame::RespondError(c, 403, "forbidden");
    by = d_.directory_user(*id);
    // The account goes first: when it is refused, the return below leaves the switch untouched.
    if (account_change) {
      try {
        d_.upsert_account(c.Context(), by, *change->username, *change->password);
      } catch (const std::exception& e) {
        if (d_.is_validation_error && d_.is_validation_error(e)) {
          d_.log.Warnf("rsync settings: account refused: {}", e.what());
          return frame::RespondError(c, 400, "invalid rsync account");
        }
        throw;
      }
    }
    if (change->enable) d_.set_enabled(by, *change->enable);
  } catch (const std::exception& e) {
    d_.log.Errorf("change rsync settings: {}", e.what());
    return frame::RespondError(c, 500, "internal error");
  }
  GetSettings(c);
}

void RegisterV2RsyncSettings(vask::http::router::RouteGroup& group, const vask::http::router::GroupChain& guard,
                             std::shared_ptr<const RsyncServiceAPI> api) {
  using Method = void (RsyncServiceAPI::*)(GroupContext&) const;
  for (auto [method, handler] : {std::pair<const char*, Method>{"GET", &RsyncServiceAPI::GetSettings},
                                 std::pair<const char*, Method>{"PUT", &RsyncServiceAPI::UpdateSettings},
                                 std::pair<const char*, Method>{"PATCH", &RsyncServiceAPI::PatchSettings}}) {
    // Each route takes its own copy of the guard, since the chain is moved into Handle; the
    // handler goes last, behind it.
    auto chain = guard;
    chain.push_back([api, handler](GroupContext& c) { ((*api).*handler)(c); });
    group.Handle(method, "/settings", std::move(chain));
  }
}

}  // namespace sundrel::api::remotebackupapi
