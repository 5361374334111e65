#include "platform/daemon/providers_service.h"

#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/daemon/json_http.h"
#include "platform/daemon/msgraph_service.h"
#include "platform/daemon/oauthprov_service.h"
#include "platform/dropbox/standin.h"
#include "platform/gdrive/standin.h"
#include "platform/sandbox/sandbox.h"
#include "vask/errors/error.h"
#include "vask/http/mux/mux.h"

namespace sundrel::platform::daemon {

namespace fs = std::filesystem;
using msgraph::HttpAnswer;
using msgraph::HttpRequest;
using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

namespace {

HttpAnswer Plain(int status, const std::string& text) {
  HttpAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain");
  a.body = text;
  return a;
}

// Turns a bearer token into a short tag for the log: the first four SHA-256 bytes as eight hex
// digits, so entries with the same token can be matched without storing it. The prefix test is
// exact, and any other value gives an empty string.
std::string Fingerprint(const std::string& authorization) {
  if (!authorization.starts_with("Bearer ")) return "";
  const std::string token = authorization.substr(7);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

std::string HostOf(const HttpRequest& req) {
  std::string host = req.Header("host");
  if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

// The request as the oauthprov stand-in sees it: below the host's prefix,
// at `path` when one is given.
HttpRequest Prefixed(const HttpRequest& req, const std::string& prefix, const std::string& path) {
  HttpRequest r = req;
  // A given `path` replaces the target too, so nothing else from the original target is passed on:
  // prefix "/dropbox-api" with "/oauth2/token" gives "/dropbox-api/oauth2/token" in both fields.
  r.path = prefix + (path.empty() ? req.path : path);
  r.target = prefix + (path.empty() ? req.target : path);
  return r;
}

}  // namespace

ProvidersService::ProvidersService(const ServiceEnv& env, Daemon& daemon) : env_(env), daemon_(daemon) {}

ProvidersService::~ProvidersService() { Stop(); }

void ProvidersService::Start() {
  if (!env_.paths.InsideSandbox()) {
    env_.logger.Infof("not inside its sandbox: the cloud storage providers' hosts are not routed here");
    return;
  }
  const auto tls = sandbox::ProviderTlsFiles();
  ca_file_ = tls.ca_file;
  const fs::path root = fs::path(env_.paths.state_dir) / "providers";
  fs::create_directories(root / "dropbox");
  fs::create_directories(root / "gdrive");
  // Builds the callback that maps a token to its account for one provider name. `provider` is
  // captured by value because the inner lambda outlives this call. The service is looked up at
  // each use, and without it the account is empty.
  auto account_of = [this](const std::string& provider) {
    return [this, provider](const std::string& token) -> std::string {
      auto oauth = std::dynamic_pointer_cast<OAuthProvService>(daemon_.Find("oauthprov"));
      return oauth ? oauth->standin().AccountOf(provider, token) : std::string();
    };
  };
  dropbox_ = std::make_unique<dropbox::StandIn>(
      dropbox::Options{.root = (root / "dropbox").string(), .account_of = account_of("dropbox"), .logger = env_.logger});
  gdrive_ = std::make_unique<gdrive::StandIn>(
      gdrive::Options{.root = (root / "gdrive").string(), .account_of = account_of("google"), .logger = env_.logger});
  listener_ = std::make_unique<msgraph::Listener>("127.0.0.1", kProvidersPort, [this](const HttpRequest& req) {
    const std::string host = HostOf(req);
    // DelayFor has released mu_ when it returns, so log and control calls are not blocked during
    // the sleep, and requests without a matching rule skip the queue.
    if (const int ms = DelayFor(host, req.path); ms > 0) {
      // Held answers go one after another, so that their delays add up
      // even when a client sends them side by side.
      std::lock_guard hold(delay_mu_);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    HttpAnswer a;
    try {
      a = Dispatch(host, req);
    } catch (const std::exception& e) {
      a = Plain(500, e.what());
    }
    // Taken only once the answer exists, so the log is in order of completion rather than arrival,
    // and a 500 made from an exception is logged like other answers.
    std::lock_guard lock(mu_);
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // The date, hours and minutes come from the first argument, the seconds from the remainder of
    // the minute: 7042 ms into a minute prints as "07.042".
    log_.push_back({fmt::format("{:%FT%H:%M}:{:06.3f}Z", std::chrono::floor<std::chrono::seconds>(now),
                                static_cast<double>((now.time_since_epoch() % std::chrono::minutes(1)).count()) / 1000.0),
                    host, req.method, req.path, Fingerprint(req.Header("authorization")), a.status});
    return a;
  });
  listener_->EnableTls(tls.cert_file, tls.key_file);
  listener_->Start();
  env_.logger.Infof("cloud storage providers' front on https://127.0.0.1:{} for {} host names", kProvidersPort,
                    sandbox::ProviderHosts().size());
}

void ProvidersService::Stop() {
  if (listener_) listener_->Stop();
  listener_.reset();
  dropbox_.reset();
  gdrive_.reset();
}

// The first rule in insertion order with an equal host and a fragment found anywhere in `path`
// wins, and the match uses up one of its times. With times 2, two requests are held and the second
// erases the rule; ms is copied out first because erase invalidates the iterator.
int ProvidersService::DelayFor(const std::string& host, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = delays_.begin(); it != delays_.end(); ++it) {
    if (it->host != host || path.find(it->path) == std::string::npos) continue;
    const int ms = it->delay_ms;
    if (--it->times <= 0) delays_.erase(it);
    return ms;
  }
  return 0;
}

void ProvidersService::Reset() {
  std::lock_guard lock(mu_);
  log_.clear();
  delays_.clear();
  if (dropbox_) dropbox_->Control("POST", "/reset", "");
  if (gdrive_) gdrive_->Control("POST", "/reset", "");
}

json ProvidersService::Endpoints() const {
  if (!listener_) return nullptr;
  return {{"url", fmt::format("https://127.0.0.1:{}", kProvidersPort)},
          {"hosts", sandbox::ProviderHosts()},
          {"caFile", ca_file_},
          {"dropboxRoot", (fs::path(env_.paths.state_dir) / "providers/dropbox").string()},
          {"gdriveRoot", (fs::path(env_.paths.state_dir) / "providers/gdrive").string()}};
}

HttpAnswer ProvidersService::Dispatch(const std::string& host, const HttpRequest& req) {
  // The OAuth2 stand-in, below the host's prefix (at `path` instead of the
  // request's own when given).
  auto oauth = [&](const std::string& prefix, const std::string& path = "") {
    auto s = std::dynamic_pointer_cast<OAuthProvService>(daemon_.Find("oauthprov"));
    if (!s) return Plain(503, "the OAuth2 providers' stand-in is not running");
    return s->standin().Handle(Prefixed(req, prefix, path), host);
  };
  auto graph = [&](const std::string& origin) {
    auto s = std::dynamic_pointer_cast<MsgraphService>(daemon_.Find("msgraph"));
    if (!s) return Plain(503, "the Graph stand-in is not running");
    return s->standin().Handle(origin, req);
  };
  const std::string& p = req.path;
  if (host == "api.dropboxapi.com") {
    // Where rclone's Dropbox backend renews its token: the same endpoint.
    if (p == "/1/oauth2/token") return oauth("/dropbox-api", "/oauth2/token");
    // These token, account and revoke paths share a host with the file API, so they must be picked
    // out before the fallthrough to dropbox_.
    if (p == "/oauth2/token" || p == "/2/users/get_current_account" || p == "/2/auth/token/revoke") {
      return oauth("/dropbox-api");
    }
    return dropbox_->Handle(host, req);
  }
  if (host == "content.dropboxapi.com") return dropbox_->Handle(host, req);
  if (host == "www.dropbox.com") return oauth("/dropbox-web");
  if (host == "oauth2.googleapis.com") return oauth("/google-oauth2");
  if (host == "www.googleapis.com") {
    if (p.starts_with("/oauth2/")) return oauth("/google-api");
    return gdrive_->Handle(host, req);
  }
  if (host == "graph.microsoft.com") return graph("graph");
  if (host == "login.microsoftonline.com") return graph("identity");
  return Plain(421, "no stand-in serves host \"" + host + "\"");
}

std::pair<int, json> ProvidersService::Control(const std::string& method, const std::string& path,
                                               const std::string& body) {
  if (!listener_) return {503, {{"error", "the providers' front runs only inside its sandbox"}}};
  if (method == "GET" && path == "/requests") {
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const auto& l : log_) {
      out.push_back({{"time", l.time}, {"host", l.host}, {"method", l.method}, {"path", l.path},
                     {"status", l.status}, {"token", l.token}});
    }
    return {200, out};
  }
  if (method == "POST" && path == "/delays") {
    // With exceptions off, malformed JSON becomes a discarded value, which is neither array nor
    // object, so `valid` refuses it and the answer is 400.
    const json in = json::parse(body, nullptr, false);
    const auto valid = [](const json& d) {
      return d.is_object() && d.contains("host") && d["host"].is_string() && !d.value("path", std::string()).empty() &&
             d.contains("delayMs") && d["delayMs"].is_number_integer() && d["delayMs"].get<int>() > 0 &&
             d["delayMs"].get<int>() <= 60000 && d.value("times", 1) > 0;
    };
    // Rules are gathered here and inserted only after the whole list has passed, so one bad entry
    // leaves delays_ unchanged. A single object is treated as a list of one.
    std::vector<Delay> add;
    for (const json& d : in.is_array() ? in : json::array({in})) {
      if (!valid(d)) return {400, {{"error", "a delay is {\"host\", \"path\" (a part of the path), \"delayMs\" (1 to 60000), \"times\"?}"}}};
      add.push_back({d["host"].get<std::string>(), d["path"].get<std::string>(), d["delayMs"].get<int>(), d.value("times", 1)});
    }
    std::lock_guard lock(mu_);
    delays_.insert(delays_.end(), add.begin(), add.end());
    return {200, {{"delays", delays_.size()}}};
  }
  if (method == "POST" && path == "/reset") {
    Reset();
    return {200, json::object()};
  }
  if (path.starts_with("/dropbox/")) return dropbox_->Control(method, path.substr(8), body);
  if (path.starts_with("/gdrive/")) return gdrive_->Control(method, path.substr(7), body);
  return {404, {{"error", "unknown control route"}}};
}

void AddProvidersRoutes(vask::http::mux::Router& r, Daemon& daemon, const vask::logger::Logger& log) {
  // The handler keeps a reference to `daemon`, which must therefore outlive the router. It strips
  // the mount prefix, so "/providers/delays" arrives in Control as "/delays".
  r.PathPrefix("/providers/").Handler(Guard(log, [&daemon](ResponseWriter& w, Request& req) {
    auto service = std::dynamic_pointer_cast<ProvidersService>(daemon.Find("providers"));
    if (!service) throw vask::errors::Unavailable("service providers is not running");
    std::string path = req.path.substr(std::string_view("/providers").size());
    auto [status, body] = service->Control(req.method, path, req.body);
    ReplyJSON(w, status, body);
  }));
}

}  // namespace sundrel::platform::daemon
