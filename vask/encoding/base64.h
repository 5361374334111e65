#pragma once

// Base64 with "=" padding, in the standard alphabet or the URL-safe one
// ("-" and "_" for "+" and "/").
//
//   auto text = encoding::Base64Encode(bytes);
//   auto back = encoding::Base64Decode(text);   // nullopt: not base64

#include <optional>
#include <string>
#include <string_view>

namespace vask::encoding {

enum class Base64Alphabet { kStandard, kURLSafe };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStandard);

// The decoded bytes, or none when `text` is not padded base64 of that
// alphabet. Characters of `ignore` (white space, for example) are skipped
// wherever they stand; any other character refuses the text.
std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                        std::string_view ignore = {});

}  // namespace vask::encoding
