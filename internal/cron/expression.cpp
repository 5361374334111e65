/*
 * Turns cron text or lists of days into bit sets, one bit for each allowed value, and searches
 * them for the next matching instant in a zone. Parse splits the text and has ParseField build a
 * set from each field, while Weekly and Monthly fill the same sets directly. Next walks local
 * days, asks DayMatches about each, tries the allowed hours, minutes and seconds in order and
 * converts each hit to an instant, which is where clock changes are settled. An "@every"
 * expression holds a period and leaves the sets empty.
 */
#include "internal/cron/expression.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::cron {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::strings::Split;

// The range and names that one field accepts. A maximum of 7 also marks the weekday field, for
// which ParseField folds 7 onto 0.
struct FieldDef {
  const char* name;
  int min;
  int max;
  const std::array<const char*, 13>* names;  // index = value; null entries unused
};

constexpr std::array<const char*, 13> kMonthNames = {
    nullptr, "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
// Padded with nulls to the length of the month table, because FieldDef::names points to one array
// type.
constexpr std::array<const char*, 13> kDayNames = {
    "sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const FieldDef kSecond{"second", 0, 59, nullptr};
const FieldDef kMinute{"minute", 0, 59, nullptr};
const FieldDef kHour{"hour", 0, 23, nullptr};
const FieldDef kDom{"day-of-month", 1, 31, nullptr};
const FieldDef kMonth{"month", 1, 12, &kMonthNames};
// 7 is accepted as Sunday, as most cron dialects do.
const FieldDef kDow{"day-of-week", 0, 7, &kDayNames};

// Being noreturn, it can end ParseValue, which has no value to return at that point.
[[noreturn]] void Fail(std::string_view text, const std::string& reason) {
  throw Error(Kind::kInvalid, fmt::format("invalid cron expression \"{}\": {}", text, reason),
              std::string(vask::errors::codes::kCronInvalidExpression));
}

// The views point into s, which must outlive them. A run of whitespace counts as one separator,
// and blank input gives an empty list.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int ParseValue(std::string_view text, const FieldDef& def, std::string_view v) {
  if (v.empty()) Fail(text, fmt::format("{} field: missing value", def.name));
  if (std::isdigit(static_cast<unsigned char>(v[0]))) {
    int n = 0;
    for (char c : v) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        Fail(text, fmt::format("{} field: \"{}\" is not a number", def.name, v));
      }
      n = n * 10 + (c - '0');
      // Stops a long digit string before n can overflow; a value above 1000 fails the range check
      // below in any case.
      if (n > 1000) break;
    }
    if (n < def.min || n > def.max) {
      Fail(text, fmt::format("{} field: value {} out of range {}-{}", def.name, v, def.min, def.max));
    }
    return n;
  }
  if (def.names != nullptr) {
    std::string lv = vask::strings::ToLowerAscii(v);
    for (size_t i = 0; i < def.names->size(); ++i) {
      if ((*def.names)[i] != nullptr && lv == (*def.names)[i]) return static_cast<int>(i);
    }
  }
  Fail(text, fmt::format("{} field: \"{}\" is not a number", def.name, v));
}

// Returns the bit set of one field and whether it was written as "*" or "?".
std::uint64_t ParseField(std::string_view text, const FieldDef& def, std::string_view field, bool* star) {
  *star = !field.empty() && (field[0] == '*' || field[0] == '?');
  std::uint64_t bits = 0;
  for (std::string_view item : Split(field, ',')) {
    if (item.empty()) Fail(text, fmt::format("{} field: empty list item in \"{}\"", def.name, field));
    std::string_view range = item;
    int step = 1;
    bool has_step = false;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view sv = item.substr(slash + 1);
      // The limit of four digits keeps the number well inside what std::stoi can return.
      if (sv.empty() || !std::all_of(sv.begin(), sv.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
          sv.size() > 4) {
        Fail(text, fmt::format("{} field: step \"{}\" is not a positive number", def.name, sv));
      }
      step = std::stoi(std::string(sv));
      if (step <= 0) Fail(text, fmt::format("{} field: step \"{}\" is not a positive number", def.name, sv));
      has_step = true;
    }
    int lo, hi;
    if (range == "*" || range == "?") {
      // Compares the name pointers, not their text, which works because def refers to one of the
      // constants above.
      if (range == "?" && def.name != kDom.name && def.name != kDow.name) {
        Fail(text, fmt::format("{} field: \"?\" is only allowed for days", def.name));
      }
      lo = def.min;
      // Sunday already has bit 0, so a full weekday range ends at 6 and not at 7.
      hi = def.max == 7 ? 6 : def.max;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      lo = ParseValue(text, def, range.substr(0, dash));
      hi = ParseValue(text, def, range.substr(dash + 1));
      if (hi < lo) Fail(text, fmt::format("{} field: range \"{}\" ends before it begins", def.name, range));
    } else {
      lo = ParseValue(text, def, range);
      // A single value with a step runs on to the end of the field: minute "5/20" gives 5, 25 and
      // 45, while a plain "5" gives 5 alone.
      hi = has_step ? (def.max == 7 ? 6 : def.max) : lo;
    }
    for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
  }
  // DayMatches tests weekdays 0 to 6, so bit 7 has to move to bit 0. "5-7" thus becomes Friday,
  // Saturday and Sunday.
  if (def.max == 7 && (bits & (1u << 7))) bits = (bits & ~(std::uint64_t{1} << 7)) | 1u;
  return bits;
}

std::uint64_t AllBits(int lo, int hi) {
  std::uint64_t b = 0;
  for (int v = lo; v <= hi; ++v) b |= std::uint64_t{1} << v;
  return b;
}

// Also keeps the shifts in Weekly and Monthly valid, since shifting by a negative or too large
// count is undefined.
void CheckTimeOfDay(TimeOfDay at) {
  if (at.hour < 0 || at.hour > 23 || at.minute < 0 || at.minute > 59 || at.second < 0 || at.second > 59) {
    throw Error(Kind::kInvalid, fmt::format("invalid time of day {}:{:02}:{:02}", at.hour, at.minute, at.second));
  }
}

}  // namespace

std::chrono::nanoseconds ParseDuration(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error(Kind::kInvalid, fmt::format("invalid duration \"{}\": {}", text, why));
  };
  if (text.empty()) throw fail("empty");
  try {
    return vask::timeutil::ParseDuration(text);
  } catch (const Error& e) {
    // Keep this module's wording: "invalid duration "<text>": <what is wrong>".
    std::string_view why = e.what();
    // The library's message is cut down to its middle: for "10x" the prefix "time: " and this tail
    // go, and "unknown unit "x"" is left. A message without the tail becomes "bad number".
    const std::string tail = fmt::format(" in duration \"{}\"", text);
    if (why.starts_with("time: ")) why.remove_prefix(6);
    if (why.ends_with(tail)) {
      why.remove_suffix(tail.size());
    } else {
      why = "bad number";
    }
    throw fail(why);
  }
}

Expression Expression::Parse(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  if (fields.empty()) Fail(text, "empty expression");
  if (fields[0][0] == '@') {
    std::string d = vask::strings::ToLowerAscii(fields[0]);
    if (d == "@every") {
      if (fields.size() != 2) Fail(text, "\"@every\" takes one duration");
      Expression e;
      try {
        e.every_ = ParseDuration(fields[1]);
      } catch (const Error& err) {
        // ParseDuration's error has no code, so it is wrapped again to carry the code and the
        // whole expression.
        Fail(text, err.what());
      }
      if (e.every_ < std::chrono::seconds(1)) Fail(text, "\"@every\" needs a duration of at least one second");
      return e;
    }
    if (fields.size() != 1) Fail(text, fmt::format("descriptor {} takes no fields", fields[0]));
    // The calendar descriptors are shorthands for six-field texts, so they go through the same
    // field parser.
    if (d == "@yearly" || d == "@annually") return Parse("0 0 0 1 1 *");
    if (d == "@monthly") return Parse("0 0 0 1 * *");
    if (d == "@weekly") return Parse("0 0 0 * * 0");
    if (d == "@daily" || d == "@midnight") return Parse("0 0 0 * * *");
    if (d == "@hourly") return Parse("0 0 * * * *");
    Fail(text, fmt::format("unknown descriptor \"{}\"", fields[0]));
  }
  if (fields.size() != 5 && fields.size() != 6) {
    Fail(text, fmt::format("expected 5 or 6 fields, found {}", fields.size()));
  }
  // Second 0 makes a five-field expression fire once in each matching minute instead of on each
  // second.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  Expression e;
  // Overwritten and not read again; only the two day fields keep their star, because DayMatches
  // needs it.
  bool star = false;
  e.seconds_ = ParseField(text, kSecond, fields[0], &star);
  e.minutes_ = ParseField(text, kMinute, fields[1], &star);
  e.hours_ = static_cast<std::uint32_t>(ParseField(text, kHour, fields[2], &star));
  e.dom_ = static_cast<std::uint32_t>(ParseField(text, kDom, fields[3], &e.dom_star_));
  e.months_ = static_cast<std::uint32_t>(ParseField(text, kMonth, fields[4], &star));
  e.dow_ = static_cast<std::uint32_t>(ParseField(text, kDow, fields[5], &e.dow_star_));
  return e;
}

Expression Expression::Weekly(const std::vector<int>& weekdays, TimeOfDay at) {
  CheckTimeOfDay(at);
  Expression e;
  e.seconds_ = std::uint64_t{1} << at.second;
  e.minutes_ = std::uint64_t{1} << at.minute;
  e.hours_ = 1u << at.hour;
  e.dom_ = static_cast<std::uint32_t>(AllBits(1, 31));
  // Without the star DayMatches would accept either day set, and the full day-of-month set would
  // make the entry fire daily. An empty weekdays list leaves dow_ empty, and Next then finds
  // nothing.
  e.dom_star_ = true;
  e.months_ = static_cast<std::uint32_t>(AllBits(1, 12));
  for (int d : weekdays) {
    if (d < 0 || d > 6) throw Error(Kind::kInvalid, fmt::format("weekday {} out of range 0-6", d));
    e.dow_ |= 1u << d;
  }
  return e;
}

Expression Expression::Monthly(const std::vector<int>& days, TimeOfDay at) {
  CheckTimeOfDay(at);
  Expression e;
  e.seconds_ = std::uint64_t{1} << at.second;
  e.minutes_ = std::uint64_t{1} << at.minute;
  e.hours_ = 1u << at.hour;
  e.months_ = static_cast<std::uint32_t>(AllBits(1, 12));
  e.dow_ = static_cast<std::uint32_t>(AllBits(0, 6));
  // Needed for the same reason as dom_star_ in Weekly: the full weekday set must not match on its
  // own.
  e.dow_star_ = true;
  for (int d : days) {
    if (d >= 1 && d <= 31) e.dom_ |= 1u << d;
    else if (d <= -1 && d >= -31) e.dom_from_end_ |= 1u << (-d);
    else throw Error(Kind::kInvalid, fmt::format("day of month {} out of range", d));
  }
  return e;
}

bool Expression::DayMatches(int year, unsigned month, unsigned day, unsigned weekday) const {
  if (!(months_ & (1u << month))) return false;
  unsigned last = static_cast<unsigned>(
      date::year_month_day_last(date::year(year), date::month_day_last(date::month(month))).day());
  // last - day + 1 is the place counted from the end: for 29 February in a leap year, 29 - 29 + 1
  // = 1, the bit that Monthly sets for -1.
  bool dom_match = (dom_ & (1u << day)) || (dom_from_end_ & (1u << (last - day + 1)));
  bool dow_match = dow_ & (1u << weekday);
  // With a star in either field both sets must match; a bare star's set is full, so the other
  // field decides. With neither starred one match is enough, so "0 0 0 13 * FRI" fires on the 13th
  // and on Fridays.
  if (dom_star_ || dow_star_) return dom_match && dow_match;
  return dom_match || dow_match;
}

std::optional<Time> Expression::Next(Time after, const date::time_zone* zone) const {
  using namespace std::chrono;
  if (zone == nullptr) zone = date::locate_zone("UTC");
  // The scan works in whole seconds, but hits are compared with after itself: after 12:00:00.5, a
  // hit at 12:00:00 is dropped and 12:00:01 can fire.
  const auto after_s = date::floor<seconds>(after);
  const date::sys_info info = zone->get_info(after_s);
  const date::local_seconds after_local{after_s.time_since_epoch() + info.offset};
  // Local times before `after_local` can still lie ahead when the clocks are
  // about to go back; start the scan early enough to see them.
  date::local_seconds scan = after_local;
  if (info.end - after_s < hours(27)) {
    const date::sys_info next_info = zone->get_info(info.end);
    // At 01:50 EDT, just before New York goes from -4h to -5h, the scan starts at 00:50 and so
    // meets 01:00, whose second occurrence is still ahead.
    if (next_info.offset < info.offset) scan -= info.offset - next_info.offset;
  }
  // Decided by the set and not by the text, so "0-23" counts as "*" too.
  const bool repeat_allowed = hours_ == AllBits(0, 23);

  date::local_days day = date::floor<date::days>(scan);
  seconds tod_start = scan - day;
  // The bound ends the search for a date that does not come. The time of day applies to the first
  // day only; later days start at midnight, also after a continue.
  for (int i = 0; i < 366 * 5; ++i, day += date::days(1), tod_start = seconds(0)) {
    const date::year_month_day ymd{day};
    const date::weekday wd{day};
    if (!DayMatches(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()), wd.c_encoding())) {
      continue;
    }
    std::optional<date::sys_seconds> second_occurrence;
    const int h0 = static_cast<int>(duration_cast<hours>(tod_start).count());
    for (int h = h0; h < 24; ++h) {
      if (!(hours_ & (1u << h))) continue;
      // The start minute holds in the start hour only, and the start second in the start minute
      // only: a scan from 08:30 tries hour 8 from minute 30 but hour 9 from minute 0.
      const int m0 = h == h0 ? static_cast<int>(duration_cast<minutes>(tod_start).count() % 60) : 0;
      for (int m = m0; m < 60; ++m) {
        if (!(minutes_ & (std::uint64_t{1} << m))) continue;
        const int s0 = (h == h0 && m == m0) ? static_cast<int>(tod_start.count() % 60) : 0;
        for (int s = s0; s < 60; ++s) {
          if (!(seconds_ & (std::uint64_t{1} << s))) continue;
          const date::local_seconds lt = day + hours(h) + minutes(m) + seconds(s);
          const date::local_info li = zone->get_info(lt);
          date::sys_seconds t;
          if (li.result == date::local_info::unique) {
            t = date::sys_seconds{lt.time_since_epoch() - li.first.offset};
          } else if (li.result == date::local_info::nonexistent) {
            // Skipped times share one instant: 02:15 and 02:30 both give 03:00 and fire once,
            // because the search after that starts at local 03:00, past both.
            t = li.first.end;
          } else {
            t = date::sys_seconds{lt.time_since_epoch() - li.first.offset};
            if (t <= after_s || Time(t) <= after) {
              const date::sys_seconds t2{lt.time_since_epoch() - li.second.offset};
              if (repeat_allowed && Time(t2) > after && !second_occurrence) second_occurrence = t2;
              continue;
            }
          }
          if (Time(t) <= after) continue;
          // After 01:50 EDT the next hit is 02:00 EST, at 07:00 UTC, so the kept 01:00 EST, at
          // 06:00 UTC, goes first.
          if (second_occurrence && *second_occurrence < t) t = *second_occurrence;
          return Time(t);
        }
      }
    }
    // No later local time of this day gave a hit, so the kept repeat is the next firing.
    if (second_occurrence) return Time(*second_occurrence);
  }
  return std::nullopt;
}

}  // namespace sundrel::cron
