/*
 * Turns typed calls into HTTP/1.1 requests on a UNIX stream socket, and the answers into values or
 * vask errors. A typed method builds a target and perhaps a JSON body, Call dumps the body and
 * judges status and JSON, and Do moves the bytes. Do opens a fresh connection per request, so a
 * Client holds just the path and timeout and its methods can be const. The typed methods pass
 * caller text through Escape before it enters a target; Do and Call take the target as given.
 */
#include "platform/control/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/control/api.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::platform::control {

namespace bhttp = boost::beast::http;
using nlohmann::json;
using vask::errors::Kind;

namespace {

// Call asks this for statuses from 400 up. A status without its own case, such as 500 or 418,
// becomes kInternal.
Kind KindOf(int status) {
  switch (status) {
    case 400:
      return Kind::kInvalid;
    case 404:
      return Kind::kNotFound;
    case 405:
      return Kind::kUnsupported;
    case 409:
      return Kind::kConflict;
    case 503:
      return Kind::kUnavailable;
    default:
      return Kind::kInternal;
  }
}

// now_ms counts milliseconds since the epoch, the same unit SetClock sends. Both fields are
// required, as at() throws on a missing key.
ClockState ClockFromJSON(const json& j) {
  return {std::chrono::system_clock::time_point(std::chrono::milliseconds(j.at("now_ms").get<long long>())),
          j.at("speed").get<double>()};
}

}  // namespace

// The unsigned char keeps bytes from 0x80 up non-negative, which isalnum requires, and makes each
// escape exactly two hex digits. A slash is encoded too, so an id cannot split into two path
// segments: "a/b c" becomes "a%2Fb%20c".
std::string Escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Client::Client(std::string socket_path, std::chrono::milliseconds timeout)
    : path_(std::move(socket_path)), timeout_(timeout) {}

Client Client::ForSandbox(const std::string& root) { return Client(ControlSocketPath(root)); }

// An empty variable counts as unset; otherwise the path would be built from an empty root.
std::optional<Client> Client::FromEnvironment() {
  const char* root = std::getenv("SUNDREL_SANDBOX");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return ForSandbox(root);
}

// Sends one request and reads one answer. Failures to connect, send, receive or parse throw kind
// unavailable with the method and target in the text; an HTTP error status is returned like a
// success, for Call to judge. Method and target go into the request line unchanged.
Reply Client::Do(std::string_view method, std::string_view target, std::string_view body) const {
  auto fail = [&](const std::string& why) {
    return vask::errors::Unavailable(fmt::format("control {} {} err: {}", method, target, why));
  };
  // This must come before the memcpy below, which would otherwise write past sun_path. Using >=
  // leaves room for the final NUL that the zeroed addr supplies: with the 108 bytes of Linux, a
  // path of 107 fits and one of 108 is refused.
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) throw fail("socket path too long: " + path_);
  vask::files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) throw fail(std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw fail(fmt::format("connect {}: {}", path_, std::strerror(errno)));
  }

  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: platformd\r\nConnection: close\r\n", method, target);
  // PUT and POST state a length even for an empty body, so "POST /reset" carries "Content-Length:
  // 0". A GET or DELETE without a body leaves both headers out.
  if (!body.empty() || method == "PUT" || method == "POST") {
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request.append(body);

  // One deadline covers sending and reading together, so an answer that trickles in cannot extend
  // the wait byte by byte. The steady clock keeps it independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto wait = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // This check must precede poll, which takes a negative timeout as "wait forever". The cast
      // drops fractions, so less than 1 ms left already counts as expired.
      if (left.count() <= 0) throw fail("no answer in time");
      pollfd p{fd.Get(), events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return;
      // A poll that timed out or was interrupted goes round again, and the check at the top of the
      // loop decides whether time is up.
      if (n < 0 && errno != EINTR) throw fail(std::strerror(errno));
    }
  };
  std::size_t sent = 0;
  while (sent < request.size()) {
    wait(POLLOUT);
    // send may take just part of the request, hence the offset. MSG_NOSIGNAL turns a peer that has
    // already closed into an EPIPE error, thrown below, where a SIGPIPE would by default end the
    // process.
    ssize_t n = ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw fail(fmt::format("send: {}", std::strerror(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }

  bhttp::response_parser<bhttp::string_body> parser;
  // Bodies up to 64 MiB (67,108,864 bytes) are accepted; beyond that the parser reports an error,
  // thrown as a malformed answer.
  parser.body_limit(64u << 20);
  // An answer to HEAD may announce a Content-Length but carries no body; without the skip the loop
  // would wait for bytes that do not come.
  if (method == "HEAD") parser.skip(true);
  // Holds received bytes the parser has not consumed yet. Each round offers them to the parser
  // first and reads the socket when it can get no further.
  std::string pending;
  char buf[16384];
  while (!parser.is_done()) {
    if (!pending.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      // need_more just means the input stops too early: after "HTTP/1.1 200" the bytes stay in
      // pending until more arrive.
      if (ec && ec != bhttp::error::need_more) throw fail("malformed answer: " + ec.message());
      pending.erase(0, used);
      if (parser.is_done()) break;
      // put can stop after the header with the body still in pending. When both came in one recv,
      // polling now could wait for bytes that are already here, so feed the rest first.
      if (used > 0 && !pending.empty()) continue;
    }
    wait(POLLIN);
    ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw fail(fmt::format("recv: {}", std::strerror(errno)));
    }
    if (n == 0) {
      // The parser cannot take an end of stream before its first byte.
      if (!parser.got_some()) throw fail("the connection closed without an answer");
      boost::beast::error_code ec;
      // Without a length, the close itself ends the body and put_eof completes the parse. With
      // "Content-Length: 10" and four body bytes read, it reports an error instead, so a cut
      // answer is not returned as a whole one.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) throw fail("the connection closed before the answer was complete");
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
  }
  auto res = parser.release();
  return {static_cast<int>(res.result_int()), std::move(res.body())};
}

// A null body pointer sends no body, while a pointer to a JSON null sends the text "null". An
// empty success body comes back as a null value, so methods that need a field fail at their at()
// call.
json Client::Call(std::string_view method, std::string_view target, const json* body) const {
  Reply r = Do(method, target, body ? body->dump() : std::string());
  json parsed;
  if (!r.body.empty()) {
    try {
      parsed = json::parse(r.body);
    } catch (const json::exception&) {
      // Broken JSON matters here just for statuses below 400. An error answer in plain text goes
      // on, and its raw body becomes the message below.
      if (r.status < 400) throw vask::errors::Internal(fmt::format("control {} {}: the answer is no JSON", method, target));
    }
  }
  if (r.status >= 400) {
    // Prefers the string in "error" and falls back to the raw body. A 409 with {"error":"taken"}
    // for "POST /x" gives kind conflict and "control POST /x: 409 taken".
    std::string message = parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                              ? parsed["error"].get<std::string>()
                              : r.body;
    throw vask::errors::Error(KindOf(r.status), fmt::format("control {} {}: {} {}", method, target, r.status, message));
  }
  return parsed;
}

// value() throws when the answer is not an object, so an empty success body also ends as false.
bool Client::Healthy() const {
  try {
    return Call("GET", "/health").value("status", "") == "ok";
  } catch (const std::exception&) {
    return false;
  }
}

json Client::Health() const { return Call("GET", "/health"); }

void Client::Reset() const { Call("POST", "/reset"); }

// Escape leaves "~" alone, so the "~0" and "~1" of JSON Pointer syntax reach the daemon as
// written, while "/a/b" travels as "%2Fa%2Fb".
json Client::ModelGet(const std::string& pointer) const { return Call("GET", "/model?pointer=" + Escape(pointer)); }

void Client::ModelPut(const std::string& pointer, const json& value) const {
  Call("PUT", "/model?pointer=" + Escape(pointer), &value);
}

void Client::ModelDelete(const std::string& pointer) const { Call("DELETE", "/model?pointer=" + Escape(pointer)); }

ClockState Client::Clock() const { return ClockFromJSON(Call("GET", "/clock")); }

ClockState Client::AdvanceClock(std::chrono::milliseconds by) const {
  json body = {{"by_ms", by.count()}};
  return ClockFromJSON(Call("POST", "/clock/advance", &body));
}

// The cast drops anything finer than a millisecond, so the returned clock can differ slightly from
// `now`.
ClockState Client::SetClock(std::chrono::system_clock::time_point now) const {
  json body = {{"now_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()}};
  return ClockFromJSON(Call("POST", "/clock/set", &body));
}

ClockState Client::SetClockSpeed(double speed) const {
  json body = {{"speed", speed}};
  return ClockFromJSON(Call("POST", "/clock/speed", &body));
}

void Client::SetToolBehaviour(const std::string& verb, const ToolBehaviour& behaviour) const {
  json body = ToJSON(behaviour);
  Call("PUT", "/tools/" + Escape(verb), &body);
}

void Client::ClearToolBehaviour(const std::string& verb) const { Call("DELETE", "/tools/" + Escape(verb)); }

std::map<std::string, ToolBehaviour> Client::ToolBehaviours() const {
  std::map<std::string, ToolBehaviour> all;
  // The reply needs a name: items() refers into it, and iterating over a temporary would leave the
  // loop with a dangling reference. Commands and Disks keep their replies for the same reason.
  json tools = Call("GET", "/tools");
  for (const auto& [verb, b] : tools.items()) all.emplace(verb, ToolBehaviourFromJSON(b));
  return all;
}

std::vector<CommandRecord> Client::Commands() const {
  std::vector<CommandRecord> records;
  json reply = Call("GET", "/commands");
  for (const auto& c : reply.at("commands")) records.push_back(CommandRecordFromJSON(c));
  return records;
}

void Client::ClearCommands() const { Call("DELETE", "/commands"); }

std::vector<std::string> Client::KernelModules() const {
  return Call("GET", "/modules").at("modules").get<std::vector<std::string>>();
}

void Client::SetKernelModules(const std::vector<std::string>& modules) const {
  json body = {{"modules", modules}};
  Call("PUT", "/modules", &body);
}

void Client::SetISCSISessionLines(const std::string& target, const std::string& initiator,
                                  const std::string& lines) const {
  json body = {{"target", target}, {"initiator", initiator}, {"lines", lines}};
  Call("PUT", "/iscsi/sessions", &body);
}

void Client::SetISCSIStaticSessions(const std::string& target, const std::vector<std::string>& initiators) const {
  json body = {{"target", target}, {"initiators", initiators}};
  Call("PUT", "/iscsi/static-sessions", &body);
}

json Client::Endpoints() const { return Call("GET", "/endpoints"); }

// Sends the fields that are set, and `times` in any case. A fault with status "STATUS_NOT_FOUND"
// and times 2 goes out as {"status":"STATUS_NOT_FOUND","times":2}; a zero delay and a false drop
// are left out.
void Client::SetZdcdFault(const std::string& op, const ZdcdFault& fault) const {
  json body = json::object();
  if (fault.status) body["status"] = *fault.status;
  if (fault.delay.count() != 0) body["delay_ms"] = fault.delay.count();
  if (fault.drop) body["drop"] = true;
  body["times"] = fault.times;
  Call("PUT", "/zdcd/faults/" + Escape(op), &body);
}

void Client::ClearZdcdFaults() const { Call("DELETE", "/zdcd/faults"); }

std::vector<json> Client::ZdcdRequests() const {
  return Call("GET", "/zdcd/requests").at("requests").get<std::vector<json>>();
}

void Client::ClearZdcdRequests() const { Call("DELETE", "/zdcd/requests"); }

json Client::ZdcdState() const { return Call("GET", "/zdcd/state"); }

void Client::LayOutHybridDrive(const std::string& path, const std::string& password,
                               const std::map<std::string, std::string>& files) const {
  json body = {{"path", path}, {"password", password}, {"files", files}};
  Call("POST", "/zdcd/hybrid-drives", &body);
}

void Client::DamageEncryptedFile(const std::string& path) const {
  json body = {{"path", path}};
  Call("POST", "/zdcd/damaged-files", &body);
}

int Client::PushNcoreEvent(const std::string& name, const json& body) const {
  json request = {{"name", name}, {"body", body}};
  return Call("POST", "/ncore/events", &request).at("delivered").get<int>();
}

std::vector<json> Client::NcoreRequests(const std::string& action) const {
  // No action means no query at all, since "?action=" would ask for an empty name.
  std::string target = action.empty() ? "/ncore/requests" : "/ncore/requests?action=" + Escape(action);
  return Call("GET", target).at("requests").get<std::vector<json>>();
}

// Reads the same resource as NcoreRequests, but takes the "http_calls" list of the reply.
std::vector<json> Client::NcoreHttpCalls() const {
  return Call("GET", "/ncore/requests").at("http_calls").get<std::vector<json>>();
}

std::string Client::AddDirectoryUser(const std::string& username, const std::string& role,
                                     const std::string& password) const {
  json request = {{"username", username}, {"role", role}};
  // An empty password is left out of the request, so this method cannot ask for a login with an
  // empty password.
  if (!password.empty()) request["password"] = password;
  return Call("POST", "/directory/users", &request).at("unique_id").get<std::string>();
}

std::vector<json> Client::DirectoryUsers() const {
  return Call("GET", "/directory/users").at("users").get<std::vector<json>>();
}

std::string Client::DirectoryUserID(const std::string& username) const {
  auto users = Call("GET", "/directory/users?username=" + Escape(username)).at("users");
  // Call throws on error statuses alone, so a successful answer with an empty list has to be
  // turned into kind not found here.
  if (users.empty()) throw vask::errors::NotFound(fmt::format("no directory user named {}", username));
  return users.at(0).at("unique_id").get<std::string>();
}

void Client::RemoveDirectoryUser(const std::string& id) const { Call("DELETE", "/directory/users/" + Escape(id)); }

void Client::SetStreamState(const std::string& stream, const json& message) const {
  Call("PUT", "/streams/" + Escape(stream), &message);
}

void Client::PushStream(const std::string& stream, const json& message) const {
  Call("POST", "/streams/" + Escape(stream) + "/push", &message);
}

void Client::EndStream(const std::string& stream, const std::string& code, const std::string& message,
                       bool refuse) const {
  json body = {{"code", code}, {"refuse", refuse}};
  if (!message.empty()) body["message"] = message;
  Call("POST", "/streams/" + Escape(stream) + "/end", &body);
}

void Client::ResumeStream(const std::string& stream) const { Call("POST", "/streams/" + Escape(stream) + "/resume"); }

json Client::StreamStats(const std::string& stream) const { return Call("GET", "/streams/" + Escape(stream)); }

namespace {

// The two prefixes keep equal numbers apart: bay "1" is "/disks/1" and cache slot "1" is
// "/cache-slots/1".
std::string DiskTarget(const SlotRef& slot) {
  return std::string(slot.cache_slot ? "/cache-slots/" : "/disks/") + Escape(slot.id);
}

}  // namespace

void Client::PutDisk(const SlotRef& slot, const Disk& disk) const {
  json body = ToJSON(disk);
  Call("PUT", DiskTarget(slot), &body);
}

// DiskFromJSON checks the answer as strictly as any input, so a disk field it does not know makes
// this throw kind invalid. A field added to the daemon's answer must be added there too.
Disk Client::GetDisk(const SlotRef& slot) const { return DiskFromJSON(Call("GET", DiskTarget(slot))); }

void Client::RemoveDisk(const SlotRef& slot) const { Call("DELETE", DiskTarget(slot)); }

std::map<std::string, Disk> Client::Disks(bool cache_slots) const {
  std::map<std::string, Disk> all;
  // One reply lists both kinds of slot; the flag picks the map to convert, so the keys of bays and
  // cache slots do not mix.
  const json listed = Call("GET", "/disks");
  for (const auto& [id, j] : listed.at(cache_slots ? "cache_slots" : "disks").items()) all.emplace(id, DiskFromJSON(j));
  return all;
}

}  // namespace sundrel::platform::control
