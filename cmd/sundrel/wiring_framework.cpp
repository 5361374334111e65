// Framework services of the start-up: the network picture, the scheduler,
// the system handler and manager, the daemon client and the database handle.
#include <chrono>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/daemon.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/network/manager.h"
#include "internal/system/manager.h"
#include "internal/zdchelper/config.h"
#include "internal/zdgorm/zdgorm.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"

namespace sundrel::cmd {

namespace {

// The system information loop asks every 3 s; the changes are read as often.
constexpr std::chrono::milliseconds kSystemPollInterval{3000};
constexpr std::chrono::seconds kSystemReadTimeout{2};

}  // namespace

void WireNetwork(orvane::application::Application& app, std::unique_ptr<sundrel::network::Manager>& network) {
  network = std::make_unique<sundrel::network::Manager>(
      app.Logger("NetworkManager"), app.NCore().Network(), app.NCore().ClientNetwork(),
      [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().sfp_aggregation; });
  network->Subscribe();
}

void WireSchedulerAndDaemon(orvane::application::Application& app, sundrel::consolecontext::ConsoleContext& console,
                            const Late<orvane::cloudapi::Manager>& late_cloud_api, const Phases& phases,
                            std::unique_ptr<CronJobs>& cron, std::unique_ptr<sundrel::system::Handler>& system_handler,
                            std::unique_ptr<sundrel::system::Manager>& system_manager,
                            std::unique_ptr<sundrel::client::Daemon>& zdc) {
  auto log = app.Logger("app");

  // The application's scheduler comes first: its teardown must run before
  // those of the managers its jobs call. Jobs start once the console is set
  // up.
  cron = std::make_unique<CronJobs>(app.Logger("cron"));
  phases.after_setup.Add("start cron jobs", [cron = cron.get(), log] {
    cron->Start();
    log.Infof("cron jobs started ({} jobs)", cron->Entries().size());
  });
  phases.teardowns.Add("stopping cron jobs...", [cron = cron.get()] { cron->Stop(); });

  // The console's system changes. Time zone and name come with the system
  // information the console core client polls; remote access is the cloud
  // status's switch, asked for once a console core has answered and the
  // cloud account (built with the HTTP API) exists.
  system_handler = sundrel::system::NewHandler(app.Logger("system"));
  system_manager = std::make_unique<sundrel::system::Manager>(
      [ncore = &app.NCore(), cloud = &late_cloud_api] {
        sundrel::system::Status status;
        const auto info = ncore->SysInfoSnapshot();
        if (info.device_id.empty()) return status;
        status.timezone = info.timezone;
        status.name = info.name;
        cloud->Call([&status](orvane::cloudapi::Manager& api) {
          try {
            const auto ctx = vask::ctx::Background().WithTimeout(kSystemReadTimeout);
            status.remote_access = api.GetCloudStatus(ctx).enabled;
          } catch (const std::exception&) {
            // Logged by the cloud API manager; remote access keeps its value.
          }
        });
        return status;
      },
      app.Logger("system"));
  system_manager->SetHook(system_handler->GetHook());
  system_manager->Start(kSystemPollInterval);
  phases.teardowns.Add("stopping system manager...", [manager = system_manager.get()] { manager->Stop(); });

  // The drive-config settings into the console context, then the daemon
  // client that uses them.
  const auto zdc_section = Section(app, "zdc");
  console.zdc = sundrel::zdchelper::LoadConfig(zdc_section.Raw());
  zdc = std::make_unique<sundrel::client::Client>(zdc_section.Text(sundrel::client::kSocketKey, "/run/zdcd/zdcd.sock"),
                                                  app.Logger("zdc"));
  phases.teardowns.Add("closing configuration daemon client...", [daemon = zdc.get()] { daemon->Close(); });

  // The one process-wide database handle: its statement logger and its pool
  // limits, before any manager uses it.
  sundrel::zdgorm::WireDatabaseHandle(app.RawDB(), app.Logger("database"), log);
}

}  // namespace sundrel::cmd
