#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/control/store.h"
#include "platform/daemon/model.h"
#include "vask/http/mux/mux.h"
#include "vask/http/server/server.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::daemon {

// The sandbox folders the daemon works in.
struct Paths {
  std::string root;
  std::string state_dir;  // root/state: the model, tool behaviours, command log
  std::string run_dir;    // root/run: sockets

  static Paths Under(const std::string& root);
  // Whether this process runs inside the sandbox at `root`, where the fixed
  // paths are the sandbox's own folders.
  bool InsideSandbox() const;
  // The folder below which the console's fixed paths ("/volume/<uuid>",
  // "/usbvolume/<uuid>") lie for this daemon: "" inside its own sandbox,
  // the sandbox's fs/ folder otherwise.
  std::string FixedRoot() const;
};

// What every service is handed: the one model, the one clock, the tools'
// shared state, a logger named after the service, and the folders.
struct ServiceEnv {
  Model& model;
  Clock& clock;
  const control::Store& store;
  vask::logger::Logger logger;
  Paths paths;
};

// Where a service listens: a UNIX socket path, or an address and port
// (always on loopback inside the sandbox).
struct Listen {
  std::string unix_socket;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
};

// One console service played by the daemon, on a listener of its own.
class Service {
 public:
  virtual ~Service() = default;
  // Binds the listener and begins serving; throws when it cannot.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Drops whatever the service keeps beside the model (connections it
  // tracks, queued events...), on a reset of the whole daemon.
  virtual void Reset() {}
  // Where it listens, once started ({"socket": ...} or {"grpc": "host:port"}...);
  // null when it has nothing to publish.
  virtual nlohmann::json Endpoints() const;
  // The sections of a sundrel configuration that point at it, merged into
  // one configuration with those of the other services; null for none.
  virtual nlohmann::json ConfigSections() const;
};

using ServiceFactory = std::function<std::unique_ptr<Service>(const ServiceEnv&)>;

// A service that answers HTTP: derived classes add their routes to router()
// in their constructor.
class HttpService : public Service {
 public:
  HttpService(const ServiceEnv& env, Listen listen);
  ~HttpService() override;
  void Start() override;
  void Stop() override;

 protected:
  vask::http::mux::Router& router() { return router_; }
  const ServiceEnv& env() const { return env_; }

 private:
  ServiceEnv env_;
  Listen listen_;
  vask::http::mux::Router router_;
  std::unique_ptr<vask::http::server::Server> server_;
};

// The stand-in daemon: owns the model, the clock and every service. A
// service is added with one Register call; services start in registration
// order and stop in reverse.
class Daemon {
 public:
  Daemon(Paths paths, vask::logger::Logger logger);
  ~Daemon();

  void Register(std::string name, ServiceFactory factory);
  // Starts every registered service; on a failure stops those started and throws.
  void Start();
  void Stop();
  // Back to a fresh sandbox: empty model, no tool behaviours, empty command
  // log, no kernel modules, the clock at real time, every service reset.
  void Reset();

  std::vector<std::string> ServiceNames() const;
  // The running service of that name, or null.
  std::shared_ptr<Service> Find(const std::string& name) const;
  // {"services": {name: endpoints}, "config": merged sections}; written to
  // run/endpoints.json at every start.
  nlohmann::json Endpoints() const;
  std::string EndpointsPath() const { return paths_.run_dir + "/endpoints.json"; }
  Model& model() { return model_; }
  Clock& clock() { return clock_; }
  const control::Store& store() const { return store_; }
  const Paths& paths() const { return paths_; }

 private:
  struct Entry {
    std::string name;
    ServiceFactory factory;
    std::shared_ptr<Service> service;
  };

  nlohmann::json EndpointsLocked() const;
  void WriteEndpointsLocked() const;

  Paths paths_;
  vask::logger::Logger logger_;
  control::Store store_;
  Model model_;
  Clock clock_;
  mutable std::mutex mu_;
  std::vector<Entry> services_;
  bool started_ = false;
};

}  // namespace sundrel::platform::daemon
