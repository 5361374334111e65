// Events of the start-up: analytics reporting, the process-wide error
// reporter, the event center and the system event service.
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/manager.h"
#include "internal/encryption/migration/analytics/aggregator.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/eventcenter/center.h"
#include "internal/fileactivity/service.h"
#include "internal/syseventservice/service.h"
#include "orvane/internal/application/application.h"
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
    sources.summary = [&s] {
      if (!s.encryption_migrator) throw vask::errors::Unavailable("encrypted drive migrator is not available");
      return s.encryption_migrator->GetDriveMigrationSummary();
    };
    sources.hybrid_drives = [&s] {
      if (!s.encryption_modes) throw vask::errors::Unavailable("encryption mode list is not available");
      return s.encryption_modes->GetHybridModeDrives();
    };
    sources.hybrid_snapshots = [&s] {
      if (!s.encryption_modes) throw vask::errors::Unavailable("encryption mode list is not available");
      return s.encryption_modes->GetHybridModeSnapshots();
    };
    s.analytics->SetMigrationAggregator(mig::analytics::NewAggregator(std::move(sources)));
  }

  // The event center, before anything that reports. It holds reports until
  // the system event service is initialised once the console is set up; no
  // handler is added until the alarms arrive, and until then every mail
  // fails with a clear error.
  s.event_center = std::make_shared<sundrel::eventcenter::EventCenter>(sundrel::syseventservice::Default());
  s.system_events = std::make_unique<sundrel::syseventservice::Runner>();
  // The journal's rows from before the system events existed are converted
  // beside the service's start.
  s.post_setup.Add("start system event service", [&s, &app] {
    s.system_events->Start(app.Logger("system_event"), app.RawDB(), Section(app, "ncore").Text("grpcAddress"),
                           s.alarm_mail_sender ? s.alarm_mail_sender
                                               : sundrel::syseventservice::NewUnavailableMailSender());
    s.file_activity_migration = std::jthread([j = s.file_activities](std::stop_token stop) {
      j->MigrateSystemEvents(vask::ctx::Background().WithStopToken(stop));
    });
  });
  s.teardowns.Add("stopping system event related services...", [&s, &app] {
    // No handler runs past this point: what they reach goes away after the
    // teardowns.
    if (s.event_center && !s.event_center->Close()) {
      app.Logger("eventcenter").Warnf("event handlers still running after 10s");
    }
    if (s.file_activity_migration.joinable()) {
      s.file_activity_migration.request_stop();
      s.file_activity_migration.join();
    }
    s.system_events->Stop();
  });
  s.cron->Add(Section(app, "systemEvent").Text("retentionSchedule"), [] { sundrel::syseventservice::Retention(); },
              "add system events retention cronjob failed: {}");
}

}  // namespace sundrel::cmd
