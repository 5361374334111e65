/*
 * Formats a byte limit, picking the unit from the exact count before rounding, so 999,999,999,999
 * bytes gives "1000 GB" and not "1 TB".
 */
#include "internal/model/size_text.h"

#include <fmt/format.h>

namespace sundrel::model {

std::string GetHumanReadableSizeForLimit(std::int64_t bytes) {
  constexpr std::int64_t kTB = 1'000'000'000'000;
  const bool tb = bytes >= kTB;
  std::string text = fmt::format("{:.2f}", static_cast<double>(bytes) / (tb ? 1e12 : 1e9));
  if (text.ends_with(".00")) text.resize(text.size() - 3);
  return text + (tb ? " TB" : " GB");
}

}  // namespace sundrel::model
