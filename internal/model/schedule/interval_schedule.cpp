/*
 * Turns a schedule's stored day lists into the forms cron takes and renders the schedule as a
 * view.
 */
#include "internal/model/schedule/interval_schedule.h"

#include <utility>

#include "internal/model/setting.h"

namespace sundrel::model {

// The model:: prefix picks the free parser; the bare name would find this method itself.
std::vector<int> IntervalSchedule::GetWeekdays() const { return model::GetWeekdays(weekdays); }

cron::MonthDays IntervalSchedule::GetMonthdays() const {
  auto [days, last] = model::GetMonthdays(monthdays);
  return cron::MonthDays{std::move(days), last};
}

View IntervalSchedule::ToView() const {
  return View{{"interval", interval},         {"weekdays", weekdays},         {"monthdays", monthdays},
              {"firstRunTime", first_run_time}, {"lastRunTime", last_run_time}, {"enable", enable}};
}

}  // namespace sundrel::model
