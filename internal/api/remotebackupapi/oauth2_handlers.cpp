/*
 * Runs the OAuth2 sign-ins that give remote backup a cloud destination, and answers their HTTP
 * routes. The device flow answers at once with a user code and finishes in the background,
 * reporting through d_.notify; the Dropbox code flow hands out a URL and finishes in a second
 * request. Both end in AddOAuth2ServerConfig, which probes the destination with the new token,
 * stores an account and creates a temporary config that refers to it. The routes pass through Open
 * first. pending_ and total_, guarded by mu_, count device sign-ins under way, and a slot taken
 * must be given back by one Release.
 */
#include "internal/api/remotebackupapi/oauth2_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/errors.h"
#include "internal/oauth2/errors.h"
#include "internal/remotebackup/cleanup.h"
#include "internal/remotebackup/errors.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::remotebackupapi {
namespace {

namespace errs = vask::errors;
namespace resp = vask::http::responses;
using nlohmann::json;
using vask::http::router::Context;

// The code goes under "code" in the metadata, apart from the message, so a client can tell the
// failures apart without reading the text.
void Coded(Context& c, int status, std::string msg, std::string code) {
  resp::Error err;
  err.message = std::move(msg);
  err.metadata = std::map<std::string, vask::meta::Any>{{"code", std::move(code)}};
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.err = std::move(err);
  c.JSON(status, out);
}

// 400 "Bad Request" with the reason under "error".
void BadRequestText(Context& c, std::string reason) {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.err = resp::Error{.message = "Bad Request",
                        .metadata = std::map<std::string, vask::meta::Any>{{"error", std::move(reason)}}};
  c.JSON(400, out);
}

void Answer(Context& c, json data) {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.data = vask::meta::Any(std::move(data));
  c.JSON(200, out);
}

// The text value of a body key matched without regard to case; none when
// the body is no object or the value is absent, not a text or blank.
std::optional<std::string> BodyText(const std::string& body, std::string_view key) {
  // With exceptions switched off, malformed JSON gives a discarded value, which is no object and
  // so ends as none on the next line.
  const auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [k, v] : j.items()) {
    // The first key that matches decides, and the object iterates in sorted key order. For
    // {"TYPE": 1, "type": "x"} the number under "TYPE" is met first and the result is none,
    // although "type" holds a text.
    if (vask::strings::ToLowerAscii(k) != vask::strings::ToLowerAscii(key)) continue;
    if (!v.is_string()) return std::nullopt;
    std::string s = v.get<std::string>();
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    // Only an all-blank text is refused; surrounding blanks of other texts are kept, so " x "
    // comes back with both spaces.
    return s;
  }
  return std::nullopt;
}

// Keeps the code of ErrInvalidRequestBody on the new error, so that it is still recognised by
// value once the reason is added. BadBody("Type is required") reads "invalid request body: Type is
// required".
errs::Error BadBody(std::string_view why) {
  const auto inv = frame::ErrInvalidRequestBody();
  return errs::Error(errs::Kind::kInvalid, fmt::format("{}: {}", inv.what(), why), inv.code());
}

// Google Drive is the fallback for whatever is neither Dropbox nor OneDrive, so a new remote type
// needs its own line here. AddOAuth2ServerConfig looks the type up in d_.oauth2 before it calls
// this.
std::string ServerTypeOf(const std::string& remote_type) {
  if (remote_type == model::kRemoteTypeDropbox) return std::string(model::kOAuth2Dropbox);
  if (remote_type == model::kRemoteTypeOneDrive) return std::string(model::kOAuth2OneDrive);
  return std::string(model::kOAuth2GoogleDrive);
}

// The token as stored: access_token, and token_type, refresh_token,
// expiry and expires_in when set.
std::string TokenJSON(const oauth2::Token& t) {
  json j = {{"access_token", t.access_token}};
  if (!t.token_type.empty()) j["token_type"] = t.token_type;
  if (!t.refresh_token.empty()) j["refresh_token"] = t.refresh_token;
  if (t.HasExpiry()) {
    j["expiry"] = frame::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t.expiry));
  }
  if (t.expires_in != 0) j["expires_in"] = t.expires_in;
  return j.dump();
}

// A failure's text without the token's secrets.
std::string Clean(std::string text, const oauth2::Token& t) {
  for (const std::string& secret : {t.access_token, t.refresh_token}) {
    // An empty secret, such as a refresh token that was not issued, must be skipped: find matches
    // an empty text at each position, and the loop below would insert asterisks without end.
    if (secret.empty()) continue;
    // Replaces each occurrence, not just the first: with the access token "abc", "abc refused,
    // retry abc" becomes "*** refused, retry ***".
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace

// Maps an error to the code clients see: an empty text for no error, E_UNKNOWN for a kind outside
// the table. The table is searched from the top, so an error holding both kAuthTimeout and
// kAccessDenied gives E_TIMEOUT.
std::string OAuth2ErrCode(const std::exception* err) {
  if (err == nullptr) return "";
  const std::pair<std::string_view, std::string_view> table[] = {
      {oauth2::kAuthTimeout, kErrCodeOAuth2Timeout},
      {oauth2::kAccessDenied, kErrCodeOAuth2AccessDenied},
      {oauth2::kAdminPolicyEnforced, kErrCodeOAuth2AdminPolicy},
      {oauth2::kSystemDependencyFailed, kErrCodeOAuth2SystemDep},
      {oauth2::kRemoteAccessDisabled, kErrCodeOAuth2RemoteAccessDisabled},
      {oauth2::kInvalidAuthCode, kErrCodeOAuth2InvalidAuthCode},
  };
  for (const auto& [kind, code] : table) {
    if (errs::HasCode(*err, kind)) return std::string(code);
  }
  return std::string(kErrCodeOAuth2Unknown);
}

OAuth2API::OAuth2API(OAuth2Deps deps) : d_(std::move(deps)) {}

// Gives the user only when the manager check passes. On none the handlers return without writing
// an answer themselves: a user who is not a manager has been sent 403 here, and a check that
// failed 500.
std::optional<model::Uuid> OAuth2API::Open(Context& c) const {
  const auto caller = frame::AuthUserID(c);
  if (!caller) return std::nullopt;
  const model::Uuid& user = *caller;
  try {
    // A check that was not supplied counts as a failed one and ends in the 500 below, so nobody is
    // let through for lack of it.
    if (!d_.check_manager) throw errs::Unavailable("manager check is not available");
    if (d_.check_manager(user)) return user;
    d_.log.Warnf("oauth2 sign-in: user {} is not a manager", user.String());
    c.Forbidden();
  } catch (const std::exception& e) {
    d_.log.Errorf("oauth2 sign-in: check manager {}: {}", user.String(), e.what());
    c.InternalError(frame::ErrInternal());
  }
  return std::nullopt;
}

// frame::SendError gets the first say. After it, the three kinds listed answer 403 with their text
// and code, and the rest answer 500 without their text. A timeout or a denied access is not in the
// list; its code reaches clients through the errorCode of the device flow's event.
void OAuth2API::SendOAuth2Error(Context& c, const std::exception& err) const {
  if (frame::SendError(c, err)) return;
  for (auto kind : {oauth2::kSystemDependencyFailed, oauth2::kRemoteAccessDisabled, oauth2::kInvalidAuthCode}) {
    if (errs::HasCode(err, kind)) return Coded(c, 403, err.what(), OAuth2ErrCode(&err));
  }
  c.InternalError(frame::ErrInternal());
}

std::size_t OAuth2API::Pending() const {
  std::lock_guard lk(mu_);
  return total_;
}

// Gives back the slot that StartRemoteBackupDeviceAuth took. Call it once for each slot: a second
// call would free the slot of another sign-in of the same user.
void OAuth2API::Release(const model::Uuid& user) {
  std::lock_guard lk(mu_);
  // The count is lowered inside the condition, and an entry that reaches 0 is erased, so pending_
  // holds just the users with a sign-in under way. A count of 2 becomes 1 and stays; a count of 1
  // is removed.
  if (auto it = pending_.find(user); it != pending_.end() && --it->second == 0) pending_.erase(it);
  if (total_ > 0) --total_;
}

void OAuth2API::Stop() { flows_.Stop(); }

// Checks the input, takes a slot, requests the device code and hands the polling to a background
// flow. From the moment the slot is taken, either the failure path below or CompleteDeviceAuth
// releases it.
void OAuth2API::StartRemoteBackupDeviceAuth(Context& c) {
  const auto user = Open(c);
  if (!user) return;
  const auto type = BodyText(c.Req().body, "Type");
  if (!type) return SendOAuth2Error(c, BadBody("Type is required"));
  try {
    (void)d_.oauth2.Get(*type);
  } catch (const std::exception& e) {
    d_.log.Warnf("device auth: destination manager of {}: {}", *type, e.what());
    // An unsupported type is the caller's mistake, so it is rewritten as an invalid body; other
    // lookup failures go out as they are.
    if (errs::HasCode(e, remotebackup::kNotSupported)) return SendOAuth2Error(c, BadBody(e.what()));
    return SendOAuth2Error(c, e);
  }
  // A type can have a destination manager and still no device flow, so this second lookup is
  // needed; it also guards the it->second call further down.
  const auto it = d_.device_auths.find(*type);
  if (it == d_.device_auths.end() || !it->second) {
    return BadRequestText(c, "remote backup server type not supported");
  }
  {
    // The limits are tested and the slot is taken under one lock, so two requests at once cannot
    // both take the last slot. The lock ends before the authorization request, which may be slow
    // and would otherwise block Release and Pending.
    std::lock_guard lk(mu_);
    if (flows_.Token().stop_requested()) return c.InternalError(frame::ErrInternal());
    if (total_ >= d_.max_pending || pending_[*user] >= d_.max_pending_per_user) {
      // Reading pending_ with [] creates an entry of 0 for a user without sign-ins. It is erased
      // again, so refused requests do not fill the map.
      if (pending_[*user] == 0) pending_.erase(*user);
      d_.log.Warnf("device auth: too many pending sign-ins (user {}, {} in all)", user->String(), total_);
      resp::Single out;
      out.type = std::string(resp::kSingle);
      out.err = resp::Error{.message = "too many pending sign-ins"};
      return c.JSON(429, out);
    }
    ++pending_[*user];
    ++total_;
  }
  std::shared_ptr<oauth2::DeviceCodeInfo> info;
  try {
    info = it->second->RequestAuthorization(c.Req().context);
  } catch (const std::exception& e) {
    // No background flow has been started yet, so the slot has to be given back here.
    Release(*user);
    if (errs::HasCode(e, oauth2::kSystemDependencyFailed) || errs::HasCode(e, oauth2::kRemoteAccessDisabled)) {
      d_.log.Warnf("device auth of {}: {}", *type, e.what());
    } else {
      d_.log.Errorf("device auth of {}: {}", *type, e.what());
    }
    return SendOAuth2Error(c, e);
  }
  const auto v = info->GetVerificationInfo();
  // The lambda captures a bare this, and shared_from_this() is handed over beside it, which
  // requires the object to be owned by a shared_ptr. The type, user and id are copied because the
  // handler's locals are gone once it returns, while polling goes on.
  vask::workers::StartOrSpawn(d_.spawn, flows_, shared_from_this(),
                              [this, type = *type, info, u = *user, id = v.device_auth_id](std::stop_token st) {
                                CompleteDeviceAuth(type, info, u, id, st);
                              });
  Answer(c, json{{"deviceAuthId", v.device_auth_id}, {"verificationURI", v.verification_uri}, {"userCode", v.user_code}});
}

// Runs after the HTTP request was answered, so success and failure are reported as events to the
// user. Both ways out of the function call Release, and a new early return must do so too.
void OAuth2API::CompleteDeviceAuth(const std::string& remote_type, std::shared_ptr<oauth2::DeviceCodeInfo> info,
                                   const model::Uuid& user, const std::string& flow_id, std::stop_token stop) {
  const auto fail = [&](const std::exception& e, std::string_view step) {
    d_.log.Errorf("device auth {} of {}: {}: {}", flow_id, remote_type, step, e.what());
    json body = {{"remoteType", remote_type}, {"deviceAuthID", flow_id}, {"errorCode", OAuth2ErrCode(&e)}};
    if (d_.notify) d_.notify(user, kEventDeviceAuthFailed, body.dump());
  };
  oauth2::AuthResult auth;
  try {
    // Starts from a fresh context, not from that of the request. flow_timeout limits the wait for
    // the user's approval; the store step below gets its own context without that limit.
    const auto ctx = vask::ctx::Context().WithTimeout(d_.flow_timeout).WithStopToken(stop);
    auth = info->PollForAuthResult(ctx);
  } catch (const std::exception& e) {
    fail(e, "poll");
    return Release(user);
  }
  try {
    // The probe and the store end with the flow's stop too, so that a stop
    // never waits on the destination.
    const Stored s = AddOAuth2ServerConfig(vask::ctx::Context().WithStopToken(stop), user, remote_type, auth);
    json body = {{"remoteType", remote_type},
                 {"deviceAuthID", flow_id},
                 {"remoteID", s.remote_id},
                 {"oauth2Account", s.account},
                 {"accountID", s.account_id.String()}};
    // Leaves empty fields out of the event, so an empty account name sends no oauth2Account. erase
    // returns the following position, hence the step forward only in the other branch. The values
    // must all be texts, since get would throw on a number.
    for (auto it = body.begin(); it != body.end();) it = it->get<std::string>().empty() ? body.erase(it) : ++it;
    d_.log.Infof("device auth {}: temporary destination {}", flow_id, s.remote_id);
    if (d_.notify) d_.notify(user, kEventDeviceAuthSucceeded, body.dump());
  } catch (const std::exception& e) {
    const errs::Error clean(errs::KindOf(e), Clean(e.what(), auth.token));
    // Taken from e, because clean is rebuilt from just the kind and the text.
    const auto code = OAuth2ErrCode(&e);
    d_.log.Errorf("device auth {} of {}: store: {}", flow_id, remote_type, clean.what());
    json body = {{"remoteType", remote_type}, {"deviceAuthID", flow_id}, {"errorCode", code}};
    if (d_.notify) d_.notify(user, kEventDeviceAuthFailed, body.dump());
  }
  Release(user);
}

// Throws on failure and returns the ids of what it created. The order matters: the manager lookup
// and the probe come before the first write, so an unsupported type or a token that cannot list
// the destination leaves no account behind.
OAuth2API::Stored OAuth2API::AddOAuth2ServerConfig(const vask::ctx::Context& ctx, const model::Uuid& user,
                                                   const std::string& remote_type,
                                                   const oauth2::AuthResult& auth) const {
  auto manager = d_.oauth2.Get(remote_type);
  model::OAuth2ServerConfig cfg;
  cfg.type = ServerTypeOf(remote_type);
  cfg.account = auth.user.account;
  cfg.token = TokenJSON(auth.token);
  try {
    remotebackup::RemoteOption probe;
    // The probe needs the token inside cfg, so it must run before cfg.token is cleared below.
    probe.remote = cfg;
    if (!d_.list_dir) throw errs::Unavailable("destination listing is not available");
    (void)d_.list_dir(ctx, probe, "");
  } catch (const std::exception& e) {
    throw errs::Error(errs::KindOf(e), "probe destination: " + Clean(e.what(), auth.token));
  }
  model::RemoteBackupAccount account;
  account.account = auth.user.account;
  account.user_id = user;
  account.remote_type = remote_type;
  account.remote_account = auth.user.account;
  account.credential = cfg.token;
  account.status = std::string(model::kAccountStatusActive);
  account.metadata = "{}";
  // For OneDrive the account is identified by its drive id instead of the account name, and the
  // drive type goes into the metadata. A failed lookup throws before the account is created.
  if (remote_type == model::kRemoteTypeOneDrive) {
    try {
      if (!d_.onedrive_drive) throw errs::Unavailable("drive lookup is not available");
      const auto [drive_id, drive_type] = d_.onedrive_drive(ctx, cfg.token);
      account.remote_account = drive_id;
      account.metadata = json{{"driveType", drive_type}}.dump();
    } catch (const std::exception& e) {
      throw errs::Error(errs::KindOf(e), "get onedrive drive info: " + Clean(e.what(), auth.token));
    }
  }
  if (!d_.create_account) throw errs::Unavailable("account store is not available");
  d_.create_account(ctx, account);
  cfg.name = remotebackup::GenTempConfigName().String();
  // The token is kept as the account's credential; the config carries the account id in its place,
  // so the account has to be created first.
  cfg.token.clear();
  cfg.account_id = account.basic.id;
  manager->CreateConfig(ctx, cfg);
  return {cfg.name, auth.user.account, account.basic.id};
}

void OAuth2API::GetRemoteBackupCodeAuthURL(Context& c) {
  const auto user = Open(c);
  if (!user) return;
  const auto query = vask::http::requests::ParseQueryFirst(c.Req().raw_query);
  // A query that does not parse and a missing remoteType both read as an empty text, which is
  // refused with 400 like another type.
  const std::string type = query && query->contains("remoteType") ? query->at("remoteType") : "";
  if (type != model::kRemoteTypeDropbox) {
    d_.log.Warnf("code auth page: unsupported remote type {:?}", type);
    return BadRequestText(c, "unsupported remote backup server type");
  }
  try {
    if (!d_.dropbox) throw errs::Unavailable("dropbox sign-in is not available");
    const auto info = d_.dropbox->RequestAuthorization(c.Req().context, *user);
    Answer(c, json{{"authURL", info.auth_url}});
  } catch (const std::exception& e) {
    d_.log.Warnf("code auth page of user {}: {}", user->String(), e.what());
    SendOAuth2Error(c, e);
  }
}

// Second half of the code flow: the same user who fetched the URL sends the access code back, and
// Exchange gets that user along with the code. The client waits for the probe and the store here,
// so the ids come in the answer and no event is sent.
void OAuth2API::CompleteRemoteBackupDropboxCodeAuth(Context& c) {
  const auto user = Open(c);
  if (!user) return;
  const auto code = BodyText(c.Req().body, "AccessCode");
  if (!code) return SendOAuth2Error(c, BadBody("AccessCode is required"));
  oauth2::AuthResult auth;
  try {
    if (!d_.dropbox) throw errs::Unavailable("dropbox sign-in is not available");
    auth = d_.dropbox->Exchange(c.Req().context, *user, *code);
  } catch (const std::exception& e) {
    d_.log.Warnf("dropbox code auth of user {}: {}", user->String(), e.what());
    return SendOAuth2Error(c, e);
  }
  try {
    // Uses a fresh context, so once the code has been exchanged the request's own context no
    // longer governs the probe and the store.
    const Stored s = AddOAuth2ServerConfig(vask::ctx::Context(), *user, std::string(model::kRemoteTypeDropbox), auth);
    Answer(c, json{{"remoteId", s.remote_id}, {"oauth2Account", s.account}, {"accountId", s.account_id.String()}});
  } catch (const std::exception& e) {
    const errs::Error clean(errs::KindOf(e), Clean(e.what(), auth.token));
    d_.log.Errorf("dropbox code auth of user {}: store: {}", user->String(), clean.what());
    SendOAuth2Error(c, e);
  }
}

}  // namespace sundrel::api::remotebackupapi
