#pragma once

// The registry of system services: switches them on and off with their
// dependencies and runs the post-update functions after every change.
//
//   service::Manager services(logger);
//   services.RegisterService(smb);
//   services.RegisterService(time_machine);     // depends on "smb"
//   services.ActivateService(user, "time-machine");
//   services.DeactivateService(user, "smb");   // stops time-machine first
//
// Errors are vask::errors::Error: an unknown service is "service <name>: not
// found" (kind not found); a missing or inactive dependency
// "dependency <name>: ..."; a service's own failure keeps its kind under
// "failed to start service <name>: ..." and the like.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/model/system/service.h"
#include "internal/model/user.h"
#include "internal/service/errors.h"
#include "internal/service/service.h"
#include "vask/logger/logger.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::service {

// Runs after a service was switched on or off, with the service's name. A
// throw is logged and does not stop the other functions.
using PostUpdateFunc = std::function<void(const std::string& service_name)>;

class Manager {
 public:
  explicit Manager(vask::logger::Logger logger);
  // Waits for the post-update functions already queued.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Refuses a second service of the same name (kind conflict) and a service
  // whose dependencies are not registered yet (kind not found).
  void RegisterService(std::shared_ptr<Service> service);

  // Switches `name` on when it is off: its dependencies must be on already.
  // The post-update functions then run in the background.
  void ActivateService(const model::NosUser& user, std::string_view name);
  // Switches `name` off when it is on, after switching off every active
  // service that depends on it (recursively, with the same user).
  void DeactivateService(const model::NosUser& user, std::string_view name);
  // The activation path for each name in turn, with ActivateWithoutStorage
  // and no user. Failures do not stop the others; they are logged together.
  void SetDefaultEnabledServices(const std::vector<std::string>& names);
  // EnsureState of every service; failures are logged at warning level.
  void EnsureServicesState();

  std::shared_ptr<Service> GetService(std::string_view name) const;
  model::Service GetServiceSettings(std::string_view name) const;

  // Runs after the functions added before it; the handle takes it back (a
  // run of it under way on the background task ends first).
  vask::observer::hooks::Handle AddPostUpdateFunc(PostUpdateFunc fn);

 private:
  enum class Start { kWithUser, kWithoutStorage };

  std::shared_ptr<Service> Find(std::string_view name) const;  // caller holds mu_
  bool Activated(Service& service) const;
  void Activate(const model::NosUser& user, std::string_view name, Start how);  // caller holds mu_
  void Deactivate(const model::NosUser& user, std::string_view name);           // caller holds mu_
  void QueuePostUpdate(std::string name);
  void RunPostUpdates(std::stop_token stop);

  vask::logger::Logger logger_;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Service>> services_;  // in registration order
  std::map<std::string, std::shared_ptr<Service>, std::less<>> by_name_;

  // One background task runs the post-update functions in the order the
  // changes happened.
  std::mutex hooks_mu_;
  std::condition_variable_any hooks_cv_;
  vask::observer::hooks::List<void(const std::string&)> hooks_;
  std::deque<std::string> pending_;
  std::jthread hooks_task_;
};

}  // namespace sundrel::service
