#pragma once

// Durations and timestamps as text, one way for the whole tree.
//
//   auto d = vask::timeutil::ParseDuration("1h30m");        // 5400 s
//   auto t = vask::timeutil::ParseRFC3339("2024-01-02T03:04:05.5+01:00");
//   std::string s = vask::timeutil::FormatRFC3339Nano(t);   // "2024-01-02T02:04:05.5Z"
//
// Every parse error is a vask::errors::Error of kind invalid.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vask::timeutil {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

struct DurationSyntax {
  // Also accept "d" for 24 hours.
  bool days = false;
};

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit: "300ms", "-1.5h", "2h45m". Units are "ns", "us" (or "µs"), "ms", "s",
// "m", "h" (and "d" when allowed); "0" alone needs none. A value beyond the
// range of 64-bit nanoseconds is refused, never wrapped.
std::chrono::nanoseconds ParseDuration(std::string_view text, DurationSyntax syntax = {});

// The shortest text ParseDuration reads back: "0s", "12ns", "1.5ms", "850µs",
// "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "T" and "Z" in
// either case; fractions beyond nanoseconds are cut.
TimePoint ParseRFC3339(std::string_view text);

// The ISO forms databases print: like RFC 3339, but with a space or "T"
// between date and time, an optional time ("2024-01-02"), and an offset that
// may be "+HH", "+HH:MM", "+HH:MM:SS" or absent (then the time is UTC).
TimePoint ParseISOTimestamp(std::string_view text);

// An HTTP date in any of its three forms, the whole text: the IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94 08:49:37
// GMT" and the asctime "Sun Nov  6 08:49:37 1994"; none for other text.
struct HTTPDateSyntax {
  // Read only the date and time of the IMF-fixdate and ignore what follows
  // them, the zone included.
  bool fixdate_prefix = false;
};
std::optional<TimePoint> ParseHTTPDate(std::string_view text, HTTPDateSyntax syntax = {});

// "YYYY:MM:DD HH:MM:SS", the capture time in photo metadata, taken as UTC;
// trailing line ends and blanks are ignored, and so is anything after the
// seconds. None for other text and for the zero date "0000:00:00 00:00:00".
std::optional<TimePoint> ParseExifTime(std::string_view text);

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction dropped;
// the zero time point prints as "0001-01-01T00:00:00Z" when zero_as_year_one.
std::string FormatRFC3339Nano(TimePoint t, bool zero_as_year_one = false);
// The same with whole seconds only.
std::string FormatRFC3339(TimePoint t);

}  // namespace vask::timeutil
