#include "orvane/pkg/sharedtoken/sharedtoken.h"

#include <gtest/gtest.h>

namespace orvane::sharedtoken {
namespace {

TEST(ConfigTest, StringWritesNullForUnset) {
  EXPECT_EQ((Config{std::nullopt, 3}).String(), R"({"ttl":null,"maxConnections":3})");
  EXPECT_EQ((Config{3600, std::nullopt}).String(), R"({"ttl":3600,"maxConnections":null})");
}

}  // namespace
}  // namespace orvane::sharedtoken
