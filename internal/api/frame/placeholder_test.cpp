/*
 * Runs both placeholder handlers against a response recorder and checks the status and body each
 * one gives.
 */
#include "internal/api/frame/placeholder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/http/server/testing/testing.h"

namespace sundrel::api::frame {
namespace {

using vask::http::server::testing::NewRequest;
using vask::http::server::testing::ResponseRecorder;

TEST(NotImplemented, V2AnswersTheHandlerAndStopsTheChain) {
  auto base = std::make_shared<ApiBase>();
  auto req = NewRequest("GET", "/api/v2/drives/x");
  ResponseRecorder rec;
  bool ran_after = false;
  // The second handler only records that it ran, so ran_after stays false exactly when the abort
  // kept Next from reaching it.
  vask::http::router::GroupChain chain{V2NotImplemented(base, "drivesAPI.getDrive"),
                                       [&](vask::http::router::GroupContext&) { ran_after = true; }};
  vask::http::router::GroupContext c(rec, req, &chain, true);
  c.Next();
  EXPECT_EQ(rec.Code(), 501);
  // Both sides are parsed before comparing, so key order and spacing in the body do not matter.
  EXPECT_EQ(nlohmann::json::parse(rec.Body()),
            nlohmann::json::parse(
                R"({"err":{"msg":"not implemented","code":"ErrNotImplemented","meta":{"handler":"drivesAPI.getDrive"}}})"));
  EXPECT_FALSE(ran_after);
}

TEST(NotImplemented, V1AnswersTheSingleEnvelope) {
  auto req = NewRequest("GET", "/api/v1/shares");
  ResponseRecorder rec;
  vask::http::router::Context c(req, rec);
  V1NotImplemented("sharesAPI.listShares")(c);
  EXPECT_EQ(rec.Code(), 501);
  auto body = nlohmann::json::parse(rec.Body());
  // The raw body is streamed in so that a failure shows the whole answer.
  EXPECT_EQ(body["err"]["msg"], "not implemented: sharesAPI.listShares") << rec.Body();
  EXPECT_EQ(body["type"], "single");
}

}  // namespace
}  // namespace sundrel::api::frame
