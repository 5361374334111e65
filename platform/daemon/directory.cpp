/*
 * Plays the console's user directory over HTTP on loopback. Users, groups, assignments and
 * password hashes live in the shared model under one root, while readable credentials, canned
 * replies, recorded requests and box messages are members guarded by mu_. Endpoints are registered
 * through Route, which records the request and may answer with a canned reply before the real
 * handler gets it. A change to a user or group is stored under the lock first, and announced to
 * the console core or the message box after the lock is released. The control routes at the end
 * steer the running service, found through the daemon.
 */
#include "platform/daemon/directory.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "internal/model/uuid/uuid.h"
#include "platform/daemon/hosted.h"
#include "platform/daemon/json_http.h"
#include "platform/daemon/message_box.h"
#include "platform/ncore/standin.h"
#include "vask/errors/error.h"
#include "vask/logger/redact/redact.h"
#include "vask/strings/strings.h"

namespace sundrel::platform::daemon {

namespace {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

// The pointer in the shared model under which the directory's records lie: Pointer("users") gives
// "/directory/users". The control API's /model route can therefore read and plant them too, which
// is why readers below tolerate odd shapes.
constexpr const char* kRoot = "/directory";
// Codes carried in the reply body beside the HTTP status: an unknown user answers 404 with code
// 404001, a failed login 401 with code 430001.
constexpr std::int64_t kCodeOK = 1;
constexpr std::int64_t kCodeNotFound = 404001;
constexpr std::int64_t kCodeBadRequest = 400001;
constexpr std::int64_t kCodeWrongPassword = 430001;
constexpr const char* kBoxNamespace = "nlp";

std::string Pointer(const char* leaf) { return std::string(kRoot) + "/" + leaf; }

// These defaults answer while the model holds nothing at their place. A stored value replaces the
// identity settings, service status or info default as a whole, so a partial value is sent as it
// stands.
json DefaultIdentitySettings() { return {{"auto_send_email", true}}; }
json DefaultServiceStatus() { return {{"drive", {{"enabled", true}}}}; }
json DefaultInfo() {
  return {{"features", json::array()},
          {"nid_adopted", false},
          {"nid", {{"agent_id", ""}, {"env", {{"name", "prod"}, {"admin_portal", ""}}}, {"keep_users", false}}},
          {"build", {{"version", "0.0.0-standin"}}}};
}
// Unlike the defaults above, this one is merged with what is stored: {"registered": false} in the
// model still leaves empty lists for the records and users.
json DefaultAD() {
  return {{"registered", true}, {"config", nullptr}, {"import_records", json::array()}, {"users", json::array()}};
}

void Envelope(ResponseWriter& w, int status, std::int64_t code, const std::string& msg, const json& data = nullptr,
              const std::string& error = "") {
  json j = {{"code", code}, {"msg", msg}};
  // Null means no data and the field is left out, whereas an empty list is not null and is sent as
  // [].
  if (!data.is_null()) j["data"] = data;
  if (!error.empty()) j["error"] = error;
  ReplyJSON(w, status, j);
}

// Answers HTTP 200 for failures too; the outcome is told by the code in the body, 1 for success
// and 404 for an unregistered directory. The four standard fields are written after those in
// extra, so they win on a clash.
void DirectoryEnvelope(ResponseWriter& w, std::int64_t code, const std::string& code_s, const std::string& msg,
                       const json& data, json extra = json::object()) {
  extra["code"] = code;
  extra["codeS"] = code_s;
  extra["msg"] = msg;
  extra["data"] = data;
  ReplyJSON(w, 200, extra);
}

std::string HashPassword(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  // The result is a terminated string that carries its own random salt and cost settings. Hashing
  // the same password twice therefore gives different texts, and hashes must be compared with
  // CheckPassword, not with ==. A non-zero result usually means the memory for the hash could not
  // be had.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_MIN) != 0) {
    throw vask::errors::Internal("password hash failed");
  }
  return out;
}

bool CheckPassword(const std::string& hash, const std::string& password) {
  // Salt and costs are read from the hash itself, so changing the limits in HashPassword leaves
  // stored hashes valid.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The request body as it may be kept: JSON with every sensitive key
// redacted, or only its size.
json KeptBody(const std::string& body) {
  if (body.empty()) return nullptr;
  json parsed = json::parse(body, nullptr, false);
  // Text that is not JSON has no keys to redact by, so only its length is kept.
  if (parsed.is_discarded()) return {{"bytes", body.size()}};
  // Wrapped in an object so that a body which is a list or a bare value can pass through the
  // redactor in the same way, then unwrapped. If what comes back is not a JSON object, null is
  // kept in place of the body.
  json wrapped = json::parse(vask::logger::redact::Run(json{{"body", parsed}}), nullptr, false);
  return wrapped.is_object() ? wrapped["body"] : json(nullptr);
}

// Turns an absent or misshapen value into an empty object, so callers can look up keys and loop
// without checks. It returns a copy: an edit reaches the model only through a later Set.
json Object(const json& j) { return j.is_object() ? j : json::object(); }

// The scope that makes a directory user a drive manager.
constexpr const char* kDriveManageScope = "manage:controller:drive";

// One role with system_key "owner" is enough. A record without roles, or whose roles are not a
// list, is not an owner.
bool IsOwnerRecord(const json& user) {
  const json roles = Object(user).value("roles", json::array());
  if (!roles.is_array()) return false;
  return std::any_of(roles.begin(), roles.end(),
                     [](const json& r) { return r.is_object() && r.value("system_key", "") == "owner"; });
}

// The paged slice of a list (pages from 1).
json Page(const json& list, long long page_num, long long page_size) {
  json out = json::array();
  if (!list.is_array() || page_num < 1 || page_size < 1) return out;
  // With five entries and pages of two, page 2 starts at index 2 and gives entries 2 and 3, page 3
  // gives entry 4 alone, and page 4 starts at index 6, past the end, and is empty.
  std::size_t from = static_cast<std::size_t>((page_num - 1) * page_size);
  for (std::size_t i = from; i < list.size() && i < from + static_cast<std::size_t>(page_size); ++i) {
    out.push_back(list[i]);
  }
  return out;
}

long long IntParam(const Request& r, std::string_view name) {
  auto v = QueryParam(r, name);
  // An absent parameter counts as 0, which Page answers with an empty list.
  if (!v) return 0;
  long long n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The parse must use up the whole text: "12" passes, while "12x", an empty value and a number
  // too large for the type are refused.
  if (ec != std::errc() || p != v->data() + v->size()) throw vask::errors::Invalid(fmt::format("{} is not a number", name));
  return n;
}

// A substring search without regard to ASCII case: "an" finds a user whose first name is "Dana".
// One matching field suffices, and an empty condition matches everyone.
bool Matches(const json& user, const std::string& condition) {
  if (condition.empty()) return true;
  std::string needle = vask::strings::ToLowerAscii(condition);
  for (const char* key : {"username", "first_name", "last_name", "full_name", "email", "user_email"}) {
    if (vask::strings::ToLowerAscii(Object(user).value(key, "")).find(needle) != std::string::npos) return true;
  }
  return false;
}

// The text under a key of a record, "" when absent or not a text.
std::string TextOf(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first and last names joined by a blank, trimmed: the full name the
// directory keeps for a user whose record names none of its own.
std::string JoinedName(const std::string& first, const std::string& last) {
  // The blank goes in only when both parts are present: "Ann" and "Lee" give "Ann Lee", "Ann" and
  // "" give "Ann". Parts made of blanks alone end as "", which StoreUser takes as having no full
  // name.
  std::string full = first.empty() || last.empty() ? first + last : first + " " + last;
  const auto begin = full.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return full.substr(begin, full.find_last_not_of(' ') - begin + 1);
}

// Why the directory refuses a login password, or nothing when it takes it:
// 12 to 64 characters, each an ASCII letter or digit, one of the punctuation
// marks below, an en or em dash, an ellipsis or a bullet, with at least one
// capital letter, one small letter and one digit.
std::optional<std::string> PasswordRefusal(std::string_view password) {
  static constexpr std::string_view kPunctuation = "!,:;<>\"'/&#~*()[]{}-.?\\@^|";
  // The four characters beyond ASCII, in UTF-8.
  static constexpr std::string_view kWide[] = {"\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\xA6", "\xE2\x80\xA2"};
  // Counts characters, not bytes, since each turn of the loop takes one character, of one byte or
  // of three. "Abcdefghij1" followed by an en dash is 14 bytes but 12 characters, and so long
  // enough.
  std::size_t count = 0;
  bool upper = false, lower = false, digit = false;
  for (std::size_t i = 0; i < password.size(); ++count) {
    const char c = password[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // substr stops at the end of the text, so a sequence cut short yields fewer than three
      // bytes, matches none of the four and is refused.
      const std::string_view rest = password.substr(i, 3);
      if (std::find(std::begin(kWide), std::end(kWide), rest) == std::end(kWide)) {
        return "a password holds only letters, digits and the allowed punctuation";
      }
      i += 3;
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (kPunctuation.find(c) == std::string_view::npos) {
      return "a password holds only letters, digits and the allowed punctuation";
    }
    ++i;
  }
  // Length and the required kinds are judged after the loop, so a forbidden character is the
  // reason given even when the password is also too short.
  if (count < 12 || count > 64) return "a password has 12 to 64 characters";
  if (!upper || !lower || !digit) return "a password needs a capital letter, a small letter and a digit";
  return std::nullopt;
}

}  // namespace

DirectoryService::DirectoryService(const ServiceEnv& env, Daemon& daemon)
    : HttpService(env, Listen{.port = kDirectoryPort}), daemon_(daemon) {
  // Must succeed before the first hash is made. A positive result means the library was
  // initialized earlier in this process, so only a negative one is a failure.
  if (sodium_init() < 0) throw vask::errors::Internal("libsodium failed to start");
  AddRoutes();
}

void DirectoryService::Reset() {
  std::lock_guard lock(mu_);
  // Clears just what the service keeps beside the model. The users, groups and hashes go when
  // Daemon::Reset empties the model, which it does before it calls this.
  credentials_.clear();
  replies_.clear();
  requests_.clear();
  box_.clear();
}

json DirectoryService::Endpoints() const {
  return {{"address", fmt::format("127.0.0.1:{}", kDirectoryPort)}, {"port", kDirectoryPort}};
}

json DirectoryService::ConfigSections() const { return {{"nlpgo", {{"port", kDirectoryPort}}}}; }

// Returns a copy of the whole user map, keyed by id, and takes no lock. The callers here hold mu_,
// so that a read, an edit and the write back are not mixed with another request's.
json DirectoryService::Users() const { return Object(env().model.Get(Pointer("users"))); }

// The caller holds mu_. With merge the new fields are laid over the stored record; without it the
// record starts empty. The record as stored is returned, without the password.
json DirectoryService::StoreUser(const std::string& id, json user, bool merge) {
  if (!user.is_object()) throw vask::errors::Invalid("a user must be an object");
  json users = Users();
  json stored = merge && users.contains(id) ? users[id] : json::object();
  if (user.contains("password")) {
    const json& pw = user["password"];
    if (!pw.is_string()) throw vask::errors::Invalid("password must be a text");
    // A password given in clear is kept only as a hash under a separate pointer and removed from
    // the record, so user replies do not contain it. An empty password is removed as well, but
    // leaves the present hash as it was.
    if (!pw.get<std::string>().empty()) {
      json hashes = Object(env().model.Get(Pointer("password_hashes")));
      hashes[id] = HashPassword(pw.get<std::string>());
      env().model.Set(Pointer("password_hashes"), hashes);
    }
    user.erase("password");
  }
  const std::string previous_full_name = TextOf(stored, "full_name");
  // Merges top-level fields only: a nested object or list in the request replaces the stored one
  // whole. Fields the request does not name stay.
  for (auto& [k, v] : user.items()) stored[k] = v;
  // A change of the names carries the full name along, unless it names a
  // new one of its own (a record read, renamed and written back still holds
  // the old full name).
  const bool own_full_name = user.contains("full_name") && TextOf(user, "full_name") != previous_full_name;
  // With "Ann Lee" stored, a first_name of "Bea" makes the full name "Bea Lee", also when the
  // request repeats "Ann Lee" as full_name. A request that brings "B. Lee" keeps that text
  // instead.
  if (!own_full_name && (user.contains("first_name") || user.contains("last_name"))) {
    const std::string full = JoinedName(TextOf(stored, "first_name"), TextOf(stored, "last_name"));
    if (full.empty()) {
      stored.erase("full_name");
    } else {
      stored["full_name"] = full;
    }
  }
  // Written after the merge, so a unique_id in the request cannot make the record disagree with
  // the key it is stored under.
  stored["unique_id"] = id;
  users[id] = stored;
  env().model.Set(Pointer("users"), users);
  return stored;
}

json DirectoryService::PutUser(const std::string& id, const json& user) {
  json stored;
  bool existed = false;
  {
    std::lock_guard lock(mu_);
    // Looked up under the same lock as the write, so "add" or "update" describes this very change
    // even when two requests name the same new id.
    existed = Users().contains(id);
    stored = StoreUser(id, user, true);
  }
  // Outside the lock, because it calls into the daemon and another service, which should not wait
  // on this service's mutex or run while it is held.
  Changed(existed ? "update" : "add", stored);
  return stored;
}

ConsoleRole ParseConsoleRole(const std::string& text) {
  if (text == "owner") return ConsoleRole::kOwner;
  if (text == "administrator") return ConsoleRole::kAdministrator;
  if (text == "user") return ConsoleRole::kUser;
  throw vask::errors::Invalid(fmt::format("role must be owner, administrator or user, not \"{}\"", text));
}

json DirectoryService::AddUser(const std::string& username, ConsoleRole role, const std::string& password) {
  if (username.empty()) throw vask::errors::Invalid("a user needs a user name");
  // The parameter is an unsigned char so that bytes of UTF-8 letters, from 0x80 up, are not taken
  // as negative numbers below 0x20. Such names are accepted; tabs, line breaks and DEL are not.
  if (std::any_of(username.begin(), username.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    throw vask::errors::Invalid("a user name has no control characters");
  }
  // An empty password is allowed and creates a user with neither a hash nor a local credential,
  // for whom VerifyUserPassword answers 401.
  if (!password.empty()) {
    if (auto refusal = PasswordRefusal(password)) throw vask::errors::Invalid(*refusal);
  }
  const std::string id = model::Uuid::NewRandom().String();
  // Giving first_name the user name lets StoreUser derive full_name from it: adding "dana" stores
  // the full name "dana".
  json user = {{"username", username},
               {"first_name", username},
               {"status", "active"},
               {"user_status", "active"},
               {"create_time", std::chrono::duration_cast<std::chrono::seconds>(
                                   env().clock.Now().time_since_epoch()).count()}};
  // The role is spelled out in the record: an owner gets the owner role and the drive scope, an
  // administrator the scope alone, a plain user neither.
  if (role == ConsoleRole::kOwner) user["roles"] = json::array({{{"system_key", "owner"}, {"level", 1}}});
  if (role != ConsoleRole::kUser) user["scopes"] = json::array({kDriveManageScope});
  if (!password.empty()) user["password"] = password;
  json stored;
  {
    std::lock_guard lock(mu_);
    const json users = Users();
    // The checks and the write share one lock, so two simultaneous calls cannot both find a name
    // free or both find the console without an owner.
    for (const auto& [other_id, other] : users.items()) {
      if (Object(other).value("username", "") == username) {
        throw vask::errors::Conflict(fmt::format("user name {} is taken by user {}", username, other_id));
      }
      if (role == ConsoleRole::kOwner && IsOwnerRecord(other)) {
        throw vask::errors::Conflict(fmt::format("the console has an owner already: user {}", other_id));
      }
    }
    // The local credential is in place before the console core hears of
    // the user, so the program's first read of the user finds it.
    if (!password.empty()) credentials_[id] = password;
    stored = StoreUser(id, user, false);
  }
  // The core's info names the owner before the add event goes out, so whoever reacts to the event
  // by reading the info finds the new id. Info is read, extended and set back to keep its other
  // fields. Without a running "ncore" service the step is skipped.
  if (role == ConsoleRole::kOwner) {
    if (auto core = std::dynamic_pointer_cast<NcoreService>(daemon_.Find("ncore"))) {
      json info = core->standin().Info();
      info["owner"] = {{"id", id}};
      core->standin().SetInfo(info);
    }
  }
  Changed("add", stored);
  return stored;
}

json DirectoryService::ListUsers() const {
  std::lock_guard lock(mu_);
  std::vector<json> list;
  const json users = Users();
  for (const auto& [id, user] : users.items()) list.push_back(user);
  // The model keys users by id, which says nothing of their names, so they are sorted for a
  // readable order. The comparison is by bytes: "Zoe" comes before "adam".
  std::sort(list.begin(), list.end(), [](const json& a, const json& b) {
    return Object(a).value("username", "") < Object(b).value("username", "");
  });
  return list;
}

bool DirectoryService::DeleteUser(const std::string& id) {
  json removed;
  {
    std::lock_guard lock(mu_);
    json users = Users();
    // Returning here means an unknown id, or a second delete of the same one, changes nothing and
    // announces nothing.
    if (!users.contains(id)) return false;
    removed = users[id];
    users.erase(id);
    env().model.Set(Pointer("users"), users);
    // The hash, assignments, group memberships and readable credential go under the same lock as
    // the record, so a login or lookup that takes mu_ does not meet a half-deleted user.
    json hashes = Object(env().model.Get(Pointer("password_hashes")));
    hashes.erase(id);
    env().model.Set(Pointer("password_hashes"), hashes);
    json assignments = Object(env().model.Get(Pointer("assignments")));
    assignments.erase(id);
    env().model.Set(Pointer("assignments"), assignments);
    json groups = Object(env().model.Get(Pointer("groups")));
    // g refers into the local copy of the groups, so the lists are edited in place and reach the
    // model with the one Set after the loop. Groups without a proper list are passed over.
    for (auto& [gid, g] : groups.items()) {
      if (!g.contains("users") || !g["users"].is_array()) continue;
      json kept = json::array();
      for (const auto& member : g["users"]) {
        if (member != id) kept.push_back(member);
      }
      g["users"] = kept;
    }
    env().model.Set(Pointer("groups"), groups);
    credentials_.erase(id);
  }
  // Works from the copy saved earlier, as the record is gone from the model by now. Deleting a
  // user is announced twice, to the console core and in the message box.
  Changed("delete", removed);
  BoxMessage("user_delete", removed);
  return true;
}

json DirectoryService::PutGroup(const std::string& id, const json& group) {
  if (!group.is_object()) throw vask::errors::Invalid("a group must be an object");
  OnlyKeys(group, {"name", "system_name", "users"});
  json stored;
  bool existed = false;
  {
    std::lock_guard lock(mu_);
    json groups = Object(env().model.Get(Pointer("groups")));
    existed = groups.contains(id);
    // Fields the request leaves out keep their stored values, and a new group starts with no
    // members. A "users" list in the request replaces the old one; it is not added to it.
    stored = existed ? groups[id] : json{{"users", json::array()}};
    for (const char* key : {"name", "system_name"}) {
      if (!group.contains(key)) continue;
      // The checks sit between the read and the Set, and edit only a local copy, so a throw here
      // releases the lock with the stored group unchanged.
      if (!group[key].is_string()) throw vask::errors::Invalid(fmt::format("{} must be a text", key));
      stored[key] = group[key];
    }
    if (group.contains("users")) {
      if (!group["users"].is_array()) throw vask::errors::Invalid("users must be a list of user ids");
      for (const auto& member : group["users"]) {
        if (!member.is_string()) throw vask::errors::Invalid("users must be a list of user ids");
      }
      stored["users"] = group["users"];
    }
    stored["unique_id"] = id;
    groups[id] = stored;
    env().model.Set(Pointer("groups"), groups);
  }
  // Has to stay outside the block above, since BoxMessage takes mu_ itself.
  BoxMessage(existed ? "user_group_update" : "user_group_add",
             {{"unique_id", id}, {"name", stored.value("name", "")}, {"system_name", stored.value("system_name", "")}});
  return stored;
}

bool DirectoryService::DeleteGroup(const std::string& id) {
  json removed;
  {
    std::lock_guard lock(mu_);
    json groups = Object(env().model.Get(Pointer("groups")));
    if (!groups.contains(id)) return false;
    removed = groups[id];
    groups.erase(id);
    env().model.Set(Pointer("groups"), groups);
  }
  BoxMessage("user_group_delete",
             {{"unique_id", id}, {"name", removed.value("name", "")}, {"system_name", removed.value("system_name", "")}});
  return true;
}

void DirectoryService::SetLocalCredential(const std::string& id, const std::string& password) {
  std::lock_guard lock(mu_);
  // This is the readable password that GetLocalCred hands out, held in memory only. It is separate
  // from the hash that VerifyUserPassword checks, and setting it leaves that hash alone; AddUser
  // fills in both.
  credentials_[id] = password;
}

void DirectoryService::SetReply(const std::string& operation, DirectoryReply reply) {
  std::lock_guard lock(mu_);
  // Keyed by the operation name passed to Route, such as "GetUser". A new reply replaces the
  // earlier one together with whatever count it had left.
  replies_[operation] = std::move(reply);
}

void DirectoryService::ClearReplies() {
  std::lock_guard lock(mu_);
  replies_.clear();
}

json DirectoryService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void DirectoryService::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

json DirectoryService::Box() const {
  std::lock_guard lock(mu_);
  return box_;
}

void DirectoryService::Changed(const std::string& action, const json& user) {
  json body = {{"action", action}, {"user", user}};
  // The user in the event carries its id twice, as unique_id from the record and as id, added to
  // the event's copy alone. The stored record is not changed.
  body["user"]["id"] = user.value("unique_id", "");
  // Without a running "ncore" service the event is dropped, not queued, and the change itself
  // stands.
  if (auto core = std::dynamic_pointer_cast<NcoreService>(daemon_.Find("ncore"))) {
    core->standin().PushEvent("userChanged", body);
  }
}

void DirectoryService::BoxMessage(const std::string& name, const json& data) {
  json message = {{"type", "event"}, {"namespace", kBoxNamespace}, {"name", name}, {"payload", {{"data", data}}}};
  {
    std::lock_guard lock(mu_);
    // Kept as well as published, so the control route /directory/box can show messages that had no
    // subscriber. mu_ is released before publishing.
    box_.push_back(message);
  }
  // The store changed first; now the box's subscribers hear of it.
  PublishToMessageBox(daemon_, message);
}

// Registers one endpoint under an operation name, the name by which canned replies are chosen and
// recorded requests are filtered. fn is the real behaviour, used when no canned reply is set.
void DirectoryService::Route(const std::string& operation, const std::string& method, const std::string& path,
                             Handler fn) {
  router()
      .Path(path)
      .Methods({method})
      .Handler(Guard(env().logger, [this, operation, fn = std::move(fn)](ResponseWriter& w, Request& r) {
        std::optional<DirectoryReply> reply;
        {
          std::lock_guard lock(mu_);
          json headers = json::object();
          for (const char* h : {"User-Agent", "X-UserId", "Content-Type"}) {
            std::string v = r.headers.Get(h);
            if (!v.empty()) headers[h] = v;
          }
          // Recorded before either kind of answer, so a request met by a canned reply or refused
          // by its handler is in the list too. Query and body pass through redaction first, and of
          // the headers just the three named above are kept.
          requests_.push_back({{"operation", operation}, {"method", r.method}, {"path", r.path},
                               {"query", vask::logger::redact::URL(r.raw_query)}, {"headers", headers},
                               {"body", KeptBody(r.body)}});
          if (auto it = replies_.find(operation); it != replies_.end()) {
            // Copied before the entry may be erased on the next line, and so that the delay and
            // the reply need no lock.
            reply = it->second;
            // With times 2 the first request lowers it to 1, the second to 0 and removes the
            // entry, and the third reaches the real handler. A value of -1 is not counted down and
            // stays until the replies are cleared or the service is reset.
            if (it->second.times > 0 && --it->second.times == 0) replies_.erase(it);
          }
        }
        // The lock is released by now, as it must be: most handlers take mu_ themselves, directly
        // or through PutUser and the like.
        if (!reply) return fn(w, r);
        // Holds up this request alone; others go on, since mu_ is free while it sleeps.
        if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
        if (reply->json) return ReplyJSON(w, reply->status, *reply->json);
        w.Header().Set("Content-Type", "text/html");
        w.WriteHeader(reply->status);
        w.Write(reply->raw);
      }));
}

// Reads the users without locking, so the caller holds mu_. user_count is the number of stored
// ids; the expanded list holds the records found for them, and an id without a record is left out
// of it.
json DirectoryService::GroupJSON(const json& stored, bool with_users) const {
  json members = stored.contains("users") && stored["users"].is_array() ? stored["users"] : json::array();
  json g = {{"unique_id", stored.value("unique_id", "")}, {"name", stored.value("name", "")},
            {"system_name", stored.value("system_name", "")}, {"user_count", members.size()}};
  if (with_users) {
    json users = Users();
    json list = json::array();
    for (const auto& id : members) {
      if (id.is_string() && users.contains(id.get<std::string>())) list.push_back(users[id.get<std::string>()]);
    }
    g["users"] = list;
  }
  return g;
}

void DirectoryService::AddRoutes() {
  auto& r = router();
  r.SetNotFoundHandler([](ResponseWriter& w, Request& req) {
    Envelope(w, 404, kCodeNotFound, "no such endpoint: " + req.path);
  });
  r.SetMethodNotAllowedHandler([](ResponseWriter& w, Request& req) {
    Envelope(w, 405, kCodeBadRequest, "method " + req.method + " is not allowed on " + req.path);
  });
  // Returns a copy and releases the lock on return, which lets the routes below go on to call
  // PutUser or SetLocalCredential, each of which locks again.
  auto user_of = [this](const std::string& id) -> std::optional<json> {
    std::lock_guard lock(mu_);
    json users = Users();
    if (!users.contains(id)) return std::nullopt;
    return users[id];
  };

  Route("CreateUser", "POST", "/api/v2/user", [this](ResponseWriter& w, Request& req) {
    json body = BodyObject(req);
    // The password rule is applied here because PutUser does not apply it, and a refusal stores
    // nothing. A password that is not a text reads as "" here and is refused later by StoreUser.
    if (const std::string password = TextOf(body, "password"); !password.empty()) {
      if (auto refusal = PasswordRefusal(password)) {
        return Envelope(w, 400, kCodeBadRequest, "invalid password: " + *refusal, nullptr, "invalid password");
      }
    }
    std::string id = body.value("unique_id", "");
    // A caller may choose the id; a random one is made otherwise. Naming an id that exists merges
    // into that user and is announced as an update.
    if (id.empty()) id = model::Uuid::NewRandom().String();
    json stored = PutUser(id, body);
    Envelope(w, 200, kCodeOK, "success", stored);
  });
  Route("DeleteUser", "DELETE", "/api/v2/user/{id}", [this](ResponseWriter& w, Request& req) {
    if (!DeleteUser(req.vars.at("id"))) return Envelope(w, 404, kCodeNotFound, "user not found", nullptr, "no such user");
    Envelope(w, 200, kCodeOK, "success");
  });
  // Both paths share one operation name, so a canned reply for "UpdateUserStatus" covers them
  // both. The word in the path and the stored status differ in one case: "deactivate" stores
  // "deactivated".
  for (const auto& [verb, status] : {std::pair{"deactivate", "deactivated"}, std::pair{"active", "active"}}) {
    Route("UpdateUserStatus", "PUT", std::string("/api/v2/user/{id}/") + verb,
          [this, user_of, status = std::string(status)](ResponseWriter& w, Request& req) {
            const std::string& id = req.vars.at("id");
            if (!user_of(id)) return Envelope(w, 404, kCodeNotFound, "user not found", nullptr, "no such user");
            json change = {{"status", status}};
            // user_status follows the status only in records that already have that field; it is
            // not added to others.
            if (user_of(id)->contains("user_status")) change["user_status"] = status;
            PutUser(id, change);
            Envelope(w, 200, kCodeOK, "success");
          });
  }
  Route("GetUser", "GET", "/api/v2/user/{id}", [user_of](ResponseWriter& w, Request& req) {
    auto user = user_of(req.vars.at("id"));
    if (!user) return Envelope(w, 404, kCodeNotFound, "user not found", nullptr, "no such user");
    Envelope(w, 200, kCodeOK, "success", *user);
  });
  Route("GetUsers", "GET", "/api/v2/users/search", [this](ResponseWriter& w, Request& req) {
    auto condition = QueryParam(req, "condition");
    // A missing condition is an error, while an empty one, as in "condition=", lists every user.
    if (!condition) return Envelope(w, 400, kCodeBadRequest, "condition is required", nullptr, "no condition");
    json list = json::array();
    std::lock_guard lock(mu_);
    const json users = Users();
    for (const auto& [id, user] : users.items()) {
      if (Matches(user, *condition)) list.push_back(user);
    }
    Envelope(w, 200, kCodeOK, "success", list);
  });
  Route("UpdateUser", "PUT", "/api/v2/user/{id}", [this, user_of](ResponseWriter& w, Request& req) {
    const std::string& id = req.vars.at("id");
    if (!user_of(id)) return Envelope(w, 404, kCodeNotFound, "user not found", nullptr, "no such user");
    json body = BodyObject(req);
    // The path decides which user is changed, so an id in the body is dropped.
    body.erase("unique_id");
    PutUser(id, body);
    Envelope(w, 200, kCodeOK, "success");
  });
  Route("UpdateAdmin", "PUT", "/api/v2/driver/user/{id}/local_credentials", [this, user_of](ResponseWriter& w, Request& req) {
    const std::string& id = req.vars.at("id");
    if (!user_of(id)) return Envelope(w, 404, kCodeNotFound, "user not found", nullptr, "no such user");
    json body = BodyObject(req);
    if (!body.contains("password") || !body["password"].is_string() || body["password"].get<std::string>().empty()) {
      return Envelope(w, 400, kCodeBadRequest, "password is required", nullptr, "no password");
    }
    // Sets the readable credential and nothing else: the user record is not touched and no change
    // event is sent.
    SetLocalCredential(id, body["password"].get<std::string>());
    Envelope(w, 200, kCodeOK, "success");
  });
  Route("UpdateAvatar", "POST", "/api/v2/user/{id}/avatar", [this, user_of](ResponseWriter& w, Request& req) {
    const std::string& id = req.vars.at("id");
    if (!user_of(id)) return Envelope(w, 404, kCodeNotFound, "user not found", nullptr, "no such user");
    if (req.body.empty()) return Envelope(w, 400, kCodeBadRequest, "no avatar", nullptr, "empty body");
    std::string url = fmt::format("/avatars/{}", id);
    {
      std::lock_guard lock(mu_);
      json avatars = Object(env().model.Get(Pointer("avatars")));
      // Only the image's type and size are remembered, not its bytes. The URL is made from the id
      // alone, so a new upload yields the same one.
      avatars[id] = {{"content_type", req.headers.Get("Content-Type")}, {"size", req.body.size()}};
      env().model.Set(Pointer("avatars"), avatars);
    }
    // Called after the inner block because PutUser locks mu_ again. It also sends the update event
    // for the new picture.
    PutUser(id, {{"avatar_rpath2", url}});
    Envelope(w, 200, kCodeOK, "success", {{"url", url}});
  });
  Route("GetLocalCred", "GET", "/api/v2/user/{id}/credential", [this](ResponseWriter& w, Request& req) {
    std::lock_guard lock(mu_);
    auto it = credentials_.find(req.vars.at("id"));
    if (it == credentials_.end()) return Envelope(w, 404, kCodeNotFound, "credential not found", nullptr, "no credential");
    Envelope(w, 200, kCodeOK, "success", {{"password", it->second}});
  });
  Route("VerifyUserPassword", "POST", "/api/v2/login_v2", [this](ResponseWriter& w, Request& req) {
    json body = BodyObject(req);
    std::string username = body.value("username", "");
    std::string password = body.value("password", "");
    std::string hash;
    {
      std::lock_guard lock(mu_);
      json hashes = Object(env().model.Get(Pointer("password_hashes")));
      const json users = Users();
      for (const auto& [id, user] : users.items()) {
        if (user.value("username", "") == username && hashes.contains(id)) hash = hashes[id].get<std::string>();
      }
    }
    // The check runs after the lock is released, since verifying a password hash is slow by
    // design. An unknown name, a user without a hash and a wrong password get the same answer, and
    // an empty user name is refused even if a record has one.
    if (!username.empty() && !hash.empty() && CheckPassword(hash, password)) {
      return Envelope(w, 200, kCodeOK, "success", {{"username", username}});
    }
    Envelope(w, 401, kCodeWrongPassword, "invalid username or password", nullptr, "unauthorized");
  });
  Route("ReplaceAllUsersAssignments", "POST", "/api/v2/users/assignments/by_app/drive", [this](ResponseWriter& w, Request& req) {
    json body = Body(req);
    if (!body.is_array()) return Envelope(w, 400, kCodeBadRequest, "a list of assignments is required");
    // The new map is complete before it is stored, so a bad item leaves the old assignments in
    // place. Users missing from the list lose theirs, and if a user_id appears twice its last item
    // counts.
    json all = json::object();
    for (const auto& item : body) {
      if (!item.is_object() || !item.contains("user_id") || !item["user_id"].is_string() ||
          !item.contains("assignments") || !item["assignments"].is_array()) {
        return Envelope(w, 400, kCodeBadRequest, "each item needs user_id and an assignments list");
      }
      all[item["user_id"].get<std::string>()] = item["assignments"];
    }
    std::lock_guard lock(mu_);
    env().model.Set(Pointer("assignments"), all);
    Envelope(w, 200, kCodeOK, "success");
  });
  Route("AddUserAssignments", "POST", "/api/v2/user/{id}/assignments/append", [this](ResponseWriter& w, Request& req) {
    json body = Body(req);
    if (!body.is_array()) return Envelope(w, 400, kCodeBadRequest, "a list of assignments is required");
    std::lock_guard lock(mu_);
    json all = Object(env().model.Get(Pointer("assignments")));
    // A reference into the local map: operator[] creates a null entry for a user without
    // assignments, which the next line turns into a list.
    json& mine = all[req.vars.at("id")];
    if (!mine.is_array()) mine = json::array();
    for (const auto& a : body) {
      if (!a.is_string()) return Envelope(w, 400, kCodeBadRequest, "assignments are texts");
      // Skips what is already held, including repeats within the request: ["a"] with ["a", "b"]
      // appended becomes ["a", "b"]. A bad entry returns before the Set, so nothing of the request
      // is stored.
      if (std::find(mine.begin(), mine.end(), a) == mine.end()) mine.push_back(a);
    }
    env().model.Set(Pointer("assignments"), all);
    Envelope(w, 200, kCodeOK, "success");
  });
  Route("RemoveUserAssignments", "DELETE", "/api/v2/user/{id}/assignment/{list}", [this](ResponseWriter& w, Request& req) {
    std::lock_guard lock(mu_);
    json all = Object(env().model.Get(Pointer("assignments")));
    json& mine = all[req.vars.at("id")];
    if (!mine.is_array()) mine = json::array();
    json kept = json::array();
    // The last path part names several assignments at once, separated by commas: "a,b" removes
    // both. Names the user does not hold are ignored, and the call still succeeds.
    auto gone = vask::strings::SplitToStrings(req.vars.at("list"), ',');
    for (const auto& a : mine) {
      if (std::find(gone.begin(), gone.end(), a.get<std::string>()) == gone.end()) kept.push_back(a);
    }
    mine = kept;
    env().model.Set(Pointer("assignments"), all);
    Envelope(w, 200, kCodeOK, "success");
  });
  Route("GetIdentitySettings", "GET", "/api/v2/identity/workspace/info", [this](ResponseWriter& w, Request&) {
    json data = env().model.Get(Pointer("identity_settings"));
    Envelope(w, 200, kCodeOK, "success", data.is_null() ? DefaultIdentitySettings() : data);
  });
  Route("GetIdentityServiceEnableStatus", "GET", "/api/v2/identity/service/status", [this](ResponseWriter& w, Request&) {
    json data = env().model.Get(Pointer("service_status"));
    Envelope(w, 200, kCodeOK, "success", data.is_null() ? DefaultServiceStatus() : data);
  });
  Route("GetInfo", "GET", "/api/v2/info", [this](ResponseWriter& w, Request&) {
    json data = env().model.Get(Pointer("info"));
    Envelope(w, 200, kCodeOK, "success", data.is_null() ? DefaultInfo() : data);
  });
  Route("GetAllUserGroups", "GET", "/api/v2/user_groups", [this](ResponseWriter& w, Request& req) {
    bool with_users = false;
    // The raw query is compared, so the brackets may arrive plain or percent-encoded. Lowering the
    // case first lets "%5B" match as well as "%5b".
    for (const auto& pair : vask::strings::SplitToStrings(req.raw_query, '&')) {
      std::string p = vask::strings::ToLowerAscii(pair);
      with_users = with_users || p == "expand[]=users" || p == "expand%5b%5d=users";
    }
    std::lock_guard lock(mu_);
    json list = json::array();
    const json groups = Object(env().model.Get(Pointer("groups")));
    for (const auto& [id, g] : groups.items()) list.push_back(GroupJSON(g, with_users));
    Envelope(w, 200, kCodeOK, "success", list);
  });
  Route("GetGroupUserIDs", "GET", "/api/v2/user_group/{id}/user_ids", [this](ResponseWriter& w, Request& req) {
    std::lock_guard lock(mu_);
    json groups = Object(env().model.Get(Pointer("groups")));
    const std::string& id = req.vars.at("id");
    if (!groups.contains(id)) return Envelope(w, 404, kCodeNotFound, "group not found", nullptr, "no such group");
    // Gives the ids as stored, without looking up the users behind them.
    json members = groups[id].contains("users") ? groups[id]["users"] : json::array();
    Envelope(w, 200, kCodeOK, "success", members);
  });

  // The administration base.
  auto ad = [this] {
    json stored = env().model.Get(Pointer("ad"));
    json out = DefaultAD();
    if (stored.is_object()) out.merge_patch(stored);
    return out;
  };
  Route("GetADConfig", "GET", "/directory/api/v1/admin/ldap/config/base", [ad](ResponseWriter& w, Request& req) {
    json a = ad();
    // Anything other than a literal true counts as not registered.
    if (a["registered"] != true) {
      return DirectoryEnvelope(w, 404, "CODE_DIRECTORY_NOT_REGISTERED", "directory not registered", nullptr);
    }
    json config = a["config"];
    // The bind password is hidden unless the query says exactly unmask=true. The mask goes into a
    // local copy; the model keeps the real value.
    if (config.is_object() && QueryParam(req, "unmask") != "true" && config.contains("bind_password")) {
      config["bind_password"] = "********";
    }
    DirectoryEnvelope(w, 1, "CODE_OK", "success", config);
  });
  Route("GetLastADImportRecord", "POST", "/directory/api/v1/admin/import/ad/records", [ad](ResponseWriter& w, Request& req) {
    json a = ad();
    if (a["registered"] != true) {
      return DirectoryEnvelope(w, 404, "CODE_DIRECTORY_NOT_REGISTERED", "directory not registered", nullptr);
    }
    json page = Page(a["import_records"], IntParam(req, "page_num"), IntParam(req, "page_size"));
    DirectoryEnvelope(w, 1, "CODE_OK", "success", page);
  });
  Route("GetADUsers", "POST", "/directory/api/v1/admin/import/ad/users", [ad](ResponseWriter& w, Request& req) {
    json a = ad();
    if (a["registered"] != true) {
      return DirectoryEnvelope(w, 404, "CODE_DIRECTORY_NOT_REGISTERED", "directory not registered", nullptr);
    }
    long long page_num = IntParam(req, "page_num");
    json page = Page(a["users"], page_num, IntParam(req, "page_size"));
    std::size_t total = a["users"].is_array() ? a["users"].size() : 0;
    // num is the size of this page and total that of the whole list: five users read as page 3
    // with two to a page give num 1, page 3, total 5.
    DirectoryEnvelope(w, 1, "CODE_OK", "success", page, {{"num", page.size()}, {"page", page_num}, {"total", total}});
  });
}

// --- control routes

namespace {

// Reads a canned reply for SetReply. Fields left out keep the defaults of DirectoryReply, and the
// whole object is checked before anything is stored.
DirectoryReply ReplyFrom(const json& j) {
  OnlyKeys(j, {"status", "json", "raw", "delay_ms", "times"});
  DirectoryReply reply;
  if (j.contains("status")) {
    if (!j["status"].is_number_integer() || j["status"].get<int>() < 100 || j["status"].get<int>() > 599) {
      throw vask::errors::Invalid("status must be an HTTP status from 100 to 599");
    }
    reply.status = j["status"].get<int>();
  }
  // Route sends the JSON when there is one and would leave raw unused, so giving both is refused.
  if (j.contains("json") && j.contains("raw")) throw vask::errors::Invalid("give json or raw, not both");
  if (j.contains("json")) reply.json = j["json"];
  if (j.contains("raw")) {
    if (!j["raw"].is_string()) throw vask::errors::Invalid("raw must be a text");
    reply.raw = j["raw"].get<std::string>();
  }
  if (j.contains("delay_ms")) {
    if (!j["delay_ms"].is_number_integer() || j["delay_ms"].get<long long>() < 0 ||
        j["delay_ms"].get<long long>() > 600'000) {
      throw vask::errors::Invalid("delay_ms must be an integer from 0 to 600000");
    }
    reply.delay = std::chrono::milliseconds(j["delay_ms"].get<long long>());
  }
  if (j.contains("times")) {
    // 0 is refused because Route counts down positive numbers only: a reply with times 0 would
    // never be removed instead of never being used.
    if (!j["times"].is_number_integer() || j["times"].get<long long>() < -1 || j["times"].get<long long>() == 0 ||
        j["times"].get<long long>() > 1'000'000) {
      throw vask::errors::Invalid("times must be a positive integer, or -1 for every request");
    }
    reply.times = j["times"].get<int>();
  }
  return reply;
}

// Looked up anew for each request, so the routes can be registered whether or not the service is
// running. The returned pointer keeps the service alive until the call on it is done.
std::shared_ptr<DirectoryService> Directory(const Daemon& daemon) {
  auto service = std::dynamic_pointer_cast<DirectoryService>(daemon.Find("directory"));
  if (!service) throw vask::errors::Unavailable("service directory is not running");
  return service;
}

}  // namespace

void AddDirectoryRoutes(vask::http::mux::Router& r, Daemon& daemon, const vask::logger::Logger& log) {
  // A user made as the console makes one: {"username", "role", "password"}.
  r.Path("/directory/users").Methods({"POST"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    OnlyKeys(j, {"username", "role", "password"});
    for (const char* key : {"username", "role", "password"}) {
      // Types are checked first, so the get<std::string>() calls below cannot fail on a number or
      // a null.
      if (j.contains(key) && !j[key].is_string()) throw vask::errors::Invalid(fmt::format("{} must be a text", key));
    }
    if (!j.contains("username")) throw vask::errors::Invalid("username is required");
    if (!j.contains("role")) throw vask::errors::Invalid("role is required");
    ReplyJSON(w, 201, Directory(daemon)->AddUser(j["username"].get<std::string>(),
                                                 ParseConsoleRole(j["role"].get<std::string>()),
                                                 j.value("password", "")));
  }));
  r.Path("/directory/users").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    auto name = QueryParam(req, "username");
    json list = json::array();
    for (const auto& u : Directory(daemon)->ListUsers()) {
      // The filter wants the exact user name, unlike the directory's own search, which matches
      // parts of several fields. Without it all users are listed.
      if (!name || u.value("username", "") == *name) list.push_back(u);
    }
    ReplyJSON(w, 200, {{"users", list}});
  }));
  r.Path("/directory/users/{id}").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    // Creates the user when the id is new and merges into the record otherwise, announcing the
    // change to the console core either way.
    ReplyJSON(w, 200, Directory(daemon)->PutUser(req.vars.at("id"), BodyObject(req)));
  }));
  r.Path("/directory/users/{id}").Methods({"DELETE"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    // The service reports an unknown id by returning false, which becomes a 404 here; a delete
    // that took place answers 204 with no body.
    if (!Directory(daemon)->DeleteUser(req.vars.at("id"))) return ReplyError(w, 404, "no user " + req.vars.at("id"));
    w.WriteHeader(204);
  }));
  r.Path("/directory/users/{id}/credential").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    OnlyKeys(j, {"password"});
    if (!j.contains("password") || !j["password"].is_string()) throw vask::errors::Invalid("password must be a text");
    Directory(daemon)->SetLocalCredential(req.vars.at("id"), j["password"].get<std::string>());
    w.WriteHeader(204);
  }));
  r.Path("/directory/groups/{id}").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    ReplyJSON(w, 200, Directory(daemon)->PutGroup(req.vars.at("id"), BodyObject(req)));
  }));
  r.Path("/directory/groups/{id}").Methods({"DELETE"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    if (!Directory(daemon)->DeleteGroup(req.vars.at("id"))) return ReplyError(w, 404, "no group " + req.vars.at("id"));
    w.WriteHeader(204);
  }));
  r.Path("/directory/replies/{operation}").Methods({"PUT"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    // The operation in the path is not checked against the registered ones; a name that no Route
    // call uses is stored but never answers a request.
    Directory(daemon)->SetReply(req.vars.at("operation"), ReplyFrom(BodyObject(req)));
    w.WriteHeader(204);
  }));
  r.Path("/directory/replies").Methods({"DELETE"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    Directory(daemon)->ClearReplies();
    w.WriteHeader(204);
  }));
  r.Path("/directory/requests").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    json all = Directory(daemon)->Requests();
    auto op = QueryParam(req, "operation");
    json list = json::array();
    for (const auto& q : all) {
      // Filters a copy, so reading the requests does not empty the record; the DELETE route below
      // does that.
      if (!op || q["operation"] == *op) list.push_back(q);
    }
    ReplyJSON(w, 200, {{"requests", list}});
  }));
  r.Path("/directory/requests").Methods({"DELETE"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    Directory(daemon)->ClearRequests();
    w.WriteHeader(204);
  }));
  r.Path("/directory/box").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, {{"messages", Directory(daemon)->Box()}});
  }));
}

}  // namespace sundrel::platform::daemon
