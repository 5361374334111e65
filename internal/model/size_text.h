#pragma once

#include <cstdint>
#include <string>

namespace sundrel::model {

// A size limit as event texts and notices show it: below 10^12 bytes in GB,
// else in TB, with two decimals; only an exact ".00" ending is cut: "5 GB",
// "1.50 GB", "1000 GB", "2 TB". Pure; never fails.
std::string GetHumanReadableSizeForLimit(std::int64_t bytes);

}  // namespace sundrel::model
