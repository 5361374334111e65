#include "vask/timeutil/zone.h"

#include <exception>

#include <date/tz.h>

namespace vask::timeutil {

const date::time_zone* LocalZone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

const date::time_zone* ZoneOrLocal(const date::time_zone* zone) { return zone != nullptr ? zone : LocalZone(); }

}  // namespace vask::timeutil
