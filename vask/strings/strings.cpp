/*
 * Trims, quotes, folds and splits text, with one set of functions that works on bytes and another
 * that works on Unicode characters through ICU. The ASCII functions go byte by byte and leave
 * UTF-8 sequences as they are. ToLowerUnicode and SplitCamelCase share one decoding loop, which
 * hands them each character with its original bytes, so that undecodable input can be copied
 * through. The other split functions filter or copy what Split returns.
 */
#include "vask/strings/strings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vask::strings {

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  // When every character is trimmed, the result is a default view, which is empty and does not
  // point into `s`.
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  auto e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up compare above 0x20 and are copied as
  // they are. As a negative char they would pass for control bytes and break UTF-8 text.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

std::optional<std::string> CanonicalUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = LowerAscii(out[i]);
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // At the four dash positions only '-' passes, and elsewhere only a hexadecimal digit, so a
    // dash in the wrong place is refused too.
    if (dash ? c != '-' : !hex) return std::nullopt;
    out[i] = c;
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

namespace {

// Calls fn(code_point, bytes, start) for every character of UTF-8 text, with
// the bytes it was read from and where they start; a code point below 0
// marks bytes that are not UTF-8.
template <typename F>
void ForEachCodePoint(std::string_view s, F fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past at least one byte even on malformed input, so the loop ends and no
    // byte is skipped or handed over twice.
    U8_NEXT(bytes, i, length, c);
    fn(c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)), start);
  }
}

// Appends `c` as UTF-8, or `original` when it has no UTF-8 form.
void AppendOr(std::string& out, UChar32 c, std::string_view original) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  // U8_APPEND sets the flag instead of writing when the code point cannot be encoded, and the
  // caller's bytes are kept.
  if (error) {
    out.append(original);
  } else {
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachCodePoint(s, [&](UChar32 c, std::string_view original, int32_t) {
    // Not UTF-8: the bytes the decoder stepped over stay as they were.
    if (c < 0) {
      out.append(original);
    } else {
      AppendOr(out, u_tolower(c), original);
    }
  });
  return out;
}

// The byte offset 0 marks the first character. If the text begins with an invalid byte, no later
// character counts as first, so none is upper-cased.
std::string SplitCamelCase(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  ForEachCodePoint(s, [&](UChar32 c, std::string_view original, int32_t start) {
    if (c < 0) {
      out.append(original);
    } else if (start != 0) {
      if (u_isupper(c)) out += ' ';
      out.append(original);
    } else {
      AppendOr(out, u_toupper(c), original);
    }
  });
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    // After a trailing separator `start` equals the size. The next find then fails and substr
    // gives the last, empty field, so "a," yields two fields.
    start = pos + 1;
  }
}

std::vector<std::string> SplitToStrings(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (auto f : Split(s, sep)) out.emplace_back(f);
  return out;
}

std::vector<std::string_view> SplitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (auto f : Split(s, sep)) {
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

}  // namespace vask::strings
