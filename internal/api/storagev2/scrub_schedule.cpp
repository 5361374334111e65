/*
 * Turns the JSON body of a scrub-schedule update into the schedule that is stored, in two steps.
 * Decoding looks only at the shape and types of the JSON and treats a null field like an absent
 * one; the conversion then applies the rules on frequency, days, date and time. Both steps stop at
 * the first problem by throwing an error of kind invalid, and only decoding errors carry the
 * request-body code. A disabled request passes the conversion without any rule being applied, but
 * its types have been checked by then.
 */
#include "internal/api/storagev2/scrub_schedule.h"

#include <cctype>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/schedule_body.h"
#include "internal/api/storagev2/errors.h"
#include "internal/model/setting.h"
#include "vask/errors/error.h"

namespace sundrel::api::storagev2 {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using Json = nlohmann::json;

[[noreturn]] void Bad(const std::string& detail) {
  throw Error(Kind::kInvalid, "invalid request body: " + detail, std::string(kErrInvalidRequestBody));
}

// Returns the error so that the caller writes the throw itself, which shows the compiler that the
// path ends there.
Error Refused(std::string text) { return Error(Kind::kInvalid, std::move(text)); }

// An empty text stays a value and is not turned into nullopt, so the conversion has to test
// startDate for emptiness as well.
std::optional<std::string> OptText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) Bad(fmt::format("{}: not a text", key));
  return it->get<std::string>();
}

// The pointer leads into obj, so the parsed document must outlive it.
const Json* OptObject(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) Bad(fmt::format("{}: not an object", key));
  return &*it;
}

// Decimal digits only, exactly `n` of them.
std::optional<int> Digits(std::string_view s, std::size_t min, std::size_t max) {
  // Both bounds are inclusive. At most four digits are asked for in this file, so the number fits
  // an int and the result of from_chars needs no check.
  if (s.size() < min || s.size() > max) return std::nullopt;
  for (char ch : s) {
    // Without the cast a negative char would be undefined behaviour in isdigit.
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A calendar date written YYYY-MM-DD; its day of the month.
std::optional<unsigned> DateDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = Digits(s.substr(0, 4), 4, 4);
  auto m = Digits(s.substr(5, 2), 2, 2);
  auto d = Digits(s.substr(8, 2), 2, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // The digits alone do not make a date: 2024-02-29 passes here, while 2025-02-29 and month 13 do
  // not.
  if (!ymd.ok()) return std::nullopt;
  return static_cast<unsigned>(*d);
}

// A time of day HH:MM on a 24-hour clock (the hour may have one digit).
bool TimeOfDay(std::string_view s) {
  const auto t = frame::ReadClockTime(s);
  return t && t->InDay();
}

}  // namespace

DataScrubScheduleReq DecodeDataScrubUpdateReq(std::string_view body) {
  // With exceptions switched off the parser returns a discarded value, so broken JSON ends in Bad
  // with the same code as the other decoding failures.
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) Bad("malformed JSON");
  DataScrubScheduleReq req;
  if (j.is_null()) return req;
  if (!j.is_object()) Bad("not an object");
  const Json* schedule = OptObject(j, "schedule");
  if (!schedule) return req;
  if (auto it = schedule->find("enabled"); it != schedule->end() && !it->is_null()) {
    if (!it->is_boolean()) Bad("enabled: not a boolean");
    req.enabled = it->get<bool>();
  }
  if (const Json* f = OptObject(*schedule, "frequency")) {
    DataScrubFrequencyReq freq;
    // A missing unit becomes an empty text, which the conversion refuses as an unknown unit if the
    // schedule is enabled.
    freq.unit = OptText(*f, "unit").value_or("");
    if (auto it = f->find("interval"); it != f->end() && !it->is_null()) {
      // A number written with a fraction is refused, even 1.0, because the parser keeps it as
      // floating point.
      if (!it->is_number_integer()) Bad("interval: not an integer");
      freq.interval = it->get<int>();
    }
    freq.day_of_month = OptText(*f, "dayOfMonth");
    req.frequency = std::move(freq);
  }
  req.start_date = OptText(*schedule, "startDate");
  if (const Json* t = OptObject(*schedule, "time")) req.at = OptText(*t, "at");
  return req;
}

model::DataScrubbingSchedule ScheduleReqToInternal(const DataScrubScheduleReq& req) {
  model::DataScrubbingSchedule out;
  if (!req.enabled) return out;
  if (!req.frequency) throw Refused("frequency is required when enabled");
  const auto& f = *req.frequency;
  if (f.unit == "year") {
    if (f.interval != 1) throw Refused("year interval must be 1");
    out.frequency_months = 12;
  } else if (f.unit == "month") {
    if (f.interval != 1 && f.interval != 3 && f.interval != 6) {
      throw Refused(fmt::format("month interval must be 1, 3, or 6, got {}", f.interval));
    }
    out.frequency_months = f.interval;
  } else {
    throw Refused(fmt::format("invalid frequency unit: {}", f.unit));
  }
  // Monthly schedules take their days from dayOfMonth; a start date sent along is neither checked
  // nor stored.
  if (out.frequency_months == 1) {
    if (f.day_of_month) {
      try {
        // Called only for its exception on a bad list; the text is stored as the client wrote it.
        model::GetMonthdays(*f.day_of_month);
      } catch (const std::exception& e) {
        throw Error(Kind::kInvalid, "invalid dayOfMonth", e);
      }
      out.monthdays = *f.day_of_month;
    }
  } else {
    // For 3, 6 and 12 months dayOfMonth is ignored and the start date supplies the day: 2025-03-07
    // is stored as monthdays "7", without the leading zero.
    if (!req.start_date || req.start_date->empty()) throw Refused("startDate is required for non-monthly frequency");
    const auto day = DateDay(*req.start_date);
    if (!day) {
      throw Refused(fmt::format("invalid startDate format (expected YYYY-MM-DD): parsing time \"{}\"", *req.start_date));
    }
    out.start_date = *req.start_date;
    out.monthdays = std::to_string(*day);
  }
  // Only a monthly request can still lack days here, since the other branch has set them from the
  // date.
  if (out.monthdays.empty()) throw Refused("dayOfMonth or startDate must be provided");
  if (req.at) {
    if (!TimeOfDay(*req.at)) throw Refused(fmt::format("invalid time format (expected HH:MM): {}", *req.at));
    out.first_run_time = *req.at;
  }
  out.enable = true;
  return out;
}

}  // namespace sundrel::api::storagev2
