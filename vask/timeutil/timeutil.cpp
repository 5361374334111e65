/*
 * Reads and writes durations and timestamps as text, with nanoseconds as the common unit.
 * ParseDuration adds up number and unit pairs and checks every step against the signed 64-bit
 * range, and FormatDuration goes the other way. The RFC 3339 and ISO readers are one parser run
 * with different syntax flags, and both RFC 3339 writers share one formatter. Bad durations and
 * timestamps throw an error of kind invalid, while the HTTP and Exif readers return nothing
 * instead.
 */
#include "vask/timeutil/timeutil.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace vask::timeutil {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Held unsigned so that sums can be compared with the limit without signed overflow.
constexpr std::uint64_t kMaxNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Nanoseconds of one unit, or 0 when the unit is unknown.
std::uint64_t UnitScale(std::string_view unit, DurationSyntax syntax) {
  if (unit == "ns") return 1;
  // The two byte sequences are the micro sign U+00B5 and the Greek letter mu U+03BC, which look
  // alike.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  if (unit == "d" && syntax.days) return 86'400'000'000'000;
  return 0;
}

}  // namespace

// Units may come in any order and may repeat, since each pair is simply added: "1h30m" is 3,600 s
// plus 1,800 s, or 5,400,000,000,000 ns. The sign is read once, in front, and applies to the whole
// sum.
std::chrono::nanoseconds ParseDuration(std::string_view text, DurationSyntax syntax) {
  const std::string quoted = fmt::format("\"{}\"", text);
  auto invalid = [&] { return Error(Kind::kInvalid, "time: invalid duration " + quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A zero is the one number that needs no unit, with or without a sign; "00" is refused for its
  // missing unit.
  if (s == "0") return {};
  if (s.empty()) throw invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Tests whether whole * 10 + digit would pass the limit before computing it. The remaining
      // digits are still consumed, and the error is thrown after the number.
      if (whole > (kMaxNs - static_cast<std::uint64_t>(s[i] - '0')) / 10) overflow = true;
      else whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    // Fraction: kept as digits over a power of ten, at most 18 digits.
    std::uint64_t frac = 0, frac_scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) {
        had_frac = true;
        // Further digits are read but dropped, which keeps both `frac` and its scale within 64
        // bits.
        if (frac_scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          frac_scale *= 10;
        }
        ++i;
      }
    }
    // One side of the point is enough: "1.s" and ".5s" are accepted, ".s" is not.
    if (!had_whole && !had_frac) throw invalid();
    if (overflow) throw invalid();
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && s[j] != '.' && !IsDigit(s[j])) ++j;
    // The unit runs up to the next digit or point, so in "1h-30m" it is "h-" and is refused as
    // unknown.
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    if (unit.empty()) throw Error(Kind::kInvalid, "time: missing unit in duration " + quoted);
    std::uint64_t scale = UnitScale(unit, syntax);
    if (scale == 0) throw Error(Kind::kInvalid, fmt::format("time: unknown unit \"{}\" in duration {}", unit, quoted));
    // Dividing the limit avoids an overflow in the multiplication below.
    if (whole > kMaxNs / scale) throw invalid();
    std::uint64_t v = whole * scale;
    if (frac != 0) {
      // frac / frac_scale of a unit, rounded down to a nanosecond.
      long double part = static_cast<long double>(frac) * static_cast<long double>(scale) / static_cast<long double>(frac_scale);
      v += static_cast<std::uint64_t>(part);
      // The whole part is within the limit and the fraction adds no more than one unit, so the sum
      // fits in 64 unsigned bits before this check. For "1.5h" the fraction is 5/10 of an hour, or
      // 1,800,000,000,000 ns.
      if (v > kMaxNs) throw invalid();
    }
    if (v > kMaxNs - total) throw invalid();
    total += v;
  }
  auto ns = static_cast<std::int64_t>(total);
  // The sum never exceeds the largest signed value, so negating it cannot overflow.
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

// Below one second a single unit is used, so 1,500,000 ns is "1.5ms". From one second up, smaller
// units stay even when zero: 5,400 s is "1h30m0s" and 3,600.5 s is "1h0m0.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The smallest signed value has no positive counterpart, so 1 is added before the negation and
  // given back in unsigned arithmetic.
  std::uint64_t v = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  auto fraction = [](std::uint64_t value, std::uint64_t scale) {
    std::string s = std::to_string(value / scale);
    std::uint64_t frac = value % scale;
    if (frac != 0) {
      // Adding the scale puts a 1 in front that keeps the leading zeros, and substr removes it: 50
      // of 1,000 becomes "1050", then "050", and finally "05".
      std::string digits = std::to_string(frac + scale).substr(1);  // zero padded
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (v < 1'000) return sign + std::to_string(v) + "ns";
  if (v < 1'000'000) return sign + fraction(v, 1'000) + "µs";
  if (v < 1'000'000'000) return sign + fraction(v, 1'000'000) + "ms";
  std::uint64_t hours = v / 3'600'000'000'000ULL;
  std::uint64_t rest = v % 3'600'000'000'000ULL;
  std::uint64_t minutes = rest / 60'000'000'000ULL;
  rest %= 60'000'000'000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += fraction(rest, 1'000'000'000) + "s";
  return out;
}

namespace {

// With every flag off the syntax is the strict one of ParseRFC3339; each flag admits one more
// form.
struct TimestampSyntax {
  bool space_separator = false;
  bool date_only = false;
  bool offset_optional = false;
  bool short_offsets = false;
};

// The fields up to the seconds sit at fixed positions, and only the fraction and the offset vary
// in length. The helpers `num` and `expect` check the length before they read, so a short text
// throws instead of being read past its end.
TimePoint ParseTimestamp(std::string_view t, TimestampSyntax syntax) {
  using namespace std::chrono;
  auto fail = [&](std::string_view why) {
    return Error(Kind::kInvalid, fmt::format("parsing time \"{}\": {}", t, why));
  };
  auto num = [&](std::size_t at, std::size_t n) {
    if (at + n > t.size()) throw fail("too short");
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!IsDigit(t[i])) throw fail("not a digit");
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto expect = [&](std::size_t at, char c) {
    if (at >= t.size() || t[at] != c) throw fail(fmt::format("expected '{}'", c));
  };
  int y = num(0, 4);
  expect(4, '-');
  int mo = num(5, 2);
  expect(7, '-');
  int d = num(8, 2);
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days that the calendar lacks, such as 2023-02-30.
  if (!ymd.ok()) throw fail("day out of range");
  // Nanoseconds since the epoch reach from 1677 to 2262; a day further out
  // cannot be held (a day of margin covers the time and offset added below).
  constexpr long long kMaxDays = std::numeric_limits<std::int64_t>::max() / 86'400'000'000'000LL - 1;
  const long long days = sys_days{ymd}.time_since_epoch().count();
  // The check is made in whole days because the conversion to nanoseconds on the next line would
  // overflow for distant years.
  if (days > kMaxDays || days < -kMaxDays) throw fail("year out of range");
  TimePoint out = sys_days{ymd};
  std::size_t i = 10;
  if (i == t.size() && syntax.date_only) return out;
  if (i >= t.size()) throw fail("too short");
  const char sep = t[i];
  if (!(sep == 'T' || sep == 't' || (syntax.space_separator && sep == ' '))) throw fail("expected 'T'");
  int hh = num(11, 2);
  expect(13, ':');
  int mm = num(14, 2);
  expect(16, ':');
  int ss = num(17, 2);
  // Second 60 is allowed for leap seconds and rolls over: 23:59:60 becomes midnight of the next
  // day.
  if (hh > 23 || mm > 59 || ss > 60) throw fail("value out of range");
  out += hours{hh} + minutes{mm} + seconds{ss};
  i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::int64_t v = 0;
    int digits = 0;
    while (i < t.size() && IsDigit(t[i])) {
      // Digits after the ninth are skipped, which cuts the time to a nanosecond without rounding.
      if (digits < 9) v = v * 10 + (t[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) throw fail("empty fraction");
    while (digits++ < 9) v *= 10;
    // The value has been filled up to nine digits by now, so ".5" adds 500,000,000 ns.
    out += nanoseconds{v};
  }
  if (i == t.size()) {
    if (syntax.offset_optional) return out;
    throw fail("missing time zone offset");
  }
  if ((t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) return out;
  if (t[i] != '+' && t[i] != '-') throw fail("bad time zone offset");
  const bool west = t[i] == '-';
  seconds offset = hours{num(i + 1, 2)};
  std::size_t end = i + 3;
  // The strict syntax always needs the minutes. With short offsets "+02" may end here, and seconds
  // may follow the minutes, as in "+02:00:30".
  if (end < t.size() || !syntax.short_offsets) {
    expect(end, ':');
    offset += minutes{num(end + 1, 2)};
    end += 3;
    if (end < t.size() && syntax.short_offsets) {
      expect(end, ':');
      offset += seconds{num(end + 1, 2)};
      end += 3;
    }
  }
  if (end != t.size()) throw fail("extra text after time zone offset");
  if (offset >= hours{24}) throw fail("time zone offset out of range");
  // The text holds local time, so an eastern offset is taken off to reach UTC: 12:00+02:00 is
  // 10:00Z, and 12:00-02:00 is 14:00Z.
  return west ? out + offset : out - offset;
}

std::string Format(TimePoint t, bool with_fraction) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day positive before the epoch: one
  // nanosecond earlier is 23:59:59.999999999 on 1969-12-31.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  std::int64_t frac = hms.subseconds().count();
  if (with_fraction && frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

}  // namespace

TimePoint ParseRFC3339(std::string_view text) { return ParseTimestamp(text, {}); }

// Takes a date alone as its midnight, and a time without an offset as UTC.
TimePoint ParseISOTimestamp(std::string_view text) {
  return ParseTimestamp(text, {.space_separator = true, .date_only = true, .offset_optional = true, .short_offsets = true});
}

std::optional<TimePoint> ParseHTTPDate(std::string_view text, HTTPDateSyntax syntax) {
  // strptime needs a terminated string, which a view does not promise.
  const std::string s(text);
  // The day and month names are the C locale's, which is the English that
  // HTTP dates are written in.
  auto read = [&s](const char* form, bool whole) -> std::optional<TimePoint> {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end == nullptr || (whole && *end != '\0')) return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
  };
  // In this mode whatever follows the seconds is ignored, a zone name included, and the two older
  // forms are not tried.
  if (syntax.fixdate_prefix) return read("%a, %d %b %Y %H:%M:%S", false);
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if (auto t = read(form, true)) return t;
  }
  return std::nullopt;
}

// Reads "YYYY:MM:DD HH:MM:SS" from the first 19 characters, ignores what follows them, and takes
// the time as UTC.
std::optional<TimePoint> ParseExifTime(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() < 19) return std::nullopt;
  int y, mo, d, h, mi, s;
  const std::string head(text.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The range check above lets day 31 through for every month; this one refuses 31 April.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
}

std::string FormatRFC3339Nano(TimePoint t, bool zero_as_year_one) {
  if (zero_as_year_one && t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return Format(t, true);
}

// Rounds down to the earlier second, so half a second before the epoch gives 1969-12-31T23:59:59Z.
std::string FormatRFC3339(TimePoint t) { return Format(std::chrono::floor<std::chrono::seconds>(t), false); }

}  // namespace vask::timeutil
