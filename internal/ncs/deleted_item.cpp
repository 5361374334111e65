/*
 * Flattens a deletion's version, type and time into a map of plain strings, so version 42 becomes
 * "42" and the flag is the text "true", not a JSON boolean.
 */
#include "internal/ncs/deleted_item.h"

#include "vask/timeutil/timeutil.h"

namespace sundrel::ncs {

std::map<std::string, std::string> DeletedItemObjectMetadata(std::uint64_t version, std::string_view item_type,
                                                             std::chrono::system_clock::time_point deleted_at) {
  return {{"item-deleted", "true"},
          {"item-version", std::to_string(version)},
          {"item-type", std::string(item_type)},
          {"item-deleted-at", vask::timeutil::FormatRFC3339(deleted_at)}};
}

}  // namespace sundrel::ncs
