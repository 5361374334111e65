#include "internal/zdchelper/quota.h"

#include <limits>

#include "vask/errors/error.h"

namespace sundrel::zdchelper {

std::string QuotaFormat(std::int64_t quota_gb) {
  if (quota_gb < 0) return "none";
  constexpr std::int64_t kGB = 1000000000;
  if (quota_gb > std::numeric_limits<std::int64_t>::max() / kGB) {
    // A quota this large cannot be written in bytes; refuse it rather than
    // hand the daemon a wrapped-around number.
    throw vask::errors::Invalid(fmt::format("quota {} GB out of range", quota_gb));
  }
  return std::to_string(quota_gb * kGB);
}

}  // namespace sundrel::zdchelper
