#pragma once

// Cuts JSON text into the exact bytes of its members without decoding them:
// string-, escape- and depth-aware, so a page's elements keep every byte
// Graph sent (undeclared fields, spacing, number forms) for storage.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::protect::msgraph {

inline constexpr int kMaxJSONDepth = 512;

struct JSONMember {
  std::string key;         // decoded
  std::string_view value;  // the member's value, byte for byte
};

// The members of a top-level object, in order. Throws vask::errors::Error
// (kind invalid) for text that is not one well-formed object, or nests
// deeper than kMaxJSONDepth.
std::vector<JSONMember> ScanObject(std::string_view json);
// The elements of an array, byte for byte.
std::vector<std::string_view> ScanArray(std::string_view json);

}  // namespace sundrel::protect::msgraph
