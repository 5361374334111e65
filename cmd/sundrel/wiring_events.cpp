// Events of the start-up: analytics reporting, the process-wide error
// reporter, the event center and the system event service.
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/encryption_family.h"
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

void WireEvents(orvane::application::Application& app, Sundrel& s) {
  // Analytics reporting over the framework's analytics, then the
  // process-wide error reporter.
  s.analytics = std::make_shared<sundrel::analytics::Manager>(
      app.Logger("analytics"), sundrel::analytics::FrameworkSender(app.Analytics()),
      sundrel::analytics::ReadSettings(app.Core().Config("analytics")));
  sundrel::analytics::DefaultErrorSender().Install(s.analytics);
  // The framework's analytics goes with the application: nothing may report
  // through it afterwards.
  s.teardowns.Add("uninstalling error sender...", [] { sundrel::analytics::DefaultErrorSender().Install(nullptr); });

  // The mount-mode migration state of the analytics report. The migrator
  // and the mode list are built later in the start-up (or not at all
  // without the "encryption" section), so each report reads them where the
  // start-up left them; a report without them leaves the migration out.
  {
    namespace mig = sundrel::encryption::migration;
    mig::analytics::Sources sources;
    sources.summary = [family = &s.encryption] {
      auto* migrator = *family ? (*family)->Migrator() : nullptr;
      if (!migrator) throw vask::errors::Unavailable("encrypted drive migrator is not available");
      return migrator->GetDriveMigrationSummary();
    };
    sources.hybrid_drives = [family = &s.encryption] {
      if (!*family) throw vask::errors::Unavailable("encryption mode list is not available");
      return (*family)->Modes().GetHybridModeDrives();
    };
    sources.hybrid_snapshots = [family = &s.encryption] {
      if (!*family) throw vask::errors::Unavailable("encryption mode list is not available");
      return (*family)->Modes().GetHybridModeSnapshots();
    };
    s.analytics->SetMigrationAggregator(mig::analytics::NewAggregator(std::move(sources)));
  }

  // The event center, before anything that reports. It holds reports until
  // the system event service is initialised once the console is set up; no
  // handler is added until the alarms arrive, and until then every mail
  // fails with a clear error.
  s.event_center = std::make_shared<sundrel::eventcenter::EventCenter>(s.system_event_service);
  s.system_events = std::make_unique<sundrel::syseventservice::Runner>(s.system_event_service);
  // The journal's rows from before the system events existed are converted
  // beside the service's start. The alarms' mail sender is wired after this.
  s.post_setup.Add("start system event service",
                   [events = s.system_events.get(), core = &app.Core(), db = app.RawDB(),
                    grpc_address = Section(app, "ncore").Text("grpcAddress"), mail = &s.alarm_mail_sender,
                    journal = &s.file_activities, migration = &s.file_activity_migration] {
                     events->Start(core->Logger("system_event"), db, grpc_address,
                                   *mail ? *mail : sundrel::syseventservice::NewUnavailableMailSender());
                     *migration = std::jthread([j = *journal](std::stop_token stop) {
                       j->MigrateSystemEvents(vask::ctx::Background().WithStopToken(stop));
                     });
                   });
  s.teardowns.Add("stopping system event related services...",
                  [center = s.event_center.get(), core = &app.Core(), migration = &s.file_activity_migration,
                   events = s.system_events.get()] {
                    // No handler runs past this point: what they reach goes
                    // away after the teardowns.
                    if (center && !center->Close()) {
                      core->Logger("eventcenter").Warnf("event handlers still running after 10s");
                    }
                    if (migration->joinable()) {
                      migration->request_stop();
                      migration->join();
                    }
                    events->Stop();
                  });
  s.cron->Add(Section(app, "systemEvent").Text("retentionSchedule"), [service = s.system_event_service] { sundrel::syseventservice::Retention(*service); },
              "add system events retention cronjob failed: {}");
}

}  // namespace sundrel::cmd
