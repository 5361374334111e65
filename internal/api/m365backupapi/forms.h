#pragma once

// The schedule and retention forms of the task API and their conversions
// to and from the stored schedule and retention policy of a task row.
//
//   ScheduleForm f = ScheduleFormFromJSON(body["schedule"]);
//   ValidateScheduleForm(f);                        // "interval can't be 0", ...
//   std::optional<schedule::Schedule> s = ScheduleToConfig(f);
//   nlohmann::json back = ToJSON(ConfigToScheduleForm(s));
//
// Every error is vask::errors::Error of kind invalid.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/frame/schedule_body.h"
#include "internal/protect/m365backup/retention/policy.h"
#include "internal/protect/m365backup/schedule/schedule.h"

namespace sundrel::api::m365backupapi {

// The task's schedule: the one schedule form, read from and written to the
// task API's own keys ("enable", "interval", "weekdays", "monthdays",
// "firstRunTime", "lastRunTime").
using ScheduleForm = frame::ScheduleBody;

struct AdvancedRetentionForm {
  int keep_count = 0, keep_days = 0, days = 0, weeks = 0, months = 0, years = 0;
  bool operator==(const AdvancedRetentionForm&) const = default;
};

struct RetentionForm {
  std::optional<int> keep_count;
  std::optional<int> keep_days;
  std::optional<AdvancedRetentionForm> advanced;
  bool operator==(const RetentionForm&) const = default;
};

// JSON forms. The readers throw (kind invalid) for members of the wrong
// type and for values outside the binding bounds of the retention form.
ScheduleForm ScheduleFormFromJSON(const nlohmann::json& j);
nlohmann::json ToJSON(const ScheduleForm& f);
RetentionForm RetentionFormFromJSON(const nlohmann::json& j);
nlohmann::json ToJSON(const RetentionForm& f);

// The form's check with its plain texts; a disabled form passes.
void ValidateScheduleForm(const ScheduleForm& f);
// At most one of keepCount, keepDays and advanced.
void ValidateRetentionForm(const RetentionForm& f);

std::optional<protect::m365backup::schedule::Schedule> ScheduleToConfig(const ScheduleForm& f);
ScheduleForm ConfigToScheduleForm(const std::optional<protect::m365backup::schedule::Schedule>& s);
protect::m365backup::retention::RetentionPolicy RetentionToPolicy(const RetentionForm& f);
std::optional<RetentionForm> PolicyToRetentionForm(const std::optional<protect::m365backup::retention::RetentionPolicy>& p);

// "H:MM" or "HH:MM" to minutes since midnight ("invalid time format: ..."),
// and back.
int StringToMinutes(const std::string& text);
std::string MinutesToString(int minutes);
// Day numbers as text, 31 written "L".
std::string FormatDaysFromInts(const std::vector<int>& days);

}  // namespace sundrel::api::m365backupapi
