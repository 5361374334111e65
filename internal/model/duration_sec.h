#pragma once

#include <cstdint>
#include <string_view>

#include "vask/meta/meta.h"

namespace sundrel::model {

// A duration (nanoseconds) written to JSON as seconds with fraction.
struct DurationSec {
  std::int64_t ns = 0;
  double Seconds() const;
  bool operator==(const DurationSec&) const = default;
};

}  // namespace sundrel::model

template <>
struct vask::meta::Codec<sundrel::model::DurationSec> {
  static constexpr std::string_view kName = "DurationSec";
  static void Encode(const sundrel::model::DurationSec& v, JsonOut& out);
  static void Decode(const JsonView& in, sundrel::model::DurationSec& v);
};
