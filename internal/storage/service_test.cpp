/*
 * Checks how the tool time limit is read from a section and how the stored limit behaves.
 */
#include "internal/storage/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/config/section.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;

TEST(OperationTimeoutTest, SixMinutesWhenAbsentOrZero) {
  struct Case {
    const char* section;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {R"({})", 6min},
      {R"({"operationTimeout": null})", 6min},
      {R"({"operationTimeout": 0})", 6min},
      {R"({"operationTimeout": "0s"})", 6min},
      {R"({"operationTimeout": "90s"})", 90s},
      {R"({"operationTimeout": 2000000000})", 2s},
  };
  for (const auto& c : cases) {
    vask::config::Section s("storage", nlohmann::json::parse(c.section));
    EXPECT_EQ(OperationTimeoutFrom(s), c.want) << c.section;
  }
  // Has to run before the first SetOperationTimeout, since the limit is shared by the whole
  // process.
  EXPECT_EQ(OperationTimeout(), 6min);
  SetOperationTimeout(30s);
  EXPECT_EQ(OperationTimeout(), 30s);
  // Zero restores the default, which also leaves the shared limit unchanged for later tests.
  SetOperationTimeout(0s);
  EXPECT_EQ(OperationTimeout(), 6min);
}

}  // namespace
}  // namespace sundrel::storage
