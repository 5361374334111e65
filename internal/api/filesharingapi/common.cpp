// Errors, the error table, path helpers and request bodies of the
// file-sharing routes.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/media.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/filesharingapi/internal.h"
#include "internal/archive/errors.h"
#include "internal/filesharing/errors.h"
#include "internal/taskqueue/queue.h"
#include "internal/zdpath/utils.h"
#include "internal/nlpgo/client.h"
#include "vask/jsonx/jsonx.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::filesharingapi {

Error ErrGuestInvalidRequest() { return Error(Kind::kForbidden, "invalid request", std::string(kErrGuestInvalidRequest)); }
Error ErrGuestInvalidAccessToken() {
  return Error(Kind::kForbidden, "invalid access token", std::string(kErrGuestInvalidAccessToken));
}
Error ErrUnknownAuthType() { return Error(Kind::kInvalid, "unknown auth type", std::string(kErrUnknownAuthType)); }
Error ErrInvalidRequestBody() {
  return Error(Kind::kInvalid, "invalid request body", std::string(kErrInvalidRequestBody));
}
Error ErrInvalidPath() { return Error(Kind::kInvalid, "invalid path", std::string(kErrInvalidPath)); }

namespace detail {

namespace {
// Once the status went out (a download cut short) nothing more is written.
constexpr frame::JsonAnswer kOnce{.library_text = true, .only_first = true};
}  // namespace

void Answer(GroupContext& c, int status, const nlohmann::json& value) {
  if (frame::WriteJSON(c.Writer(), status, value, kOnce)) c.Abort();
}

void AnswerText(GroupContext& c, int status, std::string text) {
  if (frame::WriteJSONText(c.Writer(), status, std::move(text), kOnce)) c.Abort();
}

void ErrorBody(GroupContext& c, int status, std::string_view msg) {
  Answer(c, status, frame::ErrorResponse(msg, frame::StatusToErrorCode(status), std::nullopt));
}

void Envelope(GroupContext& c, int status, std::string_view msg, const nlohmann::json& metadata) {
  Answer(c, status,
         {{"type", "single"},
          {"data", nullptr},
          {"err", {{"msg", msg}, {"data", nlohmann::json::array()}, {"metadata", metadata}}}});
}

void Null(GroupContext& c, int status) { Answer(c, status, nullptr); }

}  // namespace detail

void SendFileSharingError(GroupContext& c, const std::exception& err) {
  using detail::Envelope;
  using detail::ErrorBody;
  namespace fs = filesharing;
  const std::string text = err.what();
  auto has = [&](std::string_view code) { return HasCode(err, code); };
  // Rows in their order: the first match answers.
  if (has(kErrGuestInvalidRequest) || has(kErrGuestInvalidAccessToken)) return Envelope(c, 403, text, nullptr);
  if (has(kErrUnknownAuthType)) return ErrorBody(c, 400, text);
  if (has(kErrAttemptLimit)) return Envelope(c, 403, text, {{"code", kAttemptLimitCode}});
  if (has(kErrInvalidRequestBody) || has(kErrInvalidPath)) return Envelope(c, 400, text, nullptr);
  if (has(fs::kErrFileSharingNotFound) || has(fs::kErrResourceNotFound) || has(fs::kErrFailedToGetFileSharing)) {
    return ErrorBody(c, 404, text);
  }
  if (has(fs::kErrInvalidExpireDate) || has(fs::kErrInvalidPath) || has(fs::kErrInvalidRequest) ||
      has(fs::kErrCannotShareRoot)) {
    return ErrorBody(c, 400, text);
  }
  if (has(fs::kErrInvalidResourcePath) || has(fs::kErrResourcePathEscape) || has(fs::kErrNoPermission)) {
    return ErrorBody(c, 403, "Forbidden");
  }
  if (has(fs::kErrChallengeFailed) || has(fs::kErrAccessLimitReached) || has(fs::kErrInvalidAccessToken) ||
      has(fs::kErrDuplicatedFileSharing) || has(fs::kErrDriveLocked) || has(kErrMismatchedAuthType)) {
    return ErrorBody(c, 403, text);
  }
  if (has(fs::kErrTooManyRequests) || has(nlpgo::kErrTooManyRequests)) return ErrorBody(c, 429, text);
  if (has(taskqueue::kErrTaskAlreadyExisted)) return ErrorBody(c, 409, text);
  if (has("ENOENT")) return ErrorBody(c, 404, text);
  if (has(archive::kErrInvalidResourcePath)) return ErrorBody(c, 403, "Forbidden");
  if (has(archive::kErrArchiveUnavailable)) return ErrorBody(c, 404, text);
  if (has(drivefiles::kErrUnsupported)) return Envelope(c, 403, text, nullptr);
  ErrorBody(c, 500, text);
}

namespace {

// Slash-separated clean, as path.Clean does ("" becomes ".").
std::string CleanSlash(std::string_view p) { return zdpath::Clean(std::string(p)); }

std::string BaseName(std::string_view p) {
  std::string cleaned = CleanSlash(p);
  if (cleaned == "/") return "/";
  auto pos = cleaned.rfind('/');
  return pos == std::string::npos ? cleaned : cleaned.substr(pos + 1);
}

std::string JoinSlash(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanSlash(b);
  if (b.empty()) return CleanSlash(a);
  return CleanSlash(std::string(a) + "/" + std::string(b));
}

}  // namespace

std::string MapFileSharingFilePath(const model::drivepath::PathHelper& base, const std::string& file_path) {
  const std::string root = base.FilePath();
  std::string rest = file_path;
  if (rest.starts_with(root)) rest = rest.substr(root.size());
  return JoinSlash(BaseName(root), rest);
}

std::vector<std::string> ParseFileSharingArchiveFiles(const CreateArchiveReq& req, const model::drivepath::PathHelper& item) {
  if (!req.resource_path.empty() && req.resource_path != "/") return req.files;
  const std::string prefix = "/" + BaseName(item.FilePath());
  std::vector<std::string> out;
  out.reserve(req.files.size());
  for (const auto& entry : req.files) {
    std::string cleaned = CleanSlash("/" + entry);
    // The name must end at a "/": "/Bx/y" does not lie in "/B".
    const bool inside = cleaned.starts_with(prefix) &&
                        (cleaned.size() == prefix.size() || cleaned[prefix.size()] == '/');
    if (!inside) throw Error(fmt::format("file {}", entry), ErrInvalidPath());
    out.push_back(cleaned.substr(prefix.size()));
  }
  return out;
}

namespace detail {

nlohmann::json ParseObject(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end());
  if (!j.is_object()) throw Error(Kind::kInvalid, "json: cannot unmarshal " + std::string(j.type_name()) + " into object");
  return j;
}

std::string TextField(const nlohmann::json& obj, std::string_view name) {
  const auto* v = vask::jsonx::FindFold(obj, name);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw Error(Kind::kInvalid, fmt::format("json: field {} must be a string", name));
  return v->get<std::string>();
}

std::optional<std::int64_t> IntField(const nlohmann::json& obj, std::string_view name) {
  const auto* v = vask::jsonx::FindFold(obj, name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_integer()) throw Error(Kind::kInvalid, fmt::format("json: field {} must be an integer", name));
  return v->get<std::int64_t>();
}

std::optional<std::vector<model::Uuid>> UuidsField(const nlohmann::json& obj, std::string_view name) {
  const auto* v = vask::jsonx::FindFold(obj, name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) throw Error(Kind::kInvalid, fmt::format("json: field {} must be an array", name));
  std::vector<model::Uuid> out;
  for (const auto& e : *v) {
    if (!e.is_string()) throw Error(Kind::kInvalid, fmt::format("json: field {} holds a non-text id", name));
    auto id = model::Uuid::Parse(e.get<std::string>());
    if (!id) throw Error(Kind::kInvalid, fmt::format("invalid UUID in {}", name));
    out.push_back(*id);
  }
  return out;
}

std::vector<std::string> TextsField(const nlohmann::json& obj, std::string_view name) {
  const auto* v = vask::jsonx::FindFold(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) throw Error(Kind::kInvalid, fmt::format("json: field {} must be an array", name));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) throw Error(Kind::kInvalid, fmt::format("json: field {} holds a non-text entry", name));
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; });
}

CreateArchiveReq ParseArchiveReq(std::string_view body) {
  nlohmann::json j = ParseObject(body);
  CreateArchiveReq r;
  r.resource_path = TextField(j, "ResourcePath");
  r.algo = TextField(j, "Algo");
  r.files = TextsField(j, "Files");
  if (Blank(r.algo)) throw Error(Kind::kInvalid, "Key: 'createArchiveReq.Algo' Error:Field validation for 'Algo' failed on the 'notblank' tag");
  return r;
}

std::optional<CreateArchiveReq> BindArchiveReq(GroupContext& c, const vask::logger::Logger& log) {
  try {
    return ParseArchiveReq(c.Req().body);
  } catch (const std::exception& e) {
    log.Warnf("failed to bind request body: {}", e.what());
    ErrorBody(c, 400, "invalid request body");
    return std::nullopt;
  }
}

nlohmann::json UuidTexts(const std::optional<std::vector<model::Uuid>>& ids) {
  if (!ids) return nullptr;
  nlohmann::json a = nlohmann::json::array();
  for (const auto& id : *ids) a.push_back(id.String());
  return a;
}

}  // namespace detail

CreateSharingReq CreateSharingReq::Parse(std::string_view body) {
  try {
    nlohmann::json j = detail::ParseObject(body);
    CreateSharingReq r;
    r.type = detail::TextField(j, "type");
    if (const std::string at = detail::TextField(j, "expiresAt"); !at.empty()) {
      r.expires_at = vask::timeutil::ParseRFC3339(at);
    }
    r.access_limit = detail::IntField(j, "accessLimit").value_or(0);
    r.password = detail::TextField(j, "password");
    r.path = detail::TextField(j, "path");
    r.shared_with = detail::UuidsField(j, "sharedWith");
    if (r.type.empty()) throw Error(Kind::kInvalid, "Key: 'createSharingReq.Type' Error:Field validation for 'Type' failed on the 'required' tag");
    if (r.path.empty()) throw Error(Kind::kInvalid, "Key: 'createSharingReq.Path' Error:Field validation for 'Path' failed on the 'required' tag");
    if (r.access_limit < 0) throw Error(Kind::kInvalid, "Key: 'createSharingReq.AccessLimit' Error:Field validation for 'AccessLimit' failed on the 'min' tag");
    return r;
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, std::string("invalid request body: ") + e.what(), std::string(kErrInvalidRequestBody));
  }
}

std::string CreateSharingReq::String() const {
  nlohmann::json j = {{"AccessLimit", access_limit},
                      {"ExpiresAt", vask::timeutil::FormatRFC3339Nano(expires_at, true)},
                      {"Password", password.empty() ? "" : "<erased>"},
                      {"Path", path},
                      {"SharedWith", detail::UuidTexts(shared_with)},
                      {"Type", type}};
  return j.dump();
}

UpdateSharingReq UpdateSharingReq::Parse(std::string_view body) {
  nlohmann::json j = detail::ParseObject(body);
  UpdateSharingReq r;
  r.access_limit = detail::IntField(j, "accessLimit");
  if (r.access_limit && *r.access_limit < 0) {
    throw Error(Kind::kInvalid, "Key: 'updateSharingReq.AccessLimit' Error:Field validation for 'AccessLimit' failed on the 'min' tag");
  }
  if (const auto* p = vask::jsonx::FindFold(j, "password"); p && !p->is_null()) r.password = detail::TextField(j, "password");
  r.shared_with = detail::UuidsField(j, "sharedWith");
  return r;
}

std::string UpdateSharingReq::String() const {
  nlohmann::json j = nlohmann::json::object();
  if (access_limit) j["AccessLimit"] = *access_limit;
  if (password) j["Password"] = "<erased>";
  if (shared_with) j["SharedWith"] = detail::UuidTexts(shared_with);
  return j.dump();
}

AuthPublicReq AuthPublicReq::Parse(std::string_view body) {
  nlohmann::json j = detail::ParseObject(body);
  AuthPublicReq r;
  r.auth_type = detail::TextField(j, "authType");
  r.username = detail::TextField(j, "username");
  r.password = detail::TextField(j, "password");
  r.access_token = detail::TextField(j, "accessToken");
  if (const auto* v = vask::jsonx::FindFold(j, "rememberMe"); v && !v->is_null()) {
    if (!v->is_boolean()) throw Error(Kind::kInvalid, "json: field rememberMe must be a boolean");
    r.remember_me = v->get<bool>();
  }
  return r;
}

std::string AuthPublicReq::String() const {
  nlohmann::json j = {{"AccessToken", access_token.empty() ? "" : "<erased>"},
                      {"AuthType", auth_type},
                      {"Password", password.empty() ? "" : "<erased>"},
                      {"RememberMe", remember_me}};
  return j.dump();
}

}  // namespace sundrel::api::filesharingapi
