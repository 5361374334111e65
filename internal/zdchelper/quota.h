#pragma once

#include <cstdint>
#include <string>

namespace sundrel::zdchelper {

// The quota text of the configuration daemon for a quota in decimal
// gigabytes: "none" when negative, else the number of bytes.
std::string QuotaFormat(std::int64_t quota_gb);

}  // namespace sundrel::zdchelper
