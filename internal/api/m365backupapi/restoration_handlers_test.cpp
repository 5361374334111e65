/*
 * Tests the check of restore folder names directly, and the OneDrive restoration routes over HTTP
 * with restorations that really run in the service. The fixture puts the handlers behind a router
 * and a listening server; a test posts a restoration, waits for its final state and then reads the
 * list, the status or the error log. Some tests slow down or fail uploads to reach the running and
 * partly failed states. Others send bad input and check the message and that nothing was stored or
 * written.
 */
#include "internal/api/m365backupapi/restoration_handlers.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/protect/m365backup/browse/restore_testing.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::m365backupapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
using protect::m365backup::service::testing::Eventually;

// Each pair is a path and the expected message, with an empty message for a valid path. The two
// bytes of "\xc3\xa9" put the bar after them at position 2, which shows that positions count
// bytes. The lone 0xFF claims a longer character than the path holds and passes as an undecodable
// byte.
TEST(ValidateRestorePathTest, RefusesWhatIsNoSingleFolderName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Restored", ""},
      {std::string(255, 'a'), ""},
      {"caf\xc3\xa9", ""},
      {"bad\xff", ""},
      {std::string(256, 'a'), "folder name exceeds maximum length: 256 characters (max 255)"},
      {"a/b", "folder name contains invalid character '/' at position 1"},
      {"a\tb", "folder name contains invalid control character (0x09) at position 1"},
      {"\xc3\xa9|", "folder name contains invalid character '|' at position 2"},
      {"~x", "folder name cannot begin with tilde (~)"},
      {"x.", "folder name cannot end with period (.)"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(ValidateRestorePath(path).value_or(""), want) << path;
  }
}

// Builds on the restore fixture, which supplies the task, the items in "ids" and the helpers for
// uploads, and adds the API, the router and the server on top.
class RestorationAPITest : public protect::m365backup::browse::testing::RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    // A skip or failure in the base does not stop this function, and the service used below may
    // then not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    // The empty deleter leaves ownership with the fixture; otherwise the service would be deleted
    // twice.
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base, .service = shared_svc_, .provision_state = [](const std::string&) { return 2; }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    // The route table's group and guards.
    auto& group = engine_->Group("/api/v2/m365-backup").Group("/tasks/:taskId").Group("/onedrive/restorations");
    // Only the POST has the guard in front of its handler. The other routes check the task inside
    // the handler.
    group.POST("", {api_->TaskPoolReady(), api_->Handler(&M365BackupAPI::CreateOneDriveRestoration)});
    group.GET("", {api_->Handler(&M365BackupAPI::ListOneDriveRestorations)});
    group.PATCH("/:restorationId", {api_->Handler(&M365BackupAPI::CancelOneDriveRestoration)});
    group.GET("/:restorationId/errors", {api_->Handler(&M365BackupAPI::GetOneDriveRestorationErrors)});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
    // Can only be built here, because the task gets its id in the base's SetUp.
    path = "/api/v2/m365-backup/tasks/" + task.id + "/onedrive/restorations";
  }
  // Takes down the server before the engine and the API it calls, and all of them before the
  // service in the base class.
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    RestoreTest::TearDown();
  }

  vask::http::server::testing::ClientResponse Do(const std::string& method, const std::string& target,
                                                  const std::string& body = "") {
    return testing::DoJSON(server_->Port(), method, target, body);
  }
  // A valid body that restores one item from u1 to u1. Empty arguments leave their key out
  // entirely, which the handler treats as "not given".
  json Body(const std::string& item, const std::string& conflict, const std::string& restore_path = "") {
    // The inner braces around item make an array with one element, the form that itemIds needs.
    json b = {{"sourceEmail", "u1@a.example"}, {"targetEmail", "u1@a.example"}, {"version", "2"},
              {"itemIds", {item}}};
    if (!conflict.empty()) b["conflictResolution"] = conflict;
    if (!restore_path.empty()) b["restorePath"] = restore_path;
    return b;
  }
  // Checks the 201 without ending the test. If the body is not JSON the result is a discarded
  // value, and the caller's checks fail on it.
  json Created(const json& body) {
    auto r = Do("POST", path, body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string path;
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(RestorationAPITest, CreateListAndCancel) {
  // The answer is sent before the work is done: the status is "idle" and one item is counted but
  // none processed.
  json made = Created(Body(ids["keep.txt"], "skip"));
  EXPECT_EQ(made["status"], "idle");
  EXPECT_EQ(made["source"], (json{{"id", "u1"}, {"displayName", "Name u1"}, {"email", "u1@a.example"}}));
  EXPECT_EQ(made["target"]["id"], "u1");
  EXPECT_EQ(made["progress"], (json{{"totalItems", 1}, {"processedItems", 0}, {"failedItems", 0}}));
  EXPECT_FALSE(made.contains("scope"));
  EXPECT_FALSE(made["createdAt"].get<std::string>().empty());
  const std::string id = made["id"];
  // Waits for the end, because the list and the refused cancellation below rely on a finished
  // restoration.
  EXPECT_EQ(WaitFinal(id).status, model::RestorationStatus::kSucceeded);

  // A custom folder is restored with overwrite.
  json custom = Created(Body(ids["keep.txt"], "", "Restored"));
  // Read from the stored restoration and not from the answer, which does not contain these fields.
  // The body had no conflictResolution, so "overwrite" was filled in by the handler.
  EXPECT_EQ(Get(custom["id"]).conflict_resolution, "overwrite");
  EXPECT_EQ(Get(custom["id"]).restore_path, "Restored");
  WaitFinal(custom["id"]);

  auto list = Do("GET", path + "?includeScope=true");
  ASSERT_EQ(list.status, 200) << list.body;
  json all = json::parse(list.body);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], custom["id"]);  // newest first
  EXPECT_EQ(all[1]["status"], "succeeded");
  EXPECT_EQ(all[1]["scope"], (json{{"type", "single-item"}, {"userName", "Name u1"}, {"fileName", "keep.txt"}}));
  // Without includeScope the key is left out.
  EXPECT_FALSE(json::parse(Do("GET", path).body)[0].contains("scope"));
  // %20 is a space before an unknown id. The space is trimmed, the id matches nothing, and the
  // first id is still found.
  json picked = json::parse(Do("GET", path + "?ids=" + id + ",%20nope").body);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["id"], id);
  // A filter made of commas only selects nothing, while leaving the key out selects everything.
  EXPECT_TRUE(json::parse(Do("GET", path + "?ids=,,").body).empty());

  // A finished one cannot be cancelled; an unknown id is not found.
  auto again = Do("PATCH", path + "/" + id);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(testing::ErrMsg(again), "restoration cannot be cancelled");
  auto unknown = Do("PATCH", path + "/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(testing::ErrMsg(unknown), "restoration not found");
  // Hostile ids never reach a restoration: the router cleans or refuses
  // the path, or the handler finds nothing.
  for (const std::string bad : {"..", "%2e%2e%2f", "..%2fx", "a%2fb"}) {
    auto r = Do("PATCH", path + "/" + bad);
    // The 307 comes from the router, which redirects to a cleaned path; the 404 comes from the
    // router or the handler.
    EXPECT_TRUE(r.status == 404 || r.status == 307) << bad << " " << r.status;
  }
  // None of the refused requests changed the finished restoration.
  EXPECT_EQ(Get(id).status, model::RestorationStatus::kSucceeded);

  // A running one answers cancelled once it has ended.
  DelayUploads(800);
  json slow = Created(Body(ids["folder-0"], "overwrite"));
  // The status is polled until the work has begun, so that the cancellation meets a running
  // restoration and not one that is still idle.
  ASSERT_TRUE(Eventually([&] { return Get(slow["id"]).status == model::RestorationStatus::kInProgress; }));
  auto cancelled = Do("PATCH", path + "/" + slow["id"].get<std::string>());
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body)["status"], "cancelled");
  EXPECT_FALSE(json::parse(cancelled.body).contains("scope"));
}

// The bodies differ from a valid one in a single member or are no JSON object at all, so each
// message can be traced to one check.
TEST_F(RestorationAPITest, BadRequestsAnswerTheirMessages) {
  const json ok = Body(ids["keep.txt"], "skip");
  // Returns a changed copy of the valid body. A null value removes the key, so this helper cannot
  // send a literal null.
  auto with = [&](const char* key, json value) {
    json b = ok;
    if (value.is_null()) {
      b.erase(key);
    } else {
      b[key] = value;
    }
    return b.dump();
  };
  // The order of the handler's checks matters where two could apply. The valid body has "skip", so
  // adding the folder "Restored" fails on the strategy, while "a/b" fails earlier on the name. A
  // version of 2 without quotes already fails on its type, before "invalid version format" can
  // apply. json{1} is the array [1], so there the element's type is wrong and not the member's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "invalid request body"},
      {"[]", "invalid request body"},
      {with("itemIds", nullptr), "invalid request body"},
      {with("itemIds", json::array()), "invalid request body"},
      {with("itemIds", json{1}), "invalid request body"},
      {with("sourceEmail", ""), "invalid request body"},
      {with("version", 2), "invalid request body"},
      {with("restorePermissions", "yes"), "invalid request body"},
      {with("restorePath", "a/b"), "invalid restore path"},
      {with("restorePath", "~x"), "invalid restore path"},
      {with("restorePath", "x."), "invalid restore path"},
      {with("restorePath", std::string(256, 'x')), "invalid restore path"},
      {with("restorePath", "a\tb"), "invalid restore path"},
      {with("restorePath", "Restored"),
       "conflictResolution must be empty when restoring to custom path (overwrite strategy is used)"},
      {with("conflictResolution", "Overwrite"), "conflictResolution must be 'overwrite' or 'skip'"},
      {with("conflictResolution", nullptr), "conflictResolution must be 'overwrite' or 'skip'"},
      {with("version", "-1"), "invalid version format"},
      {with("version", "abc"), "invalid version format"},
      {with("itemIds", json{"../x"}), "invalid item id"},
      {with("itemIds", json{".."}), "invalid item id"},
      {with("itemIds", json{"a/b"}), "invalid item id"},
  };
  // Clears what the fixture has recorded so far, so that the check of Writes() below sees only the
  // requests of this test.
  standin.ClearRequests();
  for (const auto& [body, msg] : cases) {
    auto r = Do("POST", path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(testing::ErrMsg(r), msg) << body;
  }
  // Well-formed bodies that name an unknown user on either side get past the checks and fail in
  // the service, hence 404 and not 400.
  for (const char* who : {"sourceEmail", "targetEmail"}) {
    auto r = Do("POST", path, with(who, "u1@b.example"));
    EXPECT_EQ(r.status, 404) << who;
    EXPECT_EQ(testing::ErrMsg(r), "user not found");
  }
  // Neither a stored restoration nor a write remains after all the refused requests.
  EXPECT_TRUE(json::parse(Do("GET", path).body).empty());
  EXPECT_TRUE(Writes().empty());
  // A task that does not exist.
  auto none = Do("POST", "/api/v2/m365-backup/tasks/00000000-0000-0000-0000-000000000000/onedrive/restorations",
                 ok.dump());
  EXPECT_EQ(none.status, 404);
}

// A task or restoration id that is no UUID names nothing, as a well-formed
// unknown one does, on every route of the group.
TEST_F(RestorationAPITest, MalformedIdsAnswerAsUnknownOnes) {
  const std::string tasks = "/api/v2/m365-backup/tasks/";
  // A well-formed UUID that belongs to no task and no restoration, used in either place of the
  // path.
  const std::string unknown = "3c6e0b8a-9c2f-4d1e-8a7b-5f4e3d2c1b0a";
  const std::string body = Body(ids["keep.txt"], "skip").dump();
  struct Case {
    std::string method, target, body, msg;
  };
  // The first five targets fail on the task and the last four on the restoration. When both ids
  // are unknown the message is about the task, because it is looked up first.
  const std::vector<Case> cases = {
      {"POST", tasks + "not-a-uuid/onedrive/restorations", body, "task not found"},
      {"GET", tasks + "not-a-uuid/onedrive/restorations", "", "task not found"},
      {"GET", tasks + unknown + "/onedrive/restorations", "", "task not found"},
      {"PATCH", tasks + "not-a-uuid/onedrive/restorations/" + unknown, "", "task not found"},
      {"GET", tasks + "not-a-uuid/onedrive/restorations/" + unknown + "/errors", "", "task not found"},
      {"PATCH", path + "/not-a-uuid", "", "restoration not found"},
      {"PATCH", path + "/" + unknown, "", "restoration not found"},
      {"GET", path + "/not-a-uuid/errors", "", "restoration not found"},
      {"GET", path + "/" + unknown + "/errors", "", "restoration not found"},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(testing::ErrMsg(r), c.msg) << c.method << " " << c.target;
  }
}

TEST_F(RestorationAPITest, ErrorLogsAreServedFromTheirPoolOnly) {
  // Two failing files in the folder lead to a partial success, which gives the restoration an
  // error log.
  FailUpload("file-0-1.bin");
  FailUpload("file-0-4.bin");
  json made = Created(Body(ids["folder-0"], "overwrite"));
  const std::string id = made["id"];
  ASSERT_EQ(WaitFinal(id).status, model::RestorationStatus::kPartiallySuccessful);
  auto r = Do("GET", path + "/" + id + "/errors");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // Only the start of the name is compared, since the part after the user's name depends on when
  // the restoration ran. The space in "Name u1" must arrive as %20.
  EXPECT_TRUE(r.headers.Get("Content-Disposition").starts_with("attachment; filename*=utf-8''M365_Backup_Name%20u1_"))
      << r.headers.Get("Content-Disposition");
  EXPECT_NE(r.body.find("file-0-1.bin"), std::string::npos);
  EXPECT_NE(r.body.find("file-0-4.bin"), std::string::npos);
  vask::http::server::Headers range;
  // Both ends of a byte range are included, so 0-9 asks for ten bytes, which matches substr(0,
  // 10).
  range.Set("Range", "bytes=0-9");
  auto part = vask::http::server::testing::Do(server_->Port(), "GET", path + "/" + id + "/errors", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, r.body.substr(0, 10));
  vask::http::server::Headers since;
  // Sends back the date the server gave for the file; as the file has not changed since, the
  // answer is 304 without the log.
  since.Set("If-Modified-Since", r.headers.Get("Last-Modified"));
  EXPECT_EQ(vask::http::server::testing::Do(server_->Port(), "GET", path + "/" + id + "/errors", since).status, 304);

  // Under another task's path it does not exist.
  model::M365BackupTask other = Create("other");
  const std::string other_path = "/api/v2/m365-backup/tasks/" + other.id + "/onedrive/restorations/" + id;
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", other_path + "/errors"}, {"PATCH", other_path}}) {
    auto o = Do(method, target);
    EXPECT_EQ(o.status, 404) << target;
    EXPECT_EQ(testing::ErrMsg(o), "restoration not found");
  }

  // Without failed items there is no log.
  json clean = Created(Body(ids["keep.txt"], "skip"));
  WaitFinal(clean["id"]);
  auto none = Do("GET", path + "/" + clean["id"].get<std::string>() + "/errors");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(testing::ErrMsg(none), "no error file available");

  // The stored text is never opened: a restoration failed by a restart,
  // and one whose text names a file elsewhere, answer 404.
  const std::string outside = root + "/secret.txt";
  std::ofstream(outside) << "secret";
  // Copies a finished restoration so that its task and users are real. Only the id and the error
  // text change, and the request gets as far as opening the log.
  model::Restoration forged = Get(clean["id"]);
  forged.id = "forged";
  // The text is not empty, so the handler goes on to look for "forged.log" in the pool. That file
  // does not exist yet, which gives the first 404.
  forged.error = outside;
  store->CreateRestoration(forged);
  auto f = Do("GET", path + "/forged/errors");
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body.find("secret"), std::string::npos);
  // A link in place of the log is not followed.
  std::filesystem::create_symlink(outside, PoolPath() + "/.m365_backups/restore_error_logs/forged.log");
  auto l = Do("GET", path + "/forged/errors");
  EXPECT_EQ(l.status, 404);
  // Checked apart from the status, because a 404 alone would not show that the body is free of the
  // file's content.
  EXPECT_EQ(l.body.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
