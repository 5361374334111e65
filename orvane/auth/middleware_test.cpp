#include "orvane/auth/middleware.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"
#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace srv = vask::http::server;

// The user a handler sees, as JSON; "present" is false when none was stored.
json Seen(const srv::Request& r) {
  const auto* u = r.context.Get<User>(kUserKey);
  if (u == nullptr) return {{"present", false}};
  return {{"present", true},       {"unique_id", u->unique_id}, {"is_owner", u->is_owner},
          {"super", u->is_super_admin}, {"scopes", u->scopes},       {"permissions", u->permissions},
          {"sso_uuid", u->sso_uuid}};
}

// A router under "/api" with the middleware in front of one route that
// reports the user it sees, served on a loopback port.
class Served {
 public:
  explicit Served(GetUserByIdFn get_user) : router_(vask::http::router::New("/api")) {
    router_->Use(Middleware(std::move(get_user)));
    router_->GET("/me", [this](vask::http::router::Context& c) {
      ++reached_;
      c.Writer().Header().Set("Content-Type", "application/json");
      c.Writer().WriteHeader(200);
      c.Writer().Write(Seen(c.Req()).dump());
    });
    server_ = std::make_unique<srv::Server>(srv::ServerOptions{}, router_->Router().AsHandler());
    server_->Start();
  }
  ~Served() { server_->Shutdown(1s, 1s); }

  srv::testing::ClientResponse Get(const std::string& user_id) {
    srv::Headers h;
    if (!user_id.empty()) h.Set(kUserIDHeader, user_id);
    return srv::testing::Do(server_->Port(), "GET", "/api/me", h);
  }
  int Reached() const { return reached_.load(); }

 private:
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::Server> server_;
  std::atomic<int> reached_{0};
};

// The console core client against the console core stand-in, both on
// loopback sockets.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sundrel::platform::ncore::Options so;
    so.grpc = false;
    stand_in_ = std::make_unique<sundrel::platform::ncore::StandIn>(so);
    stand_in_->Start();
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", stand_in_->Host()}, {"grpcAddress", "127.0.0.1:1"}, {"retryInterval", "50ms"}}},
             {"manifest", {{"name", "sundrel"}, {"version", "1.0.0"}}}});
    orvane::ncore::Options o;
    o.request_timeout = 5s;
    o.reconnect_delay = 50ms;
    client_ = orvane::ncore::New(*core_, std::make_shared<orvane::event::Manager>(), o);
    client_->Connect();
    ASSERT_TRUE(stand_in_->WaitClients(1, 10s));
    served_ = std::make_unique<Served>([this](const std::string& id) { return client_->GetUserById(id); });
  }
  void TearDown() override {
    served_.reset();
    if (client_) client_->Disconnect();
    client_.reset();
    stand_in_.reset();
  }

  std::unique_ptr<sundrel::platform::ncore::StandIn> stand_in_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> client_;
  std::unique_ptr<Served> served_;
};

TEST_F(MiddlewareTest, TheHandlerSeesTheConsolesRecordOfTheCaller) {
  stand_in_->SetUser("6f1c2b9e-0000-4000-8000-000000000001",
                     json{{"unique_id", "6f1c2b9e-0000-4000-8000-000000000001"},
                          {"isOwner", true},
                          {"isSuperAdmin", false},
                          {"scopes", {"drive:admin"}},
                          {"permissions", {{"drive", {"read", "write"}}}},
                          {"sso_uuid", "sso-1"}});
  auto r = served_->Get("6f1c2b9e-0000-4000-8000-000000000001");
  ASSERT_EQ(r.status, 200) << r.body;
  const json seen = json::parse(r.body);
  EXPECT_EQ(seen["present"], true);
  EXPECT_EQ(seen["unique_id"], "6f1c2b9e-0000-4000-8000-000000000001");
  EXPECT_EQ(seen["is_owner"], true);
  EXPECT_EQ(seen["scopes"], json({"drive:admin"}));
  EXPECT_EQ(seen["permissions"]["drive"], json({"read", "write"}));
  EXPECT_EQ(seen["sso_uuid"], "sso-1");

  // One round trip per request, the id sent as it came; no cache.
  served_->Get("6f1c2b9e-0000-4000-8000-000000000001");
  auto asked = stand_in_->Requests("getUserById");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].payload, "6f1c2b9e-0000-4000-8000-000000000001");
}

// Requests the console could not resolve reach the handler with an empty
// user, which handlers refuse; the header's text never becomes the user.
TEST_F(MiddlewareTest, WhatTheConsoleCannotResolveGivesAnEmptyUser) {
  struct Case {
    const char* name;
    std::string header;
    std::size_t lookups;
  };
  const Case cases[] = {
      {"no header", "", 0},
      {"unknown id", "6f1c2b9e-0000-4000-8000-0000000000ff", 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = stand_in_->Requests("getUserById").size();
    auto r = served_->Get(c.header);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const json seen = json::parse(r.body);
    EXPECT_EQ(seen["present"], true) << c.name;
    EXPECT_EQ(seen["unique_id"], "") << c.name;
    EXPECT_EQ(seen["is_owner"], false) << c.name;
    EXPECT_EQ(stand_in_->Requests("getUserById").size() - before, c.lookups) << c.name;
  }
}

TEST_F(MiddlewareTest, AConsoleThatIsDownGivesAnEmptyUserNotAnError) {
  stand_in_->SetUser("u1", json{{"unique_id", "u1"}, {"isOwner", true}});
  client_->Disconnect();
  auto r = served_->Get("u1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["unique_id"], "");
}

// A record the console answers that is not a user record (here a list)
// gives no user rather than a half-read one.
TEST_F(MiddlewareTest, AnAnswerThatIsNoUserRecordGivesAnEmptyUser) {
  stand_in_->SetHandler("getUserById", [](const sundrel::platform::ncore::IpcRequest&) {
    return sundrel::platform::ncore::IpcReply{0, "", json::array({json{{"unique_id", "u1"}, {"isOwner", true}}})};
  });
  auto r = served_->Get("u1");
  ASSERT_EQ(r.status, 200) << r.body;
  const json seen = json::parse(r.body);
  EXPECT_EQ(seen["unique_id"], "");
  EXPECT_EQ(seen["is_owner"], false);
}

// What the console core answers for the caller, code by code: a refused
// user is answered 403 before any handler runs; an unknown user and a
// failing console reach the handler with an empty user, which handlers
// refuse.
TEST_F(MiddlewareTest, TheConsoleCoresRefusalIsAnswered403) {
  struct Case {
    std::int64_t code;
    int status;
    bool reached;
  };
  const Case cases[] = {
      {403, 403, false},
      {404, 200, true},
      {500, 200, true},
      {1, 200, true},
  };
  for (const auto& c : cases) {
    stand_in_->SetHandler("getUserById", [&](const sundrel::platform::ncore::IpcRequest&) {
      return sundrel::platform::ncore::IpcReply{c.code, "refused", nullptr};
    });
    const int before = served_->Reached();
    auto r = served_->Get("u1");
    ASSERT_EQ(r.status, c.status) << c.code << ": " << r.body;
    EXPECT_EQ(served_->Reached() - before, c.reached ? 1 : 0) << c.code;
    const json body = json::parse(r.body);
    if (c.status == 403) {
      EXPECT_EQ(body["err"]["msg"], "Forbidden") << c.code;
    } else {
      EXPECT_EQ(body["unique_id"], "") << c.code;
      EXPECT_EQ(body["is_owner"], false) << c.code;
    }
  }
}

TEST(MiddlewareForbiddenTest, AForbiddenUserIsAnswered403AndGoesNoFurther) {
  Served served([](const std::string& id) -> User {
    if (id == "banned") throw vask::errors::Error(vask::errors::Kind::kForbidden, "user is disabled");
    User u;
    u.unique_id = id;
    return u;
  });
  auto r = served.Get("banned");
  EXPECT_EQ(r.status, 403);
  const json body = json::parse(r.body);
  EXPECT_EQ(body["err"]["msg"], "Forbidden");
  EXPECT_EQ(body["type"], "single");
  EXPECT_EQ(served.Reached(), 0);

  auto ok = served.Get("alice");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body)["unique_id"], "alice");
  EXPECT_EQ(served.Reached(), 1);
}

// A user put into the context before the middleware (by anything in front
// of it) does not survive: only the console's answer counts.
TEST(MiddlewareForbiddenTest, AUserAlreadyInTheContextIsReplaced) {
  auto router = vask::http::router::New("/api");
  router->Use([](srv::Handler next) -> srv::Handler {
    return [next = std::move(next)](srv::ResponseWriter& w, srv::Request& r) {
      User forged;
      forged.unique_id = "owner";
      forged.is_owner = true;
      r.context = r.context.WithValue(std::string(kUserKey), forged);
      next(w, r);
    };
  });
  router->Use(Middleware([](const std::string&) -> User { throw vask::errors::Error(vask::errors::Kind::kNotFound, "x"); }));
  router->GET("/me", [](vask::http::router::Context& c) {
    c.Writer().WriteHeader(200);
    c.Writer().Write(Seen(c.Req()).dump());
  });
  srv::Server server(srv::ServerOptions{}, router->Router().AsHandler());
  server.Start();
  srv::Headers h;
  h.Set(kUserIDHeader, "someone");
  auto r = srv::testing::Do(server.Port(), "GET", "/api/me", h);
  server.Shutdown(1s, 1s);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["unique_id"], "");
  EXPECT_EQ(json::parse(r.body)["is_owner"], false);
}

}  // namespace
}  // namespace orvane::auth
