#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/shared/services.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::shared {

namespace {

using vask::strings::Split;

struct Semver {
  std::vector<std::uint64_t> core;  // at least one number, missing ones count as 0
  std::vector<std::string> pre;     // dot-separated identifiers after "-"
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Semver Parse(std::string_view text) {
  auto fail = [&]() -> Semver {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "Malformed version: " + std::string(text));
  };
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    if (plus + 1 == s.size()) return fail();
    s = s.substr(0, plus);
  }
  Semver v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return fail();
    for (auto id : Split(pre, '.')) {
      if (id.empty()) return fail();
      v.pre.emplace_back(id);
    }
  }
  for (auto part : Split(core, '.')) {
    if (!AllDigits(part) || part.size() > 19) return fail();
    std::uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    v.core.push_back(n);
  }
  if (v.core.size() > 3) return fail();
  v.core.resize(3, 0);
  return v;
}

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release ranks above any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = AllDigits(a[i]);
    const bool bn = AllDigits(b[i]);
    if (an && bn) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int CompareSemver(std::string_view a, std::string_view b) {
  Semver x = Parse(a);
  Semver y = Parse(b);
  for (std::size_t i = 0; i < 3; ++i) {
    if (x.core[i] != y.core[i]) return x.core[i] < y.core[i] ? -1 : 1;
  }
  return ComparePre(x.pre, y.pre);
}

}  // namespace sundrel::api::shared
