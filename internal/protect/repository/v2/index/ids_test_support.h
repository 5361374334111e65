#pragma once

// Chunk ids and hex dumps for the repository tests.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/protect/repository/v2/index/errors.h"

namespace sundrel::protect::repository::v2::testing {

inline std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// An id of 32 equal bytes.
inline ChunkID IDOf(int n) {
  ChunkID id{};
  id.fill(static_cast<std::uint8_t>(n));
  return id;
}

}  // namespace sundrel::protect::repository::v2::testing
