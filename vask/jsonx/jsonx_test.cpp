#include "vask/jsonx/jsonx.h"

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
  v["z"] = nullptr;
  v["a"] = nlohmann::ordered_json::array();
  EXPECT_EQ(Marshal(v), R"({"z":null,"a":[]})");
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
  for (const auto& c : cases) EXPECT_EQ(FindFold(body, c.key), c.want) << c.key;
  for (const char* text : {"null", "[1]", "\"name\"", "3"}) {
    EXPECT_EQ(FindFold(nlohmann::json::parse(text), "name"), nullptr) << text;
  }
}

}  // namespace
}  // namespace vask::jsonx
