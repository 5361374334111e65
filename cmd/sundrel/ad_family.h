#pragma once

// The Active Directory family of the start-up: the "ad-integration" system
// service and the manager over the directory, with its pre-setup step, its
// start once set up (adding the username-map hooks to the users) and its
// teardown. The phase lists and the users keep their entries after the
// family goes: those hold the manager weakly and then do nothing.
//
//   s.ad = WireAD(app, {.directory = s.directory, .zdc = s.zdc.get(), ..., .phases = s.StartupPhases()});
//   if (s.ad) s.ad->Integration().Status();

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/phases.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::nid {
class Manager;
}  // namespace sundrel::nid
namespace sundrel::userservice::ad {
class Manager;
}  // namespace sundrel::userservice::ad

namespace sundrel::cmd {

class AlarmsFamily;
class EventsFamily;
class NIDFamily;
class SystemServicesFamily;
class UsersFamily;

class ADFamily {
 public:
  // The managers of the families built before this one that the manager
  // calls; each may be null when its family is not there (the directory's
  // reads then fail as unavailable). They must outlive the family.
  struct Peers {
    sundrel::nlpgo::Client* directory = nullptr;
    // Joins and leaves the domain; required.
    sundrel::client::Daemon* zdc = nullptr;
    sundrel::eventcenter::EventCenter* event_center = nullptr;
    // The administrators' AD notifications; the manager's notify step keeps
    // them.
    std::shared_ptr<sundrel::notification::Manager> notifications;
    // The administrators' set-up e-mail: (SSO ids, template).
    std::function<void(const std::vector<std::string>&, const std::string&)> admin_mail;
    // Holds the "ad-integration" switch, registered here.
    sundrel::service::Manager* services = nullptr;
    sundrel::nid::Manager* nid = nullptr;
    sundrel::userservice::UserService* users = nullptr;
  };
  // The phase lists the family adds its steps to.
  // Registers the service, builds the manager with the users' post-sync
  // hook and adds its steps to the phases.
  ADFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases);
  ~ADFamily();
  ADFamily(const ADFamily&) = delete;
  ADFamily& operator=(const ADFamily&) = delete;

  sundrel::userservice::ad::Manager& Integration() const { return *integration_; }
  // The manager's lifetime, for the checks that it goes with the family.
  std::weak_ptr<const sundrel::userservice::ad::Manager> IntegrationLifetime() const { return integration_; }

 private:
  // Shared only so that the hooks it hands out can hold it weakly; nothing
  // else holds it.
  std::shared_ptr<sundrel::userservice::ad::Manager> integration_;
  // The manager's hooks in the users' lists, added by the start step;
  // shared only so that the step, which the phase list keeps, reaches it
  // weakly. After the manager, so taken back first.
  std::shared_ptr<vask::observer::hooks::Handle> user_hooks_ = std::make_shared<vask::observer::hooks::Handle>();
};

// Active Directory for SMB (wiring_ad.cpp), after the identity publisher:
// the family of the manager, its pre-setup step, its start once set up with
// the user service's username-change and user-delete hooks, and its
// teardown. What the step reads of the start-up; each pointer may be null
// when its family is not there (the identity family must be built); the
// alarm manager's e-mail comes from the alarms family.
struct ADInputs {
  sundrel::nlpgo::Client* directory = nullptr;
  sundrel::client::Daemon* zdc = nullptr;
  const EventsFamily* events = nullptr;
  const AlarmsFamily* alarms = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  const NIDFamily& nid;
  const UsersFamily* users = nullptr;
  Phases phases;
};
std::unique_ptr<ADFamily> WireAD(orvane::application::Application& app, const ADInputs& in);

}  // namespace sundrel::cmd
