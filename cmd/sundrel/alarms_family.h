#pragma once

// The alarms family of the start-up: the alarm manager over the console's
// alarm service with the managers' default-settings patcher, the alarm
// trigger, which is the event center's one handler and the system event
// service's mail sender, and the client notifications with their storage,
// provision-state and sharing subscriptions. The trigger's place among the
// event center's handlers, the provision-state hook and the storage and
// sharing subscriptions go with the family.
//
//   s.alarms = std::make_unique<AlarmsFamily>(app, AlarmsFamily::Peers{.events = *s.events, ...}, phases);
//   s.alarms->FollowSharing(SharedDrivesOf(s), s.groups->SharedService());
//   s.alarms->AttachFileBrowser(s.files->Files());

#include <memory>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/phases.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::group {
class HelperSlot;
class Service;
}  // namespace sundrel::group
namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser
namespace sundrel::system {
class Manager;
}  // namespace sundrel::system

namespace sundrel::cmd {

class EventsFamily;
struct AlarmWiring;

class AlarmsFamily {
 public:
  // The managers of the families built before this one. The events family,
  // the console context and the group look-ups must outlive the family; the
  // others may be null.
  struct Peers {
    EventsFamily& events;
    const sundrel::system::Manager* system_manager = nullptr;
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    sundrel::client::Daemon* zdc = nullptr;
    const sundrel::consolecontext::ConsoleContext& console;
    sundrel::group::HelperSlot& group_lookups;
    sundrel::storage::Service* storage = nullptr;
    sundrel::storage::multipool::Manager* pools = nullptr;
  };
  // The phase lists the family adds its steps and teardowns to.
  // Builds the alarms of section "alarm", adds the trigger to the event
  // center and hands it to the system event service, then the client
  // notifications with their storage and provision-state subscriptions.
  AlarmsFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases);
  ~AlarmsFamily();
  AlarmsFamily(const AlarmsFamily&) = delete;
  AlarmsFamily& operator=(const AlarmsFamily&) = delete;

  // The client notifications of shared-drive and group-role changes; either
  // may be null. The family keeps each until it has taken its subscription
  // back, as both are built after it and go before it.
  void FollowSharing(const std::shared_ptr<sundrel::shareddrive::Manager>& shared_drives,
                     const std::shared_ptr<sundrel::group::Service>& groups);
  // Hands the file browser to the notifications' resource look-ups.
  void AttachFileBrowser(const std::shared_ptr<const sundrel::filebrowser::Client>& files);

  // The members, for the accessors of the start-up (wiring_alarms.cpp).
  const AlarmWiring& Wiring() const { return *w_; }

 private:
  // Shared with the system event service, which calls the trigger until it
  // goes, after this family.
  std::shared_ptr<AlarmWiring> w_;
  // The notifications' subscriptions to the storage service's topics.
  std::vector<std::shared_ptr<vask::observer::subject::Registrations>> storage_subscriptions_;
  // Their subscriptions to the shared drives' and the group roles' changes.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
  std::unique_ptr<vask::observer::subject::Registrations> role_changes_;
  // The trigger in the event center's handlers and the provision-state hook
  // in the pools' list; last, so taken back first.
  vask::observer::hooks::Handle hooks_;
};

}  // namespace sundrel::cmd
