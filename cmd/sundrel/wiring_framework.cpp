// Framework services of the start-up: the scheduler, the daemon client, the
// database handle, the system services, the message stream and the console
// backup.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/daemon.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/consolebackup/data_service.h"
#include "internal/consolebackup/service.h"
#include "internal/group/service.h"
#include "internal/network/manager.h"
#include "internal/service/manager.h"
#include "internal/service/smb/event_reporter.h"
#include "internal/service/smb/smb.h"
#include "internal/storage/multipool/manager.h"
#include "internal/system/manager.h"
#include "internal/zdchelper/config.h"
#include "internal/zdgorm/zdgorm.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/backup/manager.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "pkg/zdstream/stream.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/database/helper/helper.h"

namespace sundrel::cmd {

namespace {

// The system information loop asks every 3 s; the changes are read as often.
constexpr std::chrono::milliseconds kSystemPollInterval{3000};
constexpr std::chrono::seconds kSystemReadTimeout{2};

std::vector<std::string> Texts(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

void WireNetwork(orvane::application::Application& app, Sundrel& s) {
  s.network = std::make_unique<sundrel::network::Manager>(
      app.Logger("NetworkManager"), app.NCore().Network(), app.NCore().ClientNetwork(),
      [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().sfp_aggregation; });
  s.network->Subscribe();
}

void WireSchedulerAndDaemon(orvane::application::Application& app, Sundrel& s) {
  auto log = app.Logger("app");

  // The application's scheduler comes first: its teardown must run before
  // those of the managers its jobs call. Jobs start once the console is set
  // up.
  s.cron = std::make_unique<CronJobs>(app.Logger("cron"));
  s.after_setup.Add("start cron jobs", [cron = s.cron.get(), log] {
    cron->Start();
    log.Infof("cron jobs started ({} jobs)", cron->Entries().size());
  });
  s.teardowns.Add("stopping cron jobs...", [cron = s.cron.get()] { cron->Stop(); });

  // The console's system changes. Time zone and name come with the system
  // information the console core client polls; remote access is the cloud
  // status's switch, asked for once a console core has answered and the
  // cloud account (built with the HTTP API) exists.
  s.system_handler = sundrel::system::NewHandler(app.Logger("system"));
  s.system_manager = std::make_unique<sundrel::system::Manager>(
      [ncore = &app.NCore(), cloud = &s.late_cloud_api] {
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
  s.system_manager->SetHook(s.system_handler->GetHook());
  s.system_manager->Start(kSystemPollInterval);
  s.teardowns.Add("stopping system manager...", [manager = s.system_manager.get()] { manager->Stop(); });

  // The drive-config settings into the console context, then the daemon
  // client that uses them.
  const auto zdc = Section(app, "zdc");
  s.console.zdc = sundrel::zdchelper::LoadConfig(zdc.Raw());
  s.zdc = std::make_unique<sundrel::client::Client>(zdc.Text(sundrel::client::kSocketKey, "/run/zdcd/zdcd.sock"),
                                                    app.Logger("zdc"));
  s.teardowns.Add("closing configuration daemon client...", [daemon = s.zdc.get()] { daemon->Close(); });

  // The one process-wide database handle: its statement logger and its pool
  // limits, before any manager uses it.
  sundrel::zdgorm::WireDatabaseHandle(app.RawDB(), app.Logger("database"), log);
}

SystemServicesFamily::SystemServicesFamily(orvane::application::Application& app, const Peers& peers,
                                           Steps& pre_setup) {
  auto log = app.Logger("app");

  // The system services; those enabled by default are switched on while the
  // console is not set up.
  services_ = std::make_shared<sundrel::service::Manager>(app.Logger("service"));
  // SMB and Time Machine, the service manager's own, reporting their
  // switches through the event center.
  sundrel::service::smb::Register(*services_,
                                  {.db = app.RawDB(),
                                   .zdc = peers.zdc,
                                   .reporter = std::make_shared<sundrel::service::smb::CenterEventReporter>(peers.event_center),
                                   .logger = app.Logger("service")});
  pre_setup.Add("set default enabled services", [manager = services_.get(), services = Section(app, "services")] {
    manager->SetDefaultEnabledServices(Texts(services.Raw().value("defaultEnabled", nlohmann::json())));
  });

  // The durable message stream; without its folder the services fall back
  // to in-memory queues.
  try {
    stream_ = sundrel::zdstream::Stream::Open(Section(app, "messageStream").Text("dir"), app.Logger("zdstream"));
  } catch (const std::exception& e) {
    log.Errorf("open message stream err: {}", e.what());
  }
}

SystemServicesFamily::~SystemServicesFamily() = default;

void SystemServicesFamily::AddStreamTeardown(Teardowns& teardowns) {
  // Before the managers its consumers call are stopped.
  teardowns.Add("closing message stream...", [stream = &stream_] { stream->reset(); });
}

sundrel::consolebackup::ConsoleBackup& SystemServicesFamily::BuildConsoleBackup(
    orvane::application::Application& app, const sundrel::zdpath::ServicePaths& paths) {
  // The console backup, handed to the framework's backup bridge. Later
  // managers append their post-restore functions to it.
  const std::string dir = Section(app, "backup").Text("dir");
  auto registry = std::make_shared<sundrel::consolebackup::Registry>();
  auto files = sundrel::consolebackup::NewLocalFileOperator();
  registry->Register(std::string(sundrel::consolebackup::kPersonalDriveSnapshots),
                     sundrel::consolebackup::NewPersonalDriveSnapshotService(
                         app.Logger("consoleBackup"), dir, sundrel::consolebackup::ServicePathsOf(paths), files));
  registry->Register(std::string(sundrel::consolebackup::kSharedDriveSnapshots),
                     sundrel::consolebackup::NewSharedDriveSnapshotService(
                         app.Logger("consoleBackup"), dir, sundrel::consolebackup::ServicePathsOf(paths), files));
  const auto migration = Section(app, "migration");
  console_backup_ = std::make_shared<sundrel::consolebackup::ConsoleBackup>(
      app.Logger("consoleBackup"), app.RawDB(), registry,
      [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().device_id; },
      sundrel::consolebackup::NewMigrateFn(app.Logger("migrator"), vask::database::helper::ReadConnectionSettings(Section(app, "database")),
                                           migration.Text("path"), migration.Integer("version", 0)));
  return *console_backup_;
}

void WireSystemServices(orvane::application::Application& app, Sundrel& s) {
  s.system_services = std::make_unique<SystemServicesFamily>(
      app, SystemServicesFamily::Peers{.zdc = *s.zdc, .event_center = EventCenterOf(s)}, s.pre_setup);
  s.system_services->AddStreamTeardown(s.teardowns);
}

void WireConsoleBackup(orvane::application::Application& app, Sundrel& s) {
  auto& backup = s.system_services->BuildConsoleBackup(app, s.console.service_paths);
  if (s.groups) backup.AppendPostRestore({s.groups->PostRestoreStep()});
  backup.AppendPostRestore({[pools = StoragePoolsOf(s).get()] { pools->PostRestoreProvision(); }});
  AppendUserPostRestore(app, s);
  app.BackupManager().SetBackupService(s.system_services->ConsoleBackup());
}

std::shared_ptr<sundrel::service::Manager> ServicesOf(const Sundrel& s) {
  return s.system_services ? s.system_services->SharedServices() : nullptr;
}

std::shared_ptr<sundrel::zdstream::Stream> MessageStreamOf(const Sundrel& s) {
  return s.system_services ? s.system_services->Stream() : nullptr;
}

std::shared_ptr<sundrel::consolebackup::ConsoleBackup> ConsoleBackupOf(const Sundrel& s) {
  return s.system_services ? s.system_services->ConsoleBackup() : nullptr;
}

}  // namespace sundrel::cmd
