#pragma once

// The system services' family of the start-up, built in two steps: the
// service manager with SMB and Time Machine and the durable message stream
// first, the console backup once the groups, the pools and the users it
// restores exist. It goes after the families that register services or
// consume the stream; the stream itself is closed by its teardown, before
// the managers its consumers call are stopped.
//
//   s.system_services = WireSystemServices(app, *s.zdc, s.events.get(), s.StartupPhases());
//   ...
//   WireConsoleBackup(app, *s.system_services, s.console, s.groups.get(), s.storage.get());
//   system_services.ConsoleBackup()->AppendPostRestore({...});

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/phases.h"

namespace sundrel::zdstream {
class Stream;
}  // namespace sundrel::zdstream
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class EventsFamily;
class GroupsFamily;
class Steps;
class StorageFamily;
class Teardowns;

class SystemServicesFamily {
 public:
  struct Peers {
    // Outlives the family.
    sundrel::client::Daemon& zdc;
    // The SMB services report their switches to it; may be null.
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
  };

  // Builds the service manager with the SMB services, adds the switch-on of
  // the services enabled by default to `pre_setup`, then opens the message
  // stream of section "messageStream" (logging a failure: the services then
  // queue in memory).
  SystemServicesFamily(orvane::application::Application& app, const Peers& peers, Steps& pre_setup);
  ~SystemServicesFamily();
  SystemServicesFamily(const SystemServicesFamily&) = delete;
  SystemServicesFamily& operator=(const SystemServicesFamily&) = delete;

  // The stream's close, registered where the start-up places it. It must run
  // while the family exists.
  void AddStreamTeardown(Teardowns& teardowns);
  // The console backup of section "backup", with its registry of snapshot
  // services over `paths` (which outlive the family); built once.
  sundrel::consolebackup::ConsoleBackup& BuildConsoleBackup(orvane::application::Application& app,
                                                            const sundrel::zdpath::ServicePaths& paths);

  sundrel::service::Manager& Services() const { return *services_; }
  // Shared with the handlers and the families that keep them.
  const std::shared_ptr<sundrel::service::Manager>& SharedServices() const { return services_; }
  // Null when the folder could not be opened, and once it is closed.
  const std::shared_ptr<sundrel::zdstream::Stream>& Stream() const { return stream_; }
  // Null before BuildConsoleBackup.
  const std::shared_ptr<sundrel::consolebackup::ConsoleBackup>& ConsoleBackup() const { return console_backup_; }

 private:
  // The handlers, the routes and the instant support's report keep it.
  std::shared_ptr<sundrel::service::Manager> services_;
  // Its durable publishers hold it weakly, through its weak_from_this.
  std::shared_ptr<sundrel::zdstream::Stream> stream_;
  // Also held by the framework's backup bridge.
  std::shared_ptr<sundrel::consolebackup::ConsoleBackup> console_backup_;
};

// The family's steps (wiring_system_services.cpp): the services and the
// message stream after the storage pools start, the SMB services reporting
// to the event center where the events family is built; later the console
// backup once the drives' managers exist, with the groups' post-restore step
// (where they are built) and the pools' re-provisioning, handed to the
// framework's backup bridge. The families built after it append their own
// post-restore steps to it.
std::unique_ptr<SystemServicesFamily> WireSystemServices(orvane::application::Application& app,
                                                         sundrel::client::Daemon& zdc, const EventsFamily* events,
                                                         const Phases& phases);
void WireConsoleBackup(orvane::application::Application& app, SystemServicesFamily& system_services,
                       const sundrel::consolecontext::ConsoleContext& console, const GroupsFamily* groups,
                       const StorageFamily* storage);

}  // namespace sundrel::cmd
