#pragma once

// The iSCSI family of the start-up: the LUNs and host groups (the service
// that refuses every operation where this console cannot run a kernel
// target), with its pool-ready hook taken back before the service goes.
//
//   s.iscsi = std::make_unique<ISCSIFamily>(app, ISCSIFamily::Peers{...}, s.teardowns);
//   if (s.iscsi) s.iscsi->Service().UnmountLUNsByPoolID(ctx, pool_id);

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::network {
class Source;
}  // namespace sundrel::network
namespace sundrel::iscsi {
class ISCSIService;
}  // namespace sundrel::iscsi
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::cmd {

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
  std::shared_ptr<sundrel::iscsi::ISCSIService> service_;
  // The service's hook in the pools' list; last, so taken back first.
  vask::observer::hooks::Handle pool_hooks_;
};

}  // namespace sundrel::cmd
