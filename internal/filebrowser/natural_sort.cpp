#include "internal/filebrowser/natural_sort.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "vask/strings/strings.h"

namespace sundrel::filebrowser {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t DigitRun(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  return n;
}

bool ParseU64(std::string_view digits, std::uint64_t& out) {
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  for (;;) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i] && !IsDigit(a[i])) ++i;
    a.remove_prefix(i);
    b.remove_prefix(i);
    if (a.empty()) return !b.empty();
    std::size_t da = DigitRun(a);
    std::size_t db = DigitRun(b);
    if (da == 0 || db == 0) break;
    std::uint64_t na = 0, nb = 0;
    if (!ParseU64(a.substr(0, da), na) || !ParseU64(b.substr(0, db), nb)) break;
    if (na != nb) return na < nb;
    if (da == a.size() || db == b.size()) break;
    a.remove_prefix(da);
    b.remove_prefix(db);
  }
  return a < b;
}

void SortItems(std::vector<model::Item>& items) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const auto& it : items) keys.push_back(vask::strings::ToLowerUnicode(it.name));
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A merge sort stays in bounds even if some odd pair of names compares
  // inconsistently.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (items[x].is_dir != items[y].is_dir) return items[x].is_dir;
    return NaturalLess(keys[x], keys[y]);
  });
  std::vector<model::Item> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace sundrel::filebrowser
