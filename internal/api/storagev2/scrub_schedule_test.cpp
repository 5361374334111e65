// The scrubbing schedule from the client's form to the stored one: every
// frequency, the rules each checks and the texts the client is answered.
#include "internal/api/storagev2/scrub_schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "vask/errors/error.h"

namespace sundrel::api::storagev2 {
namespace {

// Accepted rows compare the whole stored schedule, refused ones only the start of the text.
TEST(ScheduleReqToInternalTest, Table) {
  struct Case {
    const char* name;
    const char* body;
    model::DataScrubbingSchedule want;
    const char* error;  // prefix of the refusal; null: accepted
  };
  // Two rows send both day sources to show which one counts: the monthly row keeps "1,15,L" and
  // stores no start date, while the quarterly row drops dayOfMonth "5" and stores "7" from
  // 2025-03-07. February 29 appears twice, accepted for 2024 and refused for 2025. The disabled
  // row carries the unit "week", which would be refused if enabled.
  const Case cases[] = {
      {"disabled ignores the rest", R"({"schedule":{"enabled":false,"frequency":{"unit":"week"}}})", {}, nullptr},
      {"no schedule is disabled", R"({})", {}, nullptr},
      {"monthly on listed days", R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":1,"dayOfMonth":"1,15,L"},"startDate":"2025-03-07","time":{"at":"02:30"}}})",
       {.enable = true, .frequency_months = 1, .monthdays = "1,15,L", .start_date = "", .first_run_time = "02:30"}, nullptr},
      {"quarterly from the start date", R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":3,"dayOfMonth":"5"},"startDate":"2025-03-07"}})",
       {.enable = true, .frequency_months = 3, .monthdays = "7", .start_date = "2025-03-07", .first_run_time = ""}, nullptr},
      {"yearly", R"({"schedule":{"enabled":true,"frequency":{"unit":"year","interval":1},"startDate":"2024-02-29","time":{"at":"9:05"}}})",
       {.enable = true, .frequency_months = 12, .monthdays = "29", .start_date = "2024-02-29", .first_run_time = "9:05"}, nullptr},
      {"no frequency", R"({"schedule":{"enabled":true}})", {}, "frequency is required when enabled"},
      {"yearly every 2", R"({"schedule":{"enabled":true,"frequency":{"unit":"year","interval":2},"startDate":"2025-01-01"}})", {}, "year interval must be 1"},
      {"every 2 months", R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":2}}})", {}, "month interval must be 1, 3, or 6, got 2"},
      {"weekly", R"({"schedule":{"enabled":true,"frequency":{"unit":"week","interval":1}}})", {}, "invalid frequency unit: week"},
      {"bad month day", R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":1,"dayOfMonth":"30"}}})", {}, "invalid dayOfMonth: "},
      {"repeated month day", R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":1,"dayOfMonth":"3,3"}}})", {}, "invalid dayOfMonth: "},
      {"monthly without days", R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":1},"startDate":"2025-03-07"}})", {}, "dayOfMonth or startDate must be provided"},
      {"half-yearly without start", R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":6},"startDate":""}})", {}, "startDate is required for non-monthly frequency"},
      {"impossible date", R"({"schedule":{"enabled":true,"frequency":{"unit":"year","interval":1},"startDate":"2025-02-29"}})", {}, "invalid startDate format (expected YYYY-MM-DD): "},
      {"date in another form", R"({"schedule":{"enabled":true,"frequency":{"unit":"year","interval":1},"startDate":"07/03/2025"}})", {}, "invalid startDate format (expected YYYY-MM-DD): "},
      {"bad time", R"({"schedule":{"enabled":true,"frequency":{"unit":"month","interval":1,"dayOfMonth":"1"},"time":{"at":"24:00"}}})", {}, "invalid time format (expected HH:MM): 24:00"},
  };
  for (const auto& k : cases) {
    // Decoding stands outside the try block, so each body must have valid types; a decoding error
    // would end the test instead of passing as the expected refusal.
    const auto req = DecodeDataScrubUpdateReq(k.body);
    if (!k.error) {
      EXPECT_EQ(ScheduleReqToInternal(req), k.want) << k.name;
      continue;
    }
    try {
      ScheduleReqToInternal(req);
      // Reached only when the conversion did not throw; without this line a rule that stopped
      // refusing would go unnoticed.
      ADD_FAILURE() << k.name << ": accepted";
    } catch (const vask::errors::Error& e) {
      // A prefix is compared because some texts go on with further detail, such as the date that
      // could not be read.
      EXPECT_TRUE(std::string(e.what()).starts_with(k.error)) << k.name << ": " << e.what();
    }
  }
}

// Each body breaks the decoder at another depth, from the empty text up to the time inside the
// schedule. The last two bodies never set enabled, so they also show that types are checked for a
// disabled schedule.
TEST(DecodeDataScrubUpdateReqTest, RefusesWrongTypes) {
  for (const char* body : {"", "[1]", R"({"schedule":5})", R"({"schedule":{"enabled":"yes"}})",
                           R"({"schedule":{"frequency":{"interval":1.5}}})", R"({"schedule":{"time":{"at":7}}})"}) {
    EXPECT_THROW(DecodeDataScrubUpdateReq(body), vask::errors::Error) << body;
  }
  // The literal null is a valid body and reads as a disabled schedule, in contrast to the empty
  // body above.
  EXPECT_FALSE(DecodeDataScrubUpdateReq("null").enabled);
}

}  // namespace
}  // namespace sundrel::api::storagev2
