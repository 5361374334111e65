/*
 * Holds the JSON writers to each other and to fixed texts. Samples supplies values of each kind,
 * which go through Append and TwoPassReference under the four option pairs, and again through the
 * piece writer by way of WritePieces. A throw is turned into nullopt on both sides, so the
 * comparisons also cover which inputs are refused. The remaining tests pin exact output and the
 * member lookups with small literal bodies.
 */
#include "vask/jsonx/jsonx.h"
#include "vask/jsonx/two_pass_reference.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vask::jsonx {
namespace {

TEST(JsonxTest, EscapesLikeClientsExpect) {
  nlohmann::json v = {{"b", "<a&b>"}, {"a", "line\u2028sep\u2029"}, {"c<", 1}};
  EXPECT_EQ(Marshal(v), R"({"a":"line\u2028sep\u2029","b":"\u003ca\u0026b\u003e","c\u003c":1})");
}

TEST(JsonxTest, OrderedKeepsDeclarationOrder) {
  nlohmann::ordered_json v;
  // "z" goes in first and must come out first; a plain nlohmann::json would put "a" ahead of it.
  v["z"] = nullptr;
  v["a"] = nlohmann::ordered_json::array();
  EXPECT_EQ(Marshal(v), R"({"z":null,"a":[]})");
}

template <class Json>
std::optional<std::string> OnePass(const Json& value, WriteOptions o) {
  std::string out = "prefix:";  // Append adds to what is there
  try {
    Append(out, value, o);
  } catch (const nlohmann::json::type_error&) {
    // The partial text is dropped, so a refused value compares as nullopt whatever was written
    // before the throw.
    return std::nullopt;
  }
  EXPECT_EQ(out.substr(0, 7), "prefix:");
  return out.substr(7);
}

// Text longer than the serialiser's 512-byte buffer, with every special
// character at every offset modulo its period, so that escapes land on both
// sides of each internal flush.
std::string LongText() {
  std::string s;
  const char* pieces[] = {"<", "ab", "\u2028", ">", "&", "\u00e9", "\"", "\n", "\u2029", "\xE2\x80", "\U0001F600"};
  // The 11 pieces and 7 padding lengths share no factor, so 77 rounds pair each piece with each
  // padding. The piece \xE2\x80 is a cut-off sequence, which makes the whole text invalid UTF-8
  // and so refused in strict mode.
  for (int i = 0; s.size() < 3000; ++i) s += pieces[i % std::size(pieces)] + std::string(static_cast<size_t>(i % 7), 'x');
  return s;
}

// Values of every kind, with text that needs each escape.
std::vector<nlohmann::json> Samples() {
  using json = nlohmann::json;
  // Some entries sit at the edge of a rule: E2 80 AA differs from a line separator in its last
  // byte only, E2 80 ends too early, and NaN and infinity have no JSON form and are written as
  // null. The string with a length of 12 needs it because it begins with a zero byte, where a
  // plain literal would end.
  return {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 1.5, -0.0, 1e300, 1e-7, 3.141592653589793, 0.1 + 0.2,
      std::nan(""), std::numeric_limits<double>::infinity(),
      "", "<a&b>", "</script><!--", "\u2028\u2029", "tail\xE2\x80\xA8", "\xE2\x80", "\xE2\x80\xAA",
      "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", std::string("\x00\x01\x1f\t\n\r\b\f\"\\/\x7f", 12),
      "\xff\xfe", "ok\xC3", LongText(),
      json::object(), json::array(), json::array({json::object(), json::array(), json::array({json::array()})}),
      json{{"<k&>", 1}, {"\u2028", "v"}, {"", nullptr}, {"a", {{"b", {{"c", json::array({1, "<", 2.5})}}}}}},
      json{{"bad\xff", 1}},
      json::array({LongText(), LongText() + "<", json{{LongText(), LongText()}}}),
  };
}

TEST(JsonxTest, OnePassWriterEqualsTwoPassForm) {
  using json = nlohmann::json;
  const std::vector<json> values = Samples();
  for (bool line_separators : {true, false}) {
    for (bool replace : {true, false}) {
      const WriteOptions o{line_separators, replace};
      for (const json& v : values) {
        // The failure message dumps with replacement and ASCII output, so printing a value with
        // invalid UTF-8 does not throw in its turn.
        EXPECT_EQ(OnePass(v, o), TwoPassReference(v, o)) << v.dump(-1, ' ', true, json::error_handler_t::replace)
                                                << " lines=" << line_separators << " replace=" << replace;
        // The copy takes its members in the sorted order of v, so this checks the other
        // instantiation of the writer rather than a different order.
        const nlohmann::ordered_json ov = v;
        EXPECT_EQ(OnePass(ov, o), TwoPassReference(ov, o)) << "ordered";
      }
    }
  }
}

// The value written through the piece writer; floats (which it has no call
// for) as the tree writer's text.
void WritePieces(Writer& w, const nlohmann::json& v, WriteOptions o) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      // Key returns the same writer with its after-key mark set, so the first thing the nested
      // call writes takes no comma. items() gives the keys in the byte order the writer expects.
      for (const auto& [k, item] : v.items()) WritePieces(w.Key(k), item, o);
      w.EndObject();
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WritePieces(w, item, o);
      w.EndArray();
      return;
    case nlohmann::json::value_t::string: w.String(v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: w.Bool(v.get<bool>()); return;
    case nlohmann::json::value_t::number_integer: w.Int(v.get<std::int64_t>()); return;
    // Kept apart from Int because the largest uint64 sample does not fit an int64.
    case nlohmann::json::value_t::number_unsigned: w.Uint(v.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::null: w.Null(); return;
    default: {
      std::string text;
      Append(text, v, o);
      w.Raw(text);
    }
  }
}

TEST(JsonxTest, PieceWriterWritesWhatTheTreeWriterWrites) {
  for (bool line_separators : {true, false}) {
    for (bool replace : {true, false}) {
      const WriteOptions o{line_separators, replace};
      for (const nlohmann::json& v : Samples()) {
        // Inside an array and an object, so that the value's separators show.
        const nlohmann::json tree = {{"a", 1}, {"v", v}, {"w", nlohmann::json::array({v, v})}};
        std::optional<std::string> want;
        try {
          want.emplace();
          Append(*want, tree, o);
        } catch (const nlohmann::json::type_error&) {
          // Append leaves partial text behind when it throws. Resetting here and below makes two
          // refusals equal even if the writers stopped at different places.
          want.reset();
        }
        std::optional<std::string> got;
        try {
          got.emplace();
          Writer w(*got, o);
          WritePieces(w, tree, o);
        } catch (const nlohmann::json::type_error&) {
          got.reset();
        }
        EXPECT_EQ(got, want) << v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
                             << " lines=" << line_separators << " replace=" << replace;
      }
    }
  }
}

TEST(JsonxTest, StrictWriterThrowsOnInvalidUtf8) {
  std::string out;
  EXPECT_THROW(Append(out, nlohmann::json{{"name", "\xff"}}, {.replace_invalid_utf8 = false}), nlohmann::json::type_error);
  // The replacement is U+FFFD, written as its three raw bytes EF BF BD and not as an escape.
  EXPECT_EQ(Marshal(nlohmann::json("\xff")), "\"\xEF\xBF\xBD\"");
}

TEST(JsonxTest, FindFoldPrefersExactKeyThenAnyCase) {
  const nlohmann::json body = nlohmann::json::parse(R"({"NAME":1,"name":2,"Path":3})");
  struct Case {
    std::string_view key;
    const nlohmann::json* want;
  } cases[] = {
      {"name", &body["name"]},
      {"NAME", &body["NAME"]},
      {"path", &body["Path"]},
      {"PATH", &body["Path"]},
      {"pat", nullptr},
      {"paths", nullptr},
  };
  // Compares addresses, so the result must be the very member inside body and not an equal value
  // elsewhere. "pat" and "paths" show that a partial match does not count.
  for (const auto& c : cases) EXPECT_EQ(FindFold(body, c.key), c.want) << c.key;
  for (const char* text : {"null", "[1]", "\"name\"", "3"}) {
    EXPECT_EQ(FindFold(nlohmann::json::parse(text), "name"), nullptr) << text;
  }
}

TEST(JsonxTest, MemberBesideFieldsNamesABodyOfNoField) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"items":"x"})", "items"},
      {R"({"items":1,"paths":[]})", ""},
      {R"({"PATHS":null})", ""},
      {R"({})", ""},
      {R"([])", ""},
      {R"("paths")", ""},
  };
  for (const auto& c : cases) {
    // A field counts as present even when its value is null or its case differs, as the PATHS body
    // shows.
    EXPECT_EQ(MemberBesideFields(nlohmann::json::parse(c.body), {"paths", "revoke"}), c.want) << c.body;
  }
}

}  // namespace
}  // namespace vask::jsonx
