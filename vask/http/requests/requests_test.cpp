/*
 * Runs a table of raw queries against a request that already holds id=7 and compares both the
 * returned map and the request's own with the expected merge.
 */
#include "vask/http/requests/requests.h"

#include <gtest/gtest.h>

namespace vask::http::requests {
namespace {

TEST(ParseParams, MergesQueryOverVariables) {
  // In "x=1&id=%zz" the well-formed x=1 is dropped along with the bad escape, so only id=7
  // remains.
  struct Case {
    const char* query;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"", {{"id", "7"}}},
      {"id=9&x=1", {{"id", "9"}, {"x", "1"}}},
      {"x=1&x=2", {{"id", "7"}, {"x", "1"}}},
      {"name=a+b%20c&flag", {{"id", "7"}, {"name", "a b c"}, {"flag", ""}}},
      {"&&x=1&", {{"id", "7"}, {"x", "1"}}},
      {"x=1;y=2", {{"id", "7"}}},
      {"x=1&id=%zz", {{"id", "7"}}},
      {"x=1&y=%4", {{"id", "7"}}},
      {"x=%", {{"id", "7"}}},
  };
  for (const auto& c : cases) {
    vask::http::server::Request req;
    req.vars = {{"id", "7"}};
    req.raw_query = c.query;
    EXPECT_EQ(ParseParams(req), c.want) << c.query;
    EXPECT_EQ(req.vars, c.want) << "the request's own map is updated: " << c.query;
  }
}

}  // namespace
}  // namespace vask::http::requests
