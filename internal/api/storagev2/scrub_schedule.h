#pragma once

// The scrubbing schedule as clients send it, and its stored form.
//
//   DataScrubScheduleReq req = DecodeDataScrubUpdateReq(c.Req().body);  // throws: 400 "invalid request body"
//   model::DataScrubbingSchedule s = ScheduleReqToInternal(req);         // throws: 400 with the error's text
//
// A yearly schedule is stored as every 12 months; schedules of 3, 6 and 12
// months run on the day of their start date, monthly ones on the listed
// days of the month.

#include <optional>
#include <string>
#include <string_view>

#include "internal/model/pooljob/pool_job.h"

namespace sundrel::api::storagev2 {

struct DataScrubFrequencyReq {
  std::string unit;                         // "unit": "month" or "year"
  int interval = 0;                         // "interval"
  std::optional<std::string> day_of_month;  // "dayOfMonth"
};

struct DataScrubScheduleReq {
  bool enabled = false;                            // "enabled"
  std::optional<DataScrubFrequencyReq> frequency;  // "frequency"
  std::optional<std::string> start_date;           // "startDate", YYYY-MM-DD
  std::optional<std::string> at;                   // "time"."at", HH:MM
};

// The "schedule" of an update body; an absent or null one is a disabled
// schedule.
DataScrubScheduleReq DecodeDataScrubUpdateReq(std::string_view body);

// Throws vask::errors::Error (kind invalid) with the text the client sees.
model::DataScrubbingSchedule ScheduleReqToInternal(const DataScrubScheduleReq& req);

}  // namespace sundrel::api::storagev2
