#pragma once

// Counting the characters of UTF-8 text.

#include <cstddef>
#include <string_view>

namespace vask::strings {

// The characters of UTF-8 text, counted by the bytes that start one (every
// byte but a continuation byte), as the database counts a varchar's length.
constexpr std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace vask::strings
