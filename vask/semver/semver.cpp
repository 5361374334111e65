#include "vask/semver/semver.h"

#include <charconv>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace vask::semver {

namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part: digits without a leading zero, fitting 64 bits.
std::optional<std::uint64_t> Number(std::string_view s) {
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Version> ParseImpl(std::string_view text, std::string* why) {
  auto fail = [&](std::string msg) -> std::optional<Version> {
    if (why) *why = std::move(msg);
    return std::nullopt;
  };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    const std::string_view build = s.substr(plus + 1);
    for (auto id : vask::strings::Split(build, '.')) {
      if (!IsIdentifier(id)) return fail("invalid build metadata");
    }
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : vask::strings::Split(s.substr(dash + 1), '.')) {
      if (!IsIdentifier(id)) return fail("invalid pre-release identifier");
      if (IsDigits(id) && id.size() > 1 && id[0] == '0') return fail("pre-release number with a leading zero");
      v.prerelease.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  const auto core = vask::strings::Split(s, '.');
  if (core.size() != 3) return fail("want major.minor.patch");
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto n = Number(core[i]);
    if (!n) return fail(fmt::format("invalid number {:?}", std::string(core[i])));
    *parts[i] = *n;
  }
  return v;
}

}  // namespace

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) out += (i == 0 ? "-" : ".") + prerelease[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  if (prerelease.empty() || o.prerelease.empty()) {
    // A release follows its pre-releases.
    return o.prerelease.size() == prerelease.size() ? std::strong_ordering::equal
           : prerelease.empty()                      ? std::strong_ordering::greater
                                                     : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < prerelease.size() && i < o.prerelease.size(); ++i) {
    const std::string& a = prerelease[i];
    const std::string& b = o.prerelease[i];
    const bool an = IsDigits(a), bn = IsDigits(b);
    if (an && bn) {
      // Numbers without leading zeros: the longer is the larger.
      if (auto c = a.size() <=> b.size(); c != 0) return c;
      if (auto c = a <=> b; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a <=> b; c != 0) {
      return c;
    }
  }
  return prerelease.size() <=> o.prerelease.size();
}

Version Parse(std::string_view text) {
  std::string why;
  if (auto v = ParseImpl(text, &why)) return *v;
  throw vask::errors::Invalid(fmt::format("invalid semantic version {:?}: {}", std::string(text), why));
}

std::optional<Version> TryParse(std::string_view text) { return ParseImpl(text, nullptr); }

}  // namespace vask::semver
