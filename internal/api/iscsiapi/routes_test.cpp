// The iSCSI routes as the v2 route table registers them once the handlers
// are handed in, behind the real guards with the managers group in a real
// PostgreSQL; without the handlers the placeholders stay.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/api/iscsiapi/iscsiapi.h"
#include "internal/api/v2routes/v2routes.h"
#include "internal/model/store.h"
#include "orvane/auth/user.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::iscsiapi {
namespace {

using nlohmann::json;
namespace db = vask::database;
namespace srv = vask::http::server;

class ISCSIRouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = db::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    handle_ = temp_->Open();
    db_service_ = temp_->StartService();
    boss_ = NewUser("boss");
    ann_ = NewUser("ann");
    model::GroupsUsers mu{model::ManagerGroupID, model::Uuid::MustParse(boss_)};
    model::CreateGroupsUsers(*handle_, mu);
  }
  void TearDown() override {
    server_.reset();
    api_.reset();
    if (db_service_) db_service_->Stop();
    if (handle_) handle_->Close();
    temp_.reset();
  }

  std::string NewUser(const std::string& name) {
    model::User u;
    u.username = name;
    model::CreateUser(*handle_, u);
    return u.basic.id.String();
  }

  void Serve(bool with_handlers) {
    server_.reset();
    api_.reset();
    frame::Collaborators c;
    c.api_logger = log_.Logger();
    c.db_service = db_service_;
    c.hook_addr = "127.0.0.1:0";
    api_ = frame::New(std::move(c));
    guards::Guards g(api_->Base(), {.db_service = db_service_, .iscsi_supported = [] { return true; }});
    v2routes::Options o;
    if (with_handlers) o.iscsi = New({.base = api_->Base(), .service = iscsi::NewNoOpService()});
    frame::RegisterV2Handlers(
        *api_, [this](std::string_view, srv::Handler h) { mounted_ = std::move(h); }, json::object(),
        v2routes::Registrars(*api_, g, std::move(o)));
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      mounted_(w, r);
    });
  }

  std::pair<int, json> Do(const std::string& method, const std::string& target, const std::string& user) {
    srv::Headers h;
    if (!user.empty()) h.Set("X-UserId", user);
    auto r = srv::testing::Do(server_->Port(), method, target, h);
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::postgres::Service> db_service_;
  std::unique_ptr<frame::API> api_;
  srv::Handler mounted_;
  std::unique_ptr<srv::testing::TestServer> server_;
  std::string boss_, ann_;
};

TEST_F(ISCSIRouteTableTest, HandedInHandlersReplaceThePlaceholdersBehindTheSameGuards) {
  if (!temp_) return;
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    bool manager;
    int with, without;  // status with the handlers and without them
    std::string msg;    // the handlers' message
  } cases[] = {
      {"list, a manager", "GET", "/api/v2/iscsi/luns", true, 500, 501, "Failed to list LUNs"},
      {"bad id, a manager", "DELETE", "/api/v2/iscsi/luns/x", true, 400, 501, "invalid LUN id"},
      {"host group, a manager", "GET", "/api/v2/iscsi/host-groups/" + model::Uuid::NewRandom().String(), true, 500,
       501, "Failed to get host group"},
      {"not a manager", "GET", "/api/v2/iscsi/host-groups", false, 403, 403, "Forbidden"},
  };
  for (bool with : {true, false}) {
    Serve(with);
    for (const auto& c : cases) {
      auto [status, body] = Do(c.method, c.target, c.manager ? boss_ : ann_);
      EXPECT_EQ(status, with ? c.with : c.without) << c.what << (with ? " (handlers)" : " (placeholders)");
      if (with || status != 501) EXPECT_EQ(body["err"]["msg"], c.msg) << c.what;
    }
  }
}

}  // namespace
}  // namespace sundrel::api::iscsiapi
