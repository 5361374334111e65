#include "internal/api/middleware/request_id.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/log/keys.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::middleware {
namespace {

TEST(RequestIDMiddleware, StoresAFreshHexIDPerRequest) {
  std::set<std::string> seen;
  auto handler = RequestIDMiddleware([&](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
    const auto* id = r.context.Get<std::string>(sundrel::log::kRequestIDKey);
    ASSERT_NE(id, nullptr);
    seen.insert(*id);
    w.Write(*id);
  });
  vask::http::server::testing::TestServer srv(handler);
  vask::http::server::testing::Client client(srv.Port());
  for (int i = 0; i < 20; ++i) {
    auto got = client.Do("GET", "/");
    ASSERT_EQ(got.body.size(), 8u);
    EXPECT_EQ(got.body.find_first_not_of("0123456789abcdef"), std::string::npos) << got.body;
  }
  EXPECT_GE(seen.size(), 19u) << "ids are drawn anew for each request";
}

}  // namespace
}  // namespace sundrel::api::middleware
