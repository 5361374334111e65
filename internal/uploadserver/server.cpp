#include "internal/uploadserver/server.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/uploadserver/tls_http.h"
#include "vask/http/router/router.h"
#include "vask/workers/task_group.h"

namespace sundrel::uploadserver {
namespace {

using namespace std::chrono_literals;
using vask::http::server::Handler;
using vask::http::server::Middleware;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

constexpr auto kTokenLifetime = 1h;
constexpr auto kGracefulStop = 30s;
// An idle time of 0 would stop the server before any client could reach it.
constexpr auto kTimerFloor = 100ms;

std::string TokenOf(const Request& r) {
  std::string token = r.headers.Get("Authorization");
  if (token.rfind("Bearer ", 0) == 0) token.erase(0, 7);
  return token;
}

}  // namespace

Config ReadConfig(const nlohmann::json& section) {
  Config c;
  if (!section.is_object()) return c;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = section.find(key); it != section.end() && it->is_string()) out = it->get<std::string>();
  };
  text("address", c.address);
  text("cert", c.cert);
  text("key", c.key);
  if (auto it = section.find("idleTimeout"); it != section.end() && it->is_number()) {
    c.idle_timeout = std::chrono::seconds(std::max<std::int64_t>(0, it->get<std::int64_t>()));
  }
  std::string agents;
  text("supportUserAgent", agents);
  if (!agents.empty()) {
    for (std::size_t from = 0;;) {
      const auto comma = agents.find(',', from);
      c.support_list.push_back(agents.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  return c;
}

std::string CreateUploadToken(const auth::Service& tokens, const std::string& user_id, const std::string& rsrc) {
  return tokens.CreateToken("FileUpload", kTokenLifetime, nlohmann::json{{"userId", user_id}, {"rsrc", rsrc}});
}

const std::vector<std::pair<std::string, std::string>>& CorsHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers",
       "content-type,tus-resumable,upload-offset,x-csrf-token,Authorization,x-connection-type,x-user-agent"},
      {"Access-Control-Allow-Methods", "PATCH"},
      {"Access-Control-Expose-Headers", "Upload-Offset"},
  };
  return headers;
}

// One run of the server, from a start to its stop: its listener, its
// connection count and the state of its idle timer.
struct Run {
  std::unique_ptr<TlsHttpServer> http;
  std::atomic<int> connections{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int port = 0;

  std::mutex mu;
  std::condition_variable_any cv;
  bool reset = false;
  bool closed = false;
};

struct Server::Impl {
  Config config;
  std::shared_ptr<const auth::Service> tokens;
  vask::logger::Logger log;
  std::unique_ptr<vask::http::router::DocRouter> router;

  mutable std::mutex mu;  // Start, Stop, Port
  std::shared_ptr<Run> run;
  int last_port = 0;

  // The run the idle-timer resets go to; apart from `mu`, which a stop
  // holds while requests finish.
  mutable std::mutex run_mu;
  std::shared_ptr<Run> current;

  // The idle timer of each run; a run's timer ends once the run is closed,
  // and may itself be what stops the run. Last, so that the timers end
  // before the rest goes.
  vask::workers::TaskGroup watchers;

  void ResetTimer() {
    std::shared_ptr<Run> r;
    {
      std::lock_guard l(run_mu);
      r = current;
    }
    if (!r) return;  // stopping: the signal is dropped
    std::lock_guard l(r->mu);
    r->reset = true;
    r->cv.notify_all();
  }

  void Watch(const std::shared_ptr<Run>& r, const std::stop_token& stop) {
    const auto idle = std::max<std::chrono::steady_clock::duration>(config.idle_timeout, kTimerFloor);
    std::unique_lock l(r->mu);
    auto deadline = std::chrono::steady_clock::now() + idle;
    for (;;) {
      r->cv.wait_until(l, stop, deadline, [&] { return r->closed || r->reset; });
      if (r->closed || stop.stop_requested()) return;
      if (r->reset) {
        r->reset = false;
        deadline = std::chrono::steady_clock::now() + idle;
        continue;
      }
      if (std::chrono::steady_clock::now() < deadline) continue;
      log.Infof("timer fired at {:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(
                                                           std::chrono::system_clock::now())));
      if (r->connections.load() == 0) {
        log.Infof("server is idle too long, exit right away");
        l.unlock();
        StopRun(r);
        return;
      }
      log.Infof("server still have active/idle connection, don't stop server but reset timer");
      deadline = std::chrono::steady_clock::now() + idle;
    }
  }

  void Start() {
    std::lock_guard l(mu);
    if (run) return;
    auto r = std::make_shared<Run>();
    TlsServeOptions o;
    o.address = config.address;
    o.cert_file = config.cert;
    o.key_file = config.key;
    // Kept-alive connections wait no longer than the idle time.
    o.keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(config.idle_timeout);
    o.avoid_port = last_port;
    o.log = log;
    o.on_connection = [weak = std::weak_ptr<Run>(r)](int delta) {
      if (auto run = weak.lock()) run->connections += delta;
    };
    try {
      r->http = std::make_unique<TlsHttpServer>(std::move(o), router->Router().AsHandler());
    } catch (const vask::errors::Error& e) {
      if (e.kind() == vask::errors::Kind::kUnavailable) {
        log.Errorf("failed to listen: {}", e.what());
      } else {
        log.Errorf("failed to serve: {}", e.what());
      }
      return;
    } catch (const std::exception& e) {
      log.Errorf("failed to serve: {}", e.what());
      return;
    }
    r->port = r->http->Port();
    last_port = r->port;
    watchers.Start([this, r](std::stop_token stop) { Watch(r, stop); });
    log.Infof("server start serving with port {}", r->port);
    r->http->Serve();
    {
      std::lock_guard rl(run_mu);
      current = r;
    }
    run = r;
  }

  // Stops the given run if it is still the current one.
  void StopRun(const std::shared_ptr<Run>& expected) {
    std::unique_lock l(mu);
    if (!run || (expected && run != expected)) return;
    std::shared_ptr<Run> r = std::move(run);
    {
      std::lock_guard rl(run_mu);
      current.reset();
    }
    if (!r->http->Shutdown(kGracefulStop)) log.Errorf("server graceful shutdown failed: {}", "requests still running");
    {
      std::lock_guard rl(r->mu);
      r->closed = true;
      r->cv.notify_all();
    }
    // The watcher may be waiting for `mu` to stop this very run; once closed
    // it returns, and the group joins it.
    l.unlock();
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r->started);
    log.Infof("server (port: {}) released, livetime: {}", r->port, lived);
  }
};

Server::Server(Config config, std::shared_ptr<const auth::Service> tokens, std::string prefix, std::vector<Route> routes,
               vask::logger::Logger log, std::vector<NamedMiddleware> middlewares)
    : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  impl_->tokens = std::move(tokens);
  impl_->log = std::move(log);
  std::map<std::string, std::string> cors(CorsHeaders().begin(), CorsHeaders().end());
  impl_->router = vask::http::router::New(prefix, {vask::http::router::WithCORSHeaders(cors),
                                                   vask::http::router::WithLogger(impl_->log)});
  auto& rt = *impl_->router;
  for (auto& r : routes) {
    if (r.method == "GET") rt.GET(r.path, std::move(r.handler));
    else if (r.method == "PUT") rt.PUT(r.path, std::move(r.handler));
    else if (r.method == "HEAD") rt.HEAD(r.path, std::move(r.handler));
    else if (r.method == "POST") rt.POST(r.path, std::move(r.handler));
    else if (r.method == "PATCH") rt.PATCH(r.path, std::move(r.handler));
    else if (r.method == "DELETE") rt.DELETE(r.path, std::move(r.handler));
  }

  // The bearer check: a token that does not verify gets 401 with an empty
  // body; why it failed stays unsaid (the text could carry the token).
  rt.Use([tokens = impl_->tokens](Handler next) -> Handler {
    return [tokens, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (r.method != "OPTIONS") {
        bool valid = false;
        try {
          valid = tokens != nullptr && (tokens->CheckToken(TokenOf(r)), true);
        } catch (const std::exception&) {
          valid = false;
        }
        if (!valid) {
          w.WriteHeader(401);
          return;
        }
      }
      next(w, r);
    };
  });
  // The idle-timer reset.
  rt.Use([weak = std::weak_ptr<Impl>(impl_)](Handler next) -> Handler {
    return [weak, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (auto impl = weak.lock()) impl->ResetTimer();
      next(w, r);
    };
  });
  // The security headers.
  rt.Use([](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      auto& h = w.Header();
      h.Set("strict-transport-security", "max-age=15552000; includeSubDomains");
      h.Set("x-content-type-options", "nosniff");
      h.Set("referrer-policy", "no-referrer");
      next(w, r);
    };
  });
  for (auto& m : middlewares) {
    impl_->log.Infof("Initialize customized middleware: {}", m.name);
    rt.Use(std::move(m.middleware));
  }
}

void Server::AddMiddlewares(std::vector<NamedMiddleware> middlewares) {
  std::lock_guard l(impl_->mu);
  // The router is read without a lock while it serves.
  if (impl_->run || impl_->last_port != 0) {
    throw vask::errors::Internal("the upload server's middlewares are added before it first starts");
  }
  for (auto& m : middlewares) {
    impl_->log.Infof("Initialize customized middleware: {}", m.name);
    impl_->router->Use(std::move(m.middleware));
  }
}

Server::~Server() {
  impl_->StopRun(nullptr);
  // A timer that is stopping its run itself ends here, with that run's
  // connections, so none of them is left to hold the rest.
  impl_->watchers.Stop();
}

void Server::Start() { impl_->Start(); }

std::optional<int> Server::Port() const {
  std::lock_guard l(impl_->mu);
  if (!impl_->run) return std::nullopt;
  return impl_->run->port;
}

void Server::Stop() { impl_->StopRun(nullptr); }

ServerState Server::State() const {
  std::lock_guard l(impl_->mu);
  return impl_->run ? ServerState::kRunning : ServerState::kStopped;
}

bool Server::IsInSupportList(const std::string& browser) const {
  for (const auto& name : impl_->config.support_list) {
    if (name == browser) return true;
  }
  return false;
}

}  // namespace sundrel::uploadserver
