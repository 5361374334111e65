#include "internal/api/m365backupapi/tenant_users_handlers.h"

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/protect/m365backup/service/service_testing.h"
#include "internal/protect/m365backup/store/task_db.h"
#include "internal/protect/m365backup/store/user_query.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::m365backupapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
namespace store = protect::m365backup::store;
using store::testing::kTenant;

const std::string kUsers = std::string("/api/v2/m365-backup/tenants/") + kTenant + "/users";

// Users (principal name = id + "@example.com"):
//   ann  tasks one and two: succeeded in one, failed in two (newest)
//   bob  task one: queued
//   cid  task one: partly successful with an error list; deleted
//   dee  no task
//   ula  task two: unlicensed
//   g1   a guest in task one
class TenantUsersTest : public svc::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddUsers({MakeUser("ann", "Ann"), MakeUser("bob", "Bob"), MakeUser("cid", "Cid"), MakeUser("dee", "Dee"),
              MakeUser("ula", "Ula"), MakeUser("g1", "Guest", "Guest")});
    one = Create("one");
    two = Create("two", "pool-2");
    one.schedule = protect::m365backup::schedule::Schedule{.type = "daily", .time = 120};
    store->UpdateTask(one);
    store::TaskDB(handle(), one.id).EnableUsers({"ann", "bob", "cid", "g1"});
    store::TaskDB(handle(), two.id).EnableUsers({"ann", "ula"});
    Set(one.id, "ann", "status = 3, item_count = 5, total_size = 900, updated_at = now() - interval '2 hours'");
    Set(two.id, "ann", "status = 4, last_error = 'throttled', updated_at = now() - interval '1 hour'");
    Set(one.id, "bob", "trigger_priority = 10");
    Set(one.id, "cid", "status = 3, error_count = 2, error_file_path = '/x/cid-drive-errors.log'");
    Set(two.id, "ula", "status = 4, last_error = 'unlicensed'");
    store->MarkUsersDeleted(kTenant, {"cid"});
    Set(one.id, "cid", "enabled = true");
    db().Exec("INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status, "
              "item_count, total_item_count, last_error) VALUES ($1::uuid, 1, 'ann', 1, 3, 4, 5, '')",
              {one.id});
    Serve();
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    ServiceTest::TearDown();
  }
  void Set(const std::string& task, const std::string& user, const std::string& assignments) {
    db().Exec("UPDATE m365_task_service_backup_states SET " + assignments +
                  " WHERE task_id = $1::uuid AND entity_id = $2",
              {task, user});
  }
  void Serve() {
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base,
                .service = shared_svc_,
                .provision_state = [](const std::string&) { return 2; },
                .service_paths = [this]() -> std::vector<std::string> {
                  if (paths_fail) throw vask::errors::Internal("no paths");
                  return {PoolPath("pool-1"), PoolPath("pool-2")};
                }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& m365 = engine_->Group("/api/v2/m365-backup");
    m365.GET("/tenants/:tenantID/users", {api_->Handler(&M365BackupAPI::GetTenantUsers)});
    m365.POST("/debug/console-restore", {api_->Handler(&M365BackupAPI::TriggerConsoleRestore)});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
  }
  vask::http::server::testing::ClientResponse Do(std::string_view method, std::string_view target) {
    return testing::DoJSON(server_->Port(), method, target);
  }
  json Get(const std::string& query) {
    auto r = Do("GET", kUsers + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  static std::vector<std::string> Ids(const json& answer) {
    std::vector<std::string> out;
    for (const auto& u : answer["users"]) out.push_back(u["id"]);
    return out;
  }
  static json Entry(const json& answer, const std::string& id) {
    for (const auto& u : answer["users"]) {
      if (u["id"] == id) return u;
    }
    return nullptr;
  }

  model::M365BackupTask one, two;
  std::atomic<bool> paths_fail{false};
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(TenantUsersTest, FiltersOrdersAndPages) {
  using V = std::vector<std::string>;
  struct Case {
    std::string query;
    V want;
  };
  const std::vector<Case> cases = {
      {"", V{"ann", "bob", "cid", "dee", "ula"}},
      {"?offset=1&limit=2", V{"bob", "cid"}},
      {"?orderBy=name%20DESC", V{"ula", "dee", "cid", "bob", "ann"}},
      {"?orderBy=name%20dEsC&limit=1", V{"ula"}},
      {"?orderBy=task%20desc&limit=1", V{"dee"}},
      {"?orderBy=task&limit=1", V{"ann"}},
      {"?status=failed,unlicensed", V{"ann", "ula"}},
      {"?status=queued", V{"bob"}},
      {"?status=partialSuccess", V{"cid"}},
      {"?status=bogus", V{}},
      {"?taskAssignment=unassigned", V{"dee"}},
      {"?taskAssignment=assigned&taskId=" + std::string(), V{"ann", "bob", "cid", "ula"}},
      {"?storagePoolId=pool-2&taskAssignment=assigned", V{"ann", "ula"}},
      {"?deleted=deleted", V{"cid"}},
      {"?deleted=active&limit=2", V{"ann", "bob"}},
      {"?deleted=gone", V{"ann", "bob", "cid", "dee", "ula"}},
      {"?keyword=Ul", V{"ula"}},
      // The tenant's sync fails here (no credential); the list answers.
      {"?sync=true", V{"ann", "bob", "cid", "dee", "ula"}},
  };
  for (const Case& c : cases) {
    json answer = Get(c.query);
    EXPECT_EQ(Ids(answer), c.want) << c.query;
    EXPECT_FALSE(answer.contains("deltaToken")) << c.query;
  }
  EXPECT_EQ(Get("?limit=1")["count"], 5);
  EXPECT_EQ(Get("?status=failed,unlicensed")["count"], 2);
  json one_task = Get("?taskId=" + one.id + "&taskAssignment=assigned");
  EXPECT_EQ(Ids(one_task), (V{"ann", "bob", "cid"}));
  ASSERT_EQ(Entry(one_task, "ann")["tasks"].size(), 1u);
}

TEST_F(TenantUsersTest, EntriesCarryStatusCloudCopyAndErrorList) {
  json answer = Get("");
  json ann = Entry(answer, "ann");
  EXPECT_EQ(ann["name"], "Ann");
  EXPECT_EQ(ann["email"], "ann@example.com");
  EXPECT_FALSE(ann.contains("deleted"));
  ASSERT_EQ(ann["tasks"].size(), 2u);
  json in_one = ann["tasks"][0];
  EXPECT_EQ(in_one["id"], one.id);
  EXPECT_EQ(in_one["name"], "one");
  EXPECT_EQ(in_one["backupStatus"]["status"], "success");
  EXPECT_EQ(in_one["backupStatus"]["enabled"], true);
  EXPECT_TRUE(in_one["backupStatus"]["errorCode"].is_null());
  EXPECT_EQ(in_one["backupStatus"]["backupItemCount"], 5);
  EXPECT_EQ(in_one["backupStatus"]["dataSize"], 900);
  EXPECT_TRUE(in_one["backupStatus"]["nextBackup"].is_string());  // the task has a schedule
  EXPECT_EQ(in_one["ncsBackupStatus"],
            (json{{"status", "success"}, {"backupItemCount", 4}, {"totalItemCount", 5}, {"errorCode", ""}}));
  json in_two = ann["tasks"][1];
  EXPECT_EQ(in_two["backupStatus"]["status"], "failed");
  EXPECT_EQ(in_two["backupStatus"]["errorCode"], "throttled");
  EXPECT_TRUE(in_two["backupStatus"]["nextBackup"].is_null());
  EXPECT_FALSE(in_two.contains("ncsBackupStatus"));

  json cid = Entry(answer, "cid");
  EXPECT_EQ(cid["deleted"], true);
  EXPECT_EQ(cid["tasks"][0]["backupStatus"]["status"], "partialSuccess");
  EXPECT_EQ(cid["tasks"][0]["backupStatus"]["errorListPath"], one.id + "/cid-drive.log");
  EXPECT_EQ(Entry(answer, "ula")["tasks"][0]["backupStatus"]["status"], "unlicensed");
  EXPECT_EQ(Entry(answer, "bob")["tasks"][0]["backupStatus"]["status"], "queued");
  EXPECT_FALSE(Entry(answer, "dee").contains("tasks"));
  EXPECT_TRUE(Entry(answer, "g1").is_null());
}

TEST_F(TenantUsersTest, BadQueriesAnswer400) {
  struct Case {
    std::string query;
    std::string msg;
  };
  const std::string token = EncodeDeltaToken(TenantUserQuery{.delta = true});
  json not_a_query = {{"sync", false}};
  TenantUserQuery negative{.delta = true};
  negative.limit = -1;
  for (const Case& c : std::vector<Case>{
           {"?limit=abc", "invalid query parameters"},
           {"?sync=maybe", "invalid query parameters"},
           {"?offset=-1", "invalid query parameters"},
           {"?limit=-5", "invalid query parameters"},
           {"?orderBy=size", "invalid orderBy"},
           {"?orderBy=%20desc", "invalid orderBy"},
           {"?taskAssignment=some", "invalid taskAssignment value"},
           {"?deltaToken=not-a-token!", "invalid deltaToken"},
           {"?deltaToken=" + std::string(5000, 'A'), "invalid deltaToken"},
           {"?deltaToken=" + Gob64Encode(not_a_query), "invalid deltaToken"},
           {"?deltaToken=" + Gob64Encode(ToJSON(negative)), "invalid deltaToken"},
           {"?deltaToken=" + token + "&deltaWait=5s", "invalid deltaWait parameter"},
           {"?deltaToken=" + token + "&deltaWait=3m", "invalid deltaWait parameter"},
           {"?deltaToken=" + token + "&deltaWait=-30s", "invalid deltaWait parameter"},
           {"?deltaToken=" + token + "&deltaWait=abc", "invalid deltaWait format"},
           {"?deltaToken=" + token + "&deltaWait=", "invalid deltaWait format"},
       }) {
    auto r = Do("GET", kUsers + c.query);
    EXPECT_EQ(r.status, 400) << c.query.substr(0, 80);
    EXPECT_EQ(testing::ErrMsg(r), c.msg) << c.query.substr(0, 80);
  }
}

TEST_F(TenantUsersTest, LimitIsCappedAtOneThousand) {
  std::vector<model::User> many;
  for (int i = 0; i < 1005; ++i) many.push_back(MakeUser(fmt::format("m{:04}", i), "M"));
  AddUsers(many);
  json answer = Get("?limit=5000");
  EXPECT_EQ(answer["users"].size(), 1000u);
  EXPECT_EQ(answer["count"], 1010);
}

TEST_F(TenantUsersTest, ChangeFeedReturnsWhatChangedSinceItsToken) {
  json first = Get("?delta=true&limit=2");
  EXPECT_EQ(Ids(first), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(first["count"], 5);
  ASSERT_TRUE(first["deltaToken"].is_string());
  std::optional<TenantUserQuery> start = DecodeDeltaToken(first["deltaToken"].get<std::string>());
  ASSERT_TRUE(start);
  EXPECT_EQ(start->delta_version, store::GetMaxUserChangeVersion(db(), vask::ctx::Background()));
  EXPECT_EQ(start->limit, 2);

  // Nothing changed: an empty list and a token of the same content.
  json none = Get("?deltaToken=" + first["deltaToken"].get<std::string>() + "&keyword=ignored");
  EXPECT_TRUE(none["users"].empty());
  EXPECT_FALSE(none.contains("count"));
  EXPECT_EQ(DecodeDeltaToken(none["deltaToken"].get<std::string>()), start);

  store->SyncUsers(kTenant, {MakeUser("dee", "Dee 2")}, false);
  store->SyncUsers(kTenant, {MakeUser("g1", "Guest 2", "Guest")}, false);
  store->SyncUsers(kTenant, {MakeUser("ann", "Ann 2")}, false);
  store->SyncUsers(kTenant, {MakeUser("bob", "Bob 2")}, false);
  json changed = Get("?deltaToken=" + first["deltaToken"].get<std::string>());
  EXPECT_EQ(Ids(changed), (std::vector<std::string>{"dee", "ann"}));  // change order, two a page, no guest
  json rest = Get("?deltaToken=" + changed["deltaToken"].get<std::string>());
  EXPECT_EQ(Ids(rest), std::vector<std::string>{"bob"});
  EXPECT_TRUE(Get("?deltaToken=" + rest["deltaToken"].get<std::string>())["users"].empty());
}

TEST_F(TenantUsersTest, LongPollAnswersAChangeWithinAboutTwoSeconds) {
  const std::string token = Get("?delta=true")["deltaToken"];
  auto answer =
      std::async(std::launch::async, [&] { return Do("GET", kUsers + "?deltaToken=" + token + "&deltaWait=30s"); });
  std::this_thread::sleep_for(500ms);
  const auto changed_at = std::chrono::steady_clock::now();
  store->SyncUsers(kTenant, {MakeUser("dee", "Dee 3")}, false);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 3s);
  auto r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Ids(json::parse(r.body)), std::vector<std::string>{"dee"});
}

TEST_F(TenantUsersTest, LongPollWithoutChangeAnswersAtItsDeadline) {
  const std::string token = Get("?delta=true")["deltaToken"];
  const auto start = std::chrono::steady_clock::now();
  json answer = Get("?deltaToken=" + token + "&deltaWait=10s");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 14s);
  EXPECT_TRUE(answer["users"].empty());
  EXPECT_EQ(DecodeDeltaToken(answer["deltaToken"].get<std::string>()), DecodeDeltaToken(token));
}

TEST_F(TenantUsersTest, ConsoleRestoreRebuildsEveryPoolsTasks) {
  db().Exec("DELETE FROM m365_backup_tasks");
  EXPECT_EQ(Do("POST", "/api/v2/m365-backup/debug/console-restore").status, 204);
  EXPECT_EQ(store->GetTask(one.id).name, "one");
  EXPECT_EQ(store->GetTask(two.id).name, "two");
  paths_fail = true;
  EXPECT_EQ(Do("POST", "/api/v2/m365-backup/debug/console-restore").status, 500);
}

TEST(TenantUsersFormsTest, DurationsAndStatusNames) {
  struct D {
    const char* in;
    std::optional<std::chrono::nanoseconds> out;
  };
  for (const D& d : {D{"45s", 45s}, D{"1m30s", 90s}, D{"2m", 120s}, D{"1.5h", 90min}, D{"300ms", 300ms},
                     D{"10s", 10s}, D{"0", 0s}, D{"-5s", -5s}, D{"abc", std::nullopt}, D{"5", std::nullopt},
                     D{"", std::nullopt}, D{"5s3", std::nullopt}, D{".s", std::nullopt}, D{"1d", std::nullopt}}) {
    EXPECT_EQ(ParseDuration(d.in), d.out) << d.in;
  }
  struct S {
    std::function<void(model::BackupState&)> set;
    const char* name;
  };
  for (const S& s : {S{[](auto& b) { b.data_deleting = true; b.trigger_priority = 10; }, "dataDeleting"},
                     S{[](auto& b) { b.trigger_priority = 1; b.status = model::Status::kSucceeded; }, "queued"},
                     S{[](auto& b) { b.status = model::Status::kSucceeded; }, "success"},
                     S{[](auto& b) { b.status = model::Status::kInProgress; }, "inProgress"},
                     S{[](auto& b) { b.status = model::Status::kSucceeded; b.error_count = 1; }, "partialSuccess"},
                     S{[](auto& b) { b.status = model::Status::kFailed; b.last_error = "unlicensed"; }, "unlicensed"},
                     S{[](auto& b) { b.status = model::Status::kFailed; }, "failed"},
                     S{[](auto&) {}, "noBackupYet"},
                     S{[](auto& b) { b.status = model::Status::kCancelled; }, "unknown"}}) {
    model::BackupState b;
    s.set(b);
    EXPECT_EQ(TenantUserStatusName(b), s.name);
  }
  EXPECT_EQ(CloudStatusName(static_cast<model::Status>(6)), "inProgress");
  EXPECT_EQ(CloudStatusName(static_cast<model::Status>(5)), "failed");
  EXPECT_EQ(CloudStatusName(static_cast<model::Status>(9)), "");
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
