#pragma once

// The handler base every v1 and v2 handler shares, with the two error
// envelopes, the v2 JSON render and the request parsers.
//
//   void DrivesAPI::Get(vask::http::router::GroupContext& c) {
//     if (c.Param("id").empty()) return base_->AbortWithError(c, 400, "missing drive id", nullptr);
//     base_->RespondJSON(c, 200, drive_json);
//   }

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

#include "internal/api/frame/collaborators_fwd.h"
#include "internal/model/uuid/uuid.h"
#include "orvane/auth/user.h"
#include "vask/ctx/context.h"
#include "vask/database/database.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::api::frame {

// Minimum console firmware version per feature (section "featureFirmwareDep").
struct FeatureFirmwareDep {
  std::string file_sharing_ip_tracking;             // "fileSharingIPTracking"
  std::string local_portal_auto_login;              // "localPortalAutoLogin"
  std::string storage_setup;                        // "storageSetup"
  std::string iscsi_lun_and_host_group_management;  // "iscsiLUNAndHostGroupManagement"
};
// Reads the section. Throws vask::errors::Error (kind invalid) when it is not
// an object or a key holds no text; the keys read before that stay in `out`.
void ReadFeatureFirmwareDep(const nlohmann::json& section, FeatureFirmwareDep& out);

// Package-level values.
inline constexpr std::string_view kFileSyncIDNamespace = "d0141429-44ff-481c-a69f-57015f0323c8";
inline constexpr std::string_view kDeviceIDPattern = "^[0-9A-Za-z_-]{8,64}$";
inline constexpr std::string_view kCloudStorageAccountID = "11111111-1111-1111-1111-111111111111";

// Whether a pool-ip tracking probe ran, and what it found.
enum class IPTrackingSupport { kUnset, kSupported, kUnsupported };

// What the handler base needs of the file-sharing manager when a drive's
// files go to the trash: their share links go too.
class FileSharingTrashCleaner {
 public:
  virtual ~FileSharingTrashCleaner() = default;
  virtual void DeleteFileSharingsByDriveFilePath(const zdpath::DriveFilePath& path) = 0;
};

// The file-sharing events of the "file.shareLink.change" subscriptions.
using FileSharingEventBroker = ::sundrel::events::Broker<filesharingapi::FileSharingEvent>;

// The logger and the answers every handler shares. What else a handler
// needs, each family takes in its own dependencies.
struct ApiBase {
  vask::logger::Logger logger;  // topic "api"

  // v2 answers. Each logs one error line, aborts the chain and answers
  // ErrorResponse. `err` may be null.
  void AbortWithError(vask::http::router::GroupContext& c, int status, std::string_view msg,
                      const std::exception* err) const;
  void AbortWithErrorCode(vask::http::router::GroupContext& c, int status, std::string_view code,
                          std::string_view msg, const std::exception* err) const;
  void AbortWithErrorCodeMeta(vask::http::router::GroupContext& c, int status, std::string_view code,
                              std::string_view msg, const std::optional<nlohmann::json>& meta,
                              const std::exception* err) const;
  // 400 with `msg`, naming the request body's member at fault in the
  // error's `meta.field` ("" names none: a body that is no JSON object).
  void AbortWithBadField(vask::http::router::GroupContext& c, std::string_view msg, const std::string& field,
                         const std::exception* err) const;
  // The client sees only the status's reason phrase; msg goes to the log.
  void AbortWithInternalError(vask::http::router::GroupContext& c, int status, std::string_view msg,
                              const std::exception* err) const;
  // The value as JSON with the request's time format; an encoding failure
  // answers 500. Does not abort.
  void RespondJSON(vask::http::router::GroupContext& c, int status, const nlohmann::json& value) const;
  // 404 {"err": {"msg": "route not found", "code": "ErrNotFound"}}.
  void NoRouteHandler(vask::http::router::GroupContext& c) const;
  // The console user stored in the request's values, or none.
  std::optional<orvane::auth::User> GetLoginUser(const vask::http::router::GroupContext& c) const;
};

// The console user stored in a request context, or none.
std::optional<orvane::auth::User> GetLoginUser(const vask::ctx::Context& ctx);

// The console user of a v1 request and its id. Without a user, or with an
// id that is no UUID, it has answered 403 and throws vask::errors::Error
// (kind forbidden); the caller stops.
std::pair<orvane::auth::User, boost::uuids::uuid> ParseAuthUser(vask::http::router::Context& c);
// The model's form of a parsed id.
model::Uuid ToModelUuid(const boost::uuids::uuid& id);
// The id of the console user of a v1 request, read as ParseAuthUser reads
// it; none after it answered 403.
std::optional<model::Uuid> AuthUserID(vask::http::router::Context& c);
// Its UniqueID, or "" when there is none.
std::string GetUserID(const vask::ctx::Context& ctx);

// "Err" followed by the reason phrase without blanks; "Err" alone for a
// status without one.
std::string StatusToErrorCode(int status);
std::string_view ReasonPhrase(int status);

// {"err": {"msg", "code", "meta"?}}; meta is left out when absent or empty.
nlohmann::json ErrorResponse(std::string_view msg, std::string_view code, const std::optional<nlohmann::json>& meta);
void RespondError(vask::http::router::GroupContext& c, int status, std::string_view msg);
void RespondErrorCode(vask::http::router::GroupContext& c, int status, std::string_view msg,
                         std::string_view code, const std::optional<nlohmann::json>& meta);

// v1: answers the error kinds it knows and returns true; otherwise writes
// nothing and returns false, and the caller answers.
bool SendError(vask::http::router::Context& c, const std::exception& err);

// A point in time in a v2 answer; written by the request's time format.
struct JsonTime {
  std::chrono::sys_time<std::chrono::nanoseconds> at;
  bool IsZero() const { return at.time_since_epoch().count() == 0; }
};
// Absent pointers are written as null.
using OptionalJsonTime = std::optional<JsonTime>;
void to_json(nlohmann::json& j, const JsonTime& t);
// How WriteJSON writes an answer.
struct JsonAnswer {
  std::string_view content_type = "application/json; charset=utf-8";
  // The JSON library's own text (keys as the tree holds them, a double as
  // "2.0", no escapes for <, > and &), which several v1 answers have always
  // carried, instead of the v2 encoder's.
  bool library_text = false;
  // Invalid UTF-8 in texts becomes U+FFFD instead of failing the encoding.
  bool replace_invalid_utf8 = false;
  // Nothing is written once the status went out.
  bool only_first = false;
};
// The one writer of JSON answers: the value is encoded first, so an encoding
// failure throws before anything is written; then the Content-Type, the
// status and the body in one piece. A client gone during the write is not
// an error: the handler's work after its answer still runs. Returns whether
// it wrote (false only with only_first once the status went out).
bool WriteJSON(vask::http::server::ResponseWriter& w, int status, const nlohmann::json& value,
               const JsonAnswer& how = {});
bool WriteJSON(vask::http::server::ResponseWriter& w, int status, const nlohmann::ordered_json& value,
               const JsonAnswer& how = {});
// The same for a text already encoded (a record marshalled by vask::meta).
bool WriteJSONText(vask::http::server::ResponseWriter& w, int status, std::string text, const JsonAnswer& how = {});

// RFC 3339 with nanoseconds, trailing zeros dropped, "Z". Throws
// vask::errors::Error (kind invalid) for a year outside 0..9999.
std::string FormatRFC3339Nano(std::chrono::sys_time<std::chrono::nanoseconds> at);
// The same text appended to `out`, without a string of its own (answers with
// many times write them this way).
void AppendRFC3339Nano(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> at);
// The time's JSON text appended to `out` as to_json writes it under the
// attached time format (a number, or the quoted RFC 3339 text), for answers
// whose text is written without a tree.
void AppendJsonTime(std::string& out, const JsonTime& t);

// The request's time format: header "X-Time-Format" when present and not
// empty, else the query parameter of exactly that name.
std::string GetAttachmentFromContext(const vask::http::router::GroupContext& c);
// While it lives, times of v2 answers built on this thread are written in
// the format. The v2 engine holds one for each request with the request's
// format, so that the trees its handlers build and answer through RespondJSON
// follow it; scopes nest.
class TimeFormatScope {
 public:
  explicit TimeFormatScope(std::string format);
  ~TimeFormatScope();
  TimeFormatScope(const TimeFormatScope&) = delete;
  TimeFormatScope& operator=(const TimeFormatScope&) = delete;

 private:
  std::string format_;
  const std::string* saved_;
};
// Encodes the value with the time format: times convert while the format is
// attached; <, > and & in texts are escaped. Throws on an encoding failure.
// The JSON type is a parameter so that only the caller needs
// <nlohmann/json.hpp>.
template <class T, class Json = nlohmann::json>
std::string MarshalWithAttachment(std::string_view format, const T& value);
std::string MarshalJSONWithAttachment(std::string_view format, const std::function<nlohmann::json()>& build);
// The v2 encoder over a tree already built, written in one pass with "<",
// ">" and "&" in texts as \u escapes. Invalid UTF-8 throws
// nlohmann::json::type_error, or becomes U+FFFD when `replace_invalid_utf8`.
std::string EncodeJSON(const nlohmann::json& value, bool replace_invalid_utf8 = false);
std::string EncodeJSON(const nlohmann::ordered_json& value, bool replace_invalid_utf8 = false);

template <class T, class Json>
std::string MarshalWithAttachment(std::string_view format, const T& value) {
  return MarshalJSONWithAttachment(format, [&value] { return Json(value); });
}

// Request parsing of v1 parameters (route variables overlaid by the query).
using Params = std::map<std::string, std::string>;
boost::uuids::uuid ParseRequiredUUID(const Params& params, std::string_view name);
std::int64_t ParseOptionalInt(const Params& params, std::string_view name, std::int64_t def);
bool ParseOptionalBool(const Params& params, std::string_view name, bool def);
std::vector<std::string> QueryStringArray(const vask::http::router::GroupContext& c, std::string_view key);
}  // namespace sundrel::api::frame
