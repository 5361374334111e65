/*
 * Moves system-clock times in and out of JSON strings through the shared time formatter and
 * parser. Reading looks for the exact year-one text first, because the parser would refuse that
 * year as out of range; other kinds of JSON value throw.
 */
#include "vask/timeutil/time_json.h"

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

using TimePoint = std::chrono::system_clock::time_point;

void vask::meta::Codec<TimePoint>::Encode(const TimePoint& v, JsonOut& out) {
  out.String(vask::timeutil::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(v), true));
}

void vask::meta::Codec<TimePoint>::Decode(const JsonView& in, TimePoint& v) {
  if (in.Kind() != JsonKind::kString) {
    throw vask::errors::Invalid(fmt::format("json: cannot unmarshal {} into a time", JsonKindName(in.Kind())));
  }
  // The zero time lies outside the range of nanosecond time points.
  if (in.String() == "0001-01-01T00:00:00Z") {
    v = TimePoint{};
    return;
  }
  v = std::chrono::time_point_cast<TimePoint::duration>(vask::timeutil::ParseRFC3339(in.String()));
}
