// The application features, decided once the storage file system type is
// known, and the iSCSI service: the real one where this console can run a
// kernel target, otherwise the one that refuses every operation.
#include <memory>
#include <optional>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/iscsi_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "client/daemon.h"
#include "internal/eventcenter/center.h"
#include "internal/features/features.h"
#include "internal/iscsi/service.h"
#include "internal/network/manager.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"

namespace sundrel::cmd {

namespace {

// The console model as the console core last reported it; none before.
class ReportedHardware final : public sundrel::features::HardwareManager {
 public:
  explicit ReportedHardware(orvane::ncore::CoreClient& ncore) : ncore_(ncore) {}
  std::optional<orvane::hardware::Hardware> GetHardware() const override {
    auto hw = ncore_.SysInfoSnapshot().hardware;
    if (hw == orvane::hardware::Hardware{}) return std::nullopt;
    return hw;
  }

 private:
  orvane::ncore::CoreClient& ncore_;
};

}  // namespace

std::shared_ptr<const sundrel::features::HardwareManager> WireFeatures(
    orvane::application::Application& app, const sundrel::consolecontext::ConsoleContext& console) {
  sundrel::features::InitAppFeatures(app.Logger("features"), console.file_system_type);
  std::shared_ptr<const sundrel::features::HardwareManager> hardware = std::make_shared<ReportedHardware>(app.NCore());
  sundrel::features::InitHardwareManager(hardware);
  return hardware;
}

ISCSIFamily::ISCSIFamily(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns) {
  sundrel::iscsi::ServiceDeps deps;
  deps.logger = app.Logger("iSCSI");
  deps.db = app.RawDB();
  deps.zdc = peers.zdc;
  deps.service_paths = peers.service_paths;
  deps.network = peers.network;
  deps.hardware = peers.hardware;
  deps.pools = sundrel::iscsi::PoolsOf(peers.pools);
  deps.events = peers.events;
  service_ = sundrel::iscsi::NewService(std::move(deps));
  service_->Init();
  // Nothing to stop once the family is gone.
  teardowns.Add("stopping iSCSI service...", [weak = std::weak_ptr(service_)] {
    if (auto service = weak.lock()) service->Shutdown();
  });
  if (peers.pools) pool_hooks_ = peers.pools->AddOnStoragePoolReadyCallback(service_->OnStoragePoolReady());
}

ISCSIFamily::~ISCSIFamily() = default;

std::unique_ptr<ISCSIFamily> WireISCSI(orvane::application::Application& app, sundrel::client::Daemon* zdc,
                                       const sundrel::consolecontext::ConsoleContext& console,
                                       const sundrel::network::Manager* network,
                                       const std::shared_ptr<const sundrel::features::HardwareManager>& hardware,
                                       const StorageFamily* storage, const EventsFamily* events,
                                       Teardowns& teardowns) {
  return std::make_unique<ISCSIFamily>(app,
                                       ISCSIFamily::Peers{.zdc = zdc,
                                                          .service_paths = &console.service_paths,
                                                          .network = network,
                                                          .hardware = hardware,
                                                          .pools = storage ? storage->Pools() : nullptr,
                                                          .events = events ? events->SharedCenter() : nullptr},
                                       teardowns);
}

}  // namespace sundrel::cmd
