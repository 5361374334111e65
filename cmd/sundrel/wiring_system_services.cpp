// The system services of the start-up: the service manager with SMB and
// Time Machine, the durable message stream, and later the console backup.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/consolebackup/data_service.h"
#include "internal/consolebackup/service.h"
#include "internal/service/manager.h"
#include "internal/service/smb/event_reporter.h"
#include "internal/service/smb/smb.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/backup/manager.h"
#include "orvane/internal/ncore/core_client.h"
#include "pkg/zdstream/stream.h"
#include "vask/database/helper/helper.h"

namespace sundrel::cmd {

namespace {

std::vector<std::string> Texts(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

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

std::unique_ptr<SystemServicesFamily> WireSystemServices(orvane::application::Application& app,
                                                         sundrel::client::Daemon& zdc, const EventsFamily* events,
                                                         const Phases& phases) {
  auto family = std::make_unique<SystemServicesFamily>(
      app, SystemServicesFamily::Peers{.zdc = zdc, .event_center = events ? events->SharedCenter() : nullptr},
      phases.pre_setup);
  family->AddStreamTeardown(phases.teardowns);
  return family;
}

void WireConsoleBackup(orvane::application::Application& app, SystemServicesFamily& system_services,
                       const sundrel::consolecontext::ConsoleContext& console, const GroupsFamily* groups,
                       const StorageFamily* storage) {
  auto& backup = system_services.BuildConsoleBackup(app, console.service_paths);
  if (groups) backup.AppendPostRestore({groups->PostRestoreStep()});
  backup.AppendPostRestore(
      {[pools = storage ? storage->Pools().get() : nullptr] { pools->PostRestoreProvision(); }});
  // The framework's backup bridge holds the backup itself: the steps
  // appended after this one (the users', the remote backup's) join the same
  // list, which nothing reads before the application starts.
  app.BackupManager().SetBackupService(system_services.ConsoleBackup());
}

}  // namespace sundrel::cmd
