// The cloud's sign-in exchange of the Microsoft 365 onboarding, served
// beside the account API on the same port.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/ncscloud/standin.h"

namespace sundrel::platform::ncscloud {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

namespace {

constexpr std::string_view kLoginPath = "/api/tramels/drive/v2/oauth2/microsoft-entra/login";
constexpr std::string_view kTokenPath = "/api/tramels/drive/v2/oauth2/microsoft-entra/token";
// 600,000 ms. A state made at 1,000 ms has expires_at_ms 601,000 and is refused from that
// millisecond on.
constexpr std::int64_t kStateLifetimeMs = 10 * 60 * 1000;

// Two digits per byte, with a leading zero where needed: 16 bytes give a 32-character state, 8
// bytes a 16-character trace id.
std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(static_cast<std::size_t>(bytes));
  RAND_bytes(b.data(), bytes);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The first 8 hex digits of the SHA-256 of a state: how it is shown.
std::string StateHash(std::string_view state) {
  // Four of the 32 digest bytes are formatted, so a digest that begins 0a ff 03 10 is shown as
  // "0aff0310".
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(state.data()), state.size(), d);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Text(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text));
}

// The form of the successful sign-in answers, with the result under "data"; refusals go out as
// plain text through Text.
void Envelope(ResponseWriter& w, const json& data) {
  const json body = {{"data", data}, {"httpStatusCode", 200}, {"traceId", RandomHex(8)}};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body.dump());
}

}  // namespace

// True means that the request has been answered, refusals included, and Serve must not write to it
// again.
bool StandIn::ServeSignIn(ResponseWriter& w, Request& r) {
  const bool login = r.path == kLoginPath;
  if (!login && r.path != kTokenPath) return false;
  Call call{login ? "entra-login" : "entra-token", r.headers.Get("x-qx-device-id"), 200};
  // Looked up before the lock is taken, because the device callback may make an HTTP request and
  // would hold up the other users of mu_.
  const bool known = KnownDevice(r);
  std::lock_guard lock(mu_);
  // Records the refusal with its status before sending it. The success paths below add `call`
  // themselves with its initial 200.
  const auto text = [&](int status, std::string_view body) {
    call.status = status;
    calls_.push_back(call);
    Text(w, status, body);
  };
  if (r.method != "POST") return text(405, "method not allowed"), true;
  if (!known) return text(401, "unauthorized device"), true;
  // A status set by a test comes before the body is read, so it also answers malformed requests
  // and leaves the sign-in state unused.
  if (auto s = statuses_.find(call.route); s != statuses_.end() && s->second != 0) {
    return text(s->second, "set by the test"), true;
  }
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return text(400, "body is not a JSON object"), true;
  if (login) {
    // A missing field becomes a JSON null, which fails the string check below just as a number
    // would.
    const json& redirect = body.contains("redirectUri") ? body["redirectUri"] : json();
    if (!redirect.is_string() || redirect.get<std::string>().empty()) return text(400, "redirectUri is required"), true;
    const std::string state = RandomHex(16);
    const std::int64_t expires = NowMs() + kStateLifetimeMs;
    // The state starts neither completed nor used. The redirect address is checked but not kept.
    signin_states_[state] = SignInState{"", "", false, false, expires};
    calls_.push_back(call);
    Envelope(w, {{"authUrl", URL() + "/entra/authorize?state=" + state},
                 {"state", state},
                 {"expiresAt", expires}});
    return true;
  }
  const std::string state = body.contains("state") && body["state"].is_string() ? body["state"].get<std::string>() : "";
  auto it = signin_states_.find(state);
  if (it == signin_states_.end()) return text(400, "unknown state"), true;
  SignInState& s = it->second;
  // Checked before the expiry, so a used state is still reported as used after its ten minutes.
  // States stay in the map until Reset.
  if (s.used) return text(400, "state already used"), true;
  if (NowMs() >= s.expires_at_ms) return text(400, "state expired"), true;
  if (!s.completed) return text(400, "sign-in not completed"), true;
  // Comes before the state is marked as used, so a 500 here does not spend the sign-in.
  if (!options_.issue_graph_token) return text(500, "no token issuer"), true;
  // The issuer runs with mu_ held: it must not call methods of this object that lock it, such as
  // Calls or Control.
  s.used = true;
  const std::string token = options_.issue_graph_token(s.tenant, s.name);
  calls_.push_back(call);
  Envelope(w, {{"accessToken", token}});
  return true;
}

// Takes no lock itself: Control calls it with mu_ held. parts[0] is "cloudauth", so the action is
// in parts[1].
std::pair<int, json> StandIn::SignInControl(const std::string& method, const std::vector<std::string>& parts,
                                            const json& body) {
  if (parts.size() == 2 && parts[1] == "complete" && method == "POST") {
    auto it = signin_states_.find(body.value("state", ""));
    if (it == signin_states_.end()) return {404, {{"error", "no such state"}}};
    // Expiry is left to the token route. Completing a state again replaces the tenant and name but
    // does not clear `used`.
    it->second.completed = true;
    it->second.tenant = body.value("tenant", "");
    it->second.name = body.value("name", "");
    return {200, {{"ok", true}}};
  }
  if (parts.size() == 2 && parts[1] == "states" && method == "GET") {
    json out = json::array();
    // Map order, so the list is sorted by state text and not by age.
    for (const auto& [state, s] : signin_states_) {
      out.push_back({{"stateHash", StateHash(state)}, {"completed", s.completed}, {"used", s.used},
                     {"expiresAt", s.expires_at_ms}});
    }
    return {200, {{"states", out}}};
  }
  return {404, {{"error", "unknown control route"}}};
}

}  // namespace sundrel::platform::ncscloud
