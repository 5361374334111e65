/*
 * Turns the text output of the zdb simulation into numbers: the report into ratios and byte sizes,
 * and the progress stream into percentages handed to a callback. Number conversion yields 0 for
 * malformed text instead of throwing, and the report parser relies on this by treating a dedup
 * ratio of 0 as missing. The functions keep no state between calls apart from compiled patterns.
 */
#include "internal/deduplication/zfs/parser.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>

#include "internal/deduplication/zfs/errors.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::deduplication::zfs {

namespace {

// The whole text has to be a number: for "1.5.2" stod stops after "1.5", so the result is 0.
// Out-of-range values also give 0.
double ToDouble(const std::string& text) {
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    return used == text.size() && std::isfinite(v) ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::uint64_t ParseSizeUnit(std::string_view text) {
  auto s = vask::strings::ToUpperAscii(vask::strings::Trim(text));
  double factor = 1;
  if (!s.empty()) {
    static constexpr std::string_view kUnits = "KMGTP";
    if (auto pos = kUnits.find(s.back()); pos != std::string_view::npos) {
      // The position in kUnits gives the power of 1024: K is at 0 and means 1024, G is at 2 and
      // means 1024 cubed. "1.62K" becomes 1658.88 and is cut to 1658.
      factor = std::pow(1024.0, static_cast<double>(pos + 1));
      s.pop_back();
    }
  }
  // Keeps out signs, exponents and hex forms, which stod would accept.
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos) return 0;
  const double v = ToDouble(s) * factor;
  // As a double the literal rounds to 2^64, the first value that no longer fits; converting it
  // would be undefined.
  if (!(v >= 0) || v >= 18446744073709551615.0) return 0;
  return static_cast<std::uint64_t>(v);
}

ZdbResult ParseZdbOutput(std::string_view output) {
  ZdbResult r;
  const std::string text(output);
  static const std::regex summary(
      R"(dedup\s*=\s*([0-9.]+),\s*compress\s*=\s*([0-9.]+),\s*copies\s*=\s*([0-9.]+),\s*dedup \* compress / copies =\s*([0-9.]+))");
  std::smatch m;
  if (std::regex_search(text, m, summary)) {
    r.dedup = ToDouble(m[1].str());
    r.compress = ToDouble(m[2].str());
    r.copies = ToDouble(m[3].str());
    r.effective = ToDouble(m[4].str());
  }
  static const std::regex total(
      R"(^\s*Total\s+([0-9.kmgtp]+)\s+([0-9.kmgtp]+)\s+([0-9.kmgtp]+)\s+([0-9.kmgtp]+)\s+([0-9.kmgtp]+)\s+([0-9.kmgtp]+)\s+([0-9.kmgtp]+)\s+([0-9.kmgtp]+))",
      std::regex::icase);
  // Matched line by line so that ^ means the start of a line whatever the regex library makes of
  // it in longer text.
  for (auto line : vask::strings::Split(text, '\n')) {
    std::string l(line);
    std::smatch t;
    if (!std::regex_search(l, t, total)) continue;
    // Groups 1 and 5 are block counts and are skipped. Without a Total line the sizes stay 0.
    r.allocated_lsize = ParseSizeUnit(t[2].str());
    r.allocated_psize = ParseSizeUnit(t[3].str());
    r.allocated_dsize = ParseSizeUnit(t[4].str());
    r.referenced_lsize = ParseSizeUnit(t[6].str());
    r.referenced_psize = ParseSizeUnit(t[7].str());
    r.referenced_dsize = ParseSizeUnit(t[8].str());
    break;
  }
  // Also true for a printed ratio of 0.00; sizes alone are not enough.
  if (r.dedup == 0) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, std::string(kErrParseDedupRatio),
                              std::string(kErrParseDedupRatio));
  }
  return r;
}

std::optional<unsigned> ParseProgressLine(std::string_view line) {
  constexpr std::string_view kPrefix = "Progress: ";
  auto l = vask::strings::Trim(line);
  if (!l.starts_with(kPrefix)) return std::nullopt;
  l.remove_prefix(kPrefix.size());
  if (!l.ends_with('%')) return std::nullopt;
  l.remove_suffix(1);
  // Nine digits fit an unsigned int, so stoul can't throw. Values above 100 are passed on.
  if (l.empty() || l.size() > 9 || l.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return static_cast<unsigned>(std::stoul(std::string(l)));
}

void ReadProgress(int fd, const std::function<void(unsigned)>& on_progress, const vask::logger::Logger& logger) {
  // Lines are bounded: a run without line ends cannot grow without limit.
  constexpr std::size_t kMaxLine = 4096;
  char buf[4096];
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      logger.Warnf("read progress from pipe failed: {}", std::strerror(errno));
      return;
    }
    // The line outlives a single read, so "Progress: 1" followed by "2%\r" still gives 12. Text
    // left without an ending at the end of input is not reported.
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        line.clear();
      } else if (c == '\r') {
        if (auto p = ParseProgressLine(line)) on_progress(*p);
        line.clear();
      } else if (line.size() < kMaxLine) {
        line.push_back(c);
      }
    }
  }
}

}  // namespace sundrel::deduplication::zfs
