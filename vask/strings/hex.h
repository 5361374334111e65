#pragma once

// Hexadecimal digits and percent escapes, read and written the same way
// everywhere.
//
//   vask::strings::HexDigit('b');                  // 11
//   vask::strings::HexEncode("\x01\xff");          // "01ff"
//   vask::strings::HexDecode("01FF");              // "\x01\xff"
//   vask::strings::PercentDecode("a%2Fb");         // "a/b"
//   vask::strings::PercentDecode("a+b", Plus::kSpace);  // "a b"
//   vask::strings::PercentDecodeLenient("100%");   // "100%"

#include <optional>
#include <string>
#include <string_view>

namespace vask::strings {

// The value of one hexadecimal digit, 0-9, a-f or A-F; -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hexadecimal digits for every byte.
std::string HexEncode(std::string_view bytes);
// The bytes of an even number of hexadecimal digits in either case; none for
// an odd length or any other character.
std::optional<std::string> HexDecode(std::string_view text);

// What a '+' stands for in percent-encoded text: itself in a path, a space
// in a query or a form body.
enum class Plus { kItself, kSpace };

// Every "%XY" (two hexadecimal digits, either case) as the byte 0xXY; none
// when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, Plus plus = Plus::kItself);
// The same, except that a '%' not followed by two hexadecimal digits is kept
// as it is.
std::string PercentDecodeLenient(std::string_view text, Plus plus = Plus::kItself);

}  // namespace vask::strings
