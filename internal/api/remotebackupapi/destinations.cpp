// The destination connection: the guard of the system routes, the connect
// body's rules, one step per destination kind, and the failure answers of
// the destination routes.
#include "internal/api/remotebackupapi/destinations.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/errors.h"
#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/remotebackup/cleanup.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/kelvo_comm.h"
#include "internal/remotebackup/s3_manager.h"
#include "internal/rsyncclient/errors.h"
#include "internal/rsyncclient/parse.h"
#include "orvane/internal/service/http/client/client.h"
#include "pkg/rclone/client.h"
#include "vask/encoding/base64.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"

namespace sundrel::api::remotebackupapi {

namespace rb = remotebackup;
namespace rsc = rsyncclient;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

namespace {

// --- answers ---

void Answer(Context& c, int status, std::string msg, std::map<std::string, vask::meta::Any> meta = {}) {
  // Sends a single-result envelope that carries an error. The metadata is set only when the map
  // has entries, so an answer without a code leaves that field untouched instead of holding an
  // empty map.
  vask::http::responses::Error err;
  err.message = std::move(msg);
  if (!meta.empty()) err.metadata = std::move(meta);
  vask::http::responses::Single out;
  out.type = std::string(vask::http::responses::kSingle);
  out.err = std::move(err);
  c.JSON(status, out);
}

// Replaces each occurrence of each secret with "***", in list order: "bad key abc" with the secret
// "abc" becomes "bad key ***". The text is taken by value and edited in place, so the caller's
// string stays as it was.
std::string CutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty string is found at every position, so without this skip an unset password would
    // make the loop insert marks without end.
    if (s.empty()) continue;
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "***");
      // Resumes behind the three characters just written. Searching from the same place would find
      // a secret such as "*" inside its own mark again and never finish.
      at += 3;
    }
  }
  return text;
}

// Pairs an error code that Holds looks for with the code the client receives. Both are views, so
// they must point at text that outlives the table, such as string constants.
struct Coded {
  std::string_view kind;
  std::string_view code;
};
// Failures answered alike: 403, the error's own text with the secrets cut, and the code from the
// second column. A new failure of this sort needs only a row here, provided no earlier test in
// SendDestinationErrorCut already catches it.
constexpr Coded kForbiddenCoded[] = {
    {rb::kInvalidAccessKey, kErrCodeInvalidAccessKey},
    {rb::kInvalidSecretKey, kErrCodeInvalidSecretKey},
    {rb::kInsufficientAccess, kErrCodeInsufficientAccess},
    {rb::kStorageCapExceeded, kErrCodeStorageCapExceeded},
    {rb::kTransactionCapExceeded, kErrCodeTransactionCapExceeded},
    {rb::kStorageQuotaExceeded, kErrCodeStorageQuotaExceeded},
    {rb::kDstDriveLocked, kErrCodeDstDriveLocked},
    {rb::kDstDriveDeactivated, kErrCodeDstDriveDeactivated},
    {rb::kDstUSBEjected, kErrCodeDstDriveEjected},
};

// The rsync client's failures as their classified answer; false for
// another error.
bool AnswerRsync(Context& c, const std::exception& err) {
  // Like the next three tests, this accepts both the rsync client's code and the matching
  // remotebackup code. The message comes from a newly made remotebackup error, not from err, so
  // the client's own wording does not reach the caller.
  if (Holds(err, rsc::kAuthErrorCode) || Holds(err, rb::kRsyncAuthFailed)) {
    Answer(c, 403, std::string(rb::ErrRsyncAuthFailed().what()), {{"code", std::string(kErrCodeAuthFailed)}});
    return true;
  }
  if (Holds(err, rsc::kConnErrorCode) || Holds(err, rb::kRsyncSrcInaccessible)) {
    std::map<std::string, vask::meta::Any> meta{{"code", std::string(kErrCodeRsyncSrcServerInaccessible)}};
    // The detected transport and port are added only when the connection error names a transport;
    // otherwise the answer carries the code alone.
    if (auto f = rsc::FindConnError(err); f && !f->detected_transport.empty()) {
      meta["detectedTransport"] = f->detected_transport;
      meta["detectedPort"] = static_cast<std::int64_t>(f->detected_port);
    }
    Answer(c, 403, std::string(rb::ErrRsyncSrcInaccessible().what()), std::move(meta));
    return true;
  }
  if (Holds(err, rsc::kSrcNotFoundErrorCode) || Holds(err, rb::kSrcNotFound)) {
    Answer(c, 404, std::string(rb::ErrSrcNotFound().what()), {{"code", std::string(kErrCodeSrcNotFound)}});
    return true;
  }
  if (Holds(err, rsc::kSrcLockedErrorCode) || Holds(err, rb::kSrcLocked)) {
    Answer(c, 423, std::string(rb::ErrSrcLocked().what()), {{"code", std::string(kErrCodeDrivesLocked)}});
    return true;
  }
  // A partial transfer has no remotebackup counterpart in this test and is answered with the
  // general backup failure text under its own code.
  if (Holds(err, rsc::kPartialTransferErrorCode)) {
    Answer(c, 403, std::string(rb::ErrBackupFailed().what()), {{"code", std::string(kErrCodeFailed)}});
    return true;
  }
  return false;
}

// Turns a failure into exactly one answer. The tests run from top to bottom and the first match
// wins, so their order is part of the behaviour: an error that holds several codes gets the answer
// of the earliest test. The secrets are cut once, up front, and the branches that show the error's
// words use that cut text.
void SendDestinationErrorCut(Context& c, const std::exception& err, const std::vector<std::string>& secrets) {
  const std::string text = CutSecrets(err.what(), secrets);
  // The parameter c hides the request context inside this lambda; here it is the code to put into
  // the metadata.
  const auto code = [](std::string_view c) { return std::map<std::string, vask::meta::Any>{{"code", std::string(c)}}; };
  // A peer console's refusal of its SMB credential.
  if (Holds(err, rb::kPeerCodeForbidden)) return Answer(c, 403, "prohibited", code(rb::kPeerCodeForbidden));
  if (Holds(err, rb::kPeerCodeSMBDisabled)) return Answer(c, 403, "smb service disabled", code(rb::kPeerCodeSMBDisabled));
  // Stands after the two peer codes above, so that a credential error carrying one of them still
  // gets its 403. The remaining ones give 500 with a fixed text, and only the code tells them
  // apart.
  if (const auto* peer = dynamic_cast<const rb::SMBCredentialError*>(&err)) {
    return Answer(c, 500, "internal error", code(peer->code()));
  }
  // An invalid bucket name is something the caller can correct, hence 400 with the text. Other
  // server codes are passed on as metadata of a 500 whose message stays general.
  if (const auto* s3 = dynamic_cast<const rb::S3CompatibleServerError*>(&err)) {
    if (s3->Code() == rb::kBucketCodeInvalidName) return Answer(c, 400, text, code(s3->Code()));
    return Answer(c, 500, "internal error", code(s3->Code()));
  }
  if (Holds(err, frame::kErrInvalidValue) || Holds(err, frame::kErrRemoteTypeMismatched)) return Answer(c, 400, text);
  if (Holds(err, rb::kSMBConnect) || Holds(err, rb::kSMBLogonInvalid)) return Answer(c, 403, text);
  if (Holds(err, rb::kSMBSigningRequired)) return Answer(c, 403, text, code(kErrCodeSmbSigningRequired));
  // True means the answer has already been written, so nothing further may be sent on this
  // context.
  if (AnswerRsync(c, err)) return;
  if (Holds(err, rb::kPersonalDriveUnavailable)) return Answer(c, 403, text);
  // A folder, or the drive of a local destination, that is not there.
  if (Holds(err, rb::kDirectoryNotFound) || Holds(err, rb::kNotFound) || Holds(err, rb::kDstNotFound)) {
    return Answer(c, 404, text);
  }
  if (Holds(err, rb::kInvalidLocalRemotePath)) return Answer(c, 400, text);
  // Matches on the error's kind rather than a code, so a timeout from any step lands here unless a
  // more specific test above has taken it.
  if (vask::errors::KindOf(err) == Kind::kTimeout) return Answer(c, 403, "connection timeout");
  if (Holds(err, frame::kErrNoPermission)) return Answer(c, 403, text);
  if (Holds(err, rb::kSMBMount)) return Answer(c, 404, "SMB share not found");
  if (Holds(err, rb::kReauthRequired)) return Answer(c, 403, text, code(kErrCodeNeedReauth));
  if (Holds(err, rb::kInvalidToken) || Holds(err, rb::kTokenExpired)) return Answer(c, 403, text, code(kErrCodeInvalidToken));
  if (Holds(err, rb::kInvalidBucketName)) return Answer(c, 400, text, code(kErrCodeInvalidBucketName));
  for (const auto& k : kForbiddenCoded) {
    if (Holds(err, k.kind)) return Answer(c, 403, text, code(k.code));
  }
  if (Holds(err, rb::kRateLimitExceeded)) return Answer(c, 429, text, code(kErrCodeRateLimitExceeded));
  if (Holds(err, rb::kBucketAlreadyExists)) return Answer(c, 409, text, code(kErrCodeBucketAlreadyExists));
  // A remote the caller names that is gone (a sign-in's temporary one a task
  // has taken over) or that cannot do what is asked (a bucket on a local
  // remote): the caller's mistake.
  if (Holds(err, rb::kInvalidRemote) || Holds(err, rb::kNotSupported) || rclone::IsConfigNotFound(err)) {
    return Answer(c, 400, text);
  }
  // Anything unrecognised becomes a plain internal error; its text is not shown to the caller,
  // though Fail has logged it beforehand.
  c.InternalError(frame::ErrInternal());
}

// Puts the name of the bad value around ErrInvalidValue. The inner error keeps its code, which is
// what makes SendDestinationErrorCut answer 400 rather than 500.
Error WrapValue(std::string_view context) { return Error(std::string(context), frame::ErrInvalidValue()); }

bool IsType(const std::string& t, std::string_view want) { return t == want; }

// Anything but Dropbox and OneDrive maps to Google Drive. That holds because
// ConnectRemoteBackupServer reaches this path with just these three types; a fourth OAuth2 type
// needs its own line here, or it would be stored as Google Drive.
std::string OAuth2ServerTypeOf(const std::string& remote_type) {
  if (remote_type == model::kRemoteTypeDropbox) return std::string(model::kOAuth2Dropbox);
  if (remote_type == model::kRemoteTypeOneDrive) return std::string(model::kOAuth2OneDrive);
  return std::string(model::kOAuth2GoogleDrive);
}

// The host grammar of rsync servers, which SMB servers follow as well: an
// IP address, or letters, digits, "." and "-", not beginning with "-".
void CheckHostGrammar(const std::string& host) {
  // Borrows the rsync validator for the host alone: the port, user, password and transport are
  // fixed fillers, so the host is the only input that varies. The failure is rewrapped as an
  // invalid value to be answered with 400.
  try {
    rsc::ValidateRemoteConfig(host, 0, "u", "p", "ssh");
  } catch (const std::exception& e) {
    throw frame::WrapSuffix(frame::ErrInvalidValue(), e.what());
  }
}

}  // namespace

void SendDestinationError(Context& c, const std::exception& err) { SendDestinationErrorCut(c, err, {}); }

// --- the body ---

void DestinationAPI::ConnectReq::Bind() const {
  // These rules depend on the type alone and run before Validate. Each failure is an invalid
  // request body with the reason appended.
  auto invalid = [](const std::string& why) { return frame::WrapSuffix(frame::ErrInvalidRequestBody(), why); };
  if (Blank(type)) throw invalid("Type is required");
  // The port is held as a 64-bit integer, so a value such as 65558 arrives whole and is refused
  // here instead of wrapping to 22 in a narrower type. Zero passes and means "not given".
  // AddRsyncServer relies on this range when it casts the port to int.
  if (port < 0 || port > 65535) throw invalid("Port must be from 0 to 65535");
  if (type == model::kRemoteTypeKelvo && Blank(kelvo_device_id)) throw invalid("kelvoDeviceId is required");
  if (type == model::kRemoteTypeWasabi && Blank(region_id)) throw invalid("regionId is required");
}

void DestinationAPI::ConnectReq::Validate() const {
  // Other types have no use for user, password and host, and pass without further checks.
  if (type != model::kRemoteTypeSMB && type != model::kRemoteTypeRsync) return;
  const auto required = [&](const std::string& v, std::string_view what) {
    if (v.empty()) {
      throw frame::WrapSuffix(frame::ErrInvalidRequestBody(), fmt::format("{} is required for {} type", what, type));
    }
  };
  required(user, "user");
  required(password, "password");
  required(host, "host");
  // An empty transport is accepted because AddRsyncServer turns it into ssh. Other values must
  // match one of the two constants exactly.
  if (type == model::kRemoteTypeRsync && !transport.empty() && transport != rsc::kTransportSSH &&
      transport != rsc::kTransportDaemon) {
    throw frame::WrapSuffix(frame::ErrInvalidRequestBody(), fmt::format("transport must be \"{}\" or \"{}\"",
                                                                        rsc::kTransportSSH, rsc::kTransportDaemon));
  }
}

std::string DestinationAPI::ConnectReq::Redact(std::string text) const {
  // Covers the same three fields as Fail; a new secret field in ConnectReq has to be added in both
  // places.
  return CutSecrets(std::move(text), {password, secret_key, access_key});
}

// --- the guard ---

DestinationAPI::DestinationAPI(DestinationDeps deps) : d_(std::move(deps)) {}

// Lets only managers through. Once the caller is known, each refusal below sends its answer before
// returning nullopt, so a handler must simply return and write nothing more. The user record is
// filled in only when with_record is set; otherwise out.user stays default-constructed.
std::optional<DestinationAPI::Caller> DestinationAPI::Guard(Context& c, bool with_record,
                                                            bool fixed_check_error) const {
  const auto caller = frame::AuthUserID(c);
  if (!caller) return std::nullopt;
  Caller out;
  out.id = *caller;
  try {
    // A missing callback is thrown as an error so that it takes the same path as a failing check:
    // access is refused whenever the role cannot be established.
    if (!d_.check_manager) throw vask::errors::Unavailable("manager check is not available");
    if (!d_.check_manager(out.id)) {
      d_.log.Warnf("user {} is not a manager: {} {}", out.id.String(), c.Req().method, c.Req().path);
      c.Forbidden();
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    d_.log.Errorf("check manager {}: {}", out.id.String(), e.what());
    // Decides whether the caller sees the fixed internal error or the one the check raised. The
    // log gets the real reason in both cases.
    if (fixed_check_error) {
      c.InternalError(frame::ErrInternal());
    } else {
      c.InternalError(e);
    }
    return std::nullopt;
  }
  if (!with_record) return out;
  try {
    if (!d_.user_details) throw vask::errors::Unavailable("user details are not available");
    out.user = d_.user_details(out.id);
  } catch (const std::exception& e) {
    d_.log.Errorf("get user details {}: {}", out.id.String(), e.what());
    // A user without a record is refused with 403; other lookup failures count as internal errors.
    if (vask::errors::HasCode(e, frame::kErrAccess)) {
      c.Forbidden();
    } else {
      c.InternalError(e);
    }
    return std::nullopt;
  }
  return out;
}

// Logs the failure and then answers it, cutting the request's secrets in both places. The label in
// what is logged as given, so callers must not build it from secret fields. Without a request
// nothing is cut.
void DestinationAPI::Fail(Context& c, const std::string& what, const std::exception& e, const ConnectReq* req) const {
  std::vector<std::string> secrets;
  if (req) secrets = {req->password, req->secret_key, req->access_key};
  d_.log.Errorf("{}: {}", what, CutSecrets(e.what(), secrets));
  SendDestinationErrorCut(c, e, secrets);
}

// --- connect ---

void DestinationAPI::ConnectRemoteBackupServer(Context& c) {
  // The record is needed for the Kelvo branch, which passes the user's SSO id on to the peer.
  auto caller = Guard(c, true);
  if (!caller) return;
  ConnectReq req;
  try {
    c.BindBody(req);
  } catch (const std::exception&) {
    // The decoder's message may quote the body, secrets and all.
    d_.log.Warnf("connect remote backup server: the body does not decode");
    return c.BadRequest(frame::ErrInvalidRequestBody());
  }
  try {
    // Messages from Bind and Validate consist of fixed words and at most the type, which is why
    // they are logged and answered directly instead of through Fail.
    req.Bind();
  } catch (const std::exception& e) {
    d_.log.Warnf("connect remote backup server: {}", e.what());
    return c.BadRequest(e);
  }
  try {
    req.Validate();
  } catch (const std::exception& e) {
    d_.log.Warnf("connect remote backup server: {}", e.what());
    return c.BadRequest(e);
  }
  const vask::ctx::Context& ctx = c.Req().context;
  const std::string& t = req.type;
  std::string name;
  try {
    if (IsType(t, model::kRemoteTypeB2)) {
      // With an account id, the stored keys replace those in the body before anything uses them.
      // They are written into req itself, so Fail, which receives &req below, also cuts the stored
      // keys from a later failure.
      if (!req.account_id.empty()) OverwriteAccessSecretKey(ctx, *caller, req);
      // Runs before the account and the configuration are created. The listing in
      // AddS3CompatibleServer exercises listing only, while a backup also has to write.
      CheckB2Permission(ctx, req.access_key, req.secret_key);
      name = AddS3CompatibleServer(ctx, *caller, req);
    } else if (IsType(t, model::kRemoteTypeS3) || IsType(t, model::kRemoteTypeWasabi)) {
      if (!req.account_id.empty()) OverwriteAccessSecretKey(ctx, *caller, req);
      name = AddS3CompatibleServer(ctx, *caller, req);
    } else if (IsType(t, model::kRemoteTypeSMB)) {
      name = AddThirdPartySMBServer(ctx, req);
    } else if (IsType(t, model::kRemoteTypeKelvo)) {
      name = AddKelvoSMBServer(ctx, *caller, req);
    } else if (IsType(t, model::kRemoteTypeLocal)) {
      name = AddLocalServerConfig(ctx, *caller);
    } else if (IsType(t, model::kRemoteTypeRsync)) {
      name = AddRsyncServer(ctx, req);
    } else if (IsType(t, model::kRemoteTypeDropbox) || IsType(t, model::kRemoteTypeOneDrive) ||
               IsType(t, model::kRemoteTypeGoogleDrive)) {
      name = AddOAuth2ServerConfig(ctx, *caller, req);
    } else {
      d_.log.Warnf("connect remote backup server: unknown type {}", t);
      return c.BadRequest(Error(Kind::kInvalid, "unknown remote backup server type"));
    }
  } catch (const std::exception& e) {
    return Fail(c, fmt::format("connect {} server for user {}", t, caller->id.String()), e, &req);
  }
  d_.log.Infof("user {} connected a {} server as {}", caller->id.String(), t, name);
  c.JSON(200, vask::http::responses::NewSingleResponse(model::RemoteServerConnectResponse{name},
                                                       vask::http::responses::kDetail));
}

// Loads the stored account named in the request and hands it out only if it belongs to the caller
// and is of the requested type. Both connect paths that work from a stored account, by keys and by
// OAuth2, come through here. With refresh set, the account manager is asked to refresh the token
// as part of the load.
model::RemoteBackupAccount DestinationAPI::AccountOf(const vask::ctx::Context& ctx, const Caller& caller,
                                                     const ConnectReq& req, bool refresh) const {
  const auto id = model::Uuid::Parse(req.account_id);
  if (!id) throw WrapValue("account ID");
  if (!d_.accounts) throw vask::errors::Unavailable("remote backup accounts are not available");
  model::RemoteBackupAccount account;
  try {
    std::vector<rb::GetAccountOption> options;
    if (refresh) options.push_back(rb::WithRefreshToken());
    account = d_.accounts->GetAccount(ctx, *id, options);
  } catch (const std::exception& e) {
    // A missing account is reported as such at once; asking whether its credential can be
    // decrypted would make no sense.
    if (rb::Is(e, rb::kAccountNotFound)) throw Error("get account", e);
    // Starts as true so that a failure of the decryption check itself changes nothing: the
    // original load error is then reported. Only a definite "no" turns into the request to sign in
    // again, answered as 403 with the reauthentication code.
    bool decryptable = true;
    try {
      decryptable = d_.accounts->CredentialDecryptable(ctx, *id);
    } catch (const std::exception&) {
    }
    if (!decryptable) throw Error(fmt::format("get account {}", id->String()), rb::ErrReauthRequired());
    throw Error("get account", e);
  }
  // Ownership is tested before the type, so someone else's account gives the permission error
  // whatever type was asked for, and its type is not revealed.
  if (account.user_id != caller.id) throw frame::ErrNoPermission();
  if (account.remote_type != req.type) throw frame::ErrRemoteTypeMismatched();
  return account;
}

void DestinationAPI::OverwriteAccessSecretKey(const vask::ctx::Context& ctx, const Caller& caller,
                                              ConnectReq& req) const {
  const auto account = AccountOf(ctx, caller, req, false);
  // Mirrors how AddS3CompatibleServer stores an account: the access key sits in account and the
  // secret key in credential.
  req.access_key = account.account;
  req.secret_key = account.credential;
}

// Needs both "writeFiles" and "listFiles" under allowed.capabilities. For example,
// {"allowed":{"capabilities":["listFiles"]}} gives false, and adding "writeFiles" to the list
// gives true. A missing or wrongly typed level also gives false; only text that is not JSON
// throws.
bool B2CapabilitiesAllow(const std::string& body) {
  const auto j = nlohmann::json::parse(body);
  const auto allowed = j.find("allowed");
  if (allowed == j.end() || !allowed->is_object()) return false;
  const auto caps = allowed->find("capabilities");
  if (caps == allowed->end() || !caps->is_array()) return false;
  bool write = false, list = false;
  for (const auto& cap : *caps) {
    if (!cap.is_string()) continue;
    write = write || cap == "writeFiles";
    list = list || cap == "listFiles";
  }
  return write && list;
}

void DestinationAPI::CheckB2Permission(const vask::ctx::Context& ctx, const std::string& key,
                                       const std::string& secret) const {
  auto client = orvane::service::http::client::New(d_.log, "sundrel", "1");
  orvane::service::http::client::Request r;
  r.url = d_.b2_api_url + "/b2api/v2/b2_authorize_account";
  r.headers = {{"Authorization", "Basic " + vask::encoding::Base64Encode(key + ":" + secret)}};
  r.timeout = std::chrono::seconds(15);
  const auto resp = client.Do(ctx, std::move(r));
  // The status is checked before the body is parsed, so an error page is not mistaken for a
  // malformed authorisation. The message holds the status only, not the response text.
  if (resp.status_code != 200) throw Error(Kind::kUnauthorized, fmt::format("check b2 permission: status {}", resp.status_code));
  bool ok = false;
  try {
    ok = B2CapabilitiesAllow(resp.body);
  } catch (const std::exception& e) {
    throw Error(Kind::kInternal, "check b2 permission", e);
  }
  // The keys work but lack a capability. This error is a row of kForbiddenCoded, so the caller
  // gets 403 with the insufficient access code.
  if (!ok) throw rb::ErrInsufficientAccess();
}

std::string DestinationAPI::AddS3CompatibleServer(const vask::ctx::Context& ctx, const Caller& caller,
                                                  const ConnectReq& req) const {
  // Tries the keys with a listing first and stores the account and the temporary configuration
  // only afterwards, so keys that fail the listing leave nothing behind. The order below matters:
  // the probe needs the secret key that is later cleared, and the configuration needs the id of
  // the created account.
  model::S3CompatibleServerConfig cfg;
  cfg.type = req.type;
  cfg.access_key = req.access_key;
  cfg.secret_key = req.secret_key;
  cfg.region = req.region_id;
  cfg.root_path = req.root_path;
  rb::RemoteOption probe;
  probe.remote = cfg;
  (void)d_.list_dir(ctx, probe, req.root_path);
  if (!d_.accounts) throw vask::errors::Unavailable("remote backup accounts are not available");
  model::RemoteBackupAccount account;
  account.account = req.access_key;
  account.user_id = caller.id;
  account.remote_type = req.type;
  account.remote_account = req.access_key;
  account.credential = req.secret_key;
  account.status = std::string(model::kAccountStatusActive);
  try {
    d_.accounts->CreateAccount(ctx, account);
  } catch (const std::exception& e) {
    throw Error("create account", e);
  }
  // The id is read back from the object passed to CreateAccount, so this line has to follow that
  // call.
  cfg.account_id = account.basic.id;
  // The configuration goes to the manager without the secret key; it refers to the account by id
  // instead.
  cfg.secret_key.clear();
  cfg.name = rb::GenTempConfigName().String();
  d_.s3.Get(req.type)->CreateConfig(ctx, cfg);
  return cfg.name;
}

std::string DestinationAPI::AddThirdPartySMBServer(const vask::ctx::Context& ctx, const ConnectReq& req) const {
  // Checked before the listing, so a malformed host is refused without any connection attempt.
  CheckHostGrammar(req.host);
  model::SMBServerConfig cfg;
  cfg.host = req.host;
  cfg.user = req.user;
  cfg.pass = req.password;
  // Port 0 stands for "not given" and becomes the standard SMB port 445; 1445 stays 1445.
  cfg.port = req.port == 0 ? 445 : req.port;
  cfg.root_path = req.root_path;
  rb::RemoteOption probe;
  probe.remote = cfg;
  (void)d_.list_dir(ctx, probe, req.root_path);
  // The name is generated after the probe, so the listing works on the settings themselves and not
  // on a stored remote.
  cfg.name = rb::GenTempConfigName().String();
  try {
    if (!d_.smb) throw vask::errors::Unavailable("SMB destinations are not available");
    d_.smb->CreateConfig(ctx, cfg);
  } catch (const std::exception& e) {
    d_.log.Errorf("create smb server config {}: {}", cfg.name, CutSecrets(e.what(), {req.password}));
    // The details stay in the log, where the password is cut out; the caller gets a general error
    // in place of the manager's message.
    throw rb::ErrInternalError();
  }
  return cfg.name;
}

std::string DestinationAPI::AddKelvoSMBServer(const vask::ctx::Context& ctx, const Caller& caller,
                                              const ConnectReq& req) const {
  if (!d_.kelvo_smb || !d_.smb) throw vask::errors::Unavailable("peer consoles are not available");
  // The peer supplies the whole SMB configuration, so host, user and password in the request are
  // not used. Only the name is replaced, and no listing is made here.
  auto cfg = d_.kelvo_smb(ctx, req.kelvo_device_id, caller.user.sso_id);
  cfg.name = rb::GenTempConfigName().String();
  d_.smb->CreateConfig(ctx, cfg);
  return cfg.name;
}

std::string DestinationAPI::AddLocalServerConfig(const vask::ctx::Context& ctx, const Caller& caller) const {
  if (!d_.local) throw vask::errors::Unavailable("local destinations are not available");
  model::LocalServerConfig cfg;
  cfg.name = rb::GenTempConfigName().String();
  // The configuration is tied to the calling user's id; nothing else from the request goes into
  // it.
  cfg.user = caller.id;
  d_.local->CreateConfig(ctx, cfg);
  return cfg.name;
}

std::string DestinationAPI::AddRsyncServer(const vask::ctx::Context& ctx, const ConnectReq& req) const {
  rsc::RemoteConfig cfg;
  cfg.host = req.host;
  cfg.port = static_cast<int>(req.port);
  cfg.user = req.user;
  cfg.password = req.password;
  // From here on the transport is explicit, which the fallback below depends on when it compares
  // it with ssh.
  cfg.transport = req.transport.empty() ? std::string(rsc::kTransportSSH) : req.transport;
  try {
    rsc::ValidateRemoteConfig(cfg.host, cfg.port, cfg.user, cfg.password, cfg.transport);
  } catch (const std::exception& e) {
    throw frame::WrapSuffix(frame::ErrInvalidValue(), e.what());
  }
  if (!d_.rsync || !d_.rsync_credentials) throw vask::errors::Unavailable("rsync servers are not available");
  try {
    d_.rsync->TestConnection(ctx, cfg);
  } catch (const std::exception& first) {
    // Only ssh has a second way to try. A daemon failure or a clear authentication refusal is
    // final, since another path form would not change it.
    if (cfg.transport != rsc::kTransportSSH || rsc::IsExplicitAuthError(first)) throw;
    // Saved now because a bare throw inside the inner handler would rethrow the second failure,
    // not this one.
    const std::exception_ptr first_failure = std::current_exception();
    auto plain = cfg;
    plain.transport = std::string(rsc::kTransportSSHPath);
    try {
      d_.rsync->TestConnection(ctx, plain);
    } catch (const std::exception& second) {
      // The first failure stays the answer.
      d_.log.Infof("rsync test of {} over {}: {}", cfg.host, plain.transport, CutSecrets(second.what(), {cfg.password}));
      std::rethrow_exception(first_failure);
    }
    // Keeps the transport that worked, so the stored credential uses the form just tested and not
    // the one that failed.
    cfg = plain;
  }
  try {
    // Put's result is the name returned to the client; this branch generates no temporary
    // configuration name.
    return d_.rsync_credentials->Put(cfg);
  } catch (const std::exception& e) {
    throw Error("store rsync credentials", e);
  }
}

std::string DestinationAPI::AddOAuth2ServerConfig(const vask::ctx::Context& ctx, const Caller& caller,
                                                  const ConnectReq& req) const {
  // Asks for a refreshed token, since the listing below uses it straight away.
  const auto account = AccountOf(ctx, caller, req, true);
  auto manager = d_.oauth2.Get(req.type);
  model::OAuth2ServerConfig cfg;
  cfg.type = OAuth2ServerTypeOf(req.type);
  cfg.account_id = account.basic.id;
  cfg.account = account.account;
  cfg.token = account.credential;
  rb::RemoteOption probe;
  probe.remote = cfg;
  try {
    (void)d_.list_dir(ctx, probe, "");
  } catch (const std::exception& e) {
    // The token never leaves in a failure's text.
    if (!cfg.token.empty() && std::string_view(e.what()).find(cfg.token) != std::string_view::npos) {
      // The token comes from the stored account and is not among the request's fields, so Fail
      // could not cut it. The new error keeps the kind, so a timeout is still answered as one.
      throw Error(vask::errors::KindOf(e), CutSecrets(e.what(), {cfg.token}));
    }
    // Without the token in its text the original exception goes on unchanged, and its codes still
    // select the answer.
    throw;
  }
  cfg.name = rb::GenTempConfigName().String();
  // Cleared only after the probe, which needed it. The stored configuration finds its credential
  // through the account id.
  cfg.token.clear();
  manager->CreateConfig(ctx, cfg);
  return cfg.name;
}

}  // namespace sundrel::api::remotebackupapi
