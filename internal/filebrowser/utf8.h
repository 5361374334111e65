#pragma once

#include <cstddef>
#include <string_view>

namespace sundrel::filebrowser::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code = kReplacement;
  std::size_t size = 0;  // 1 for an invalid byte; 0 only at the end of the text
};

// The character starting at byte i: an invalid, overlong, surrogate or cut
// sequence gives the replacement character of one byte.
Rune Decode(std::string_view s, std::size_t i);
// The last character of the text, by the same rules.
Rune DecodeLast(std::string_view s);

}  // namespace sundrel::filebrowser::utf8
