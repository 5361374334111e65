// A handler that runs on the connection's I/O thread and reaches a blocking
// call stops a Debug build, naming the call; on a handler thread the same
// handler answers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "vask/ctx/sleep.h"
#include "vask/database/db.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"

namespace vask::http::server {
namespace {

using IoThreadCheckTest = vask::database::testing::DatabaseTest;

struct BlockingCall {
  const char* name;
  std::function<void(vask::database::DB&)> call;
};

const BlockingCall kBlockingCalls[] = {
    {"database query", [](vask::database::DB& db) { db.Exec("SELECT 1"); }},
    {"sleep", [](vask::database::DB&) { vask::ctx::SleepOrStop(std::stop_token(), std::chrono::milliseconds(1)); }},
};

std::unique_ptr<testing::TestServer> ServerCalling(vask::database::DB& db, const BlockingCall& c, bool may_block) {
  ServerOptions options;
  options.handler_may_block = may_block;
  return std::make_unique<testing::TestServer>(
      [&db, &c](ResponseWriter& w, Request&) {
        c.call(db);
        w.Write("done");
      },
      options);
}

TEST_F(IoThreadCheckTest, BlockingCallsAnswerOnHandlerThreads) {
  for (const auto& c : kBlockingCalls) {
    SCOPED_TRACE(c.name);
    auto srv = ServerCalling(db(), c, true);
    auto res = testing::Do(srv->Port(), "GET", "/");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "done");
  }
}

#ifndef NDEBUG
TEST_F(IoThreadCheckTest, BlockingCallsOnTheIoThreadAbortNamingTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  db().Exec("SELECT 1");  // connected before, so that the query itself is what is caught
  for (const auto& c : kBlockingCalls) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          auto srv = ServerCalling(db(), c, false);
          testing::Do(srv->Port(), "GET", "/");
        },
        std::string("blocking call ") + c.name + " on an I/O thread");
  }
}
#endif

}  // namespace
}  // namespace vask::http::server
