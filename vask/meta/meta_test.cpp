/*
 * Checks how records that list their members in Fields() are read by Unmarshal and written by
 * Marshal, and how Any holds and encodes loose values. The sample records at the top cover a base
 * record, optionals, lists, maps and raw JSON, and most tests compare whole output texts, so key
 * order and the form of empty values are pinned too. Error tests also fix the exact message. The
 * static_asserts at the end check the parsing of the key text while compiling.
 */
#include "vask/meta/meta.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vask::meta {
namespace {

struct Inner {
  std::string id;
  std::int32_t count = 0;
  static constexpr auto Fields() {
    return Record("Inner", F("ID", "id", &Inner::id), F("Count", "count", &Inner::count));
  }
};

struct Basic {
  std::string id;
  static constexpr auto Fields() { return Record("Basic", F("ID", "id", &Basic::id)); }
};

// Base<Basic>() comes first in the table and its members are encoded at the same level, so "id"
// leads the output instead of sitting in a nested object.
struct Outer : Basic {
  std::string name;
  bool enabled = false;
  std::uint16_t port = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::map<std::string, std::int64_t> sizes;
  std::optional<Inner> extra;
  nlohmann::json raw;
  std::string secret;
  std::string hidden_when_empty;
  static constexpr auto Fields() {
    return Record<Outer>("Outer", Base<Basic>(), F("Name", "name", &Outer::name),
                         F("Enabled", "enabled", &Outer::enabled), F("Port", "port", &Outer::port),
                         F("Ratio", "ratio", &Outer::ratio), F("Note", "note", &Outer::note),
                         F("Items", "items", &Outer::items), F("Sizes", "sizes", &Outer::sizes),
                         F("Extra", "extra", &Outer::extra), F("Raw", "raw", &Outer::raw),
                         F("Secret", "-", &Outer::secret),
                         F("Hidden", "hidden,omitempty", &Outer::hidden_when_empty));
  }
};

TEST(MetaJson, DecodesEveryKindAndEncodesInDeclarationOrder) {
  Outer o;
  // "NAME" and "Count" differ in case from the declared keys "name" and "count" and still match,
  // while the unknown key and its nested object are skipped without an error.
  Unmarshal(R"({"id":"x","NAME":"n","enabled":true,"port":8080,"ratio":0.5,"note":"hi",
      "items":[{"id":"a","count":2}],"sizes":{"b":2,"a":1},"extra":{"Count":7},
      "raw":{"z":[1,null]},"Secret":"s","unknown":{"deep":1}})",
            o);
  EXPECT_EQ(o.id, "x");
  EXPECT_EQ(o.name, "n");
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.port, 8080);
  EXPECT_DOUBLE_EQ(o.ratio, 0.5);
  ASSERT_TRUE(o.note);
  EXPECT_EQ(*o.note, "hi");
  ASSERT_EQ(o.items.size(), 1u);
  EXPECT_EQ(o.items[0].count, 2);
  EXPECT_EQ(o.sizes.at("a"), 1);
  ASSERT_TRUE(o.extra);
  EXPECT_EQ(o.extra->count, 7);
  EXPECT_EQ(o.raw["z"][0], 1);
  EXPECT_EQ(o.secret, "");  // "-" is never read
  // Record members follow the order of Fields(), but map entries come out sorted by key: "b" was
  // given before "a" and is written after it. The empty hidden member is left out because of
  // omitempty.
  EXPECT_EQ(Marshal(o),
            R"({"id":"x","name":"n","enabled":true,"port":8080,"ratio":0.5,"note":"hi",)"
            R"("items":[{"id":"a","count":2}],"sizes":{"a":1,"b":2},"extra":{"id":"","count":7},)"
            R"("raw":{"z":[1,null]}})");
}

TEST(MetaJson, EmptyValuesEncode) {
  // Without omitempty an empty member is still written: an empty list as [], an empty map as {},
  // and an absent optional or empty raw value as null.
  Outer o;
  EXPECT_EQ(Marshal(o),
            R"({"id":"","name":"","enabled":false,"port":0,"ratio":0,"note":null,"items":[],"sizes":{},)"
            R"("extra":null,"raw":null})");
  o.hidden_when_empty = "<&>";
  EXPECT_NE(Marshal(o).find(R"("hidden":"\u003c\u0026\u003e")"), std::string::npos);
}

// The two keys differ only in case, so a lookup that ignores case finds both.
struct Folded {
  std::string user_name;
  std::string username;
  static constexpr auto Fields() {
    return Record("Folded", F("UserName", "userName", &Folded::user_name), F("Username", "username", &Folded::username));
  }
};

TEST(MetaJson, ExactKeyWinsOverCaseFold) {
  Folded f;
  Unmarshal(R"({"username":"exact"})", f);
  EXPECT_EQ(f.username, "exact");
  EXPECT_EQ(f.user_name, "");
  Folded g;
  Unmarshal(R"({"USERNAME":"folded"})", g);
  EXPECT_EQ(g.user_name, "folded");  // first field in declaration order
}

TEST(MetaJson, NullKeepsPlainValuesAndClearsOptionals) {
  Outer o;
  // Both members are filled beforehand, so the test can tell a null that leaves a value alone from
  // one that resets it.
  o.name = "keep";
  o.note = "drop";
  Unmarshal(R"({"name":null,"note":null})", o);
  EXPECT_EQ(o.name, "keep");
  EXPECT_FALSE(o.note);
}

TEST(MetaJson, OnlyTheFirstValueIsRead) {
  Inner i;
  Unmarshal(R"({"id":"a"} trailing garbage)", i);
  EXPECT_EQ(i.id, "a");
}

TEST(MetaJson, DecodeErrors) {
  // Messages name the record that directly holds the member, so a bad count inside items is
  // reported as Inner.count and not by its path from Outer. 70000 fails because uint16 ends at
  // 65535.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"", "EOF"},
      {"   \n", "EOF"},
      {R"({"port":"80"})", "json: cannot unmarshal string into field Outer.port of type uint16"},
      {R"({"port":70000})", "json: cannot unmarshal number 70000 into field Outer.port of type uint16"},
      {R"({"port":-1})", "json: cannot unmarshal number -1 into field Outer.port of type uint16"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into field Outer.port of type uint16"},
      {R"({"items":{}})", "json: cannot unmarshal object into field Outer.items of type []Inner"},
      {R"({"items":[{"count":"x"}]})", "json: cannot unmarshal string into field Inner.count of type int32"},
      {R"([1])", "json: cannot unmarshal array into value of type Outer"},
  };
  for (const auto& c : cases) {
    Outer o;
    try {
      Unmarshal(c.body, o);
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.body;
      EXPECT_EQ(e.kind(), errors::Kind::kInvalid);
    }
  }
  Outer o;
  // For input cut off after a key only the exception type is fixed, not its message.
  EXPECT_THROW(Unmarshal("{\"id\":", o), errors::Error);
}

TEST(MetaJson, UnrepresentableNumbersFailToEncode) {
  Outer o;
  o.ratio = std::nan("");
  try {
    Marshal(o);
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "json: unsupported value: NaN");
  }
}

TEST(MetaAny, HoldsAndEncodesValues) {
  Any a = std::map<std::string, Any>{{"b", 1}, {"a", "x"}, {"c", nullptr}};
  EXPECT_EQ(Marshal(a), R"({"a":"x","b":1,"c":null})");
  auto* m = a.Get<std::map<std::string, Any>>();
  ASSERT_NE(m, nullptr);
  (*m)["d"] = Inner{"i", 1};
  Any copy = a;  // shares the value
  EXPECT_EQ(Marshal(copy), R"({"a":"x","b":1,"c":null,"d":{"id":"i","count":1}})");
  EXPECT_EQ(Marshal(Any()), "null");
  // Asking for a type other than the held one gives a null pointer, not an exception.
  EXPECT_EQ(a.Get<std::string>(), nullptr);

  Any decoded;
  Unmarshal(R"({"z":1,"a":[true]})", decoded);
  EXPECT_EQ(Marshal(decoded), R"({"a":[true],"z":1})");
}

}  // namespace
}  // namespace vask::meta

namespace vask::meta {
namespace {
static_assert(F("ID", "id", &Inner::id).WithColumn("inner_id").column == "inner_id");
static_assert(F("Count", "count,omitempty", &Inner::count).omitempty);
static_assert(!F("Secret", "-", &Inner::id).in_json);
// A lone "-" takes the member out of JSON, while "-," names a key that is really "-".
static_assert(F("Dash", "-,", &Inner::id).json_key == "-");
}  // namespace
}  // namespace vask::meta
