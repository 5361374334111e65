#pragma once

// The system services' family of the start-up, built in two steps: the
// service manager with SMB and Time Machine and the durable message stream
// first, the console backup once the groups, the pools and the users it
// restores exist. It goes after the families that register services or
// consume the stream; the stream itself is closed by its teardown, before
// the managers its consumers call are stopped.
//
//   s.system_services = std::make_unique<SystemServicesFamily>(app, SystemServicesFamily::Peers{...}, s.pre_setup);
//   s.system_services->AddStreamTeardown(s.teardowns);
//   ...
//   s.system_services->BuildConsoleBackup(app, s.console.service_paths).AppendPostRestore({...});

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"

namespace sundrel::zdstream {
class Stream;
}  // namespace sundrel::zdstream
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter

namespace sundrel::cmd {

class Steps;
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
  std::shared_ptr<sundrel::service::Manager> services_;
  std::shared_ptr<sundrel::zdstream::Stream> stream_;
  // Also held by the framework's backup bridge.
  std::shared_ptr<sundrel::consolebackup::ConsoleBackup> console_backup_;
};

}  // namespace sundrel::cmd
