// The application features, decided once the storage file system type is
// known, and the iSCSI service: the real one where this console can run a
// kernel target, otherwise the one that refuses every operation.
#include <memory>
#include <optional>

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

void WireISCSI(orvane::application::Application& app, Sundrel& s) {
  sundrel::iscsi::ServiceDeps deps;
  deps.logger = app.Logger("iSCSI");
  deps.db = app.RawDB();
  deps.zdc = s.zdc.get();
  deps.network = s.network.get();
  deps.hardware = s.hardware;
  deps.pools = sundrel::iscsi::PoolsOf(s.pools);
  deps.events = s.event_center;
  s.iscsi = sundrel::iscsi::NewService(std::move(deps));
  s.iscsi->Init();
  s.teardowns.Add("stopping iSCSI service...", [iscsi = s.iscsi.get()] { iscsi->Shutdown(); });
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(s.iscsi->OnStoragePoolReady()));
}

}  // namespace sundrel::cmd
