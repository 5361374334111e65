#include "internal/api/m365backupapi/forms.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
namespace schedule = protect::m365backup::schedule;
namespace retention = protect::m365backup::retention;

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

ScheduleForm Form(int interval, std::string weekdays, std::string monthdays, std::string first, std::string last) {
  return ScheduleForm{.interval = interval, .weekdays = std::move(weekdays), .monthdays = std::move(monthdays),
                      .first_run_time = std::move(first), .last_run_time = std::move(last), .enable = true};
}

TEST(ScheduleFormTest, ChecksInTheirOrder) {
  struct Case {
    ScheduleForm form;
    std::string error;  // "" passes
  };
  for (const Case& c : std::vector<Case>{
           {ScheduleForm{}, ""},
           {Form(0, "*", "", "02:00", "02:00"), "interval can't be 0"},
           {Form(60, "", "", "02:00", "02:00"), "at least one of weekdays or monthdays must be specified"},
           {Form(60, "", "29", "02:00", "02:00"), "schedule monthdays: invalid value"},
           {Form(60, "", "1,15, L", "02:00", "02:00"), "schedule monthdays: invalid value"},
           {Form(60, "1,1", "", "02:00", "02:00"), "schedule weekdays: invalid value"},
           {Form(60, "1", "bad", "02:00", "02:00"), ""},  // monthdays are not examined
           {Form(60, "1", "", "2:00pm", "02:00"), "schedule first run time: invalid format"},
           {Form(60, "1", "", "02:00", "24:00"), "schedule last run time: invalid format"},
           {Form(60, "1", "", "10:30", "09:45"), "invalid first and last run time"},
           {Form(60, "1", "", "10:30", "10:15"), ""},
       }) {
    EXPECT_EQ(ErrorOf([&] { ValidateScheduleForm(c.form); }), c.error)
        << c.form.weekdays << "|" << c.form.monthdays << "|" << c.form.first_run_time << "-" << c.form.last_run_time;
  }
}

TEST(ScheduleFormTest, ConvertsBothWays) {
  // A window on chosen weekdays.
  ScheduleForm weekly = Form(60, "1,3,5", "", "09:00", "17:00");
  std::optional<schedule::Schedule> s = ScheduleToConfig(weekly);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, "weekly");
  EXPECT_EQ(s->days, (std::vector<int>{1, 3, 5}));
  ASSERT_TRUE(s->time_window);
  EXPECT_EQ(s->time_window->start, 540);
  EXPECT_EQ(s->time_window->end, 1020);
  EXPECT_EQ(s->time_window->interval, 60);
  EXPECT_EQ(ConfigToScheduleForm(s), weekly);

  // One run a day: the interval is not kept.
  std::optional<schedule::Schedule> daily = ScheduleToConfig(Form(60, "*", "", "02:30", "02:30"));
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->type, "daily");
  EXPECT_EQ(daily->time, 150);
  EXPECT_FALSE(daily->time_window);
  EXPECT_EQ(ConfigToScheduleForm(daily), Form(0, "*", "", "02:30", "02:30"));

  // Monthdays win and "L" is day 31 after the numbered days.
  std::optional<schedule::Schedule> monthly = ScheduleToConfig(Form(60, "1", "L,1, 15", "03:00", "03:00"));
  ASSERT_TRUE(monthly);
  EXPECT_EQ(monthly->type, "monthly");
  EXPECT_EQ(monthly->days, (std::vector<int>{1, 15, 31}));
  EXPECT_EQ(ConfigToScheduleForm(monthly).monthdays, "1,15,L");
  EXPECT_EQ(ConfigToScheduleForm(monthly).weekdays, "");

  // A disabled form has no schedule; no schedule reads as a disabled form.
  EXPECT_FALSE(ScheduleToConfig(ScheduleForm{}));
  EXPECT_EQ(ConfigToScheduleForm(std::nullopt), ScheduleForm{});

  // The stored schedule's own check: a window must end after it starts.
  EXPECT_EQ(ErrorOf([] { ScheduleToConfig(Form(60, "1", "", "10:30", "10:15")); }).rfind("validate schedule config: ", 0),
            0u);
}

TEST(ScheduleFormTest, ReadsAndWritesItsJSON) {
  const json j = {{"enable", true}, {"interval", 30}, {"weekdays", "*"}, {"monthdays", ""},
                  {"firstRunTime", "01:00"}, {"lastRunTime", "05:00"}};
  ScheduleForm f = ScheduleFormFromJSON(j);
  EXPECT_EQ(f, Form(30, "*", "", "01:00", "05:00"));
  EXPECT_EQ(ToJSON(f), j);
  EXPECT_THROW(ScheduleFormFromJSON(json{{"interval", "30"}}), vask::errors::Error);
  EXPECT_THROW(ScheduleFormFromJSON(json{{"enable", 1}}), vask::errors::Error);
  EXPECT_EQ(StringToMinutes("9:05"), 545);
  EXPECT_EQ(ErrorOf([] { StringToMinutes("9:5"); }), "invalid time format: cannot parse \"9:5\" as \"15:04\"");
  EXPECT_EQ(ErrorOf([] { StringToMinutes("24:00"); }), "invalid time format: time \"24:00\" out of range");
  EXPECT_EQ(MinutesToString(545), "09:05");
}

TEST(RetentionFormTest, ConvertsBothWays) {
  RetentionForm days = RetentionFormFromJSON(json{{"keepDays", 30}});
  retention::RetentionPolicy p = RetentionToPolicy(days);
  EXPECT_EQ(p.keep_days, 30);
  EXPECT_EQ(p.keep_count, 0);
  EXPECT_FALSE(p.gfs);
  EXPECT_EQ(ToJSON(*PolicyToRetentionForm(p)), (json{{"keepCount", nullptr}, {"keepDays", 30}}));

  RetentionForm gfs = RetentionFormFromJSON(json{{"advanced", {{"keepCount", 10}, {"days", 7}, {"weeks", 4}}}});
  p = RetentionToPolicy(gfs);
  EXPECT_EQ(p.keep_count, 10);
  ASSERT_TRUE(p.gfs);
  EXPECT_EQ(*p.gfs, (retention::GFSPolicy{7, 4, 0, 0}));
  EXPECT_EQ(PolicyToRetentionForm(p), gfs);

  RetentionForm both = RetentionFormFromJSON(json{{"advanced", {{"keepCount", 5}, {"keepDays", 30}}}});
  p = RetentionToPolicy(both);
  EXPECT_FALSE(p.gfs);
  EXPECT_EQ(PolicyToRetentionForm(p), both);

  EXPECT_FALSE(PolicyToRetentionForm(std::nullopt));
  EXPECT_EQ(ToJSON(*PolicyToRetentionForm(retention::RetentionPolicy{})),
            (json{{"keepCount", nullptr}, {"keepDays", nullptr}}));
}

TEST(RetentionFormTest, RefusesTwoModesAndOutOfBoundValues) {
  EXPECT_EQ(ErrorOf([] { ValidateRetentionForm(RetentionFormFromJSON(json{{"keepCount", 3}, {"keepDays", 3}})); }),
            "only one retention mode can be specified (keepCount, keepDays, or advanced)");
  EXPECT_EQ(ErrorOf([] { ValidateRetentionForm(RetentionForm{}); }), "");
  for (const json& bad : {json{{"keepDays", 3651}}, json{{"keepCount", -1}}, json{{"advanced", {{"weeks", 53}}}},
                          json{{"advanced", {{"keepCount", 1001}}}}, json{{"keepDays", "30"}}, json(5)}) {
    EXPECT_THROW(RetentionFormFromJSON(bad), vask::errors::Error) << bad.dump();
  }
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
