#pragma once

// Times in the storage records are wall-clock time points. In JSON they are
// RFC 3339 texts with nanoseconds in UTC; the zero time point (the epoch of
// the clock, what a default-constructed record holds) is written as
// "0001-01-01T00:00:00Z", the zero time clients of this service expect, and
// read back as the zero time point.

#include <chrono>
#include <string_view>

#include "vask/meta/meta.h"

namespace sundrel::storage {
using Time = std::chrono::system_clock::time_point;
}  // namespace sundrel::storage

template <>
struct vask::meta::Codec<sundrel::storage::Time> {
  static constexpr std::string_view kName = "time";
  static void Encode(const sundrel::storage::Time& v, JsonOut& out);
  static void Decode(const JsonView& in, sundrel::storage::Time& v);
};
