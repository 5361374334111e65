/*
 * Drives the restore handlers through real HTTP requests to a local server. The inheritance
 * fixture uses a migrated PostgreSQL database and takes the signed-in user from a request header;
 * the mismatch fixture keeps its entries in a vector. Both replace the injected functions with
 * small lambdas whose state the tests change between requests, then check the status, the body,
 * the log and the side effects.
 */
#include "internal/api/ncsapi/inheritance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvane/auth/user.h"
#include "pkg/keyval/keyval.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::ncsapi {
namespace {

using json = nlohmann::json;
namespace srv = vask::http::server;

// The two v1 routes over a real PostgreSQL; the error answer is a stand-in
// that shows status and text.
class InheritanceTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base class may have skipped or failed the test, and the migration and handle below need
    // a working database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    InheritanceDeps d;
    d.log = capture_.Logger();
    // Three outcomes by user: broken_ makes the check throw, manager_ passes, and any other id is
    // refused.
    d.check_manager = [this](const model::Uuid& u) {
      if (u == broken_) throw vask::errors::Internal("directory is gone");
      return u == manager_;
    };
    d.complete_all = [this](const vask::ctx::Context&) {
      // Counted before the possible throw, so completions_ tells how often the handler got this
      // far, not how often it succeeded.
      ++completions_;
      if (fail_) throw vask::errors::Internal("task 1: update failed");
    };
    d.db = handle();
    d.send_error = [](vask::http::router::Context& c, const std::exception& e) {
      vask::http::server::Headers h;
      // Status 599 is not one the handlers pick themselves, so seeing it proves that the answer
      // went through send_error.
      c.Raw(599, h, e.what());
    };
    api_ = std::make_shared<const InheritanceAPI>(std::move(d));
    router_ = vask::http::router::New("/api");
    router_->POST("/v2/remote-backup/ncs/decide-inheritance-complete",
                  [api = api_](vask::http::router::Context& c) { api->DecideInheritanceComplete(c); });
    router_->GET("/v2/remote-backup/ncs/inheritance-info",
                 [api = api_](vask::http::router::Context& c) { api->InheritanceInfo(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Stands in for the sign-in step: the header value becomes the user in the request context.
      // Without the header no user is set, which is how the refusal test sends an anonymous call.
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }
  srv::testing::ClientResponse Do(std::string_view method, const std::string& path, const model::Uuid& as) {
    srv::Headers h;
    h.Set("X-UserId", as.String());
    return srv::testing::Do(server_->Port(), method, "/api/v2/remote-backup/ncs" + path, h, "");
  }

  vask::logger::testing::LogCapture capture_;
  model::Uuid manager_ = model::Uuid::NewRandom(), member_ = model::Uuid::NewRandom(),
              broken_ = model::Uuid::NewRandom();
  // Atomic because the test body and the server's handler both touch them.
  std::atomic<int> completions_{0};
  std::atomic<bool> fail_{false};
  std::shared_ptr<const InheritanceAPI> api_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  // Last member, so the server goes away before the router and the handlers it calls.
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(InheritanceTest, ManagersReadTheSourceAndDecide) {
  if (IsSkipped()) return;
  auto r = Do("GET", "/inheritance-info", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing is stored yet, and the route still answers 200 with an empty text.
  EXPECT_EQ(json::parse(r.body), json({{"sourceConsoleId", ""}}));
  keyval::DBKeyVal(handle()).Store(kLastRestoreSourceConsoleKey, "console-7");
  EXPECT_EQ(json::parse(Do("GET", "/inheritance-info", manager_).body), json({{"sourceConsoleId", "console-7"}}));
  // An object in place of a text must read as no source, not as an error.
  keyval::DBKeyVal(handle()).Store(kLastRestoreSourceConsoleKey, json{{"not", "text"}});
  EXPECT_EQ(json::parse(Do("GET", "/inheritance-info", manager_).body), json({{"sourceConsoleId", ""}}));

  r = Do("POST", "/decide-inheritance-complete", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"success", true}}));
  EXPECT_EQ(completions_, 1);
  // From here complete_all throws, so the same request now takes the error path and must also
  // leave a log line.
  fail_ = true;
  r = Do("POST", "/decide-inheritance-complete", manager_);
  EXPECT_EQ(r.status, 599);
  EXPECT_EQ(r.body, "task 1: update failed");
  EXPECT_TRUE(capture_.Contains("failed to complete all NCS inheritance: task 1: update failed"));
}

// The answers' exact bytes: the source console as the JSON library writes
// it, texts as they stand.
TEST_F(InheritanceTest, AnswerBytes) {
  if (IsSkipped()) return;
  struct Case {
    std::string method, path;
    // nullopt leaves the database as it is; it does not clear the entry.
    std::optional<json> stored;
    std::string body;
  };
  // The order matters: the first case expects an empty source and has to run before any case
  // stores one. The third shows that <, >, &, / and a non-ASCII letter pass through without
  // escapes.
  const Case cases[] = {
      {"GET", "/inheritance-info", std::nullopt, R"({"sourceConsoleId":""})"},
      {"GET", "/inheritance-info", json("console-7"), R"({"sourceConsoleId":"console-7"})"},
      {"GET", "/inheritance-info", json("a<b>&c/\u00e9"), "{\"sourceConsoleId\":\"a<b>&c/\u00e9\"}"},
      {"POST", "/decide-inheritance-complete", std::nullopt, R"({"success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.stored) keyval::DBKeyVal(handle()).Store(kLastRestoreSourceConsoleKey, *c.stored);
    auto r = Do(c.method, c.path, manager_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // Compared as raw text, since parsing would hide differences in escaping or spacing.
    EXPECT_EQ(r.body, c.body);
  }
}

// Covers the three ways Open refuses on both routes: a user who is not a manager, a check that
// throws, and a call with no user.
TEST_F(InheritanceTest, OthersAreRefused) {
  if (IsSkipped()) return;
  for (const char* path : {"/inheritance-info", "/decide-inheritance-complete"}) {
    const std::string method = std::string(path) == "/inheritance-info" ? "GET" : "POST";
    auto r = Do(method, path, member_);
    EXPECT_EQ(r.status, 599) << path;
    EXPECT_EQ(r.body, "no permission: operation is restricted to system managers only");
    r = Do(method, path, broken_);
    EXPECT_EQ(r.body, "directory is gone") << path;
    srv::Headers none;
    // The 403 in place of 599 shows that the anonymous call is answered without send_error.
    EXPECT_EQ(srv::testing::Do(server_->Port(), method, "/api/v2/remote-backup/ncs" + std::string(path), none, "").status,
              403);
  }
  EXPECT_TRUE(capture_.Contains("decideInheritanceComplete: check manager err: directory is gone"));
  // No refused call may reach complete_all, including those whose manager check threw.
  EXPECT_EQ(completions_, 0);
}

// The mismatch routes over real sockets, with an in-memory store.
class RestoreMismatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MismatchDeps d;
    d.log = capture_.Logger();
    d.get = [this] { return entries_; };
    // Returns the number of entries from before the clear, which the handler reports as
    // "resolved"; a second call returns 0.
    d.dismiss = [this] {
      const auto n = entries_.size();
      entries_.clear();
      return n;
    };
    api_ = std::make_shared<const RestoreMismatchAPI>(std::move(d));
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& g = engine_->Group("/api/v2/restore");
    // The handlers hold their own shared reference to the API object.
    g.GET("/mismatches", {[api = api_](GroupContext& c) { api->GetMismatches(c); }});
    g.POST("/mismatches/resolve", {[api = api_](GroupContext& c) { api->Resolve(c); }});
    server_ = std::make_unique<srv::testing::TestServer>(
        [this](srv::ResponseWriter& w, srv::Request& r) { engine_->ServeHTTP(w, r); });
  }
  srv::testing::ClientResponse Do(std::string_view method, const std::string& path, const std::string& body = "") {
    srv::Headers h;
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return srv::testing::Do(server_->Port(), method, "/api/v2/restore" + path, h, body);
  }

  vask::logger::testing::LogCapture capture_;
  // Used without a lock by the tests and the handler lambdas; the tests change it only between
  // requests, after Do has returned.
  std::vector<RestoreMismatch> entries_;
  std::shared_ptr<const RestoreMismatchAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

// Follows the entries from listing through refused requests to dismissal. The steps build on each
// other, so their order matters.
TEST_F(RestoreMismatchTest, ListsAndDismissesOnce) {
  EXPECT_EQ(json::parse(Do("GET", "/mismatches").body), json::array());
  model::SnapshotMismatchDetails d;
  d.drive_type = "shared";
  d.drive_id = model::Uuid::MustParse("6f1c1b36-8a55-4a46-9c2e-3a3c8c1e0b11");
  d.drive_name = "Team";
  d.snapshots.push_back({model::Uuid::MustParse("0b5b8c1e-3f3a-4c55-9d6c-2a1f7e9b4d10"),
                         model::Time(std::chrono::seconds(1'700'000'000))});
  entries_.push_back({"a1", "exceeds limit", d});
  // The first entry holds its own copy of d, so clearing the list affects only the second one,
  // which then has details but no snapshots.
  d.snapshots.clear();
  entries_.push_back({"a2", "exceeds limit", d});
  auto r = Do("GET", "/mismatches");
  ASSERT_EQ(r.status, 200);
  const json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], json({{"id", "a1"},
                           {"service", "snapshot"},
                           {"reason", "exceeds limit"},
                           {"snapshot",
                            {{"driveType", "shared"},
                             {"driveId", "6f1c1b36-8a55-4a46-9c2e-3a3c8c1e0b11"},
                             {"driveName", "Team"},
                             {"snapshots",
                              {{{"id", "0b5b8c1e-3f3a-4c55-9d6c-2a1f7e9b4d10"}, {"createdAt", "2023-11-14T22:13:20Z"}}}}}}}));
  // Null, not an empty array, for the entry with no snapshots.
  EXPECT_TRUE(list[1]["snapshot"]["snapshots"].is_null());

  struct Case {
    std::string body, msg;
    int status;
  };
  // One case for each check in Resolve: a missing action, an empty body, a service in the wrong
  // case and an unsupported action.
  for (const auto& c : std::vector<Case>{{R"({"service":"snapshot"})", "invalid request body", 400},
                                         {"", "invalid request body", 400},
                                         {R"({"service":"Snapshot","action":"dismiss"})", "unknown service", 400},
                                         {R"({"service":"snapshot","action":"drop"})",
                                          "unknown action for snapshot service", 400}}) {
    r = Do("POST", "/mismatches/resolve", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["err"], json({{"msg", c.msg}, {"code", "ErrBadRequest"}})) << c.body;
  }
  // None of the refused requests may have dismissed anything.
  EXPECT_EQ(entries_.size(), 2u);
  r = Do("POST", "/mismatches/resolve", R"({"service":"snapshot","action":"dismiss"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"resolved", 2}}));
  EXPECT_TRUE(capture_.Contains("security audit: restore mismatches resolved, service: snapshot, action: dismiss, count: 2"));
  // The same request again finds an empty store, so the count is 0 and the answer changes from 200
  // to 404.
  r = Do("POST", "/mismatches/resolve", R"({"service":"snapshot","action":"dismiss"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["err"], json({{"msg", "no pending mismatches for this service"}, {"code", "ErrNotFound"}}));
}

}  // namespace
}  // namespace sundrel::api::ncsapi
