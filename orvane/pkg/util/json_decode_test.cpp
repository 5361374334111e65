/*
 * Decodes JSON values into records with JSONDecode and checks the members afterwards. The two
 * structs describe themselves through Fields(), which pairs each member with a JSON name, and
 * nesting one in the other exercises objects, lists and the paths named in errors. The tests cover
 * conversion and name matching, collected failures, input wrapped in std::any, and the time parser
 * called directly through detail::ParseTime.
 */
#include "orvane/pkg/util/json_decode.h"

#include <chrono>
#include <optional>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::util {
namespace {

using nlohmann::json;

struct Owner {
  boost::uuids::uuid id{};
  static constexpr auto Fields() { return vask::meta::Record("Owner", vask::meta::F("ID", "id", &Owner::id)); }
};

struct Info {
  std::string name;
  std::int64_t uptime = 0;
  int small = 0;
  double load = 0;
  bool is_setup = false;
  Owner owner;
  std::vector<Owner> owners;
  std::map<std::string, int> counts;
  std::optional<std::string> maybe;
  // No test puts this key in its input, so the default must survive decoding; a decoder that reset
  // absent fields would fail on it.
  std::string untouched = "keep";
  nlohmann::json raw;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Info", F("Name", "name", &Info::name), F("Uptime", "uptime", &Info::uptime),
                              F("Small", "small", &Info::small), F("Load", "load", &Info::load),
                              F("IsSetup", "isSetup", &Info::is_setup), F("Owner", "owner", &Info::owner),
                              F("Owners", "owners", &Info::owners), F("Counts", "counts", &Info::counts),
                              F("Maybe", "maybe", &Info::maybe), F("Untouched", "untouched", &Info::untouched),
                              F("Raw", "raw", &Info::raw));
  }
};

TEST(JSONDecodeTest, CopiesByJsonNames) {
  // Both number conversions drop the fraction, so 12.9 gives 12 and -3.7 gives -3, where rounding
  // down would give -4. The last key matches no field and must not raise an error.
  json in = {{"Name", "console"},  // case-insensitive match
             {"uptime", 12.9},      // truncated toward zero
             {"small", -3.7},
             {"load", 3},           // integer into a floating-point field
             {"isSetup", true},
             {"owner", {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}},
             {"owners", {{{"id", ""}}}},
             {"counts", {{"a", 1}}},
             {"maybe", "x"},
             {"raw", {1, "two"}},
             {"unknown", 1}};
  Info info;
  JSONDecode(in, info);
  EXPECT_EQ(info.name, "console");
  EXPECT_EQ(info.uptime, 12);
  EXPECT_EQ(info.small, -3);
  EXPECT_EQ(info.load, 3.0);
  EXPECT_TRUE(info.is_setup);
  EXPECT_EQ(boost::uuids::to_string(info.owner.id), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Stops the test here if the list is not of size 1, since the next check indexes element 0.
  ASSERT_EQ(info.owners.size(), 1u);
  EXPECT_TRUE(info.owners[0].id.is_nil());
  EXPECT_EQ(info.counts.at("a"), 1);
  EXPECT_EQ(info.maybe, "x");
  EXPECT_EQ(info.untouched, "keep");
  EXPECT_EQ(info.raw, (json{1, "two"}));
}

TEST(JSONDecodeTest, EmptyTextIsTheNilUuid) {
  Owner o;
  // A default id is already nil, so one byte is set first; otherwise the test would pass even if
  // decoding ignored the empty text.
  o.id.data[0] = 1;
  JSONDecode(json{{"id", ""}}, o);
  EXPECT_TRUE(o.id.is_nil());
}

TEST(JSONDecodeTest, CollectsEveryFailureAndKeepsTheRest) {
  // Six of these seven entries are wrong in different ways; only "load" is valid. The two bad ids
  // sit inside an object and a list, so their errors must carry the full path.
  json in = {{"name", 5},
             {"uptime", "12"},
             {"isSetup", 1},
             {"small", 1e12},
             {"owner", {{"id", "not-a-uuid"}}},
             {"owners", {{{"id", 3}}}},
             {"load", 1.5}};
  Info info;
  try {
    JSONDecode(in, info);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    std::string text = e.what();
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    // With position 0, rfind matches only at the start of the text, so this checks the count line
    // as a prefix.
    EXPECT_EQ(text.rfind("6 error(s) decoding:\n", 0), 0u) << text;
    for (const char* part : {"'name': expected type 'string', got 'number'", "'uptime': expected type 'int64', got 'string'",
                             "'isSetup': expected type 'bool', got 'number'", "'small': number",
                             "'owner.id': invalid UUID \"not-a-uuid\"", "'owners[0].id': expected type 'uuid'"}) {
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
  }
  // The valid field comes last in the input above and must be stored although the call threw.
  EXPECT_EQ(info.load, 1.5);
}

TEST(JSONDecodeTest, FromASubjectValue) {
  Owner o;
  JSONDecode(std::any(json{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}), o);
  EXPECT_FALSE(o.id.is_nil());
  // An std::any that holds an int instead of JSON is refused with the same error type.
  EXPECT_THROW(JSONDecode(std::any(42), o), vask::errors::Error);
}

TEST(JSONDecodeTest, TimesAreReadAsRFC3339) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // Noon UTC is the base of the accepted rows. For "14:00:00.5+02:00" the offset is subtracted,
  // giving 12:00, and the fraction adds 500 ms.
  const auto noon = sys_days{std::chrono::year{2024} / 5 / 1} + 12h;
  struct Case {
    const char* text;
    std::optional<std::chrono::system_clock::time_point> want;
  } cases[] = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01T14:00:00.5+02:00", noon + 500ms},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"abcd-05-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::chrono::system_clock::time_point got;
    std::string why;
    // Rows without a wanted time must return false and fill why with a message quoting the input,
    // which the else branch compares in full.
    const bool ok = detail::ParseTime(c.text, got, why);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    if (ok) {
      EXPECT_EQ(got, *c.want) << c.text;
    } else {
      EXPECT_EQ(why, fmt::format("invalid RFC 3339 time \"{}\"", c.text));
    }
  }
}

}  // namespace
}  // namespace orvane::util
