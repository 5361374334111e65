/*
 * Tests the OneDrive browse routes over HTTP against a backup made twice, and the helpers behind
 * them as plain functions. For the routes, a fixture builds the API on the service of its base
 * class, mounts the handlers behind their guards in a router engine and puts a test server in
 * front. Requests then pass through the server, the engine, the guards and the handler, and the
 * tests check status, JSON and in places the exact bytes. The later tests need no server: they
 * feed small hand-made items, parent maps and texts straight to the helpers.
 */
#include "internal/api/m365backupapi/browse_handlers.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/protect/m365backup/browse/browse_testing.h"
#include "internal/protect/m365backup/onedrive/database.h"
#include "internal/protect/m365backup/service/task.h"
#include "proto/fileactivity/drives.pb.h"
#include "vask/encoding/base64.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
namespace svc = protect::m365backup::service;
namespace od = protect::m365backup::onedrive;

// Each test gets its own backup, API and server. Version 1 holds "gone.txt" at the top and version
// 2 no longer does, which is what tells the two versions apart in the tests.
class BrowseAPITest : public protect::m365backup::browse::testing::BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before anything is built on top.
    if (IsSkipped() || HasFatalFailure()) return;
    BackUpTwice();
    // Same rule for a fatal failure inside BackUpTwice: without this return, the setup would go on
    // without a finished backup.
    if (HasFatalFailure()) return;
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    // The base fixture owns the service, so this shared_ptr gets a deleter that does nothing; the
    // default one would delete the object a second time. The service has to outlive api_.
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base, .service = shared_svc_, .provision_state = [](const std::string&) { return 2; }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    // The route table's groups and guards.
    auto& m365 = engine_->Group("/api/v2/m365-backup");
    auto& onedrive = m365.Group("/tasks/:taskId").Group("/users/:userId/onedrive");
    // The two guards stand before the handler in the chain, so a request they refuse never reaches
    // it. The locked-pool test depends on this order.
    auto guarded = [&](BackupMethod method) {
      return vask::http::router::GroupChain{api_->TaskPoolReady(), api_->EncryptionLock(), api_->Handler(method)};
    };
    onedrive.GET("", guarded(&M365BackupAPI::GetOneDriveInfo));
    auto& version = onedrive.Group("/versions/:version");
    version.GET("/files", guarded(&M365BackupAPI::ListOneDriveFiles));
    version.GET("/files/:itemId", guarded(&M365BackupAPI::GetOneDriveFileInfo));
    auto& users = m365.Group("/users/:userId");
    // These paths have no :taskId, so the task guards are left off. Both lead to the same handler.
    users.GET("/versions", {api_->Handler(&M365BackupAPI::GetOneDriveUserVersions)});
    users.GET("/onedrive/versions", {api_->Handler(&M365BackupAPI::GetOneDriveUserVersions)});
    // The lambda reaches engine_ through this, so the engine has to exist for as long as the
    // server runs.
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
    base_path = "/api/v2/m365-backup/tasks/" + task.id + "/users/u1/onedrive";
  }
  // Takes things down in the reverse order of building: the server calls into the engine, the
  // engine's chains into the API, and the API into the base fixture's service.
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    BrowseTest::TearDown();
  }

  vask::http::server::testing::ClientResponse Get(const std::string& target) {
    return testing::DoJSON(server_->Port(), "GET", target);
  }
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. With exceptions off, a body that is not JSON parses to a discarded value instead of
  // throwing.
  json GetOK(const std::string& target) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Keeps the order of the listing, so comparing names checks the sorting as well.
  static std::vector<std::string> Names(const json& listing) {
    std::vector<std::string> out;
    for (const auto& f : listing["files"]) out.push_back(f["name"]);
    return out;
  }

  std::string base_path;
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(BrowseAPITest, InfoListingsAndPages) {
  json info = GetOK(base_path);
  EXPECT_EQ(info["id"], "u1");
  EXPECT_EQ(info["email"], "u1@a.example");
  ASSERT_EQ(info["versions"].size(), 2u);
  EXPECT_EQ(info["versions"][0]["version"], "2");
  EXPECT_EQ(info["versions"][1]["version"], "1");
  // Version times carry whole seconds, so no fraction may appear in them.
  EXPECT_EQ(info["versions"][0]["createdAt"].get<std::string>().find('.'), std::string::npos);
  EXPECT_FALSE(info.contains("deleted"));

  // Already in byte order, which is also what the default order by name gives.
  const std::vector<std::string> v1 = {"folder-0", "folder-1", "folder-2", "gone.txt", "keep.txt"};
  EXPECT_EQ(Names(GetOK(base_path + "/versions/1/files")), v1);
  const std::vector<std::string> v2 = {"folder-0", "folder-1", "folder-2", "keep.txt"};
  const json root = GetOK(base_path + "/versions/2/files/root");
  for (const std::string parent : {"root", "", root["itemId"].get<std::string>().c_str()}) {
    EXPECT_EQ(Names(GetOK(base_path + "/versions/2/files?parentId=" + parent)), v2) << parent;
  }
  // Five entries by twos: 2, 2, 1, the last without a token.
  std::vector<std::string> paged;
  std::string token;
  std::vector<std::size_t> sizes;
  // The first round sends an empty nextToken, which the handler treats as no token, so one request
  // form serves all pages.
  do {
    json page = GetOK(base_path + "/versions/1/files?limit=2&orderBy=name&nextToken=" + token);
    sizes.push_back(page["files"].size());
    for (const auto& n : Names(page)) paged.push_back(n);
    token = page["nextToken"];
    // Bounds the loop: if the tokens never ran out, the test would fail here instead of running
    // forever.
    ASSERT_LE(sizes.size(), 3u);
  } while (!token.empty());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(paged, v1);
  // A token with limit=0 pages with the token's limit; no token with 0 fails.
  json first = GetOK(base_path + "/versions/1/files?limit=2");
  // The first page ended at "folder-1" with a limit of 2, so the token brings both the place and
  // the page size: the next two names follow.
  json second = GetOK(base_path + "/versions/1/files?limit=0&nextToken=" + first["nextToken"].get<std::string>());
  EXPECT_EQ(Names(second), (std::vector<std::string>{"folder-2", "gone.txt"}));
  // Another order's token is refused.
  json by_size = GetOK(base_path + "/versions/1/files?limit=2&orderBy=size");
  // The token is sound in itself and only belongs to the order by size, so the refusal can come
  // from nothing but the comparison of the order texts.
  auto mismatch = Get(base_path + "/versions/1/files?orderBy=name&nextToken=" + by_size["nextToken"].get<std::string>());
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(testing::ErrMsg(mismatch), "orderBy parameter mismatch with next token");

  // Filters and order.
  EXPECT_EQ(Names(GetOK(base_path + "/versions/1/files?search=KEEP")), (std::vector<std::string>{"keep.txt"}));
  EXPECT_TRUE(GetOK(base_path + "/versions/1/files?types=")["files"].empty());
  EXPECT_EQ(Names(GetOK(base_path + "/versions/1/files?types=folder")).size(), 3u);
  // Ascending isDir puts folders first, so "desc" puts the two files first; the second key then
  // reverses the names within each group. The capital DESC shows that letter case does not count.
  EXPECT_EQ(Names(GetOK(base_path + "/versions/1/files?orderBy=isDir%20desc,name%20DESC")),
            (std::vector<std::string>{"keep.txt", "gone.txt", "folder-2", "folder-1", "folder-0"}));
  // The unknown field is dropped and the names alone decide, with no error to the client.
  EXPECT_EQ(Names(GetOK(base_path + "/versions/1/files?orderBy=foo")), v1);
  // A version without a local backup lists nothing.
  EXPECT_TRUE(GetOK(base_path + "/versions/7/files")["files"].empty());
}

TEST_F(BrowseAPITest, BadRequestsAnswerTheirMessages) {
  // Proper base64, so the decoding step passes. The three bytes all have the varint continuation
  // bit set, so the protobuf parser meets a field tag that never ends and refuses it.
  const std::string fake = vask::encoding::Base64Encode("\xff\xff\xff", vask::encoding::Base64Alphabet::kURLSafe);
  // The cases follow the handler's checks from version through limit and token to the ids. "..x"
  // has a valid form and so gets as far as the lookup, which answers 404 where ".." gets 400. The
  // last two ask for real items at versions that do not hold them: "gone.txt" at version 2, and
  // "keep.txt" at version 9, which has no backup.
  const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases = {
      {"/versions/-1/files", {400, "invalid version"}},
      {"/versions/x/files", {400, "invalid version"}},
      {"/versions/18446744073709551616/files", {400, "invalid version"}},
      {"/versions/1/files?limit=abc", {400, "invalid query parameters"}},
      {"/versions/1/files?limit=-1", {400, "limit must be greater than 0"}},
      {"/versions/1/files?limit=0", {400, "limit must be greater than 0"}},
      {"/versions/1/files?nextToken=abc", {400, "invalid next token encoding"}},
      {"/versions/1/files?nextToken=" + fake, {400, "invalid next token"}},
      {"/versions/1/files?parentId=..", {400, "invalid item id"}},
      {"/versions/1/files/a%20b", {400, "invalid item id"}},
      {"/versions/1/files/..x", {404, "item not found"}},
      {"/versions/2/files/" + ids["gone.txt"], {404, "item not found"}},
      {"/versions/9/files/" + ids["keep.txt"], {404, "item not found"}},
  };
  for (const auto& [path, want] : cases) {
    auto r = Get(base_path + path);
    EXPECT_EQ(r.status, want.first) << path << " " << r.body;
    EXPECT_EQ(testing::ErrMsg(r), want.second) << path;
  }
  // Users outside the task's tenant or unfit for a file name.
  // Nothing is made for them, in the task folder or beside it.
  auto count = [&](const std::string& dir) {
    return std::distance(std::filesystem::recursive_directory_iterator(dir),
                         std::filesystem::recursive_directory_iterator());
  };
  const std::string pool_dir = PoolPath(task.storage_pool_id);
  // Taken before the requests, so that equality afterwards shows that none of them left a file or
  // folder behind.
  const auto before = count(pool_dir);
  // The escapes stand for dots and slashes: "%2e%2e" is "..", "a%2Fb" is "a/b". Each user is tried
  // on the info, listing and item routes.
  for (const std::string user : {"nobody", "%2e%2e", "..", "a%2Fb", "..x%2F", "%2e%2e%2fx"}) {
    for (const std::string tail : {"", "/versions/1/files", "/versions/1/files/root"}) {
      auto r = Get("/api/v2/m365-backup/tasks/" + task.id + "/users/" + user + "/onedrive" + tail);
      EXPECT_EQ(r.status, 404) << user << tail << " " << r.body;
      // Escaped slashes split the path and match no route.
      const std::string msg = testing::ErrMsg(r);
      EXPECT_TRUE(msg == "user not found" || msg == "404 page not found") << user << tail << " " << msg;
    }
  }
  EXPECT_EQ(count(pool_dir), before);
  // The user exists, but the task is opened before the user is looked up, so the message speaks of
  // the task.
  auto missing_task = Get("/api/v2/m365-backup/tasks/00000000-0000-0000-0000-000000000009/users/u1/onedrive");
  EXPECT_EQ(missing_task.status, 404);
  EXPECT_EQ(testing::ErrMsg(missing_task), "task not found");
}

TEST_F(BrowseAPITest, ItemInfoWithBreadcrumbAndTypes) {
  json file = GetOK(base_path + "/versions/2/files/" + ids["file-1-2.bin"]);
  const std::vector<std::string> keys = {"itemId",     "name",    "extension", "isFile",   "isDir",
                                         "size",       "birthTime", "modifyTime", "type",   "version",
                                         "fullpath",   "parentIds", "hasThumbnail", "hasPreview", "hasStreaming"};
  std::vector<std::string> got;
  for (auto it = file.begin(); it != file.end(); ++it) got.push_back(it.key());
  // nlohmann::json sorts keys: compare as sets, the order is checked below.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Asked for again as raw text, because the parsed value no longer knows the order in which the
  // members were sent.
  auto r = Get(base_path + "/versions/2/files/" + ids["file-1-2.bin"]);
  EXPECT_LT(r.body.find("\"fullpath\""), r.body.find("\"parentIds\""));
  EXPECT_LT(r.body.find("\"parentIds\""), r.body.find("\"hasThumbnail\""));
  EXPECT_EQ(file["extension"], "bin");
  EXPECT_EQ(file["fullpath"], "/folder-1/file-1-2.bin");
  // Top folder first, the item itself last, and no root.
  EXPECT_EQ(file["parentIds"], (json{ids["folder-1"], ids["file-1-2.bin"]}));
  EXPECT_EQ(file["size"], 1000);
  EXPECT_EQ(file["version"], "1");  // stored at version 1, unchanged since
  EXPECT_FALSE(file.contains("numTypes"));

  json folder = GetOK(base_path + "/versions/2/files/" + ids["folder-1"]);
  EXPECT_EQ(folder["type"], "folder");
  EXPECT_EQ(folder["extension"], "");
  EXPECT_EQ(folder["fullpath"], "/folder-1");
  // One string in braces makes an array of one element, not a plain string.
  EXPECT_EQ(folder["parentIds"], (json{ids["folder-1"]}));
  // The counts are split by type, so their sum is the number of direct children whatever their
  // types are.
  std::int64_t children = 0;
  for (const auto& [k, v] : folder["numTypes"].items()) children += v.get<std::int64_t>();
  EXPECT_EQ(children, 6);

  json root = GetOK(base_path + "/versions/2/files/root");
  // The root has no parent path and no parent, which leaves both the full path and the breadcrumb
  // empty.
  EXPECT_EQ(root["fullpath"], "");
  EXPECT_EQ(root["parentIds"], json::array());
  EXPECT_EQ(root["numTypes"]["folder"], 3);
  // No local backup at that version: the placeholder root.
  json placeholder = GetOK(base_path + "/versions/9/files/root");
  EXPECT_EQ(placeholder["itemId"], "root");
  EXPECT_EQ(placeholder["isDir"], true);
  EXPECT_EQ(placeholder["birthTime"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(placeholder.contains("numTypes"));
  // That answer to the byte.
  auto exact = Get(base_path + "/versions/9/files/root");
  EXPECT_EQ(exact.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Comparing the whole body fixes what the parsed checks cannot: the order of the members, the
  // version as a string, the empty array, and nothing before or after the object.
  EXPECT_EQ(exact.body,
            R"({"itemId":"root","name":"root","extension":"","isFile":false,"isDir":true,"size":0,)"
            R"("birthTime":"0001-01-01T00:00:00Z","modifyTime":"0001-01-01T00:00:00Z","type":"folder","version":"0",)"
            R"("fullpath":"","parentIds":[],"hasThumbnail":false,"hasPreview":false,"hasStreaming":false})");
}

TEST_F(BrowseAPITest, AParentCycleInTheIndexEndsTheBreadcrumb) {
  // Two folders recorded at version 2 as each other's parent.
  auto db = od::Database::Open(svc->OpenTask(task.id)->GetUserBackupDatabasePath(kUser,
                                                                              protect::m365backup::model::M365Service::kDrive));
  // Each round records one folder at version 2 with the other as its parent, so the two rows
  // together close the loop.
  for (const auto& [child, parent] : {std::pair{"folder-0", "folder-1"}, std::pair{"folder-1", "folder-0"}}) {
    od::ItemVersion row{.item_id = ids[child], .version = 2, .change_type = 3, .parent_id = ids[parent],
                        .item_type = static_cast<std::int64_t>(od::ItemType::kFolder)};
    db->SaveItem({.item_id = ids[child], .version = 2}, row);
  }
  // Closed before the request, so that the rows are in place when the handler reads the database.
  db->Close();
  json file = GetOK(base_path + "/versions/2/files/" + ids["file-0-1.bin"]);
  // The walk goes from the file to folder-0, to folder-1 and back to folder-0, where the repeated
  // id ends it. Three ids were gathered by then, and turned round they put folder-1 first.
  EXPECT_EQ(file["parentIds"], (json{ids["folder-1"], ids["folder-0"], ids["file-0-1.bin"]}));
}

TEST_F(BrowseAPITest, AnEncryptedTaskOfALockedPoolIsRefusedBeforeAnyRead) {
  auto enc = Create("enc", "pool-1", /*encrypted=*/true);
  // Locks the pool of the new task by its id; the task is encrypted, which is the other half of
  // the condition in this test's name.
  keys->locked.insert("pool-1");
  const std::string base = "/api/v2/m365-backup/tasks/" + enc.id + "/users/u1/onedrive";
  for (const std::string tail : {"", "/versions/1/files", "/versions/1/files/root"}) {
    auto r = Get(base + tail);
    EXPECT_EQ(r.status, 403) << tail << " " << r.body;
    // Read as a whole rather than through ErrMsg, since the pool id stands beside the "err" object
    // and not inside it.
    const json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["err"]["code"], "ErrStoragePoolLocked") << r.body;
    EXPECT_EQ(body["storagePoolId"], "pool-1") << r.body;
  }
  // The user's database file would be the trace of a handler that had begun to read; its absence
  // shows that the guard answered first.
  EXPECT_FALSE(std::filesystem::exists(TaskDir(enc) + "/users/u1-drive.db"));
}

TEST_F(BrowseAPITest, UserVersionsOnBothRoutes) {
  // Both routes must give the same content, newest version first.
  for (const std::string path : {"/versions", "/onedrive/versions"}) {
    json out = GetOK("/api/v2/m365-backup/users/u1" + path);
    EXPECT_EQ(out["status"], "ok");
    ASSERT_EQ(out["versions"].size(), 2u) << path;
    EXPECT_EQ(out["versions"][0]["version"], "2");
    EXPECT_EQ(out["versions"][0]["taskId"], task.id);
    EXPECT_EQ(out["versions"][0]["taskName"], "task");
    EXPECT_EQ(out["versions"][0]["storageTargets"], json{"local"});
  }
  // Unlike the routes below a task, this one answers 200 for an unknown user, with an empty list.
  auto nobody = Get("/api/v2/m365-backup/users/nobody/versions");
  EXPECT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(nobody.body, R"({"status":"ok","versions":[]})");
}

// ---- pure pieces ----

od::ItemDetail Item(std::string name, bool folder, std::string parent_path = "") {
  od::ItemDetail d;
  // Has to come before the next statement, which moves the name away.
  d.item_id = "id-" + name;
  d.name = std::move(name);
  d.is_folder = folder;
  d.is_file = !folder;
  d.parent_path = std::move(parent_path);
  return d;
}

TEST(FileResponseTest, ExtensionTypeAndFullPath) {
  struct Case {
    od::ItemDetail d;
    std::string ext, type, path;
  };
  // Each case is an item with the extension, type and path expected of it. The folder "photos.zip"
  // has no extension yet takes its type from its name. "Report.PDF" keeps its capitals in the
  // extension but not in the type. "/elsewhere" lacks the drive prefix and stays whole, and "dir"
  // without a parent path has no full path.
  const std::vector<Case> cases = {
      {Item("photos.zip", true, "/drive/root:"), "", "compressed", "/photos.zip"},
      {Item("Report.PDF", false, "/drive/root:/a/b"), "PDF", "pdf", "/a/b/Report.PDF"},
      {Item("noext", false, "/elsewhere"), "", "others", "/elsewhere/noext"},
      {Item("dir", true), "", "folder", ""},
      {Item("a.tar.gz", false, "/drive/root:/x"), "gz", "compressed", "/x/a.tar.gz"},
  };
  for (const auto& c : cases) {
    const auto o = ItemDetailToFileResponse(c.d);
    EXPECT_EQ(o["extension"], c.ext) << c.d.name;
    EXPECT_EQ(o["type"], c.type) << c.d.name;
    EXPECT_EQ(o["fullpath"], c.path) << c.d.name;
  }
}

TEST(FileOrderTest, OrdersOfTheListing) {
  vask::logger::testing::LogCapture log;
  auto e = [](std::string name, std::int64_t size, bool dir) {
    return FileEntry{.name = std::move(name), .type = dir ? "folder" : "others", .size = size, .is_dir = dir};
  };
  // "a.txt" and "B.txt" are equal in size and kind, so their order shows the tie-break by name,
  // where the capital B comes first.
  const std::vector<FileEntry> entries = {e("a.txt", 5, false), e("B.txt", 5, false), e("dir", 0, true),
                                          e("c", 9, false)};
  auto order = [&](const std::string& by) {
    auto cmp = ParseOneDriveFileOrder(by, log.Logger());
    auto v = entries;
    // The same "below zero means before" use of the comparison as in the listing handler.
    std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return cmp(a, b) < 0; });
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(order("name"), (V{"B.txt", "a.txt", "c", "dir"}));
  // Spaces before the field, between the words and at the end do not matter, nor does the letter
  // case of the direction.
  EXPECT_EQ(order("  name   DeSc "), (V{"dir", "c", "a.txt", "B.txt"}));
  EXPECT_EQ(order("isDir"), (V{"dir", "B.txt", "a.txt", "c"}));
  EXPECT_EQ(order("isDir desc"), (V{"B.txt", "a.txt", "c", "dir"}));
  // Only the size is reversed: 9 comes first and 0 last, while the two entries of size 5 stay in
  // ascending order of name.
  EXPECT_EQ(order("size desc"), (V{"c", "B.txt", "a.txt", "dir"}));
  EXPECT_EQ(order("foo"), (V{"B.txt", "a.txt", "c", "dir"}));
  bool warned = false;
  // The capture holds the lines of all the orders tried above, so the warning is searched for
  // among them.
  for (const auto& line : log.Lines()) warned |= line.find("got unexpected sorting field 'foo'") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(BreadcrumbTest, EndsAtTheRootAtACycleOrAfterTheStepLimit) {
  vask::logger::testing::LogCapture log;
  std::map<std::string, std::string> parents = {{"f", "d"}, {"d", "root-id"}, {"root-id", ""}};
  // Throws for an id outside the map, which stands for a failing lookup; an empty parent stands
  // for the root.
  auto of = [&](const std::string& id) {
    auto it = parents.find(id);
    if (it == parents.end()) throw vask::errors::NotFound("record not found");
    return it->second;
  };
  EXPECT_EQ(BuildBreadcrumb("f", of, log.Logger()), (std::vector<std::string>{"d", "f"}));
  EXPECT_TRUE(BuildBreadcrumb("root-id", of, log.Logger()).empty());
  parents = {{"a", "b"}, {"b", "a"}};
  EXPECT_EQ(BuildBreadcrumb("a", of, log.Logger()), (std::vector<std::string>{"b", "a"}));
  std::size_t calls = 0;
  // Each parent is a new, longer id (i, ix, ixx and so on), so no id repeats and only the step
  // limit can end the walk. Each step makes one call and gathers one id, hence the same number for
  // both.
  auto endless = [&](const std::string& id) {
    ++calls;
    return id + "x";
  };
  EXPECT_EQ(BuildBreadcrumb("i", endless, log.Logger()).size(), static_cast<std::size_t>(kMaxBreadcrumbSteps));
  EXPECT_EQ(calls, static_cast<std::size_t>(kMaxBreadcrumbSteps));
  // A failing lookup keeps what was gathered.
  parents = {{"f", "d"}};
  // The lookup of f gives d, so f is gathered. The lookup of d throws, so d is left out although
  // it is known to be the parent.
  EXPECT_EQ(BuildBreadcrumb("f", of, log.Logger()), (std::vector<std::string>{"f"}));
}

TEST(Gob64Test, RoundTripsAndRefusesOtherText) {
  // Mixes a string, a number and an array of booleans, so the round trip has to keep types as well
  // as text.
  const json v = {{"after", "user-9"}, {"n", 3}, {"flags", {true, false}}};
  const std::string t = Gob64Encode(v);
  EXPECT_EQ(Gob64Decode(t), v);
  EXPECT_EQ(t.find_first_of("+/"), std::string::npos);
  EXPECT_THROW(Gob64Decode("not base64!"), std::exception);
  EXPECT_THROW(Gob64Decode(vask::encoding::Base64Encode("\xff", vask::encoding::Base64Alphabet::kURLSafe)),
               std::exception);
}

TEST(ParseVersionTest, OnlyUnsigned64BitDecimals) {
  EXPECT_EQ(ParseVersion("0"), 0u);
  EXPECT_EQ(ParseVersion("18446744073709551615"), UINT64_MAX);
  // The long number is one more than the maximum accepted above. "0x1" reads as 0 and stops at the
  // x, so the rule against trailing text refuses it.
  for (const char* bad : {"", "-1", "+1", "1x", " 1", "18446744073709551616", "0x1"}) {
    EXPECT_FALSE(ParseVersion(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
