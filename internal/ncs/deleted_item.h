#pragma once

// The object metadata that marks a cloud item document as a deletion record.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace sundrel::ncs {

// "item-deleted" = "true", "item-version" = the version in decimal,
// "item-type" = the type name, "item-deleted-at" = the time in UTC, RFC 3339
// without fractional seconds.
std::map<std::string, std::string> DeletedItemObjectMetadata(std::uint64_t version, std::string_view item_type,
                                                             std::chrono::system_clock::time_point deleted_at);

}  // namespace sundrel::ncs
