/*
 * Keeps services by name, switches them on and off in dependency order, and tells subscribed
 * functions about each change from a background thread. The calls that register, switch or look up
 * services take mu_; the private ones they use expect it held. A successful switch puts the
 * service's name in a queue under the separate hooks_mu_. The thread takes names from that queue
 * one at a time and holds neither lock while it calls the functions, so a slow function doesn't
 * hold up a switch.
 */
#include "internal/service/manager.h"

#include <utility>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::service {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error NotFound() { return vask::errors::NotFound("not found"); }

Error UnknownService(std::string_view name) { return vask::errors::Wrapf(NotFound(), "service {}", name); }

}  // namespace

// hooks_task_ is the last member declared, so the thread starts when the locks, the queue and the
// function list already exist.
Manager::Manager(vask::logger::Logger logger)
    : logger_(std::move(logger)), hooks_task_([this](std::stop_token stop) { RunPostUpdates(stop); }) {}

// The join happens in hooks_task_'s own destructor, which runs before the other members go; the
// thread empties the queue first.
Manager::~Manager() {
  hooks_task_.request_stop();
  hooks_cv_.notify_all();
}

void Manager::RegisterService(std::shared_ptr<Service> service) {
  std::unique_lock lock(mu_);
  std::string name = service->Name();
  if (by_name_.contains(name)) throw vask::errors::Conflict(std::string(kErrServiceRegisteredAlready));
  // A dependency must be registered earlier, so a service can't name itself or close a cycle, and
  // Deactivate's recursion ends as long as Dependencies() keeps its answer. Both containers change
  // only after the checks, so a refused service leaves no trace.
  for (const std::string& dep : service->Dependencies()) {
    if (!by_name_.contains(dep)) throw vask::errors::Wrapf(NotFound(), "dependency {}", dep);
  }
  by_name_.emplace(name, service);
  services_.push_back(std::move(service));
}

std::shared_ptr<Service> Manager::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) throw UnknownService(name);
  return it->second;
}

bool Manager::Activated(Service& service) const {
  try {
    return service.IsActivated();
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "failed to get service {} state", service.Name());
  }
}

void Manager::Activate(const model::NosUser& user, std::string_view name, Start how) {
  std::shared_ptr<Service> service = Find(name);
  // A service already on returns here, before its dependencies are looked at, and queues no
  // update.
  if (Activated(*service)) return;
  for (const std::string& dep : service->Dependencies()) {
    try {
      std::shared_ptr<Service> d = Find(dep);
      // An inactive dependency is refused, not started. The throw is caught just below and gets
      // its prefix: "dependency smb: service smb is not activated".
      if (!Activated(*d)) throw vask::errors::Newf(Kind::kConflict, "service {} is not activated", dep);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "dependency {}", dep);
    }
  }
  try {
    if (how == Start::kWithUser) {
      service->Activate(user);
    } else {
      service->ActivateWithoutStorage();
    }
  } catch (const std::exception& e) {
    if (how == Start::kWithUser) throw vask::errors::Wrapf(e, "failed to start service {}", name);
    throw vask::errors::Wrapf(e, "failed to start service {} without storage", name);
  }
  QueuePostUpdate(std::string(name));
}

void Manager::Deactivate(const model::NosUser& user, std::string_view name) {
  std::shared_ptr<Service> service = Find(name);
  if (!Activated(*service)) return;
  // Dependants go first, down the whole chain. One reached by two paths is off at the second visit
  // and returns early. A failure stops the walk: services already stopped stay off and this one is
  // not asked to stop.
  for (const auto& other : services_) {
    if (other == service) continue;
    for (const std::string& dep : other->Dependencies()) {
      if (dep == name) {
        Deactivate(user, other->Name());
        break;
      }
    }
  }
  try {
    service->Deactivate(user);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "failed to stop service {}", name);
  }
  QueuePostUpdate(std::string(name));
}

void Manager::ActivateService(const model::NosUser& user, std::string_view name) {
  std::unique_lock lock(mu_);
  Activate(user, name, Start::kWithUser);
}

void Manager::DeactivateService(const model::NosUser& user, std::string_view name) {
  std::unique_lock lock(mu_);
  Deactivate(user, name);
}

void Manager::SetDefaultEnabledServices(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  std::vector<std::string> failures;
  // A service must come after its dependencies in names, since Activate doesn't start them.
  for (const std::string& name : names) {
    try {
      Activate(model::NosUser{}, name, Start::kWithoutStorage);
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
  }
  if (!failures.empty()) logger_.Errorf("set default enabled services err: {}", vask::strings::Join(failures, "\n"));
}

void Manager::EnsureServicesState() {
  std::shared_lock lock(mu_);
  for (const auto& service : services_) {
    try {
      service->EnsureState();
    } catch (const std::exception& e) {
      logger_.Warnf("failed to ensure service {} state: {}", service->Name(), e.what());
    }
  }
}

std::shared_ptr<Service> Manager::GetService(std::string_view name) const {
  std::shared_lock lock(mu_);
  return Find(name);
}

model::Service Manager::GetServiceSettings(std::string_view name) const {
  // mu_ is released before Settings runs; the shared pointer keeps the service alive.
  std::shared_ptr<Service> service = GetService(name);
  return service->Settings();
}

vask::observer::hooks::Handle Manager::AddPostUpdateFunc(PostUpdateFunc fn) { return hooks_.Add(std::move(fn)); }

void Manager::QueuePostUpdate(std::string name) {
  {
    std::lock_guard lock(hooks_mu_);
    pending_.push_back(std::move(name));
  }
  hooks_cv_.notify_all();
}

void Manager::RunPostUpdates(std::stop_token stop) {
  std::unique_lock lock(hooks_mu_);
  for (;;) {
    // Changes queued before shutdown still get their functions run.
    hooks_cv_.wait(lock, stop, [this] { return !pending_.empty(); });
    // With the queue empty, only a stop request can have ended the wait.
    if (pending_.empty()) return;
    std::string name = std::move(pending_.front());
    pending_.pop_front();
    // QueuePostUpdate needs hooks_mu_ while its caller holds mu_, so keeping the lock here would
    // block every switch until the functions are done.
    lock.unlock();
    for (const auto& fn : hooks_.Snapshot()) {
      try {
        fn(name);
      } catch (const std::exception& e) {
        logger_.Errorf("run post update function of service {} err: {}", name, e.what());
      }
    }
    lock.lock();
  }
}

}  // namespace sundrel::service
