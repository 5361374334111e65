/*
 * Talks to an rclone daemon by posting JSON commands over a Unix socket and decoding its JSON
 * answers. Options are reduced to small records holding text, the body builders fold them in order
 * into one request, and Client::Post sends it and hands the answer to a decoder. A status other
 * than 200 becomes an error chain from which FindRcloneError later reads the status and message
 * back. Secrets found in the request are blanked out of that error's text. Calls on one client
 * share its connection pool.
 */
#include "pkg/rclone/client.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/codes.h"
#include "vask/http/client/client.h"
#include "vask/logger/redact/redact.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::rclone {

namespace errs = vask::errors;
using nlohmann::json;

// The same constant serves as message and code. IsConfigNotFound looks at the code, so callers
// need not compare texts.
errs::Error ErrConfigNotFound() {
  return errs::Error(errs::Kind::kNotFound, std::string(kConfigNotFound), std::string(kConfigNotFound));
}
errs::Error ErrParseConfig() {
  return errs::Error(errs::Kind::kInvalid, std::string(kParseConfig), std::string(kParseConfig));
}
errs::Error ErrAccessTokenExpired() {
  return errs::Error(errs::Kind::kUnauthorized, std::string(kAccessTokenExpired), std::string(kAccessTokenExpired));
}

bool IsConfigNotFound(const std::exception& e) { return errs::HasCode(e, kConfigNotFound); }
bool IsParseConfig(const std::exception& e) { return errs::HasCode(e, kParseConfig); }
// Recognises the expiry in two forms: an error that carries the code itself, and an rclone error
// known only by its message. The message is searched rather than compared, because a backend may
// put its own context in front, as in "failed to get root: ...: couldn't fetch token - ...".
bool IsAccessTokenExpired(const std::exception& e) {
  if (errs::HasCode(e, kAccessTokenExpired)) return true;
  const auto re = FindRcloneError(e);
  return re && re->err_msg.find("couldn't fetch token") != std::string::npos;
}

// FindRcloneError parses this format back, so the prefix, the number and the two characters after
// it must change in both places together. The path is not part of the text and is therefore lost
// on the way.
std::string RcloneError::Text() const { return fmt::format("rclone {}: {}", status, err_msg); }

// Maps the HTTP status to an error kind; statuses not named here, 500 among them, stay internal.
// The code set on the result is the mark FindRcloneError searches for.
errs::Error RcloneError::ToError() const {
  errs::Kind kind = errs::Kind::kInternal;
  if (status == 404) kind = errs::Kind::kNotFound;
  else if (status == 400) kind = errs::Kind::kInvalid;
  else if (status == 401 || status == 403) kind = errs::Kind::kForbidden;
  return errs::Error(kind, Text(), std::string(kRcloneErrorCode));
}

// Walks from the outermost error down its causes to the first one with the rclone code and
// rebuilds status and message from its text. An exception that is not an errs::Error makes the
// cast null, so the loop is skipped and the result is empty.
std::optional<RcloneError> FindRcloneError(const std::exception& e) {
  const auto* err = dynamic_cast<const errs::Error*>(&e);
  for (; err != nullptr; err = err->cause().get()) {
    if (err->code() != kRcloneErrorCode) continue;
    std::string_view text = err->what();
    // The error's own text begins "rclone <status>: ".
    constexpr std::string_view kPrefix = "rclone ";
    const auto at = text.find(kPrefix);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + kPrefix.size());
    RcloneError re;
    // Reads the digits and stops at the colon. For "404: a: b" the pointer ends up 3 characters
    // in, and skipping 2 more for the separator leaves "a: b". An empty message still passes the
    // length check below, as "404: " has exactly 5 characters.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), re.status);
    if (res.ec != std::errc() || text.size() < static_cast<std::size_t>(res.ptr - text.data()) + 2) {
      return std::nullopt;
    }
    re.err_msg = std::string(text.substr(static_cast<std::size_t>(res.ptr - text.data()) + 2));
    return re;
  }
  return std::nullopt;
}

namespace {

// The daemon answers an error with the request it was given ("input"), and
// its own messages may quote the remote's parameters: an error of a call
// must not carry the secrets the call sent.

// A parameter whose value is a secret: a password, key, token or the like,
// and the text handed to core/obscure.
bool IsSecretKey(std::string_view key) {
  return vask::logger::redact::IsSensitiveKey(key) || vask::strings::EqualFoldAscii(key, "clear");
}

// Empty values must stay out of the list: Redact would find an empty string at each position it
// looks at and never finish.
void AddSecret(std::string value, std::vector<std::string>& out) {
  if (!value.empty()) out.push_back(std::move(value));
}

// Every text that a secret value holds: itself and, for a token kept as
// JSON (an object, or a text holding one), each of its texts.
void CollectSecretValue(const json& v, std::vector<std::string>& out, int depth = 0) {
  // Bounds the recursion, which follows both nested values and JSON text held inside strings.
  if (depth > 8) return;
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    AddSecret(text, out);
    // Parsing without exceptions, because an ordinary password is not JSON and simply gives a
    // discarded value. For the text {"access_token":"abc"} the list receives the whole text, its
    // compact dump and "abc", so a message quoting just the inner token is covered too.
    const json inner = json::parse(text, nullptr, false);
    if (inner.is_structured()) CollectSecretValue(inner, out, depth + 1);
    return;
  }
  if (v.is_structured()) {
    // The compact form is added as well as the parts, for a message that quotes the object as a
    // whole.
    AddSecret(v.dump(), out);
    for (const auto& e : v) CollectSecretValue(e, out, depth + 1);
    return;
  }
  // Numbers and booleans are listed by their JSON text, so a password given as the number 1234 is
  // searched for as "1234".
  if (!v.is_null()) AddSecret(v.dump(), out);
}

// The values of secret parameters in a remote given as a connection string
// (":smb,host=h,pass=p:path" or "remote,pass=p:path"); a quoted value
// ('...' or "...", the quote doubled inside) is taken whole.
void CollectConnectionStringSecrets(std::string_view fs, std::vector<std::string>& out) {
  // A leading colon marks a remote without a stored name and is not the end of the head, so the
  // search starts after it. In ":smb,host=h,pass=p:path" the colon found is the one before path.
  const auto colon = fs.find(':', fs.empty() || fs[0] != ':' ? 0 : 1);
  std::string_view head = fs.substr(0, colon == std::string_view::npos ? fs.size() : colon);
  // Parameters exist only if a comma comes before that colon. In "r:a,b" the comma belongs to the
  // path, and nothing is collected.
  std::size_t at = head.find(',');
  if (at == std::string_view::npos) return;
  // At the top of each pass, at stands on the comma before a parameter. The scan runs over fs, not
  // head, because a quoted value may contain the colon at which head was cut.
  while (at != std::string_view::npos && at < fs.size()) {
    const std::size_t key_start = at + 1;
    const std::size_t eq = fs.find_first_of("=,:", key_start);
    if (eq == std::string_view::npos) return;
    const std::string_view key = fs.substr(key_start, eq - key_start);
    std::string value;
    // A key without "=" is a bare flag: value stays empty and the scan goes on from the delimiter
    // that ended the key.
    std::size_t next = eq;
    if (fs[eq] == '=') {
      std::size_t i = eq + 1;
      if (i < fs.size() && (fs[i] == '\'' || fs[i] == '"')) {
        const char quote = fs[i++];
        for (; i < fs.size(); ++i) {
          if (fs[i] == quote) {
            // A doubled quote stands for one quote inside the value, so 'a''b' is collected as
            // a'b; a single one ends the value.
            if (i + 1 < fs.size() && fs[i + 1] == quote) {
              value += quote;
              ++i;
              continue;
            }
            // Steps over the closing quote, so that next points at the comma or colon behind the
            // value.
            ++i;
            break;
          }
          value += fs[i];
        }
        next = i;
      } else {
        // An unquoted value ends at the next comma or colon, or at the end of the text, in which
        // case next is npos and the loop is left below.
        next = fs.find_first_of(",:", i);
        value = std::string(fs.substr(i, (next == std::string_view::npos ? fs.size() : next) - i));
      }
    }
    if (IsSecretKey(key)) AddSecret(std::move(value), out);
    // Only a comma introduces another parameter. A colon here begins the path, where commas and
    // equal signs have no special meaning.
    if (next == std::string_view::npos || next >= fs.size() || fs[next] != ',') return;
    at = next;
  }
}

// Walks a request body. A value under a secret key is taken with everything in it, another string
// is examined as a possible connection string, since fs, srcFs and dstFs may carry passwords that
// way, and other values are searched recursively.
void CollectSecrets(const json& j, std::vector<std::string>& out, int depth = 0) {
  if (depth > 8) return;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretKey(it.key())) {
        CollectSecretValue(it.value(), out);
      } else if (it.value().is_string()) {
        CollectConnectionStringSecrets(it.value().get_ref<const std::string&>(), out);
      } else {
        CollectSecrets(it.value(), out, depth + 1);
      }
    }
  } else if (j.is_array()) {
    for (const auto& e : j) CollectSecrets(e, out, depth + 1);
  }
}

// The secrets a request body carries, longest first (so that a secret that
// holds another goes whole).
std::vector<std::string> SecretsOf(std::string_view body) {
  std::vector<std::string> out;
  // A body that is not JSON, such as the empty one of a call without parameters, gives a discarded
  // value and so an empty list instead of an exception.
  const json j = json::parse(body, nullptr, false);
  if (!j.is_discarded()) CollectSecrets(j, out);
  // Equal lengths are ordered by text, which puts duplicates next to each other; std::unique
  // removes only neighbours.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The text with every occurrence of the secrets replaced.
std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), vask::logger::redact::kRedacted);
      // Continues behind the marker. Searching it again would never end for a secret that happens
      // to be part of the marker's own text.
      at += vask::logger::redact::kRedacted.size();
    }
  }
  return text;
}

// A decoding failure's text without the bytes of the answer the parser
// quotes ("; last read: '...'"): a cut answer may end inside a secret.
std::string DecodeFailureText(std::string_view what, const std::vector<std::string>& secrets) {
  constexpr std::string_view kQuote = "; last read: ";
  if (const auto at = what.find(kQuote); at != std::string_view::npos) what = what.substr(0, at);
  // Type errors have no such quotation, so the remaining text still goes through the replacement.
  return Redact(std::string(what), secrets);
}

// Builds the two-level chain that FindRcloneError expects: "rclone error" on top and the coded
// error with status and message as its cause. Missing or null members keep their defaults, whereas
// a member of the wrong type, like a body that is not an object, gives an uncoded "json unmarshal
// error".
errs::Error DecodeRcloneErr(std::string_view body, const std::vector<std::string>& secrets) {
  RcloneError re;
  try {
    const json j = json::parse(body);
    if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into RcloneError");
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) re.err_msg = it->get<std::string>();
    if (auto it = j.find("status"); it != j.end() && !it->is_null()) re.status = it->get<int>();
    if (auto it = j.find("path"); it != j.end() && !it->is_null()) re.path = it->get<std::string>();
  } catch (const std::exception& e) {
    return errs::Error(errs::Kind::kInternal,
                       fmt::format("json unmarshal error: {}", DecodeFailureText(e.what(), secrets)));
  }
  // Has to come before ToError, which copies err_msg into the error's text.
  re.err_msg = Redact(std::move(re.err_msg), secrets);
  return errs::Error("rclone error", re.ToError());
}

}  // namespace

// Configuration parameters are sent as strings: true becomes "true" and 445 becomes "445".
// Fractions, nulls, arrays and objects are refused rather than sent in a form of our choosing.
std::string CastRawConfigValueToString(std::string_view key, const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_string()) return v.get<std::string>();
  // The value of a secret parameter is not shown.
  throw errs::Invalid(fmt::format("bad config: can not convert value {} to string",
                                  IsSecretKey(key) ? std::string(vask::logger::redact::kRedacted) : v.dump()));
}

errs::Error DecodeRcloneErr(std::string_view body) { return DecodeRcloneErr(body, {}); }

// ---- options -------------------------------------------------------------

CreateConfigOption WithCreateConfigParameter(std::string key, std::string value) {
  // The leading false sends the pair to "parameters" and true sends it to "opt", in
  // CreateConfigBody as in UpdateConfigBody.
  return {false, std::move(key), std::move(value)};
}
// The value is stored as JSON text and parsed again when the body is built, which preserves its
// type: 3 arrives as the number 3, not as "3".
CreateConfigOption WithCreateConfigOpt(std::string key, const json& value) { return {true, std::move(key), value.dump()}; }
CreateConfigOption WithCreateConfigNonInteractive() { return WithCreateConfigOpt("nonInteractive", true); }
CreateConfigOption WithCreateConfigObscure() { return WithCreateConfigOpt("obscure", true); }
CreateConfigOption WithCreateConfigNoObscure() { return WithCreateConfigOpt("noObscure", true); }

UpdateConfigOption WithUpdateConfigParameter(std::string key, std::string value) {
  return {false, std::move(key), std::move(value)};
}
UpdateConfigOption WithSMBUpdateHost(std::string host) { return WithUpdateConfigParameter("host", std::move(host)); }
UpdateConfigOption WithSMBUpdateUser(std::string user) { return WithUpdateConfigParameter("user", std::move(user)); }
UpdateConfigOption WithSMBUpdatePass(std::string pass) { return WithUpdateConfigParameter("pass", std::move(pass)); }
// Converted to text here, because an update takes parameters as strings and does not run them
// through CastRawConfigValueToString.
UpdateConfigOption WithSMBUpdatePort(int port) { return WithUpdateConfigParameter("port", std::to_string(port)); }
UpdateConfigOption WithUpdateConfigOpt(std::string key, const json& value) { return {true, std::move(key), value.dump()}; }
UpdateConfigOption WithUpdateConfigNonInteractive() { return WithUpdateConfigOpt("nonInteractive", true); }
UpdateConfigOption WithUpdateConfigObscure() { return WithUpdateConfigOpt("obscure", true); }
UpdateConfigOption WithUpdateConfigNoObscure() { return WithUpdateConfigOpt("noObscure", true); }

namespace {

// Takes the parameters at the moment the option is made, so the option holds no reference to the
// OverwriteRemote. An empty map gives "{}", which differs from the empty string ListBody reads as
// no overwrite.
std::string ParametersJSON(const OverwriteRemote& o) {
  json m = json::object();
  for (const auto& [k, v] : o.OverwriteRemoteParameters()) m[k] = v;
  return m.dump();
}

// "fs" replaced by the overwrite map, or merged into an earlier one.
void MergeFs(json& body, const char* member, const std::string& overwrite_json) {
  json o = json::parse(overwrite_json);
  json& fs = body[member];
  // The member starts as a plain remote string, which the first overwrite replaces entirely. Later
  // ones find an object and are merged key by key, the later value winning: host h1 followed by
  // host h2 leaves h2, and keys set only by the first stay.
  if (!fs.is_object()) {
    fs = std::move(o);
    return;
  }
  for (auto it = o.begin(); it != o.end(); ++it) fs[it.key()] = it.value();
}

}  // namespace

// The flag is optional in the record, so an explicit false is sent as "dirsOnly":false, while
// options that do not concern it leave it unset.
ListOption ListDirsOnly(bool dirs_only) { return {dirs_only, {}}; }
ListOption WithListOverwriteRemote(const OverwriteRemote& o) { return {std::nullopt, ParametersJSON(o)}; }
MkdirOption WithMkdirOverwriteRemote(const OverwriteRemote& o) { return {ParametersJSON(o)}; }
AboutOption WithAboutOverwriteRemote(const OverwriteRemote& o) { return {ParametersJSON(o)}; }
SyncOption WithSyncOverwriteRemote(const OverwriteRemote& o) { return {ParametersJSON(o)}; }
MoveOption WithMoveOverwriteRemote(const OverwriteRemote& src, const OverwriteRemote& dst) {
  return {MoveOption::Kind::kOverwrite, ParametersJSON(src), ParametersJSON(dst), false};
}
MoveOption MoveOptionCreateEmptySrcDirs(bool v) { return {MoveOption::Kind::kCreateEmptySrcDirs, {}, {}, v}; }
MoveOption MoveOptionDeleteEmptySrcDirs(bool v) { return {MoveOption::Kind::kDeleteEmptySrcDirs, {}, {}, v}; }

// ---- bodies --------------------------------------------------------------

std::string CreateConfigBody(const std::string& name, const RawConfig& raw,
                             const std::vector<CreateConfigOption>& opts) {
  // Conversion, and the test for a type after it, happen before any option is applied. A bad
  // configuration therefore throws while the body is built and nothing is posted.
  json params = json::object();
  for (const auto& [k, v] : raw) {
    try {
      params[k] = CastRawConfigValueToString(k, v);
    } catch (const std::exception& e) {
      // Names the parameter that failed and keeps the cast's error as the cause; the cast has
      // already hidden the value if the key is a secret one.
      throw errs::Error(errs::Kind::kInvalid, fmt::format("parameter {}", k), e);
    }
  }
  if (!params.contains("type")) throw errs::Invalid("missing type in config");
  json body = json::object();
  // The type belongs beside the name at the top level, so it is moved out of the parameters. This
  // precedes the options, which is why an option named "type" stays a parameter and cannot change
  // the type of the remote.
  body["type"] = params["type"];
  params.erase("type");
  body["name"] = name;
  json opt = json::object();
  for (const auto& o : opts) {
    if (o.opt) opt[o.key] = json::parse(o.value);
    else params[o.key] = o.value;
  }
  body["parameters"] = std::move(params);
  // Sent only when some option filled it, unlike in UpdateConfigBody, where "opt" and "parameters"
  // are present even if empty.
  if (!opt.empty()) body["opt"] = std::move(opt);
  return body.dump();
}

std::string UpdateConfigBody(const std::string& name, const std::vector<UpdateConfigOption>& opts) {
  json params = json::object(), opt = json::object();
  // Options apply in order, so a repeated key keeps its last value.
  for (const auto& o : opts) {
    if (o.opt) opt[o.key] = json::parse(o.value);
    else params[o.key] = o.value;
  }
  return json{{"name", name}, {"parameters", std::move(params)}, {"opt", std::move(opt)}}.dump();
}

// Serves both List and Stat. Repeated overwrites are merged, and the last dirs-only flag counts.
std::string ListBody(const std::string& fs, const std::string& remote, const std::vector<ListOption>& opts) {
  json body = {{"fs", fs}, {"remote", remote}, {"opt", json::object()}, {"_config", json::object()}};
  for (const auto& o : opts) {
    if (o.dirs_only) body["opt"]["dirsOnly"] = *o.dirs_only;
    if (!o.overwrite_json.empty()) MergeFs(body, "fs", o.overwrite_json);
  }
  return body.dump();
}

std::string MkdirBody(const std::string& fs, const std::string& remote, const std::vector<MkdirOption>& opts) {
  json body = {{"fs", fs}, {"remote", remote}, {"opt", json::object()}};
  for (const auto& o : opts) MergeFs(body, "fs", o.overwrite_json);
  return body.dump();
}

std::string AboutBody(const std::string& fs, const std::vector<AboutOption>& opts) {
  json body = {{"fs", fs}};
  // Replaces the whole value, so with several overwrites only the last takes effect, unlike in
  // ListBody and MkdirBody, which merge them.
  for (const auto& o : opts) body["fs"] = json::parse(o.overwrite_json);
  return body.dump();
}

std::string SyncBody(const std::string& src_fs, const std::string& dst_fs, const std::vector<SyncOption>& opts) {
  json body = {{"srcFs", src_fs}, {"dstFs", dst_fs}};
  // Overwrites the destination alone; the source remains the string that was passed in. Copy and
  // Sync share this body.
  for (const auto& o : opts) body["dstFs"] = json::parse(o.overwrite_json);
  return body.dump();
}

std::string MoveBody(const std::string& src_fs, const std::string& dst_fs, const std::vector<MoveOption>& opts) {
  json body = {{"srcFs", src_fs}, {"dstFs", dst_fs}, {"opt", json::object()}};
  for (const auto& o : opts) {
    switch (o.kind) {
      case MoveOption::Kind::kOverwrite:
        // Both sides are replaced together, so neither of the original remote strings is sent once
        // this option is given.
        body["srcFs"] = json::parse(o.src_json);
        body["dstFs"] = json::parse(o.dst_json);
        break;
      // The two flags sit at the top level of the body, not inside "opt", and are left out unless
      // the option was given.
      case MoveOption::Kind::kCreateEmptySrcDirs: body["createEmptySrcDirs"] = o.flag; break;
      case MoveOption::Kind::kDeleteEmptySrcDirs: body["deleteEmptySrcDirs"] = o.flag; break;
    }
  }
  return body.dump();
}

// ---- answers -------------------------------------------------------------

namespace {

// The member of an object whose name equals `name` ignoring case.
const json* Member(const json& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A null member counts as missing, so callers need a single test for both. Ignoring case lets
    // the name "Total" match an answer's "total".
    if (vask::strings::EqualFoldAscii(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

template <typename T>
void Read(const json& j, std::string_view name, T& out) {
  // A missing member leaves out as it was, normally at its default. One of the wrong type makes
  // get throw, which Decode turns into an error.
  if (const json* m = Member(j, name)) out = m->get<T>();
}

void ReadTime(const json& j, std::string_view name, TimePoint& out) {
  if (const json* m = Member(j, name)) {
    // The parsed time is converted to the resolution of TimePoint before it is stored.
    out = std::chrono::time_point_cast<TimePoint::duration>(vask::timeutil::ParseRFC3339(m->get<std::string>()));
  }
}

DirEntry DecodeDirEntry(const json& j) {
  if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into DirEntry");
  DirEntry d;
  Read(j, "Path", d.path);
  Read(j, "Name", d.name);
  Read(j, "Size", d.size);
  Read(j, "MimeType", d.mime_type);
  ReadTime(j, "ModTime", d.mod_time);
  Read(j, "IsDir", d.is_dir);
  json remain = json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    // These names must match the members read above. One missing here would show up both in its
    // field and in remain_json.
    for (std::string_view k : {"Path", "Name", "Size", "MimeType", "ModTime", "IsDir"}) {
      if (vask::strings::EqualFoldAscii(it.key(), k)) known = true;
    }
    if (!known) remain[it.key()] = it.value();
  }
  // remain_json stays untouched when the answer held nothing beyond the known members, so it is
  // not "{}" in that case.
  if (!remain.empty()) d.remain_json = remain.dump();
  return d;
}

json ParseObject(const std::string& body) {
  json j = json::parse(body);
  if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into object");
  return j;
}

// A decoding failure, as it is or under a context phrase. The answer may
// hold stored secrets (config/get, config/dump): its bytes are not quoted.
template <typename F>
auto Decode(const std::string& body, const char* context, F&& f) -> decltype(f(json())) {
  // Covers parsing, the test for an object and the conversions inside f, so a malformed answer is
  // reported the same way whichever step notices it.
  try {
    return f(ParseObject(body));
  } catch (const errs::Error&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = fmt::format("json unmarshal error: {}", DecodeFailureText(e.what(), {}));
    // Without a context the text stands alone; with one it reads, for example, "decode job list:
    // json unmarshal error: ...".
    if (context == nullptr) throw errs::Internal(text);
    throw errs::Internal(fmt::format("{}: {}", context, text));
  }
}

// ---- transport -----------------------------------------------------------

class Client final : public RcloneClient {
 public:
  Client(std::string sock, std::chrono::milliseconds dial) : sock_(std::move(sock)), dial_(dial) {}

  About GetAbout(const Ctx& ctx, const std::string& fs, const std::vector<AboutOption>& opts) override {
    const std::string body = Post(ctx, "operations/about", AboutBody(fs, opts), true);
    return Decode(body, nullptr, [](const json& j) {
      About a;
      Read(j, "Total", a.total);
      Read(j, "Used", a.used);
      Read(j, "Free", a.free);
      Read(j, "Trashed", a.trashed);
      Read(j, "Other", a.other);
      return a;
    });
  }
  // Passes no body at all, which makes Post leave out the JSON content type; calls without
  // parameters elsewhere send "{}".
  void ClearFSCache(const Ctx& ctx) override { Post(ctx, "fscache/clear", std::nullopt, false); }
  void Copy(const Ctx& ctx, const std::string& src, const std::string& dst,
            const std::vector<SyncOption>& opts) override {
    Post(ctx, "sync/copy", SyncBody(src, dst, opts), false);
  }
  void CreateConfig(const Ctx& ctx, const std::string& name, const RawConfig& raw,
                    const std::vector<CreateConfigOption>& opts) override {
    // The body is built before Post is entered, so a configuration it rejects never reaches the
    // daemon.
    Post(ctx, "config/create", CreateConfigBody(name, raw, opts), false);
  }
  void DeleteConfig(const Ctx& ctx, const std::string& name) override {
    Post(ctx, "config/delete", json{{"name", name}}.dump(), false);
  }
  std::map<std::string, RawConfig> GetAllConfigs(const Ctx& ctx) override {
    const std::string body = Post(ctx, "config/dump", "{}", true);
    return Decode(body, nullptr, [](const json& j) {
      std::map<std::string, RawConfig> out;
      for (auto it = j.begin(); it != j.end(); ++it) {
        // One remote that is not an object fails the whole call instead of being left out of the
        // map. The message does not quote the value, which might hold a password.
        if (!it->is_object()) throw std::runtime_error("cannot unmarshal into RawConfig");
        RawConfig c;
        for (auto kv = it->begin(); kv != it->end(); ++kv) c[kv.key()] = kv.value();
        out[it.key()] = std::move(c);
      }
      return out;
    });
  }
  RawConfig GetConfig(const Ctx& ctx, const std::string& name) override {
    const std::string body = Post(ctx, "config/get", json{{"name", name}}.dump(), true);
    RawConfig c = Decode(body, nullptr, [](const json& j) {
      RawConfig c;
      for (auto it = j.begin(); it != j.end(); ++it) c[it.key()] = it.value();
      return c;
    });
    // An answer without any member is how an unknown name shows itself here, since the call as
    // such succeeded.
    if (c.empty()) throw ErrConfigNotFound();
    return c;
  }
  void GroupJobsStop(const Ctx& ctx, const std::string& group) override {
    Post(ctx, "job/stopgroup", json{{"group", group}}.dump(), false);
  }
  std::vector<std::string> GroupList(const Ctx& ctx) override {
    const std::string body = Post(ctx, "core/group-list", "{}", true);
    return Decode(body, "decode group list", [](const json& j) {
      std::vector<std::string> out;
      Read(j, "Groups", out);
      return out;
    });
  }
  GroupStats GetGroupStats(const Ctx& ctx, const std::string& group) override {
    const std::string body = Post(ctx, "core/stats", json{{"group", group}}.dump(), true);
    return Decode(body, "decode status", [](const json& j) {
      GroupStats s;
      Read(j, "Bytes", s.bytes);
      Read(j, "Checks", s.checks);
      Read(j, "Deletes", s.deletes);
      Read(j, "Renames", s.renames);
      Read(j, "ElapsedTime", s.elapsed_time);
      // Set only if the answer holds a value, so a missing or null ETA stays distinct from zero.
      if (const json* m = Member(j, "ETA")) s.eta = m->get<double>();
      Read(j, "Errors", s.errors);
      Read(j, "FatalError", s.fatal_error);
      Read(j, "RetryError", s.retry_error);
      if (const json* m = Member(j, "LastError")) s.last_error = m->get<std::string>();
      Read(j, "ServerSideCopies", s.server_side_copies);
      Read(j, "ServerSideCopyBytes", s.server_side_copy_bytes);
      Read(j, "ServerSideMoves", s.server_side_moves);
      Read(j, "ServerSideMoveBytes", s.server_side_move_bytes);
      Read(j, "Speed", s.speed);
      Read(j, "TotalBytes", s.total_bytes);
      Read(j, "TotalChecks", s.total_checks);
      Read(j, "TotalTransfers", s.total_transfers);
      Read(j, "TransferTime", s.transfer_time);
      Read(j, "Transfers", s.transfers);
      // Kept as JSON text without being decoded, so its inner form is not checked here.
      if (const json* m = Member(j, "Transferring")) s.transferring_json = m->dump();
      return s;
    });
  }
  void GroupStatsDelete(const Ctx& ctx, const std::string& group) override {
    Post(ctx, "core/stats-delete", json{{"group", group}}.dump(), false);
  }
  std::vector<int> JobList(const Ctx& ctx) override {
    const std::string body = Post(ctx, "job/list", "{}", true);
    return Decode(body, "decode job list", [](const json& j) {
      std::vector<int> out;
      Read(j, "Jobids", out);
      return out;
    });
  }
  JobStatus GetJobStatus(const Ctx& ctx, int job_id) override {
    const std::string body = Post(ctx, "job/status", json{{"jobid", job_id}}.dump(), true);
    return Decode(body, "decode job status", [](const json& j) {
      JobStatus s;
      Read(j, "ID", s.id);
      Read(j, "Group", s.group);
      ReadTime(j, "StartTime", s.start_time);
      ReadTime(j, "EndTime", s.end_time);
      Read(j, "Error", s.error);
      Read(j, "Finished", s.finished);
      Read(j, "Success", s.success);
      Read(j, "Duration", s.duration);
      // A string is taken without its quotes, and any other value is kept as its JSON text.
      if (const json* m = Member(j, "Progress")) s.progress = m->is_string() ? m->get<std::string>() : m->dump();
      return s;
    });
  }
  void JobStop(const Ctx& ctx, int job_id) override { Post(ctx, "job/stop", json{{"jobid", job_id}}.dump(), false); }
  std::vector<DirEntry> List(const Ctx& ctx, const std::string& fs, const std::string& remote,
                             const std::vector<ListOption>& opts) override {
    const std::string body = Post(ctx, "operations/list", ListBody(fs, remote, opts), true);
    return Decode(body, nullptr, [](const json& j) {
      std::vector<DirEntry> out;
      // An answer with no list, or a null one, gives an empty result, but a list of another type
      // is an error.
      if (const json* l = Member(j, "List")) {
        if (!l->is_array()) throw std::runtime_error("list is not an array");
        for (const auto& e : *l) out.push_back(DecodeDirEntry(e));
      }
      return out;
    });
  }
  void Mkdir(const Ctx& ctx, const std::string& fs, const std::string& remote,
             const std::vector<MkdirOption>& opts) override {
    Post(ctx, "operations/mkdir", MkdirBody(fs, remote, opts), false);
  }
  void Move(const Ctx& ctx, const std::string& src, const std::string& dst,
            const std::vector<MoveOption>& opts) override {
    Post(ctx, "sync/move", MoveBody(src, dst, opts), false);
  }
  std::string Obscure(const Ctx& ctx, const std::string& clear) override {
    // The text travels under "clear", a name IsSecretKey knows, so an error answer that repeats it
    // is redacted.
    const std::string body = Post(ctx, "core/obscure", json{{"clear", clear}}.dump(), true);
    return Decode(body, nullptr, [](const json& j) {
      std::string out;
      Read(j, "Obscured", out);
      return out;
    });
  }
  std::optional<DirEntry> Stat(const Ctx& ctx, const std::string& fs, const std::string& remote,
                               const std::vector<ListOption>& opts) override {
    const std::string body = Post(ctx, "operations/stat", ListBody(fs, remote, opts), true);
    return Decode(body, nullptr, [](const json& j) -> std::optional<DirEntry> {
      const json* item = Member(j, "Item");
      // A null or missing item means that nothing exists at that path and is an ordinary result;
      // failures of the call itself are thrown.
      if (item == nullptr) return std::nullopt;
      return DecodeDirEntry(*item);
    });
  }
  void Sync(const Ctx& ctx, const std::string& src, const std::string& dst,
            const std::vector<SyncOption>& opts) override {
    Post(ctx, "sync/sync", SyncBody(src, dst, opts), false);
  }
  void UpdateConfig(const Ctx& ctx, const std::string& name, const std::vector<UpdateConfigOption>& opts) override {
    Post(ctx, "config/update", UpdateConfigBody(name, opts), false);
  }

 private:
  // One POST; the answer body on 200 when `want_body`, otherwise nothing.
  std::string Post(const Ctx& ctx, const char* command, const std::optional<std::string>& body, bool want_body) {
    namespace transfer = vask::http::client;
    // The host name only completes the URL, as the connection is made to the socket set on the
    // next line.
    transfer::Request req{.method = "POST", .url = std::string("http://localhost/") + command};
    req.unix_socket = sock_;
    req.body = body.value_or("");
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    req.connect_timeout = dial_;
    req.max_body = kMaxAnswerBytes;
    req.pool = &connections_;
    if (const auto dl = ctx.Deadline()) {
      // The cast drops fractions of a millisecond, so 0.9 ms left becomes 0 and counts as expired.
      // Such a call fails here without sending anything. Without a deadline, the request keeps its
      // default timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - vask::ctx::Context::Clock::now());
      if (left.count() <= 0) {
        throw errs::Error(errs::Kind::kTimeout, "request: context deadline exceeded",
                          std::string(errs::codes::kDeadlineExceeded));
      }
      req.timeout = left;
    }
    transfer::Response resp;
    try {
      resp = transfer::Perform(ctx, req);
    } catch (const transfer::TransferError& e) {
      if (e.failure() == transfer::Failure::kTooLarge) {
        throw errs::Internal(fmt::format("request: answer longer than {} bytes", kMaxAnswerBytes));
      }
      if (e.failure() == transfer::Failure::kInternal) throw errs::Internal("request: curl init failed");
      // Tested before the timeouts, so that a call stopped on request is reported as canceled even
      // if its deadline has passed as well.
      if (ctx.StopToken().stop_requested()) {
        throw errs::Error(errs::Kind::kCanceled, "request: context canceled",
                          std::string(errs::codes::kContextCanceled));
      }
      // The context's end past its deadline is the call's time-out.
      if (e.failure() == transfer::Failure::kCanceled || (e.failure() == transfer::Failure::kTimeout && ctx.Done())) {
        throw errs::Error(errs::Kind::kTimeout, "request: context deadline exceeded",
                          std::string(errs::codes::kDeadlineExceeded));
      }
      // What remains, such as a refused connection or a connect timeout while the context is still
      // running, is reported as the daemon being unavailable.
      throw errs::Unavailable(fmt::format("request: {}", e.curl_text()));
    }
    // The secrets are gathered from the body just sent, and only on this path, so successful calls
    // do not pay for parsing it again.
    if (resp.status != 200) throw DecodeRcloneErr(resp.body, SecretsOf(req.body.value_or("")));
    // Callers that pass false ignore the result, so the answer is dropped without being decoded.
    return want_body ? std::move(resp.body) : std::string();
  }

  const std::string sock_;
  const std::chrono::milliseconds dial_;
  // Keeps the daemon's connections open between calls.
  vask::http::client::ConnectionPool connections_;
};

}  // namespace

// Stores the path and timeout without connecting, so a wrong path or an absent daemon first shows
// as an error of the first call.
std::unique_ptr<RcloneClient> NewRcloneClient(std::string sock_path, std::chrono::milliseconds dial_timeout) {
  return std::make_unique<Client>(std::move(sock_path), dial_timeout);
}

}  // namespace sundrel::rclone
