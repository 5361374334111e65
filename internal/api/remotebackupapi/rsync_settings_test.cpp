/*
 * Drives the three settings routes over HTTP against a test server whose rsync service is a set of
 * in-memory fakes. SetUp wires the fakes into RsyncServiceDeps, registers the routes behind a
 * header-based guard and puts a login into every request. The tests then send bodies through Do
 * and compare the answers, the state recorded by the fakes and the captured log.
 */
#include "internal/api/remotebackupapi/rsync_settings.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "orvane/auth/user.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::remotebackupapi {
namespace {

using json = nlohmann::json;
namespace srv = vask::http::server;

// The rsync service as the service manager and the account store see it;
// a user name "root" is refused as the service refuses system users.
class RsyncSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RsyncServiceDeps d;
    d.log = capture_.Logger();
    d.enabled = [this] {
      std::lock_guard lk(mu_);
      return enabled_;
    };
    d.account = [this] {
      std::lock_guard lk(mu_);
      return username_;
    };
    d.set_enabled = [this](const model::NosUser& by, bool on) {
      std::lock_guard lk(mu_);
      enabled_ = on;
      // Only set_enabled records an actor, so the length of actors_ counts the switch calls.
      actors_.push_back(by.id.String());
    };
    d.upsert_account = [this](const vask::ctx::Context&, const model::NosUser&, const std::string& user,
                              const std::string& password) {
      // Thrown before anything is stored; the "refused" code is what is_validation_error looks for
      // below, turning this failure into a 400 instead of a 500.
      if (user == "root") throw vask::errors::Invalid("username conflicts with existing system user", "refused");
      std::lock_guard lk(mu_);
      username_ = user;
      passwords_.push_back(password);
    };
    d.is_validation_error = [](const std::exception& e) { return vask::errors::HasCode(e, "refused"); };
    d.directory_user = [](const model::Uuid& id) {
      model::NosUser u;
      u.id = id;
      return u;
    };
    api_ = std::make_shared<const RsyncServiceAPI>(std::move(d));
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    // A stand-in for the manager guard: the header names a manager.
    vask::http::router::GroupChain guard{[](vask::http::router::GroupContext& c) {
      if (c.GetHeader("X-Manager") != "yes") {
        c.AbortWithStatusJSON(403, {{"err", {{"msg", "Forbidden"}}}});
        return;
      }
      c.Next();
    }};
    RegisterV2RsyncSettings(engine_->Group("/api/v2/services/rsync"), guard, api_);
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Change answers 403 without a login whose unique_id parses as a UUID. Requests without
      // X-Manager carry this login too, so their 403 comes from the guard.
      orvane::auth::User u;
      u.unique_id = manager_.String();
      r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      engine_->ServeHTTP(w, r);
    });
  }
  // A null body is sent as empty text, not as the JSON word null.
  srv::testing::ClientResponse Do(std::string_view method, const json& body = nullptr, bool manager = true) {
    srv::Headers h;
    if (manager) h.Set("X-Manager", "yes");
    h.Set("Content-Type", "application/json");
    return srv::testing::Do(server_->Port(), method, "/api/v2/services/rsync/settings", h,
                            body.is_null() ? "" : body.dump());
  }

  vask::logger::testing::LogCapture capture_;
  // The fakes take this lock while serving a request; the test bodies read the fields without it,
  // after Do has returned.
  std::mutex mu_;
  bool enabled_ = false;
  std::string username_;
  std::vector<std::string> passwords_, actors_;
  model::Uuid manager_ = model::Uuid::NewRandom();
  std::shared_ptr<const RsyncServiceAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  // Declared last and so destroyed first, because its handler uses engine_ and manager_.
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(RsyncSettingsTest, EnablesAndChangesTheAccount) {
  auto r = Do("GET");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"enable", false}, {"username", ""}}));

  r = Do("PUT", {{"enable", true}, {"username", "backup"}, {"password", "correct-horse-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"enable", true}, {"username", "backup"}}));
  // One request changed both the account and the switch, yet the switch was called once, for the
  // login's user.
  EXPECT_EQ(actors_, std::vector<std::string>{manager_.String()});

  r = Do("PATCH", {{"enable", false}});
  EXPECT_EQ(json::parse(r.body), json({{"enable", false}, {"username", "backup"}}));
  // Still one password: a body with only "enable" does not touch the account.
  EXPECT_EQ(passwords_.size(), 1u);
  EXPECT_FALSE(capture_.Contains("correct-horse-1"));
}

TEST_F(RsyncSettingsTest, RefusesBadAccountsBeforeTheService) {
  struct Case {
    json body;
    int status;
    std::string msg;
  };
  // The passwords sit just outside the limits, at 11 and 65 characters; "twelve-chars" is exactly
  // 12, so the cases using it fail on the user name alone. The text "nope" is valid JSON but not
  // an object.
  const std::vector<Case> cases = {
      {{{"username", "backup"}, {"password", "elevenchars"}}, 400, "invalid rsync account"},
      {{{"username", "backup"}, {"password", std::string(65, 'x')}}, 400, "invalid rsync account"},
      {{{"username", "  "}, {"password", "twelve-chars"}}, 400, "invalid rsync account"},
      {{{"password", "twelve-chars"}}, 400, "invalid rsync account"},
      {{{"username", "root"}, {"password", "twelve-chars"}}, 400, "invalid rsync account"},
      {{{"enable", "yes"}}, 400, "invalid request body"},
      {"nope", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = Do("PATCH", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["err"]["msg"], c.msg);
  }
  // The "root" case does reach upsert_account, but the fake throws before recording the password.
  EXPECT_TRUE(passwords_.empty());
  EXPECT_TRUE(actors_.empty());
  EXPECT_FALSE(capture_.Contains("elevenchars"));
  EXPECT_TRUE(capture_.Contains("invalid account"));
  EXPECT_EQ(Do("GET", nullptr, false).status, 403);
  EXPECT_EQ(Do("PUT", {{"enable", true}}, false).status, 403);
  // The PUT without the manager header asked for true, so false shows that the guard stopped it
  // before the handler.
  EXPECT_FALSE(enabled_);
}

}  // namespace
}  // namespace sundrel::api::remotebackupapi
