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

}  // namespace
}  // namespace vask::jsonx
