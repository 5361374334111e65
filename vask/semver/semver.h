#pragma once

// Semantic versions ("1.4.2", "2.0.0-rc.1+build.5"): parsed and ordered by
// the precedence rules of semantic versioning 2.0.0. A leading "v" is
// accepted; major, minor and patch must all be there. Build metadata is kept
// but plays no part in the order.
//
//   auto min = semver::Parse("3.2.0");          // throws for "3.2" or "x"
//   if (semver::Parse(app.version) >= min) ...

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vask::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-"; none for a release.
  std::vector<std::string> prerelease;
  // The text after "+".
  std::string build;

  std::string String() const;
  // Precedence: a pre-release sorts before its release; identifiers are
  // compared one by one, numbers numerically and below text.
  std::strong_ordering operator<=>(const Version& o) const;
  bool operator==(const Version& o) const { return (*this <=> o) == 0; }
};

// Throws vask::errors::Error (kind invalid) naming what is wrong.
Version Parse(std::string_view text);
std::optional<Version> TryParse(std::string_view text);

}  // namespace vask::semver
