/*
 * Converts between C++ values and the text form PostgreSQL uses for parameters and result cells.
 * Outgoing parameters are rendered according to the variant's current type, with NULL as an absent
 * string. Incoming cells go through one specialisation per target type, which first rejects NULL
 * and then requires the entire text to parse. Failures end in an invalid-kind error that names the
 * column, and row lookup by name reports an unknown column in the same way.
 */
#include "vask/database/value.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/hex.h"
#include "vask/timeutil/timeutil.h"

namespace vask::database {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Being noreturn, it can end a converter that has no return on that path. The debug format quotes
// and escapes the cell, so stray spaces and control characters show in the message.
[[noreturn]] void Bad(std::string_view column, std::string_view want, std::string_view text) {
  throw Error(Kind::kInvalid, fmt::format("column {}: cannot read {:?} as {}", column, text, want));
}

// Returns a reference into the caller's optional, so the result must not outlive it.
const std::string& NotNull(const std::optional<std::string>& text, std::string_view column) {
  if (!text) throw Error(Kind::kInvalid, fmt::format("column {}: value is NULL", column));
  return *text;
}

template <typename I>
I ParseInt(const std::optional<std::string>& text, std::string_view column) {
  const std::string& s = NotNull(text, column);
  I out{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both checks are needed: "12a" parses as 12 but stops before the end, while "300" for an
  // unsigned char is consumed fully and reports out of range. An unsigned type also refuses "-1".
  if (ec != std::errc() || p != s.data() + s.size()) Bad(column, "an integer", s);
  return out;
}

}  // namespace

std::optional<std::string> Value::Text() const {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // The shortest digits that read back as the same double, so 0.1 is sent as "0.1".
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // The hex input form of bytea: the bytes 1 and 16 become \x0110, and an empty vector
          // becomes a bare \x.
          return "\\x" + vask::strings::HexEncode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        } else {
          return FormatTime(v);
        }
      },
      v_);
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  auto us = time_point_cast<microseconds>(t);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
  // microsecond before the epoch gives 1969-12-31 23:59:59.999999. The explicit +00 in the output
  // makes a timestamptz independent of the session's time zone.
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Reads the ISO forms the server prints for timestamp and timestamptz
// ("2024-01-02 03:04:05.123456+05:30"); a value without an offset is UTC.
TimePoint ParseTime(std::string_view s) {
  try {
    return std::chrono::time_point_cast<TimePoint::duration>(vask::timeutil::ParseISOTimestamp(s));
  } catch (const Error& e) {
    throw Error(Kind::kInvalid, fmt::format("malformed time {:?}", s), e);
  }
}

template <>
std::string FromText<std::string>::Convert(const std::optional<std::string>& text, std::string_view column) {
  return NotNull(text, column);
}

template <>
bool FromText<bool>::Convert(const std::optional<std::string>& text, std::string_view column) {
  const std::string& s = NotNull(text, column);
  // The server prints a boolean column as t or f, but a boolean cast to text as true or false.
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  Bad(column, "a boolean", s);
}

// Covers the built-in types and not the fixed-width aliases, since std::int64_t is long on some
// platforms and long long on others.
#define VASK_DATABASE_INT(T)                                                                   \
  template <>                                                                                  \
  T FromText<T>::Convert(const std::optional<std::string>& text, std::string_view column) {    \
    return ParseInt<T>(text, column);                                                          \
  }
VASK_DATABASE_INT(signed char)
VASK_DATABASE_INT(unsigned char)
VASK_DATABASE_INT(short)
VASK_DATABASE_INT(int)
VASK_DATABASE_INT(long)
VASK_DATABASE_INT(long long)
VASK_DATABASE_INT(unsigned short)
VASK_DATABASE_INT(unsigned int)
VASK_DATABASE_INT(unsigned long)
VASK_DATABASE_INT(unsigned long long)
#undef VASK_DATABASE_INT

template <>
double FromText<double>::Convert(const std::optional<std::string>& text, std::string_view column) {
  const std::string& s = NotNull(text, column);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // For empty text strtod leaves end at the start, which is also the end, so emptiness needs its
  // own test.
  if (s.empty() || end != s.c_str() + s.size()) Bad(column, "a number", s);
  return v;
}

template <>
float FromText<float>::Convert(const std::optional<std::string>& text, std::string_view column) {
  return static_cast<float>(FromText<double>::Convert(text, column));
}

template <>
Bytes FromText<Bytes>::Convert(const std::optional<std::string>& text, std::string_view column) {
  const std::string& s = NotNull(text, column);
  // The even length guarantees that s[i + 1] below stays inside the text. A bare \x passes and
  // gives no bytes.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) Bad(column, "bytes", s);
  Bytes out;
  out.reserve((s.size() - 2) / 2);
  for (std::size_t i = 2; i < s.size(); i += 2) {
    int hi = vask::strings::HexDigit(s[i]), lo = vask::strings::HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) Bad(column, "bytes", s);
    // The first digit is the high half: "1f" gives 1 << 4 | 15, which is 31.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

template <>
TimePoint FromText<TimePoint>::Convert(const std::optional<std::string>& text, std::string_view column) {
  const std::string& s = NotNull(text, column);
  try {
    return ParseTime(s);
  } catch (const Error&) {
    // Replaces the error from ParseTime, which does not know the column, with one that names it.
    Bad(column, "a time", s);
  }
}

// Names must match exactly, including case. When a result repeats a name, the first column wins,
// and later ones are reachable only by index.
std::size_t Row::ColumnIndex(std::string_view name) const {
  const auto& cols = data_->columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == name) return i;
  }
  throw Error(Kind::kInvalid, fmt::format("no column {} in result", name));
}

bool Row::Has(std::string_view name) const {
  for (const auto& c : data_->columns) {
    if (c == name) return true;
  }
  return false;
}

}  // namespace vask::database
