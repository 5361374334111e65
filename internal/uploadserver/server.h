#pragma once

// The upload server: a second HTTPS server, started on demand, that browsers
// on the console's local network send the chunks of a resumable upload to
// directly. It listens on a port the system picks at each start, serves only
// the routes it is given (the chunk route), checks the bearer token of every
// request but "OPTIONS", and stops by itself once it has had no connection
// for the idle time.
//
//   uploadserver::Server srv(ReadConfig(section), tokens, "/api", routes, log);
//   srv.Start();
//   if (auto port = srv.Port()) offer("https://" + ip + ":" + std::to_string(*port) + path,
//                                     CreateUploadToken(*tokens, user_id, path));
//
// Bearer tokens are secrets: they, and the reasons a check failed, are never
// logged.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/auth/service.h"
#include "vask/http/router/context.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::uploadserver {

// Section "uploadServer".
struct Config {
  std::string address = "0.0.0.0";  // "address"
  std::string cert;                  // "cert": PEM certificate file
  std::string key;                   // "key": PEM private key file
  std::chrono::seconds idle_timeout{300};  // "idleTimeout", whole seconds
  // "supportUserAgent": split at every ",", each piece kept as it is.
  std::vector<std::string> support_list;
};
// A missing or mistyped key keeps the value above; a negative idle time
// counts as 0.
Config ReadConfig(const nlohmann::json& section);

// A route of the server: its method selects the registration ("GET", "PUT",
// "HEAD", "POST", "PATCH", "DELETE"; others are skipped), its path is
// relative to the prefix.
struct Route {
  std::string method;
  std::string path;
  vask::http::router::HandlerFunc handler;
};

// A middleware added after the server's own, with the name it is logged by.
struct NamedMiddleware {
  std::string name;
  vask::http::server::Middleware middleware;
};

enum class ServerState { kStopped, kRunning };

// The one-hour bearer token of one upload: subject "FileUpload", claims
// "userId" and "rsrc" (the request target its chunks go to).
std::string CreateUploadToken(const auth::Service& tokens, const std::string& user_id, const std::string& rsrc);

// The cross-origin headers of every answer of a route.
const std::vector<std::pair<std::string, std::string>>& CorsHeaders();

class Server {
 public:
  Server(Config config, std::shared_ptr<const auth::Service> tokens, std::string prefix, std::vector<Route> routes,
         vask::logger::Logger log, std::vector<NamedMiddleware> middlewares = {});
  // Stops a running server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds middlewares after those given at construction, in their order;
  // only before the first Start (vask::errors::Error, kind internal,
  // afterwards).
  void AddMiddlewares(std::vector<NamedMiddleware> middlewares);
  // Starts the server unless it runs; failures are logged and leave it
  // stopped. Once it returns after a start, Port answers the new port.
  void Start();
  // The port while running.
  std::optional<int> Port() const;
  // Stops accepting, closes idle connections and gives requests in flight
  // 30 seconds; nothing when stopped.
  void Stop();
  ServerState State() const;
  bool IsInSupportList(const std::string& browser) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sundrel::uploadserver
