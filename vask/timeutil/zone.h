#pragma once

// The console's time zone as the schedules and texts read it.
//
//   const date::time_zone* z = vask::timeutil::ZoneOrLocal(options.zone);  // a test's zone, else the local one

namespace date {
class time_zone;
}  // namespace date

namespace vask::timeutil {

// The local zone; UTC where none can be read (no /etc/localtime), as the C
// library does.
const date::time_zone* LocalZone();
// `zone`, or LocalZone() when it is null.
const date::time_zone* ZoneOrLocal(const date::time_zone* zone);

}  // namespace vask::timeutil
