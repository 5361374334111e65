#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/cron/manager.h"
#include "internal/model/setting.h"
#include "vask/errors/codes.h"

namespace sundrel::cron {
namespace {

using namespace std::chrono_literals;

// A timing the schedule manager refuses and a day list the settings parser
// refuses are one kind of refusal to a caller: the same code on both.
TEST(InvalidScheduleCode, ManagerAndSettingsParserShareIt) {
  Job job;
  job.interval = 1h;
  job.first_run_time = "25:00";
  job.last_run_time = "20:00";
  job.periodic_config.weekly = Weekly{{0, 1, 2, 3, 4, 5, 6}};
  std::string manager_code;
  try {
    job.ScheduleOfDay(std::chrono::system_clock::now(), date::locate_zone("UTC"));
    ADD_FAILURE() << "a first run time of 25:00 was accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "invalid schedule: wrong first run time format");
    manager_code = e.code();
  }

  for (const char* days : {"7", "1,1", ""}) {
    try {
      model::GetWeekdays(days);
      ADD_FAILURE() << "weekdays \"" << days << "\" were accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.code(), manager_code) << days;
      EXPECT_TRUE(e.Has(model::kErrInvalidSchedule)) << days;
    }
  }
  try {
    model::GetMonthdays("29");
    ADD_FAILURE() << "monthday 29 was accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), manager_code);
  }
  EXPECT_EQ(manager_code, ErrInvalidSchedule().code());
  EXPECT_EQ(model::kErrInvalidSchedule, vask::errors::codes::kCronInvalidSchedule);
}

}  // namespace
}  // namespace sundrel::cron
