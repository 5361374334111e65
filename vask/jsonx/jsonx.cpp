/*
 * Turns JSON trees and single strings into compact escaped text, and finds object members by name.
 * Append and Marshal both end in AppendWith, which runs the library's serialiser into an output
 * adapter that escapes each chunk as it passes. AppendString copies plain text directly and sends
 * the rest through Append, so both routes give the same text. The Writer's number calls take their
 * separator from Value() before the digits go in.
 */
#include "vask/jsonx/jsonx.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "vask/strings/strings.h"

namespace vask::jsonx {

namespace {

// <, >, & and the two line separators can only appear inside strings in
// serialised JSON, so escaping them in everything the serialiser emits is
// exact. The serialiser hands a string over only in whole code points, so a
// line separator never straddles two writes.
class EscapingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  EscapingOutput(std::string& out, bool line_separators) : out_(out), line_separators_(line_separators) {}

  void write_character(char c) override {
    if (const char* esc = HtmlEscape(c)) {
      out_.append(esc, 6);
    } else {
      out_.push_back(c);
    }
  }

  // Copies stretches without escapes in one append. For a<b the run "a" is written at the <, then
  // the escape, and the run restarts at b, which the append after the loop writes.
  void write_characters(const char* s, std::size_t n) override {
    const char* run = s;
    const char* end = s + n;
    for (const char* p = s; p < end; ++p) {
      if (!kSpecial[static_cast<unsigned char>(*p)]) continue;
      const char* esc = HtmlEscape(*p);
      std::size_t width = 1;
      if (!esc) {  // \xE2: U+2028 is E2 80 A8, U+2029 is E2 80 A9
        // The length test comes before p[1] and p[2] are read. A character that merely shares the
        // first byte, such as E2 82 AC, stays in the run and is copied unchanged.
        if (!line_separators_ || end - p < 3 || p[1] != '\x80' || (p[2] != '\xA8' && p[2] != '\xA9')) continue;
        esc = p[2] == '\xA8' ? "\\u2028" : "\\u2029";
        width = 3;
      }
      out_.append(run, static_cast<std::size_t>(p - run));
      out_.append(esc, 6);
      // The loop's own ++p takes the last step: a separator at offset 5 moves p to 7 and the run
      // to 8.
      p += width - 1;
      run = p + 1;
    }
    out_.append(run, static_cast<std::size_t>(end - run));
  }

 private:
  static const char* HtmlEscape(char c) {
    switch (c) {
      case '<': return "\\u003c";
      case '>': return "\\u003e";
      case '&': return "\\u0026";
      default: return nullptr;
    }
  }

  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    // The unsigned type matters: as a signed char, \xE2 would be a negative index.
    for (unsigned char c : {'<', '>', '&', '\xE2'}) t[c] = true;
    return t;
  }();

  std::string& out_;
  bool line_separators_;
};

template <class Json>
void AppendWith(std::string& out, const Json& value, WriteOptions options) {
  const auto handler = options.replace_invalid_utf8 ? Json::error_handler_t::replace : Json::error_handler_t::strict;
  nlohmann::detail::serializer<Json> s(std::make_shared<EscapingOutput>(out, options.escape_line_separators), ' ',
                                       handler);
  // The second false keeps non-ASCII text as raw bytes. Otherwise the serialiser would escape
  // U+2028 itself, whatever the option says.
  s.dump(value, false, false, 0);
}

}  // namespace

void Append(std::string& out, const nlohmann::json& value, WriteOptions options) { AppendWith(out, value, options); }

void Append(std::string& out, const nlohmann::ordered_json& value, WriteOptions options) {
  AppendWith(out, value, options);
}

namespace {

// The bytes a string's text holds as they are under every option:
// printable ASCII but for the quote, the backslash and <, >, &.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // Bytes below 0x20 need escapes, and those from 0x80 up need the UTF-8 check, so both take the
  // slow path.
  for (int u = 0x20; u < 0x7f; ++u) plain[static_cast<std::size_t>(u)] = true;
  for (char ch : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(ch)] = false;
  return plain;
}();

template <class N>
void AppendNumber(std::string& out, N n) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars has room.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, WriteOptions options) {
  if (std::all_of(s.begin(), s.end(), [](char ch) { return kPlainBytes[static_cast<unsigned char>(ch)]; })) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  Append(out, nlohmann::json(std::string(s)), options);
}

Writer& Writer::Int(std::int64_t n) {
  AppendNumber(Value(), n);
  return *this;
}

Writer& Writer::Uint(std::uint64_t n) {
  AppendNumber(Value(), n);
  return *this;
}

std::string Marshal(const nlohmann::json& value) {
  std::string out;
  Append(out, value);
  return out;
}

std::string Marshal(const nlohmann::ordered_json& value) {
  std::string out;
  Append(out, value);
  return out;
}

const nlohmann::json* FindFold(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // Trying the exact key first matters because uppercase sorts first: in {"NAME":1,"name":2} the
  // scan alone would answer "name" with 1.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (vask::strings::EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string MemberBesideFields(const nlohmann::json& object, std::initializer_list<std::string_view> fields) {
  if (!object.is_object() || object.empty()) return {};
  for (std::string_view f : fields) {
    if (FindFold(object, f)) return {};
  }
  // Objects iterate in byte order, so {"z":1,"b":2} gives "b".
  return object.begin().key();
}

}  // namespace vask::jsonx
