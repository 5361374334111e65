/*
 * Gives the handlers their common ground: error answers, the logged-in user, time values, JSON
 * answers and the parsing of request values. Group handlers refuse a request through the Abort
 * methods of ApiBase, which log the cause and then write the error body; v1 handlers use SendError
 * and ParseAuthUser. Times take their form when they are put into a JSON tree, from a format that
 * TimeFormatScope attaches to the current thread. A tree must therefore be built on that thread
 * while the scope lives.
 */
#include "internal/api/frame/base.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/beast/http/status.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/frame/guarded.h"
#include "internal/api/frame/schedule_body.h"
#include "internal/fileupload/errors.h"
#include "internal/model/setting.h"
#include "vask/http/responses/responses.h"
#include "vask/jsonx/jsonx.h"
#include "vask/strings/strings.h"

namespace sundrel::api::frame {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;

// Writes only the keys that are present and not null, so values already in out act as defaults. On
// a key of the wrong type it throws, and the keys before it in the table have been written by
// then.
void ReadFeatureFirmwareDep(const nlohmann::json& section, FeatureFirmwareDep& out) {
  if (section.is_null()) return;
  if (!section.is_object()) throw vask::errors::Invalid("section featureFirmwareDep is not an object");
  const std::pair<const char*, std::string*> keys[] = {
      {"fileSharingIPTracking", &out.file_sharing_ip_tracking},
      {"localPortalAutoLogin", &out.local_portal_auto_login},
      {"storageSetup", &out.storage_setup},
      {"iscsiLUNAndHostGroupManagement", &out.iscsi_lun_and_host_group_management},
  };
  for (const auto& [key, field] : keys) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) continue;
    if (!it->is_string()) throw vask::errors::Invalid(fmt::format("key {} is not a text", key));
    *field = it->get<std::string>();
  }
}

std::string_view ReasonPhrase(int status) {
  if (status < 100 || status > 599) return {};
  auto s = static_cast<boost::beast::http::status>(status);
  if (boost::beast::http::to_status_class(s) == boost::beast::http::status_class::unknown) return {};
  auto text = boost::beast::http::obsolete_reason(s);
  // Beast has this text for codes it does not know. Turned into an empty phrase here, it cannot
  // end up inside an error code.
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

// Drops the spaces of the reason phrase: 404 "Not Found" becomes "ErrNotFound". A status without a
// phrase gives plain "Err".
std::string StatusToErrorCode(int status) {
  std::string code = "Err";
  for (char ch : ReasonPhrase(status)) {
    if (ch != ' ') code += ch;
  }
  return code;
}

nlohmann::json ErrorResponse(std::string_view msg, std::string_view code, const std::optional<nlohmann::json>& meta) {
  nlohmann::json err = {{"msg", msg}, {"code", code}};
  // An absent, null or empty meta leaves the key out altogether instead of sending an empty one.
  if (meta && !meta->is_null() && !meta->empty()) err["meta"] = *meta;
  return {{"err", err}};
}

void RespondError(GroupContext& c, int status, std::string_view msg) {
  c.AbortWithStatusJSON(status, ErrorResponse(msg, StatusToErrorCode(status), std::nullopt));
}

void RespondErrorCode(GroupContext& c, int status, std::string_view msg, std::string_view code,
                         const std::optional<nlohmann::json>& meta) {
  c.AbortWithStatusJSON(status, ErrorResponse(msg, code, meta));
}

namespace {
// Keeps the log lines in one shape when there is no cause.
std::string ErrText(const std::exception* err) { return err ? err->what() : "<nil>"; }
std::string RequestURI(const GroupContext& c) { return c.Req().target; }
}  // namespace

// The cause goes to the log alone; the client gets msg and the code derived from the status.
void ApiBase::AbortWithError(GroupContext& c, int status, std::string_view msg, const std::exception* err) const {
  logger.WithContext(c.Context())
      .Errorf("API aborted ({})'[{}] {}': {}: {}", status, c.Req().method, RequestURI(c), msg, ErrText(err));
  RespondError(c, status, msg);
}

void ApiBase::AbortWithErrorCode(GroupContext& c, int status, std::string_view code, std::string_view msg,
                                 const std::exception* err) const {
  AbortWithErrorCodeMeta(c, status, code, msg, std::nullopt, err);
}

void ApiBase::AbortWithErrorCodeMeta(GroupContext& c, int status, std::string_view code, std::string_view msg,
                                     const std::optional<nlohmann::json>& meta, const std::exception* err) const {
  // The placeholder for an absent meta is for the log line; the answer simply has no meta.
  std::string meta_text = meta ? meta->dump() : "map[]";
  logger.WithContext(c.Context())
      .Errorf("API aborted ({})'[{}] {}': [{}] {} meta={}: {}", status, c.Req().method, RequestURI(c), code, msg,
              meta_text, ErrText(err));
  RespondErrorCode(c, status, msg, code, meta);
}

// Names the refused field in the meta, as {"field":"name"}, under the usual code for 400. With no
// field it falls back to the plain answer.
void ApiBase::AbortWithBadField(GroupContext& c, std::string_view msg, const std::string& field,
                                const std::exception* err) const {
  if (field.empty()) return AbortWithError(c, 400, msg, err);
  AbortWithErrorCodeMeta(c, 400, StatusToErrorCode(400), msg, nlohmann::json{{"field", field}}, err);
}

// Hides msg and the cause from the client, who reads only the reason phrase, such as "Internal
// Server Error" for 500. Both are folded into one error so that AbortWithError still logs them.
void ApiBase::AbortWithInternalError(GroupContext& c, int status, std::string_view msg,
                                     const std::exception* err) const {
  Error wrapped = err ? Error(std::string(msg), *err) : Error(Kind::kInternal, fmt::format("{}: <nil>", msg));
  AbortWithError(c, status, ReasonPhrase(status), &wrapped);
}

void ApiBase::RespondJSON(GroupContext& c, int status, const nlohmann::json& value) const {
  std::string body;
  try {
    // Encoded in full before anything is written, so a failure can still become a clean 500
    // answer.
    body = EncodeJSON(value);
  } catch (const std::exception& e) {
    AbortWithInternalError(c, 500, "JSON encoding failed", &e);
    return;
  }
  WriteJSONText(c.Writer(), status, std::move(body));
}

// Answers without logging, unlike the Abort methods.
void ApiBase::NoRouteHandler(GroupContext& c) const {
  c.AbortWithStatusJSON(404, ErrorResponse("route not found", kErrNotFound, std::nullopt));
}

// --- v1 answers ---

namespace {

bool Wraps(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }

void CodedAnswer(vask::http::router::Context& c, int status, std::string msg, std::optional<std::string> code) {
  vask::http::responses::Single out;
  vask::http::responses::Error err;
  err.message = std::move(msg);
  if (code) err.metadata = std::map<std::string, vask::meta::Any>{{"code", *code}};
  out.err = std::move(err);
  out.type = std::string(vask::http::responses::kSingle);
  c.JSON(status, out);
}

}  // namespace

// Returns true once it has answered. On false nothing was written, and the caller still owes the
// client an answer. The branches are tried in order and the first match wins, so an error that
// carries a known code and also a matching text is settled by whichever branch comes first.
bool SendError(vask::http::router::Context& c, const std::exception& err) {
  // Lowered because the system's own messages start with a capital, as in "No space left on
  // device".
  std::string text = vask::strings::ToLowerAscii(err.what());
  if (Wraps(err, kErrInvalidRequestBody)) {
    c.BadRequest(err);
  } else if (Wraps(err, kErrNoPermission)) {
    CodedAnswer(c, 403, err.what(), std::nullopt);
  } else if (Wraps(err, kErrAccess)) {
    c.Forbidden();
  } else if (Wraps(err, kErrInvalidPath)) {
    c.BadRequest(err);
  } else if (text.find("file name too long") != std::string::npos) {
    // A fixed text is sent here and in the two branches below, not what() of the error, which may
    // carry more detail.
    CodedAnswer(c, 403, "file name too long", std::string(fileupload::kErrFileNameTooLong));
  } else if (text.find("disk quota exceeded") != std::string::npos || Wraps(err, kErrInsufficientDiskQuota)) {
    CodedAnswer(c, 507, "disk quota exceeded", std::string(fileupload::kErrInsufficientDiskQuota));
  } else if (text.find("no space left on device") != std::string::npos) {
    CodedAnswer(c, 507, "no space left on device", std::string(fileupload::kErrInsufficientSpace));
  } else {
    return false;
  }
  return true;
}

// --- the authenticated user ---

std::optional<orvane::auth::User> GetLoginUser(const vask::ctx::Context& ctx) {
  if (const auto* u = ctx.Get<orvane::auth::User>(orvane::auth::kUserKey)) return *u;
  return std::nullopt;
}

// Gives an empty text when no user is attached, so callers must not take the result for a valid ID
// unchecked.
std::string GetUserID(const vask::ctx::Context& ctx) {
  auto u = GetLoginUser(ctx);
  return u ? u->unique_id : std::string();
}

std::optional<orvane::auth::User> ApiBase::GetLoginUser(const GroupContext& c) const {
  if (const auto* v = c.Get(orvane::auth::kUserKey)) {
    // The pointer form of any_cast gives null on another type instead of throwing, so a foreign
    // value under the key reads as no user.
    if (const auto* u = std::any_cast<orvane::auth::User>(v)) return *u;
  }
  return std::nullopt;
}

namespace {
// Takes 32 hex digits, the 36-character form with dashes or that form in braces (38), each also
// behind "urn:uuid:". The prefix is cut before the length is checked: 45 characters with it leave
// 36.
std::optional<boost::uuids::uuid> ParseUUID(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.substr(0, kUrn.size()) == kUrn) text.remove_prefix(kUrn.size());
  if (text.size() != 32 && text.size() != 36 && text.size() != 38) return std::nullopt;
  try {
    return boost::uuids::string_generator()(std::string(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

// On failure it writes the 403 itself and then throws, so a caller that catches the error must not
// answer again.
std::pair<orvane::auth::User, boost::uuids::uuid> ParseAuthUser(vask::http::router::Context& c) {
  // A login found by the guard already carries its parsed ID, which saves the lookup and the
  // parsing.
  if (const Login* guarded = FindGuardedLogin(c)) return {guarded->user, guarded->id};
  auto user = frame::GetLoginUser(c.Req().context);
  if (!user) {
    CodedAnswer(c, 403, "forbidden", std::nullopt);
    throw Error(Kind::kForbidden, "missing auth user in context");
  }
  auto id = ParseUUID(user->unique_id);
  if (!id) {
    CodedAnswer(c, 403, "invalid auth user ID", std::nullopt);
    throw Error(Kind::kForbidden, "invalid auth user UUID: invalid UUID " + user->unique_id);
  }
  return {*user, *id};
}

model::Uuid ToModelUuid(const boost::uuids::uuid& id) {
  model::Uuid out;
  std::copy(id.begin(), id.end(), out.bytes.begin());
  return out;
}

// For callers that prefer a test to a catch: on nullopt they just return, since ParseAuthUser
// wrote the 403 before it threw.
std::optional<model::Uuid> AuthUserID(vask::http::router::Context& c) {
  try {
    return ToModelUuid(ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
}

// --- time values ---

namespace {
// to_json has a fixed signature with no room for a format, so the format travels beside it. One
// pointer per thread keeps requests on different threads apart. It points into the innermost
// living TimeFormatScope, and null means the text form.
thread_local const std::string* attached_format = nullptr;
}

void AppendRFC3339Nano(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> at) {
  using namespace std::chrono;
  // floor rather than a cast, which would round towards 1970: one second before the epoch belongs
  // to 1969-12-31 with 23:59:59 left over, and in_day never turns negative.
  auto day = floor<days>(at);
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) throw vask::errors::Invalid(fmt::format("time year {} outside of range [0,9999]", y));
  auto in_day = at - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto ns = static_cast<std::uint32_t>((in_day - h - m - s).count());
  // "YYYY-MM-DDTHH:MM:SS" and up to ".nnnnnnnnn" and "Z".
  char text[32];
  // The longest text has 19 characters of date and time, 10 of fraction and the Z: 30 in all,
  // which fits the buffer.
  char* p = text;
  // Fills exactly width places from the right, with leading zeros, and moves p past them: 7 in
  // width 2 gives "07".
  auto digits = [&p](std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  digits(static_cast<std::uint32_t>(y), 4);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  digits(static_cast<std::uint32_t>(h.count()), 2);
  *p++ = ':';
  digits(static_cast<std::uint32_t>(m.count()), 2);
  *p++ = ':';
  digits(static_cast<std::uint32_t>(s.count()), 2);
  // The test for zero is needed by the loop below too, which would never end on 0.
  if (ns != 0) {
    *p++ = '.';
    int width = 9;
    // Drops trailing zeros and narrows the width to match, which keeps the leading ones: 120000000
    // ends as 12 in width 2, ".12", and 5000 as 5 in width 6, ".000005".
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    digits(ns, width);
  }
  *p++ = 'Z';
  out.append(text, static_cast<std::size_t>(p - text));
}

std::string FormatRFC3339Nano(std::chrono::sys_time<std::chrono::nanoseconds> at) {
  std::string out;
  AppendRFC3339Nano(out, at);
  return out;
}

namespace {

// The number a time is written as under the attached format; none for the
// text form (no format, or one not known).
std::optional<std::int64_t> AttachedTimeNumber(const JsonTime& t) {
  using namespace std::chrono;
  // Without a scope on this thread the text form is used.
  if (attached_format == nullptr) return std::nullopt;
  const std::string& format = *attached_format;
  const auto since = t.at.time_since_epoch();
  // Names are compared exactly, so "UNIX" falls through to the text form. Seconds are floored:
  // half a second before the epoch gives -1.
  if (format == "unix") return floor<seconds>(since).count();
  if (format == "unixMilli") return duration_cast<milliseconds>(since).count();
  if (format == "unixMicro") return duration_cast<microseconds>(since).count();
  if (format == "unixNano") return since.count();
  return std::nullopt;
}

}  // namespace

// Called by the JSON library when a JsonTime is put into a tree. The form is settled at that
// moment; a format attached later, during encoding, changes nothing.
void to_json(nlohmann::json& j, const JsonTime& t) {
  if (const std::optional<std::int64_t> n = AttachedTimeNumber(t)) {
    j = *n;
  } else {
    j = FormatRFC3339Nano(t.at);
  }
}

// Writes the same value as to_json straight into text, without a tree. Neither form holds a
// character that JSON would need escaped.
void AppendJsonTime(std::string& out, const JsonTime& t) {
  if (const std::optional<std::int64_t> n = AttachedTimeNumber(t)) {
    // A 64-bit number takes at most 20 characters with its sign, so to_chars cannot run out of
    // room.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *n).ptr);
    return;
  }
  out += '"';
  AppendRFC3339Nano(out, t.at);
  out += '"';
}

// Points at the member, not at the parameter, which has been moved from. The former pointer is
// kept so that scopes can nest; they must end in reverse order on the thread that opened them.
TimeFormatScope::TimeFormatScope(std::string format) : format_(std::move(format)), saved_(attached_format) {
  attached_format = &format_;
}

TimeFormatScope::~TimeFormatScope() { attached_format = saved_; }

std::string GetAttachmentFromContext(const GroupContext& c) {
  std::string header = c.GetHeader("X-Time-Format");
  // An empty header counts as none and lets the query decide. With neither, the empty result
  // matches no format name and times stay text.
  if (!header.empty()) return header;
  return c.Query("X-Time-Format");
}

std::string EncodeJSON(const nlohmann::json& value, bool replace_invalid_utf8) {
  std::string out;
  vask::jsonx::Append(out, value, {.escape_line_separators = false, .replace_invalid_utf8 = replace_invalid_utf8});
  return out;
}

// The overload for trees that keep their keys in insertion order, where nlohmann::json sorts them;
// the options are the same.
std::string EncodeJSON(const nlohmann::ordered_json& value, bool replace_invalid_utf8) {
  std::string out;
  vask::jsonx::Append(out, value, {.escape_line_separators = false, .replace_invalid_utf8 = replace_invalid_utf8});
  return out;
}

bool WriteJSONText(vask::http::server::ResponseWriter& w, int status, std::string text, const JsonAnswer& how) {
  // With only_first a response that has already begun is left alone, and false tells the caller
  // that nothing was sent.
  if (how.only_first && w.HeaderWritten()) return false;
  vask::http::server::WriteWhole(w, status, how.content_type, std::move(text));
  return true;
}

namespace {

template <class Json>
std::string AnswerText(const Json& value, const JsonAnswer& how) {
  if (how.library_text) {
    // The library's own compact text. On invalid UTF-8 strict throws, while replace puts in the
    // replacement character.
    return value.dump(-1, ' ', false,
                      how.replace_invalid_utf8 ? Json::error_handler_t::replace : Json::error_handler_t::strict);
  }
  return EncodeJSON(value, how.replace_invalid_utf8);
}

template <class Json>
bool WriteTree(vask::http::server::ResponseWriter& w, int status, const Json& value, const JsonAnswer& how) {
  // Checked here as well as in WriteJSONText, to spare the encoding, and any error from it, when
  // the answer would be dropped anyway.
  if (how.only_first && w.HeaderWritten()) return false;
  // The text is complete before the write starts, so an encoding error reaches the caller with the
  // response untouched; RespondJSON turns it into a 500 instead.
  return WriteJSONText(w, status, AnswerText(value, how), how);
}

}  // namespace

bool WriteJSON(vask::http::server::ResponseWriter& w, int status, const nlohmann::json& value,
               const JsonAnswer& how) {
  return WriteTree(w, status, value, how);
}

bool WriteJSON(vask::http::server::ResponseWriter& w, int status, const nlohmann::ordered_json& value,
               const JsonAnswer& how) {
  return WriteTree(w, status, value, how);
}

// Takes a function and not a finished tree, because times get their form while the tree is built.
std::string MarshalJSONWithAttachment(std::string_view format, const std::function<nlohmann::json()>& build) {
  nlohmann::json value;
  {
    const TimeFormatScope scope{std::string(format)};
    value = build();
  }
  // The scope may have ended by now, since the tree holds plain numbers and texts.
  return EncodeJSON(value);
}

// --- request parsing ---

boost::uuids::uuid ParseRequiredUUID(const Params& params, std::string_view name) {
  auto it = params.find(std::string(name));
  // An empty value counts as missing, so "?id=" and no id at all get the same error.
  if (it == params.end() || it->second.empty()) throw WrapSuffix(ErrInvalidValue(), fmt::format("missing {}", name));
  auto id = ParseUUID(it->second);
  if (!id) throw WrapSuffix(ErrInvalidValue(), fmt::format("invalid UUID for {}", name));
  return *id;
}

std::int64_t ParseOptionalInt(const Params& params, std::string_view name, std::int64_t def) {
  auto it = params.find(std::string(name));
  if (it == params.end() || it->second.empty()) return def;
  const std::string& v = it->second;
  std::int64_t out = 0;
  // from_chars alone would accept "-5"; this check limits the value to digits.
  bool digits = std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isdigit(ch); });
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Refuses a sign, trailing characters as in "12a", and overflow: 9223372036854775808 is one too
  // many and sets ec.
  if (!digits || ec != std::errc() || ptr != v.data() + v.size()) {
    if (name == "limit") throw ErrInvalidLimit();
    if (name == "offset") throw ErrInvalidOffset();
    throw WrapSuffix(ErrInvalidValue(), name);
  }
  return out;
}

bool ParseOptionalBool(const Params& params, std::string_view name, bool def) {
  auto it = params.find(std::string(name));
  if (it == params.end() || it->second.empty()) return def;
  const std::string& v = it->second;
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  // An unknown word such as "yes" gives the default and no error, unlike ParseOptionalInt, which
  // throws.
  return def;
}


std::vector<std::string> QueryStringArray(const GroupContext& c, std::string_view key) {
  const std::string query = c.Query(key);
  // value is a view into query, so the text must stay in a named variable until the parts are
  // copied out.
  std::string_view value = vask::strings::Trim(query);
  std::vector<std::string> out;
  // A blank value gives an empty list, not a list with one empty text.
  if (value.empty()) return out;
  for (auto part : vask::strings::Split(value, ',')) out.emplace_back(vask::strings::Trim(part));
  return out;
}

std::optional<ClockTime> ReadClockTime(std::string_view text) {
  const auto colon = text.find(':');
  // Wants one or two digits, a colon and exactly two digits: "7:05" has its colon at 1 and size 4,
  // which is 1 + 3. "7:5" and ":30" are refused.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  ClockTime t;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == colon) continue;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    int& part = i < colon ? t.hour : t.minute;
    // "7:05" builds hour 7 and minute 5. The range is not checked here: "25:00" comes back as hour
    // 25, and the caller has to ask InDay().
    part = part * 10 + (text[i] - '0');
  }
  return t;
}

// Throws at the first rule that is broken and returns quietly when all hold. A schedule that is
// switched off is not checked at all, so its other fields may hold anything.
void ScheduleBody::Validate(Texts texts) const {
  if (!enable) return;
  if (interval == 0) throw vask::errors::Invalid("interval can't be 0");
  if (weekdays.empty() && monthdays.empty()) {
    throw vask::errors::Invalid("at least one of weekdays or monthdays must be specified");
  }
  // "<what>: <sentinel text>", then with kWithCause ": <cause text>".
  auto refused = [texts](std::string_view what, const Error& sentinel, const std::exception& cause) {
    // The plain form wraps the sentinel and leaves out the cause's text; the other takes over the
    // sentinel's code and wraps the cause.
    if (texts == Texts::kPlain) return Error(Kind::kInvalid, std::string(what), sentinel);
    return WrapAs(sentinel.code(), fmt::format("{}: {}", what, sentinel.what()), cause);
  };
  // When both lists are given, only the weekdays are examined here.
  if (!weekdays.empty()) {
    try {
      // Called for its throw alone; the result is not needed.
      model::GetWeekdays(weekdays);
    } catch (const std::exception& e) {
      throw refused("schedule weekdays", ErrInvalidValue(), e);
    }
  } else {
    try {
      model::GetMonthdays(monthdays);
    } catch (const std::exception& e) {
      throw refused("schedule monthdays", ErrInvalidValue(), e);
    }
  }
  const auto first = ReadClockTime(first_run_time);
  if (!first || !first->InDay()) {
    // The refused text itself serves as the cause, so kWithCause can show what was sent.
    throw refused("schedule first run time", ErrInvalidFormat(), vask::errors::Invalid(first_run_time));
  }
  const auto last = ReadClockTime(last_run_time);
  if (!last || !last->InDay()) {
    throw refused("schedule last run time", ErrInvalidFormat(), vask::errors::Invalid(last_run_time));
  }
  if (last->hour < first->hour) throw ErrInvalidFirstAndLastRunTime();
}

}  // namespace sundrel::api::frame
