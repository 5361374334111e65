/*
 * Runs the daemon's life cycle: services are registered as factories, built and started in that
 * order with a shared environment, and stopped in reverse. mu_ guards the service list and the
 * started flag; Stop and Reset take what they need under it and call into the services after
 * releasing it. Start also publishes the services' endpoints and merged configuration as a file.
 * HttpService supplies the listener that HTTP services share, built afresh from their router at
 * each start.
 */
#include "platform/daemon/daemon.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace fs = std::filesystem;

Paths Paths::Under(const std::string& root) { return {root, root + "/state", root + "/run"}; }

bool Paths::InsideSandbox() const {
  const char* env = std::getenv("SUNDREL_SANDBOX");
  if (env == nullptr || *env == '\0') return false;
  std::error_code ec;
  // Compares the folders themselves, not their spelling, so a symbolic link to the root counts as
  // inside. With the error code passed, a path that does not exist yields false instead of an
  // exception.
  return fs::equivalent(env, root, ec);
}

std::string Paths::FixedRoot() const { return InsideSandbox() ? "" : root + "/fs"; }

namespace {

// The state folder, once every folder the daemon writes to exists.
std::string MakeFolders(const Paths& paths) {
  // Runs while the constructor initializes store_, so the folders exist before store_ and model_
  // use them. This depends on the order of the members: paths_, store_, model_.
  fs::create_directories(paths.state_dir);
  fs::create_directories(paths.run_dir);
  return paths.state_dir;
}

}  // namespace

nlohmann::json Service::Endpoints() const { return nullptr; }
nlohmann::json Service::ConfigSections() const { return nullptr; }

HttpService::HttpService(const ServiceEnv& env, Listen listen) : env_(env), listen_(std::move(listen)) {}

HttpService::~HttpService() { HttpService::Stop(); }

void HttpService::Start() {
  vask::http::server::ServerOptions opts;
  opts.unix_socket = listen_.unix_socket;
  opts.address = listen_.address;
  opts.port = listen_.port;
  // 8 shifted left by 20 is 8,388,608 bytes, or 8 MiB.
  opts.max_body_bytes = 8u << 20;
  opts.logger = env_.logger;
  server_ = std::make_unique<vask::http::server::Server>(std::move(opts), router_.AsHandler());
  server_->Start();
  env_.logger.Infof("listening on {}", server_->Addr());
}

void HttpService::Stop() {
  if (!server_) return;
  try {
    server_->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
  } catch (const std::exception& e) {
    // Logged and not rethrown, so one listener that fails to close does not keep Daemon from
    // stopping the others.
    env_.logger.Warnf("stop listener err: {}", e.what());
  }
  server_.reset();
}

Daemon::Daemon(Paths paths, vask::logger::Logger logger)
    : paths_(std::move(paths)),
      logger_(std::move(logger)),
      store_(MakeFolders(paths_)),
      model_(paths_.state_dir + "/model.json") {}

Daemon::~Daemon() { Stop(); }

void Daemon::Register(std::string name, ServiceFactory factory) {
  std::lock_guard lock(mu_);
  if (started_) throw vask::errors::Conflict("register service " + name + " err: the daemon is running");
  for (const auto& e : services_) {
    if (e.name == name) throw vask::errors::Conflict("service " + name + " is registered twice");
  }
  services_.push_back({std::move(name), std::move(factory), nullptr});
}

void Daemon::Start() {
  // The lock is held for the whole start, so a factory or a service's Start must not call Find,
  // Endpoints or ServiceNames on the daemon: they take the same non-recursive mutex.
  std::lock_guard lock(mu_);
  if (started_) return;
  for (auto& e : services_) {
    ServiceEnv env{model_, clock_, store_, logger_.WithField("topic", e.name), paths_};
    try {
      e.service = e.factory(env);
      e.service->Start();
    } catch (const std::exception& err) {
      // The failed service is dropped first, so the loop below stops only those that had started,
      // newest first. All entries end up empty and started_ stays false.
      e.service.reset();
      for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
        if (it->service) it->service->Stop();
        it->service.reset();
      }
      throw vask::errors::Wrapf(err, "start service {} err", e.name);
    }
  }
  started_ = true;
  WriteEndpointsLocked();
}

// Services are stopped and reset outside the lock: a control request that
// resets the daemon may be in flight while its listener stops.
void Daemon::Stop() {
  std::vector<std::shared_ptr<Service>> running;
  {
    std::lock_guard lock(mu_);
    for (auto& e : services_) {
      // Moving the pointer out empties the entry, so Find returns null from here on and a second
      // Stop finds nothing to do.
      if (e.service) running.push_back(std::move(e.service));
    }
    started_ = false;
  }
  for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->Stop();
}

void Daemon::Reset() {
  model_.Reset();
  store_.Reset();
  clock_.SetSpeed(1);
  clock_.Set(std::chrono::system_clock::now());
  std::vector<std::shared_ptr<Service>> running;
  {
    std::lock_guard lock(mu_);
    for (auto& e : services_) {
      if (e.service) running.push_back(e.service);
    }
  }
  // Last, so that services drop their own state when the model, store and clock are already fresh.
  // The copied pointers keep them alive without the lock.
  for (auto& s : running) s->Reset();
}

std::shared_ptr<Service> Daemon::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& e : services_) {
    // Null means either an unknown name or a service that is not running. A caller's pointer keeps
    // the object alive even if the daemon stops meanwhile.
    if (e.name == name) return e.service;
  }
  return nullptr;
}

nlohmann::json Daemon::Endpoints() const {
  std::lock_guard lock(mu_);
  return EndpointsLocked();
}

nlohmann::json Daemon::EndpointsLocked() const {
  nlohmann::json services = nlohmann::json::object();
  nlohmann::json config = nlohmann::json::object();
  for (const auto& e : services_) {
    if (!e.service) continue;
    if (auto ep = e.service->Endpoints(); !ep.is_null()) services[e.name] = std::move(ep);
    // Sections merge key by key: {"a":{"x":1}} and {"a":{"y":2}} give one "a" holding both. On a
    // clash the later registered service wins.
    if (auto sections = e.service->ConfigSections(); sections.is_object()) config.merge_patch(sections);
  }
  return {{"services", services}, {"config", config}};
}

// Written to a temporary name and renamed, so a reader never sees half a document.
void Daemon::WriteEndpointsLocked() const {
  std::string path = EndpointsPath();
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << EndpointsLocked().dump(2) << "\n";
    // Pushes the buffer out so that a failed write shows in the stream's state before the rename
    // replaces the old file.
    out.flush();
    if (!out) throw vask::errors::Internal("write " + tmp + " err");
  }
  fs::rename(tmp, path);
}

std::vector<std::string> Daemon::ServiceNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& e : services_) names.push_back(e.name);
  return names;
}

}  // namespace sundrel::platform::daemon
