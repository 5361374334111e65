// Events of the start-up: the system event service and the file activity
// journal, analytics reporting, the process-wide error reporter, the event
// center and the service's runner.
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/manager.h"
#include "internal/encryption/migration/analytics/aggregator.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/eventcenter/center.h"
#include "internal/fileactivity/service.h"
#include "internal/syseventservice/service.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

EventsFamily::EventsFamily(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns)
    : service_(std::make_shared<sundrel::syseventservice::Service>()) {
  // The file activity journal: reports of the file handlers, written in
  // batches; rows of shared drives also become system events.
  sundrel::fileactivity::Options journal;
  journal.events = service_;
  journal.file_system_type = peers.file_system_type;
  journal.service_paths = peers.service_paths;
  journal_ = sundrel::fileactivity::Service::New(app.RawDB(), app.Logger("fileActivity"), 5000000,
                                                 NewDirectoryUsers(peers.directory), std::move(journal));
  teardowns.Add("stopping file activity service...", [j = journal_.get()] { j->Stop(); });
  peers.cron.Add(Section(app, "fileActivity").Text("retentionSchedule"), [j = journal_.get()] { j->Retention(); },
                 "add file activity retention cronjob err: {}");
}

EventsFamily::~EventsFamily() = default;

void EventsFamily::SetAlarmMail(std::shared_ptr<sundrel::syseventservice::MailSender> mail) { mail_ = std::move(mail); }

void EventsFamily::WireCenter(orvane::application::Application& app, const CenterPeers& peers, Steps& post_setup,
                              Teardowns& teardowns) {
  // Analytics reporting over the framework's analytics, then the
  // process-wide error reporter.
  analytics_ = std::make_shared<sundrel::analytics::Manager>(
      app.Logger("analytics"), sundrel::analytics::FrameworkSender(app.Analytics()),
      sundrel::analytics::ReadSettings(app.Core().Config("analytics")));
  sundrel::analytics::DefaultErrorSender().Install(analytics_);
  // The framework's analytics goes with the application: nothing may report
  // through it afterwards.
  teardowns.Add("uninstalling error sender...", [] { sundrel::analytics::DefaultErrorSender().Install(nullptr); });

  // The mount-mode migration state of the analytics report. The migrator
  // and the mode list are built later in the start-up (or not at all
  // without the "encryption" section), so each report reads them where the
  // start-up left them; a report without them leaves the migration out.
  {
    namespace mig = sundrel::encryption::migration;
    mig::analytics::Sources sources;
    sources.summary = [family = &peers.encryption] {
      auto* migrator = *family ? (*family)->Migrator() : nullptr;
      if (!migrator) throw vask::errors::Unavailable("encrypted drive migrator is not available");
      return migrator->GetDriveMigrationSummary();
    };
    sources.hybrid_drives = [family = &peers.encryption] {
      if (!*family) throw vask::errors::Unavailable("encryption mode list is not available");
      return (*family)->Modes().GetHybridModeDrives();
    };
    sources.hybrid_snapshots = [family = &peers.encryption] {
      if (!*family) throw vask::errors::Unavailable("encryption mode list is not available");
      return (*family)->Modes().GetHybridModeSnapshots();
    };
    analytics_->SetMigrationAggregator(mig::analytics::NewAggregator(std::move(sources)));
  }

  // The event center, before anything that reports. It holds reports until
  // the system event service is initialised once the console is set up; no
  // handler is added until the alarms arrive, and until then every mail
  // fails with a clear error.
  center_ = std::make_shared<sundrel::eventcenter::EventCenter>(service_);
  runner_ = std::make_unique<sundrel::syseventservice::Runner>(service_);
  // The journal's rows from before the system events existed are converted
  // beside the service's start. The alarms' mail sender is set after this.
  post_setup.Add("start system event service",
                 [this, core = &app.Core(), db = app.RawDB(), grpc_address = Section(app, "ncore").Text("grpcAddress")] {
                   runner_->Start(core->Logger("system_event"), db, grpc_address,
                                  mail_ ? mail_ : sundrel::syseventservice::NewUnavailableMailSender());
                   migration_ = std::jthread([j = journal_](std::stop_token stop) {
                     j->MigrateSystemEvents(vask::ctx::Background().WithStopToken(stop));
                   });
                 });
  teardowns.Add("stopping system event related services...", [this, core = &app.Core()] {
    // No handler runs past this point: what they reach goes away after the
    // teardowns.
    if (!center_->Close()) core->Logger("eventcenter").Warnf("event handlers still running after 10s");
    if (migration_.joinable()) {
      migration_.request_stop();
      migration_.join();
    }
    runner_->Stop();
  });
  peers.cron.Add(Section(app, "systemEvent").Text("retentionSchedule"),
                 [service = service_] { sundrel::syseventservice::Retention(*service); },
                 "add system events retention cronjob failed: {}");
}

std::unique_ptr<EventsFamily> WireFileActivities(orvane::application::Application& app,
                                                 const std::shared_ptr<sundrel::nlpgo::Client>& directory,
                                                 const sundrel::consolecontext::ConsoleContext& console,
                                                 CronJobs& cron, Teardowns& teardowns) {
  // The events family's first step: the system event service, so that
  // everything that reports can hold it from here on, and the file activity
  // journal. Not built yet: alarms.
  return std::make_unique<EventsFamily>(
      app, EventsFamily::Peers{.directory = directory, .file_system_type = console.file_system_type, .cron = cron,
                               .service_paths = &console.service_paths},
      teardowns);
}

void WireEvents(orvane::application::Application& app, EventsFamily& events,
                const std::unique_ptr<EncryptionFamily>& encryption, CronJobs& cron, const Phases& phases) {
  events.WireCenter(app, {.encryption = encryption, .cron = cron}, phases.post_setup, phases.teardowns);
}

std::function<void(sundrel::model::SysEvent, std::unique_ptr<google::protobuf::Message>)> SystemEventReport(
    const EventsFamily* events) {
  return [center = std::weak_ptr(events ? events->SharedCenter() : nullptr)](
             sundrel::model::SysEvent event, std::unique_ptr<google::protobuf::Message> message) {
    if (auto live = center.lock()) live->ProcessAndReportNewEvent(std::move(event), std::move(message));
  };
}

}  // namespace sundrel::cmd
