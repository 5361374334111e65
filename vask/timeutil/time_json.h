#pragma once

// Wall-clock time points in JSON records (vask::meta): RFC 3339 texts with
// nanoseconds in UTC. The zero time point (the clock's epoch, what a
// default-constructed record holds) is written as "0001-01-01T00:00:00Z",
// the zero time clients expect, and read back as the zero time point.
//
//   struct Row { std::chrono::system_clock::time_point created_at{}; ... };
//   vask::meta::Marshal(row);   // "created_at": "2024-01-02T03:04:05.5Z"

#include <chrono>
#include <string_view>

#include "vask/meta/meta.h"

template <>
struct vask::meta::Codec<std::chrono::system_clock::time_point> {
  static constexpr std::string_view kName = "time";
  static void Encode(const std::chrono::system_clock::time_point& v, JsonOut& out);
  // Throws kind invalid for anything but an RFC 3339 text.
  static void Decode(const JsonView& in, std::chrono::system_clock::time_point& v);
};
