// The application features, decided once the storage file system type is
// known, and the iSCSI service: the real one where this console can run a
// kernel target, otherwise the one that refuses every operation.
#include <memory>
#include <optional>

#include "cmd/sundrel/iscsi_family.h"
#include "cmd/sundrel/registry.h"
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

void WireFeatures(orvane::application::Application& app, Sundrel& s) {
  sundrel::features::InitAppFeatures(app.Logger("features"), s.console.file_system_type);
  s.hardware = std::make_shared<ReportedHardware>(app.NCore());
  sundrel::features::InitHardwareManager(s.hardware);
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

void WireISCSI(orvane::application::Application& app, Sundrel& s) {
  s.iscsi = std::make_unique<ISCSIFamily>(app,
                                          ISCSIFamily::Peers{.zdc = s.zdc.get(),
                                                             .service_paths = &s.console.service_paths,
                                                             .network = s.network.get(),
                                                             .hardware = s.hardware,
                                                             .pools = StoragePoolsOf(s),
                                                             .events = EventCenterOf(s)},
                                          s.teardowns);
}

}  // namespace sundrel::cmd
