#include "internal/api/m365backupapi/forms.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/setting.h"
#include "vask/errors/error.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using nlohmann::json;
namespace schedule = protect::m365backup::schedule;
namespace retention = protect::m365backup::retention;

Error Invalid(std::string text) { return Error(Kind::kInvalid, std::move(text)); }

std::string Text(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return "";
  if (!j[key].is_string()) throw Invalid(fmt::format("{} must be text", key));
  return j[key].get<std::string>();
}

std::optional<int> Int(const json& j, const char* key, int lo, int hi) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  if (!j[key].is_number_integer()) throw Invalid(fmt::format("{} must be a whole number", key));
  const auto v = j[key].get<long long>();
  if (v < lo || v > hi) throw Invalid(fmt::format("{} must be between {} and {}", key, lo, hi));
  return static_cast<int>(v);
}

// Monthdays in the stored form: the numbered days, then 31 for "L".
std::vector<int> Monthdays(const std::string& text) {
  auto [days, last] = model::GetMonthdays(text);
  if (last) days.push_back(31);
  return days;
}

}  // namespace

int StringToMinutes(const std::string& text) {
  const auto t = frame::ReadClockTime(text);
  if (!t) {
    throw Error(Kind::kInvalid, "invalid time format", Invalid(fmt::format("cannot parse \"{}\" as \"15:04\"", text)));
  }
  if (!t->InDay()) {
    throw Error(Kind::kInvalid, "invalid time format", Invalid(fmt::format("time \"{}\" out of range", text)));
  }
  return t->Minutes();
}

std::string MinutesToString(int minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

std::string FormatDaysFromInts(const std::vector<int>& days) {
  std::string out;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (i > 0) out += ',';
    out += days[i] == 31 ? std::string("L") : std::to_string(days[i]);
  }
  return out;
}

ScheduleForm ScheduleFormFromJSON(const json& j) {
  ScheduleForm f;
  if (j.is_null()) return f;
  if (!j.is_object()) throw Invalid("schedule must be an object");
  if (j.contains("enable") && !j["enable"].is_null()) {
    if (!j["enable"].is_boolean()) throw Invalid("enable must be a bool");
    f.enable = j["enable"].get<bool>();
  }
  f.interval = Int(j, "interval", INT32_MIN, INT32_MAX).value_or(0);
  f.weekdays = Text(j, "weekdays");
  f.monthdays = Text(j, "monthdays");
  f.first_run_time = Text(j, "firstRunTime");
  f.last_run_time = Text(j, "lastRunTime");
  return f;
}

json ToJSON(const ScheduleForm& f) {
  return json{{"enable", f.enable},       {"interval", f.interval},
              {"weekdays", f.weekdays},   {"monthdays", f.monthdays},
              {"firstRunTime", f.first_run_time}, {"lastRunTime", f.last_run_time}};
}

RetentionForm RetentionFormFromJSON(const json& j) {
  RetentionForm f;
  if (j.is_null()) return f;
  if (!j.is_object()) throw Invalid("retentionPolicy must be an object");
  f.keep_count = Int(j, "keepCount", 0, INT32_MAX);
  f.keep_days = Int(j, "keepDays", 0, 3650);
  if (j.contains("advanced") && !j["advanced"].is_null()) {
    const json& a = j["advanced"];
    if (!a.is_object()) throw Invalid("advanced must be an object");
    AdvancedRetentionForm adv;
    adv.keep_count = Int(a, "keepCount", 0, 1000).value_or(0);
    adv.keep_days = Int(a, "keepDays", 0, 3650).value_or(0);
    adv.days = Int(a, "days", 0, 365).value_or(0);
    adv.weeks = Int(a, "weeks", 0, 52).value_or(0);
    adv.months = Int(a, "months", 0, 120).value_or(0);
    adv.years = Int(a, "years", 0, 50).value_or(0);
    f.advanced = adv;
  }
  return f;
}

json ToJSON(const RetentionForm& f) {
  json out{{"keepCount", f.keep_count ? json(*f.keep_count) : json(nullptr)},
           {"keepDays", f.keep_days ? json(*f.keep_days) : json(nullptr)}};
  if (f.advanced) {
    const auto& a = *f.advanced;
    out["advanced"] = json{{"keepCount", a.keep_count}, {"keepDays", a.keep_days}, {"days", a.days},
                           {"weeks", a.weeks},          {"months", a.months},       {"years", a.years}};
  }
  return out;
}

void ValidateScheduleForm(const ScheduleForm& f) { f.Validate(ScheduleForm::Texts::kPlain); }

void ValidateRetentionForm(const RetentionForm& f) {
  const int modes = (f.keep_count ? 1 : 0) + (f.keep_days ? 1 : 0) + (f.advanced ? 1 : 0);
  if (modes > 1) throw Invalid("only one retention mode can be specified (keepCount, keepDays, or advanced)");
}

std::optional<schedule::Schedule> ScheduleToConfig(const ScheduleForm& f) {
  if (!f.enable) return std::nullopt;
  schedule::Schedule s;
  if (f.first_run_time == f.last_run_time) {
    try {
      s.time = StringToMinutes(f.first_run_time);
    } catch (const std::exception& e) {
      throw Error("parse time", e);
    }
  } else {
    schedule::ScheduleWindow w;
    try {
      w.start = StringToMinutes(f.first_run_time);
    } catch (const std::exception& e) {
      throw Error("parse start time", e);
    }
    try {
      w.end = StringToMinutes(f.last_run_time);
    } catch (const std::exception& e) {
      throw Error("parse end time", e);
    }
    w.interval = static_cast<int>(f.interval);
    s.time_window = w;
  }
  if (!f.monthdays.empty()) {
    s.type = "monthly";
    try {
      s.days = Monthdays(f.monthdays);
    } catch (const std::exception& e) {
      throw Error("parse monthdays", e);
    }
  } else if (f.weekdays.empty() || f.weekdays == "*") {
    s.type = "daily";
  } else {
    s.type = "weekly";
    try {
      s.days = model::GetWeekdays(f.weekdays);
    } catch (const std::exception& e) {
      throw Error("parse weekdays", e);
    }
  }
  try {
    s.Validate();
  } catch (const std::exception& e) {
    throw Error("validate schedule config", e);
  }
  return s;
}

ScheduleForm ConfigToScheduleForm(const std::optional<schedule::Schedule>& s) {
  ScheduleForm f;
  if (!s) return f;
  f.enable = true;
  if (s->time_window) {
    f.first_run_time = MinutesToString(s->time_window->start);
    f.last_run_time = MinutesToString(s->time_window->end);
    f.interval = s->time_window->interval;
  } else {
    f.first_run_time = f.last_run_time = MinutesToString(s->time);
  }
  if (s->type == "daily") {
    f.weekdays = "*";
  } else if (s->type == "weekly") {
    f.weekdays = FormatDaysFromInts(s->days);
  } else if (s->type == "monthly") {
    f.monthdays = FormatDaysFromInts(s->days);
  }
  return f;
}

retention::RetentionPolicy RetentionToPolicy(const RetentionForm& f) {
  retention::RetentionPolicy p;
  if (f.advanced) {
    const auto& a = *f.advanced;
    p.keep_count = a.keep_count;
    p.keep_days = a.keep_days;
    if (a.days != 0 || a.weeks != 0 || a.months != 0 || a.years != 0) {
      p.gfs = retention::GFSPolicy{a.days, a.weeks, a.months, a.years};
    }
  } else if (f.keep_days) {
    p.keep_days = *f.keep_days;
  } else if (f.keep_count) {
    p.keep_count = *f.keep_count;
  }
  try {
    p.Validate();
  } catch (const std::exception& e) {
    throw Error("validate retention policy", e);
  }
  return p;
}

std::optional<RetentionForm> PolicyToRetentionForm(const std::optional<retention::RetentionPolicy>& p) {
  if (!p) return std::nullopt;
  RetentionForm f;
  if (p->gfs) {
    f.advanced = AdvancedRetentionForm{p->keep_count, p->keep_days, p->gfs->days,
                                       p->gfs->weeks, p->gfs->months, p->gfs->years};
  } else if (p->keep_count != 0 && p->keep_days != 0) {
    f.advanced = AdvancedRetentionForm{p->keep_count, p->keep_days, 0, 0, 0, 0};
  } else if (p->keep_days != 0) {
    f.keep_days = p->keep_days;
  } else if (p->keep_count != 0) {
    f.keep_count = p->keep_count;
  }
  return f;
}

}  // namespace sundrel::api::m365backupapi
