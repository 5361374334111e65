#pragma once

// The iSCSI family of the start-up: the LUNs and host groups (the service
// that refuses every operation where this console cannot run a kernel
// target), with its pool-ready hook taken back before the service goes.
//
//   s.iscsi = WireISCSI(app, s.zdc.get(), s.console, s.network.get(), s.hardware, s.storage.get(),
//                       s.events.get(), s.teardowns);
//   if (s.iscsi) s.iscsi->Service().UnmountLUNsByPoolID(ctx, pool_id);

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::network {
class Source;
class Manager;
}  // namespace sundrel::network
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::iscsi {
class ISCSIService;
}  // namespace sundrel::iscsi
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::cmd {

class EventsFamily;
class StorageFamily;
class Teardowns;

class ISCSIFamily {
 public:
  // The managers of the families built before this one that the service
  // calls. The daemon client, the service paths and the network source must
  // outlive the family; the service keeps its share of the others.
  struct Peers {
    sundrel::client::Daemon* zdc = nullptr;
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    const sundrel::network::Source* network = nullptr;
    std::shared_ptr<const sundrel::features::HardwareManager> hardware;
    std::shared_ptr<sundrel::storage::multipool::Manager> pools;
    std::shared_ptr<sundrel::eventcenter::EventCenter> events;
  };

  // Builds and initialises the service (the real one when the application
  // features say iSCSI is supported), registers its teardown, then its
  // pool-ready hook.
  ISCSIFamily(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns);
  ~ISCSIFamily();
  ISCSIFamily(const ISCSIFamily&) = delete;
  ISCSIFamily& operator=(const ISCSIFamily&) = delete;

  sundrel::iscsi::ISCSIService& Service() const { return *service_; }
  // Shared with the iSCSI routes and the firmware's unmount hook.
  const std::shared_ptr<sundrel::iscsi::ISCSIService>& SharedService() const { return service_; }

 private:
  // The iSCSI routes keep it; its teardown and the unmount hook hold it weakly.
  std::shared_ptr<sundrel::iscsi::ISCSIService> service_;
  // The service's hook in the pools' list; last, so taken back first.
  vask::observer::hooks::Handle pool_hooks_;
};

// The iSCSI family (wiring_iscsi.cpp), its service with its pool-ready hook,
// after the pools' I/O statistics; without the storage or the events family
// the service has no pools or no event center.
std::unique_ptr<ISCSIFamily> WireISCSI(orvane::application::Application& app, sundrel::client::Daemon* zdc,
                                       const sundrel::consolecontext::ConsoleContext& console,
                                       const sundrel::network::Manager* network,
                                       const std::shared_ptr<const sundrel::features::HardwareManager>& hardware,
                                       const StorageFamily* storage, const EventsFamily* events,
                                       Teardowns& teardowns);

}  // namespace sundrel::cmd
