// The periodic analytics report: the console's figures and the services'
// switches, then the routes' latency counts (once the statistics are wired),
// sent on "analytics"."reportSchedule". "@daily" becomes a fixed
// time between 00:01 and 00:10 chosen by the application id, so that the
// consoles do not all report at midnight.
#include <memory>
#include <string>
#include <utility>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/manager.h"
#include "internal/analytics/report.h"
#include "internal/fileops/file.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/application/settings.h"

namespace sundrel::cmd {

void HTTPAPIFamily::ScheduleAnalyticsReport(orvane::application::Application& app,
                                            std::shared_ptr<sundrel::analytics::Manager> analytics, CronJobs& cron) {
  auto log = app.Logger("analytics");
  std::string schedule = analytics->Config().report_schedule;
  if (schedule == "@daily") {
    schedule = sundrel::fileops::ReplaceScheduleWithDelay(app.Settings().Value("applicationId"));
    log.Infof("analytics report schedule: {}", schedule);
  }
  reporter_ = std::make_shared<sundrel::analytics::Reporter>(log, analytics, app.RawDB());
  analytics_report_ = [reporter = reporter_] { reporter->Run(); };
  // The cron stops (and waits for a running report) before the database
  // and the framework's analytics go: no teardown of its own.
  cron.Add(schedule, analytics_report_, "add analytics report cronjob err: {}");
}

void WireAnalyticsReport(orvane::application::Application& app, HTTPAPIFamily& http_api, const EventsFamily& events,
                         CronJobs& cron) {
  auto analytics = events.Analytics();
  if (!analytics) return;
  http_api.ScheduleAnalyticsReport(app, std::move(analytics), cron);
}

}  // namespace sundrel::cmd
