// Each user's own record and settings, and the invitation of users who must
// still choose a password with the two public routes behind its links.
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/api/frame/errors.h"
#include "internal/api/usersapi/errors.h"
#include "internal/api/usersapi/users_internal.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/email/email.h"
#include "internal/model/store.h"
#include "pkg/auth/errors.h"
#include "pkg/auth/service.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::usersapi {
namespace {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
namespace resp = vask::http::responses;

constexpr std::string_view kInvitationSubject = "UserInvitation";
// Three days, handed to CreateToken for each link of an invitation, so the links of one e-mail
// share a lifetime.
constexpr auto kInvitationLifetime = std::chrono::hours(72);
// The claim naming the user, as in every token of the service that names one.
constexpr std::string_view kUserIDClaim = "userId";
constexpr std::string_view kInvitationTemplate = "drive-app-access-granted-v2";

// The value of the "rsrc" claim. GetInvitationEmailVars writes it into the token, and
// ActivationUser rebuilds it from the user id and compares the two. Both sides must go through
// this function; a changed format also refuses the tokens that were mailed before.
std::string ActivationResource(const Uuid& id) { return fmt::format("/users/{}/activation", id.String()); }

// Encodes a query value byte by byte: unreserved characters pass, a space becomes '+', and the
// rest becomes %XX in upper-case hex. "a b&c" gives "a+b%26c", and a multi-byte UTF-8 character
// gives one %XX for each of its bytes.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values, which a
  // plain char above 127 may be, and because {:02X} would print a minus sign for them.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// The token of an "Authorization" value: without a leading "Bearer " when
// the value is longer than the prefix.
std::string BearerToken(std::string_view value) {
  constexpr std::string_view kPrefix = "Bearer ";
  // The prefix has 7 characters, so a value of exactly "Bearer " leaves an empty token. The match
  // is case-sensitive: "bearer x", like any value without the prefix, is returned whole.
  if (value.size() > 6 && value.substr(0, kPrefix.size()) == kPrefix) value.remove_prefix(kPrefix.size());
  return std::string(value);
}

// Turns a failure of the two activation routes into an answer by the codes the error carries. The
// first match wins, so the order counts for an error that carries several of them; an error that
// matches none is answered as an internal one.
void SendUserActivationError(Context& c, const std::exception& e) {
  // Builds the answers that a client can tell apart by a code: the message goes into the error and
  // the code into its metadata under "code".
  auto coded = [&](int status, std::string_view message, std::string_view code) {
    resp::Single out;
    out.type = std::string(resp::kSingle);
    out.err = resp::Error{.message = std::string(message), .data = {},
                          .metadata = std::map<std::string, vask::meta::Any>{{"code", std::string(code)}}};
    c.JSON(status, std::move(out));
  };
  if (Carries(e, frame::kErrInvalidRequestBody)) return c.BadRequest(e);
  if (Carries(e, frame::kErrInvalidString)) return c.BadRequest(frame::ErrInvalidPassword());
  if (Carries(e, frame::kErrUserActivatedAlready)) {
    return coded(403, "user activated already", kCodeUserActivatedAlready);
  }
  // An access refusal, such as one out of GetUserDetails, gets the code for a user that does not
  // exist, while its message speaks of access.
  if (Carries(e, frame::kErrAccess)) return coded(403, "access prohibited", kCodeUserNotExisted);
  if (Carries(e, auth::kErrInvalidToken)) return coded(401, auth::kErrInvalidToken, kCodeInvalidToken);
  if (Carries(e, auth::kErrTokenExpired)) return coded(401, auth::kErrTokenExpired, kCodeTokenExpired);
  c.InternalError(e);
}

}  // namespace

// --- own record --------------------------------------------------------------

void UsersAPI::GetPersonalInfo(Context& c) const {
  // Without a caller the handler ends here and writes nothing more itself. The other handlers that
  // start with Caller use the same guard.
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("get user personal info, userId: {}", caller->String());
  AnswerUserDetail(c, caller->String());
}

void UsersAPI::CreatePersonalInfo(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("create user personal info, userId: {}", caller->String());
  model::NosUser nos;
  try {
    // Throwing inside the try gives a missing client the same log entry and answer as a failed
    // call. The user service and the daemon client are treated alike below.
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    nos = deps_.directory->GetUser(caller->String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user from nlp-go err: {}", e.what());
    return c.InternalError(e);
  }
  // A caller whose record exists has nothing to create; the user service
  // is not asked, so it never undoes steps of an account that is in use.
  try {
    // This test and the creation below do not share a transaction, so two requests can both get
    // past it. The catch around the creation gives the later one the same duplicate answer.
    if (DB()->QueryRow("SELECT 1 FROM users WHERE id = $1", {caller->String()})) {
      deps_.log.Warnf("create user self [{}]: the user exists", nos.username);
      return c.DuplicatedResource(frame::ErrAlreadyExists());
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("find user in db err: {}", e.what());
    return c.InternalError(frame::ErrInternal());
  }
  try {
    if (!deps_.accounts) throw Error(Kind::kUnavailable, "no user service");
    deps_.accounts->CreateUserFromNosUser(nos);
  } catch (const std::exception& e) {
    deps_.log.Errorf("create user self [{}] err: {}", nos.username, e.what());
    // The same record made meanwhile by another request.
    if (Carries(e, vask::database::kSqlUniqueViolation)) return c.DuplicatedResource(frame::ErrAlreadyExists());
    // The client gets the general internal error; the cause is left to the log.
    return c.InternalError(frame::ErrInternal());
  }
  c.Created();
}

namespace {
// The body after binding. An empty string stands for a field that was left out as well as for one
// sent empty, so the later code tests with empty() and cannot tell the two apart.
struct PersonalInfoReq {
  std::string username, password, first_name, last_name, email;
};
PersonalInfoReq BindPersonalInfoReq(const std::string& body) {
  const json in = ParseObject(body);
  PersonalInfoReq r;
  auto username = TextField(in, "username", true);
  auto password = TextField(in, "password", true);
  // A username needs a password beside it, because AddLocalCred takes both. The reverse does not
  // hold: a password alone is accepted and changes just the password.
  if (username && !password) throw Error(Kind::kInvalid, "password: required when username is present");
  r.username = username.value_or("");
  r.password = password.value_or("");
  r.first_name = TextField(in, "firstname", true).value_or("");
  r.last_name = TextField(in, "lastname", true).value_or("");
  r.email = TextField(in, "email", true).value_or("");
  return r;
}
}  // namespace

// Runs the manager test, the binding, the row read and the name and password check before the
// first write. A manager is then changed in the directory alone; for another user the account step
// comes first and the directory second. The two writes are separate calls, so if the account step
// fails, the directory has not been changed.
void UsersAPI::UpdatePersonalInfo(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("update user personal info, userId: {}", caller->String());
  bool manager = false;
  try {
    manager = IsManager(*caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    return SendUserError(c, e);
  }
  PersonalInfoReq req;
  try {
    req = BindPersonalInfoReq(c.Req().body);
  } catch (const std::exception& e) {
    deps_.log.Warnf("bind body err: {}", e.what());
    // The reason a body was refused is logged, and the client gets the general invalid-body error.
    return SendUserError(c, frame::ErrInvalidRequestBody());
  }
  model::User row;
  try {
    row = GetUserRow(*caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user in db err: {}", e.what());
    return SendUserError(c, e);
  }
  try {
    CheckUsernamePassword(row, req.username, req.password);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check username & password err: {}", e.what());
    return SendUserError(c, e);
  }
  // The id is the caller's and not one from the body, so the request cannot reach another user's
  // record. Fields that the body left out travel as empty strings.
  model::NosUser change;
  change.id = *caller;
  change.username = req.username;
  change.password = req.password;
  change.first_name = req.first_name;
  change.last_name = req.last_name;
  change.email = req.email;
  if (manager) {
    // The directory changes a manager's record only with its local
    // credential, whose password it requires: a body without one is refused
    // here, by name, rather than failed there.
    if (req.password.empty()) {
      deps_.log.Warnf("update admin personal info: no password");
      return c.BadRequest(frame::WrapSuffix(frame::ErrInvalidRequestBody(), "password is required"));
    }
    // A manager's OS account is not touched here.
    try {
      if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
      deps_.directory->UpdateAdmin(change);
    } catch (const std::exception& e) {
      deps_.log.Errorf("update admin in nlpgo err: {}", e.what());
      return SendUserError(c, e);
    }
    return c.Ok();
  }
  // Three cases. With a system-generated username on the row and a username in the body,
  // AddLocalCred gets the new name and password together. Otherwise a password that is not empty
  // is set for the existing account. Otherwise the account step is skipped: a body with just an
  // e-mail goes straight to the directory.
  if (model::IsSysGenUsername(row.username) && !req.username.empty()) {
    try {
      if (!deps_.accounts) throw Error(Kind::kUnavailable, "no user service");
      deps_.accounts->AddLocalCred(row, req.username, req.password);
    } catch (const std::exception& e) {
      deps_.log.Errorf("add user [{}] local credential err: {}", row.username, e.what());
      return SendUserError(c, e);
    }
  } else if (!req.password.empty()) {
    try {
      if (!deps_.zdc) throw Error(Kind::kUnavailable, "no daemon client");
      // The daemon is given the username stored in the row, not the one in the body.
      deps_.zdc->UserPasswd(row.username, req.password);
    } catch (const std::exception& e) {
      deps_.log.Errorf("change zdc user password err: {}", e.what());
      return SendUserError(c, e);
    }
  }
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    deps_.directory->UpdateUser(change);
  } catch (const std::exception& e) {
    deps_.log.Errorf("update user in nlp-go err: {}", e.what());
    return SendUserError(c, e);
  }
  c.Ok();
}

void UsersAPI::UpdatePersonalQuickStart(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("update user personal quick start, userId: {}", caller->String());
  try {
    const json in = ParseObject(c.Req().body);
    auto it = in.find("quickstart");
    if (it == in.end() || it->is_null()) throw Error(Kind::kInvalid, "quickStart: failed on the 'required' tag");
    if (!it->is_boolean()) throw Error(Kind::kInvalid, "quickStart: not a boolean");
    // The flag can be set by this route but not cleared: false is refused just like a missing
    // value.
    if (!it->get<bool>()) throw Error(Kind::kInvalid, "quickStart: failed on the 'required' tag");
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  try {
    // Zero rows means that no user has this id. PostgreSQL also counts a row whose flag was
    // already true, so repeating the request succeeds.
    if (DB()->Exec("UPDATE users SET quick_start = true WHERE id = $1", {caller->String()}) == 0) {
      throw vask::database::RecordNotFound();
    }
  } catch (const std::exception& e) {
    if (Carries(e, vask::database::kErrRecordNotFound)) return c.NotFound(e.what());
    deps_.log.Errorf("find user in db err: {}", e.what());
    return c.InternalError(e);
  }
  c.Ok();
}

void UsersAPI::UpdateAvatar(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string id = c.Req().vars["userId"];
  // The two ids are compared as text. The caller's own id in a spelling other than the one
  // String() gives therefore goes to the manager test, and so does the id of another user.
  if (id != caller->String()) {
    try {
      if (!IsManager(*caller)) return c.Forbidden();
    } catch (const std::exception& e) {
      return c.InternalError(e);
    }
  }
  std::string url;
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    // The whole request is handed on; its body is not read or checked here.
    url = deps_.directory->UpdateAvatar(id, c.Req());
  } catch (const std::exception& e) {
    deps_.log.Errorf("update avatar in nlp-go err: {}", e.what());
    if (vask::errors::KindOf(e) == Kind::kNotFound) return c.NotFound(kErrUserNotFound);
    return c.InternalError(e);
  }
  c.JSON(200, json{{"url", url}});
}

// --- invitation --------------------------------------------------------------

void UsersAPI::CanSendUserInvitation(const model::User& user) const {
  // Throws at the first condition that fails, with the user's own state tested before the console
  // is asked. kForbidden marks a refusal and kUnavailable a missing console. SendUserInvitation
  // answers both with 403, while SendInvitation wraps them for its caller.
  if (user.email.empty()) throw Error(Kind::kForbidden, "user email is not set");
  // This flag marks an account that is not yet activated. Both activation routes refuse a user
  // without it, so a link mailed to such a user could not be used.
  if (!user.must_change_password) {
    throw Error(Kind::kForbidden, "can't send invitation to user whose password has already been set");
  }
  if (!deps_.console) throw Error(Kind::kUnavailable, "no console information");
  if (!deps_.console->IsRemoteAccessEnabled()) throw Error(Kind::kForbidden, "remote access not enabled");
  if (!deps_.console->HasInternet()) throw Error(Kind::kForbidden, "drive not connected to internet");
}

json UsersAPI::GetInvitationEmailVars(const model::User& user) const {
  // Builds the variables of the e-mail, with one entry for each connected interface. Of three
  // interfaces with one disconnected, two links remain and "is_multiple_addresses" is true; with a
  // single connected one it is false. No link is built for a disconnected interface.
  if (!deps_.console) throw Error(Kind::kUnavailable, "no console information");
  if (!deps_.tokens) throw Error(Kind::kUnavailable, "no token service");
  const auto interfaces = deps_.console->NetworkInterfaces();
  // A console without an address to link to cannot invite anyone: like the
  // other refusals of an invitation, not a failure of the program.
  if (interfaces.empty()) throw Error(Kind::kForbidden, "missing network interfaces");
  json addresses = json::array();
  for (const auto& i : interfaces) {
    if (!i.connected) continue;
    std::string token;
    try {
      // Each link gets a token of its own with the same claims: the user id names the account, and
      // "rsrc" ties the token to the activation of that account. ActivationUser checks both.
      token = deps_.tokens->CreateToken(kInvitationSubject, kInvitationLifetime,
                                        json{{std::string(kUserIDClaim), user.basic.id.String()},
                                             {"rsrc", ActivationResource(user.basic.id)}});
    } catch (const std::exception& e) {
      throw Error("create invitation token failed", e);
    }
    addresses.push_back(json{
        {"interface", i.kind},
        {"address", i.address + "/sundrel"},
        {"link", fmt::format("https://{}/sundrel/active-account?token={}&username={}", i.address, QueryEscape(token),
                             QueryEscape(user.username))}});
  }
  // An e-mail without a single link could not be used to activate: it is
  // not sent, as when the console reports no interface.
  if (addresses.empty()) throw Error(Kind::kForbidden, "missing network interfaces: none is connected");
  return json{{"is_multiple_addresses", addresses.size() >= 2}, {"local_network_addresses", addresses}};
}

void UsersAPI::SendInvitation(const Uuid& user_id) const {
  // Takes the same steps as SendUserInvitation, but for code without a request to answer: each
  // failure is thrown on, with the step that failed as its message and the cause attached. The
  // manager tests of the route have no counterpart here.
  model::User user;
  try {
    user = GetUserDetails(user_id);
  } catch (const std::exception& e) {
    throw Error("get user details failed", e);
  }
  try {
    CanSendUserInvitation(user);
  } catch (const std::exception& e) {
    throw Error("user invitation check failed", e);
  }
  json vars;
  try {
    vars = GetInvitationEmailVars(user);
  } catch (const std::exception& e) {
    throw Error("get email vars failed", e);
  }
  try {
    MailInvitation(user, vars);
  } catch (const std::exception& e) {
    throw Error("send email failed", e);
  }
}

void UsersAPI::MailInvitation(const model::User& user, const json& vars) const {
  // Both ways of inviting end here, so the message has one shape. "recipientEmails" is an array
  // around a single address, which CanSendUserInvitation has found to be set.
  if (!deps_.mailer) throw Error(Kind::kUnavailable, "no e-mail manager");
  deps_.mailer->SendEmail(email::kArbitraryRecipientTopic, json{{"senderNamePrefix", email::kSenderNamePrefix},
                                                                {"type", kInvitationTemplate},
                                                                {"recipientEmails", json::array({user.email})},
                                                                {"vars", vars}});
}

void UsersAPI::SendUserInvitation(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  auto target = Uuid::Parse(c.Req().vars["userId"]);
  if (!target) return c.BadRequest(frame::ErrInvalidUserID());
  try {
    // A manager may have any user invited who is not a manager; another caller may ask just for an
    // invitation of their own. A target id that is not a UUID has been refused by now.
    if (!IsManager(*caller) && *caller != *target) return c.Forbidden();
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    return c.InternalError(e);
  }
  deps_.log.Infof("send user invitation, userId: {}", target->String());
  try {
    // Applies to managers who name themselves too, since the test looks at the target alone.
    if (IsManager(*target)) {
      deps_.log.Errorf("cannot send manager invitation");
      return c.Forbidden();
    }
  } catch (const std::exception& e) {
    return c.InternalError(e);
  }
  model::User user;
  try {
    user = GetUserDetails(*target);
  } catch (const std::exception& e) {
    if (Carries(e, frame::kErrAccess)) return c.Forbidden();
    return c.InternalError(e);
  }
  try {
    CanSendUserInvitation(user);
  } catch (const std::exception& e) {
    deps_.log.Warnf("can't send invitation to the user: {}", e.what());
    // The client sees a plain 403 whatever the condition was, a missing console included. The
    // reason is in the log.
    return c.Forbidden();
  }
  json vars;
  try {
    vars = GetInvitationEmailVars(user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to prepare email: {}", e.what());
    // kForbidden here means that the console has no interface to link to. That is answered as the
    // refusal it is, and other failures, such as a token that could not be made, as internal
    // errors.
    if (vask::errors::KindOf(e) == Kind::kForbidden) return c.ThrownError(e);
    return c.InternalError(e);
  }
  try {
    MailInvitation(user, vars);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to send email: {}", e.what());
    return c.InternalError(e);
  }
  deps_.log.Debugf("sent an invitation to user {}", target->String());
  c.Ok();
}

// --- activation --------------------------------------------------------------

model::User UsersAPI::ActivationUser(Context& c, bool activate) const {
  // The common first half of both activation routes. The user is identified by the token alone: it
  // is checked, its user id read, its resource compared, and then the user is loaded. Failures are
  // thrown for SendUserActivationError to map. The activate argument changes just the wording of
  // the log, and whether the account is still to be activated is left to the callers.
  if (!deps_.tokens) throw Error(Kind::kUnavailable, "no token service");
  const std::string token = BearerToken(c.Req().headers.Get("Authorization"));
  json claims;
  try {
    claims = deps_.tokens->CheckToken(token);
  } catch (const std::exception& e) {
    if (activate) {
      deps_.log.Warnf("anonymous user using invalid token err: {}", e.what());
    } else {
      deps_.log.Warnf("anonymous user validating user activation token err: {}", e.what());
    }
    throw;
  }
  std::optional<Uuid> id;
  // A claim that is missing, is not text or is not a UUID leaves the id empty, and the token is
  // then refused as invalid.
  if (auto it = claims.find(std::string(kUserIDClaim)); it != claims.end() && it->is_string()) {
    id = Uuid::Parse(it->get<std::string>());
  }
  if (!id) throw Error(Kind::kUnauthorized, std::string(auth::kErrInvalidToken), std::string(auth::kErrInvalidToken));
  if (activate) {
    deps_.log.Infof("activate user account, userId: {}", id->String());
  } else {
    deps_.log.Infof("validate user activation token, userId: {}", id->String());
  }
  auto rsrc = claims.find("rsrc");
  // For a user id X the claim must be exactly "/users/X/activation". Other tokens of the service
  // may name a user too, so without this test one of them could be used to set a password.
  if (rsrc == claims.end() || !rsrc->is_string() || rsrc->get<std::string>() != ActivationResource(*id)) {
    deps_.log.Warnf("user {} using token with wrong resource statement", id->String());
    throw Error(Kind::kUnauthorized, std::string(auth::kErrInvalidToken), std::string(auth::kErrInvalidToken));
  }
  try {
    return GetUserDetails(*id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user {} details err: {}", id->String(), e.what());
    // Rethrown unchanged, so that the codes it carries still decide the answer.
    throw;
  }
}

void UsersAPI::ValidateUserActivationToken(Context& c) const {
  // Changes nothing. It makes the tests of ActivateUser up to the one for an activated account, so
  // a success tells that the link would get that far at this moment.
  model::User user;
  try {
    user = ActivationUser(c, false);
  } catch (const std::exception& e) {
    return SendUserActivationError(c, e);
  }
  if (!user.must_change_password) {
    deps_.log.Warnf("user {} is already activated", user.basic.id.String());
    return SendUserActivationError(c, frame::ErrUserActivatedAlready());
  }
  c.Ok();
}

void UsersAPI::ActivateUser(Context& c) const {
  model::User user;
  try {
    user = ActivationUser(c, true);
  } catch (const std::exception& e) {
    return SendUserActivationError(c, e);
  }
  // Nothing here marks a token as used. It is this flag that ends the use of a link: once
  // SaveMustChangeAndStatus has cleared it, the same token is answered with "user activated
  // already".
  if (!user.must_change_password) {
    deps_.log.Warnf("user {} is already activated", user.basic.id.String());
    return SendUserActivationError(c, frame::ErrUserActivatedAlready());
  }
  std::string password;
  try {
    const json in = ParseObject(c.Req().body);
    auto p = TextField(in, "password", true);
    if (!p || p->empty()) throw Error(Kind::kInvalid, "password: failed on the 'required' tag");
    password = *p;
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid req body for user activation");
    return SendUserActivationError(c, frame::WrapSuffix(frame::ErrInvalidRequestBody(), e.what()));
  }
  try {
    // Comes before the first write, so a refused password leaves the account as it was and the
    // link usable.
    CheckStr("USER_PASSWORD", password);
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid password for user activation");
    return SendUserActivationError(c, e);
  }
  // Brings the copy in memory up to date for ToNosUser below; these lines store nothing.
  user.password = password;
  user.must_change_password = false;
  user.status = std::string(model::kUserStatusActive);
  try {
    if (!deps_.zdc) throw Error(Kind::kUnavailable, "no daemon client");
    // The daemon goes before the database. If it fails, the flag is still set in the database, and
    // the same link can be tried again for as long as its token is valid.
    deps_.zdc->UserPasswd(user.username, password);
  } catch (const std::exception& e) {
    deps_.log.Errorf("update user password in zdc err: {}", e.what());
    return SendUserActivationError(c, e);
  }
  try {
    // The password itself is never stored.
    SaveMustChangeAndStatus(user.basic.id, false, user.status);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to update user in db: {}", e.what());
    return SendUserActivationError(c, e);
  }
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    deps_.directory->UpdateUser(user.ToNosUser());
  } catch (const std::exception& e) {
    deps_.log.Errorf("update user in nlp-go err: {}", e.what());
    return SendUserActivationError(c, e);
  }
  c.Ok();
}

}  // namespace sundrel::api::usersapi
