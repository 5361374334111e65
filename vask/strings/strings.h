#pragma once

// Small text helpers shared by the whole tree, so that every module trims,
// splits and folds case the same way.
//
//   auto fields = vask::strings::Split("a,,b", ',');     // {"a", "", "b"}
//   auto words  = vask::strings::SplitNonEmpty("/a//b/", '/');  // {"a", "b"}
//   std::string_view v = vask::strings::Trim("  x \n");  // "x"
//
// Views returned point into the argument: keep it alive while they are used.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vask::strings {

// ASCII white space: space, tab, line feed, vertical tab, form feed, return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// Space and tab: the blanks HTTP allows around a header value and its parts.
inline constexpr std::string_view kBlank = " \t";

// `s` without the leading and trailing characters found in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars = kSpace);
std::string_view TrimLeft(std::string_view s, std::string_view chars = kSpace);
std::string_view TrimRight(std::string_view s, std::string_view chars = kSpace);

// `s` in double quotes with the quote, the backslash and control bytes
// escaped ("\"", "\\", "\n", "\t", "\r", "\x01"), as error texts quote names.
std::string Quote(std::string_view s);

// Only A-Z and a-z change; every other byte, UTF-8 included, stays.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The text of a UUID in its 8-4-4-4-12 hexadecimal form, in lower case; none
// for any other text (braces, "urn:uuid:" and the 32-digit form included).
std::optional<std::string> CanonicalUuid(std::string_view text);

// Unicode simple lower-case mapping of UTF-8 text; bytes that are not valid
// UTF-8 are copied unchanged.
std::string ToLowerUnicode(std::string_view s);
// Words of a camel-case UTF-8 name by the Unicode case rules: the first
// character upper-cased and a blank before every other upper-case letter
// ("someNewEvent" -> "Some New Event", "fooRAID" -> "Foo R A I D"); bytes
// that are not valid UTF-8 are copied unchanged.
std::string SplitCamelCase(std::string_view s);

// Every field between separators, empty ones included: "" gives {""} and
// "a," gives {"a", ""}.
std::vector<std::string_view> Split(std::string_view s, char sep);
// The same fields as owned strings.
std::vector<std::string> SplitToStrings(std::string_view s, char sep);
// The fields that are not empty: "/a//b/" split on '/' gives {"a", "b"}.
std::vector<std::string_view> SplitNonEmpty(std::string_view s, char sep);

template <typename Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(p));
  }
  return out;
}

}  // namespace vask::strings
