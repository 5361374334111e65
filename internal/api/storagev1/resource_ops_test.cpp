// The copy and move routes over real sockets: a real PostgreSQL, the real
// file browser over drive folders of a temporary service folder, and the
// configuration daemon stand-in on a real socket for the quotas. "root" and
// "daemon" are real accounts of this system, so copies can be given to them.
#include "internal/api/storagev1/resource_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>

#include <unistd.h>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/access/directory_testing.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/shared/recording_notifier.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/client.h"
#include "internal/model/store.h"
#include "internal/model/testing/users.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "vask/http/router/router.h"

namespace sundrel::api::storagev1 {
namespace {

// The id of the account NFS clients write as, handed to the routes.
constexpr std::uint32_t kNFSUserID = 4977;

namespace fs = std::filesystem;
using nlohmann::json;

// Parses with exceptions turned off, so a body that is not JSON gives a discarded value instead of
// a throw from the parser. The literal body "null" is valid JSON and is compared as raw text in
// the tests below.
json Body(const vask::http::server::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The thumbnails announced to the drives' users.
class RecordingAttachments final : public batchops::AttachmentNotifier {
 public:
  // Keeps the type and the path in one string, for example "thumbnail " followed by the URL path,
  // and drops the drive and the time. The lock lets a thread other than the test's deliver it
  // while the test polls Seen.
  void NotifyAttachmentCreated(const zdpath::DriveFilePath&, const std::string& url_path, std::string_view type,
                               std::chrono::system_clock::time_point) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(type) + " " + url_path);
  }
  // Returns a copy made under the lock, so the caller can sort or compare it while further
  // announcements arrive.
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// The thumbnail manager: holds the batch inside its first copy while a test
// says so.
class GateThumbnails final : public batchops::Thumbnails {
 public:
  // Counts the entry and wakes WaitEntered before it blocks, so a test knows the batch is held
  // here and not merely queued. The hook runs after the lock is released and therefore cannot hold
  // up Close, Open or WaitEntered.
  void Get(const vask::ctx::Context&, const zdpath::DriveFilePath&, batchops::ThumbnailHook hook) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !closed_; });
    }
    if (hook) hook();
  }
  // Moves pass the gate even while it is closed, so only copies can be held. The hook runs at once
  // on the calling thread.
  void Move(const vask::ctx::Context&, const zdpath::DriveFilePath&, const zdpath::DriveFilePath&,
            batchops::ThumbnailHook hook) override {
    if (hook) hook();
  }
  void Delete(const vask::ctx::Context&, const zdpath::DriveFilePath&) override {}

  // Has to come before the request that is to be held, because a Get that already passed the wait
  // is not stopped. No wake-up is needed: closing never lets a waiter go on.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Wakes the waiters together, since a held Get and a WaitEntered share the one condition
  // variable and a single wake-up could reach the wrong one.
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  // Returns once a Get has been entered. The count is not reset, so an earlier Get in the same
  // test also satisfies it; close the gate before the first copy.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Open from the start, so tests that never touch the gate run their copies straight through.
  bool closed_ = false;
  int entered_ = 0;
};

// Puts the handler behind a real router and server, with the accounts root and daemon as callers.
// Requests go in through Do or Patch; results are checked on disk through Team and Mine, and
// through the recording notifier and attachments. Root has the viewer role on "team" and daemon
// the editor role, which is what the permission cases rest on.
class ResourceOpsTest : public shared::testing::RoutesTest {
 protected:
  ResourceOpsTest() : RoutesTest("resourceops") {}

  void SetUp() override {
    RoutesTest::SetUp();
    // A fatal failure or skip inside the base SetUp only returns from that function. Without this
    // check the rest would go on with a fixture that is half built.
    if (HasFatalFailure() || IsSkipped()) return;
    // "team": daemon edits, root only views.
    model::SharedDrive d;
    d.name = "team";
    d.settings.storage_pool_id = "pool-a";
    model::CreateSharedDrive(db(), d);
    model::SharedDrivesUsersRoles viewer{d.basic.id, root_, model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(db(), viewer);
    model::SharedDrivesUsersRoles editor{d.basic.id, daemon_, model::RoleEditorID};
    model::CreateSharedDrivesUsersRoles(db(), editor);
    // The file browser works on real folders, so the three drives get theirs here.
    // create_directories makes missing parents and accepts folders that already exist.
    for (const auto& p :
         {zdpath::NewSharedDrivePathByName(paths_, "team"), zdpath::NewPersonalDrivePathByName(paths_, "root"),
          zdpath::NewPersonalDrivePathByName(paths_, "daemon")}) {
      fs::create_directories(fs::path(p->String()) / ".data");
      fs::create_directories(fs::path(p->String()) / ".trashcan");
    }
    platform::zdcd::Options zo;
    zo.socket_path = (dir_ / "zdc.sock").string();
    zo.root = fs::canonical(dir_).string();
    zo.state_dir = (dir_ / "zdc-state").string();
    // The daemon is started before the client for its socket is made. Socket and state both lie in
    // the test's temporary folder, so runs with different folders do not meet.
    zdcd_ = std::make_unique<platform::zdcd::Daemon>(zo);
    zdcd_->Start();
    zdc_ = std::make_shared<client::Client>(zo.socket_path);
    files_ = std::make_shared<filebrowser::Client>(paths_, log_.Logger());
    shared::Deps sd;
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.drives = std::make_shared<drives::Drives>(handle());
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>();
    sd.files = batchops::NewServicesFileBrowser(files_);
    // Services receives a bare pointer here, so zdc_ must outlive services_; TearDown releases
    // them in that order.
    sd.zdc = zdc_.get();
    // Runs handed-over work at once on the calling thread, so whatever Services spawns is finished
    // before the spawning call returns.
    sd.spawn = [](std::function<void()> f) { f(); };
    services_ = std::make_shared<shared::Services>(std::move(sd));
    ResourceDeps deps;
    deps.log = log_.Logger();
    deps.services = services_;
    deps.files = files_;
    deps.pool_states = [] { return std::vector<int>{2}; };
    deps.notifier = notifier_;
    deps.thumbnails = thumbnails_;
    deps.attachments = attachments_;
    deps.nfs_user_id = kNFSUserID;
    handler_ = std::make_shared<ResourceAPIHandler>(std::move(deps));
    // The route lambdas each hold a share of handler_, so the handler lives at least as long as
    // the router that calls it.
    router_ = vask::http::router::New("/api");
    router_->POST("/v1/resources/batch-operation",
                  [h = handler_](vask::http::router::Context& c) { h->OperateBatchResources(c); });
    router_->DELETE("/v1/resources/batch-operation/{asyncId}",
                    [h = handler_](vask::http::router::Context& c) { h->CancelResourceBatchOperation(c); });
    router_->PATCH("/v1/resources/{urlPath:.*}",
                   [h = handler_](vask::http::router::Context& c) { h->CopyOrMoveResource(c); });
    // Comes last, once the handler and its routes are in place, so no request can meet a
    // half-filled router.
    Serve();
  }

  // Goes from the outside in: the server first, then the router with its shares of the handler,
  // then the handler, while the services, client and daemon beneath it still exist. The base part
  // goes last because it owns the paths and the log used above it.
  void TearDown() override {
    server_.reset();
    router_.reset();
    handler_.reset();
    services_.reset();
    zdc_.reset();
    zdcd_.reset();
    RoutesTest::TearDown();
  }

  // Gives the place on disk, so a test can prepare and check files without going through the
  // routes it is testing.
  fs::path Team(const std::string& rel) {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetDataPath(rel).String();
  }
  fs::path Mine(const char* user, const std::string& rel) {
    return zdpath::NewPersonalDrivePathByName(paths_, user)->GetDataPath(rel).String();
  }
  // The source starts with a slash and is appended as it stands, without escaping:
  // "/mydrive/a.txt" and "?action=copy" give "/api/v1/resources/mydrive/a.txt?action=copy". Names
  // that need escaping must be passed already escaped.
  vask::http::server::testing::ClientResponse Patch(const model::Uuid& as, const std::string& src,
                                                    const std::string& query, const std::string& dst) {
    return Do(as, "PATCH", "/api/v1/resources" + src + query, json{{"destination", dst}}.dump());
  }
  // Starts from an explicit array so that no pairs gives "srcDsts": [] and not null; the test of
  // the empty batch relies on it.
  static std::string Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    json list = json::array();
    for (const auto& [s, d] : pairs) list.push_back({{"src", s}, {"dst", d}});
    return json{{"srcDsts", list}}.dump();
  }

  std::unique_ptr<platform::zdcd::Daemon> zdcd_;
  std::shared_ptr<client::Client> zdc_;
  std::shared_ptr<filebrowser::Client> files_;
  std::shared_ptr<shared::Services> services_;
  // This and the two recorders below are made with the fixture, before SetUp hands them to the
  // handler, so the test and the handler share the same objects.
  std::shared_ptr<shared::RecordingNotifier> notifier_ = std::make_shared<shared::RecordingNotifier>();
  std::shared_ptr<GateThumbnails> thumbnails_ = std::make_shared<GateThumbnails>();
  std::shared_ptr<RecordingAttachments> attachments_ = std::make_shared<RecordingAttachments>();
  std::shared_ptr<ResourceAPIHandler> handler_;
};

// The steps build on each other: b.txt from the first copy is the obstacle for the next two, and
// t2.txt from the editor's move is what the viewer copies at the end. Reordering them changes the
// expected answers.
TEST_F(ResourceOpsTest, CopyAndMoveRules) {
  Write(Mine("root", "a.txt"), "alpha");
  Write(Team("docs/t.txt"), "team");

  // Within the caller's own drive no drive permission is needed.
  auto r = Patch(root_, "/mydrive/a.txt", "?action=copy", "/mydrive/b.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(Read(Mine("root", "b.txt")), "alpha");

  // Onto an existing item: 409 unless a free name is asked for.
  r = Patch(root_, "/mydrive/a.txt", "?action=copy", "/mydrive/b.txt");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, "null");
  r = Patch(root_, "/mydrive/a.txt", "?action=copy&rename=true", "/mydrive/b.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  // The name b.txt is taken, so the copy gets the number before its extension: "b (1).txt".
  EXPECT_TRUE(fs::exists(Mine("root", "b (1).txt")));

  // The error text is compared for 400 and 404 alone. The 403 cases leave it empty and check just
  // the status.
  struct Case {
    model::Uuid as;
    std::string src, query, dst;
    int status;
    std::string error;  // metadata "error" or the message
  };
  // The fixture makes no snapshot with this id. The expected 400 therefore comes from the kind of
  // path, not from a lookup of the item.
  const std::string snap = "5a000000-0000-4000-8000-0000000000aa";
  for (const auto& c : std::vector<Case>{
           {root_, "/mydrive/a.txt", "?action=move", "/mydrive/c.txt", 400,
            "invalid action permission: action not supported"},
           // Nothing goes into a snapshot.
           {daemon_, "/shared/team/docs/t.txt", "?action=copy", "/snapshot/shared/team/" + snap + "/t.txt", 400,
            "invalid action permission: invalid path"},
           // Nor is anything moved out of one.
           {root_, "/snapshot/mydrive/" + snap + "/a.txt", "?action=rename", "/mydrive/c.txt", 400,
            "invalid action permission: invalid path"},
           {root_, "/mydrive/nothing.txt", "?action=copy", "/mydrive/c.txt", 404,
            "source resource /mydrive/nothing.txt: not found"},
           // A viewer may copy out of the drive but not move within it.
           {root_, "/shared/team/docs/t.txt", "?action=rename", "/shared/team/t2.txt", 403, ""},
           {root_, "/mydrive/a.txt", "?action=copy", "/shared/team/a.txt", 403, ""}}) {
    r = Patch(c.as, c.src, c.query, c.dst);
    EXPECT_EQ(r.status, c.status) << c.src << " -> " << c.dst << " " << r.body;
    // The two failures carry their text in different places: a 400 in the metadata under "error",
    // a 404 directly in "msg".
    if (c.status == 400) {
      EXPECT_EQ(Body(r)["err"]["metadata"]["error"], c.error) << c.src;
    } else if (c.status == 404) {
      EXPECT_EQ(Body(r)["err"]["msg"], c.error) << c.src;
    }
  }

  // An editor moves within the shared drive.
  r = Patch(daemon_, "/shared/team/docs/t.txt", "?action=rename", "/shared/team/t2.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(Team("docs/t.txt")));
  EXPECT_EQ(Read(Team("t2.txt")), "team");
  // A viewer copies it into its own drive.
  r = Patch(root_, "/shared/team/t2.txt", "?action=copy", "/mydrive/t2.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(Mine("root", "t2.txt")), "team");

  // A destination of nothing but spaces counts as missing and is refused, although the JSON itself
  // is well formed.
  EXPECT_EQ(Do(root_, "PATCH", "/api/v1/resources/mydrive/a.txt?action=copy", R"({"destination": "  "})").status,
            400);
}

// A user whose profile names no pool has no personal drive: a copy or move
// from or into it answers 404.
TEST_F(ResourceOpsTest, AUserWithoutAPersonalDriveGets404) {
  Write(Team("docs/t.txt"), "team");
  // The empty last argument is the pool name, which leaves this user without a personal drive.
  const auto nia = model::testing::CreateUserWithPersonalDrive(db(), "nia", "");
  // The missing drive is met as source and destination, through the trash, and as destination
  // alone. In the third case nia has no role on "team" either, yet the answer is 404 and not 403:
  // the missing drive is reported ahead of the missing permission.
  for (const auto& [src, dst] : std::vector<std::pair<std::string, std::string>>{
           {"/mydrive/a.txt", "/mydrive/b.txt"},
           {"/trash/mydrive/a.txt", "/mydrive/b.txt"},
           {"/shared/team/docs/t.txt", "/mydrive/t.txt"}}) {
    SCOPED_TRACE(src + " -> " + dst);
    auto r = Patch(nia, src, "?action=copy", dst);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Body(r)["err"]["msg"], "personal drive not found") << r.body;
    // The error must not reveal where the service folder lies on the server.
    EXPECT_EQ(r.body.find(dir_.string()), std::string::npos) << r.body;
  }
  // A path the parser refuses is a malformed path, for any user.
  for (const auto& as : {nia, root_}) {
    auto r = Patch(as, "/nowhere/a.txt", "?action=copy", "/mydrive/b.txt");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r)["err"]["metadata"]["error"], "invalid source path: invalid drive type") << r.body;
  }
}

// A copied or moved item's thumbnail is announced to the drive's users once
// it is made or moved.
TEST_F(ResourceOpsTest, ACopysAndAMovesThumbnailIsAnnounced) {
  Write(Mine("root", "p.jpg"), "picture");
  auto r = Patch(root_, "/mydrive/p.jpg", "?action=copy", "/mydrive/q.jpg");
  ASSERT_EQ(r.status, 200) << r.body;
  // Written so that the folder "sub" exists as the target of the move; the file itself plays no
  // part.
  Write(Mine("root", "sub/keep.txt"), "k");
  r = Patch(root_, "/mydrive/q.jpg", "?action=rename", "/mydrive/sub/q.jpg");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> seen;
  // The announcements may arrive after the answers, so this polls up to 200 times with 10 ms
  // between, about two seconds, and stops early once both are there.
  for (int i = 0; i < 200 && (seen = attachments_->Seen()).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(seen.size(), 2u);
  // The order of arrival is not relied on. Sorting by length puts the copy first, because
  // "/sub/q.jpg" is four characters longer than "/q.jpg" in the same drive.
  std::sort(seen.begin(), seen.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  EXPECT_EQ(seen[0].rfind("thumbnail ", 0), 0u) << seen[0];
  EXPECT_TRUE(seen[0].ends_with("/q.jpg") && seen[0].find("/sub/") == std::string::npos) << seen[0];
  EXPECT_TRUE(seen[1].ends_with("/sub/q.jpg")) << seen[1];
}

TEST_F(ResourceOpsTest, NFSLeftoversAreWidenedFirst) {
  // What an NFS client wrote: owned by its user, closed to the drive's users.
  const auto nfs = kNFSUserID;
  Write(Team("in/deep/n.txt"), "nfs");
  // Giving files to another account needs root rights, so the test must run as root. The modes
  // 0700 and 0600 have no group bits at all, so group bits seen later can only have been added by
  // the request.
  for (const auto& p : {Team("in"), Team("in/deep"), Team("in/deep/n.txt")}) {
    ASSERT_EQ(::chown(p.c_str(), nfs, nfs), 0);
    ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 0700 : 0600), 0);
  }
  // Creates the destination's folder; just the folder is closed below, since that is the part a
  // copy into it needs widened.
  Write(Team("drop/keep.txt"), "");
  const fs::path drop = Team("drop");
  ASSERT_EQ(::chown(drop.c_str(), nfs, nfs), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 0700), 0);

  auto r = Patch(daemon_, "/shared/team/in", "?action=copy", "/shared/team/drop/in");
  ASSERT_EQ(r.status, 200) << r.body;
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  // Checks the source tree and not the copy: the widening changes the original entries in place.
  // Folders gain read, write and search for the group, files read and write.
  EXPECT_EQ(mode(Team("in/deep")) & fs::perms::group_all, fs::perms::group_all);
  EXPECT_EQ(mode(Team("in/deep/n.txt")) & (fs::perms::group_read | fs::perms::group_write),
            fs::perms::group_read | fs::perms::group_write);
  // For the destination "drop/in" the folder to widen is its parent, "drop".
  EXPECT_EQ(mode(drop) & fs::perms::group_all, fs::perms::group_all);
  EXPECT_EQ(Read(Team("drop/in/deep/n.txt")), "nfs");
}

TEST_F(ResourceOpsTest, ForegroundBatches) {
  Write(Mine("root", "a.txt"), "alpha");
  Write(Mine("root", "b.txt"), "bravo");
  const std::string path = "/api/v1/resources/batch-operation?action=copy";

  // One pair more than the limit of 20. The whole request is refused, so none of the copies onto
  // the same x.txt is attempted.
  std::vector<std::pair<std::string, std::string>> many(21, {"/mydrive/a.txt", "/mydrive/x.txt"});
  auto r = Do(root_, "POST", path, Pairs(many));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["err"]["metadata"]["error"], "invalid batch size");
  EXPECT_EQ(Do(root_, "POST", path, Pairs({})).status, 400);
  r = Do(root_, "POST", path + "&asyncId=abc", Pairs({{"/mydrive/a.txt", "/mydrive/x.txt"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["err"]["metadata"]["error"], "asyncId not a valid UUID");

  // One of three fails.
  r = Do(root_, "POST", path + "&asyncId=00000000-0000-0000-0000-000000000000",
         Pairs({{"/mydrive/a.txt", "/mydrive/a2.txt"}, {"/mydrive/nothing", "/mydrive/n2"},
                {"/mydrive/b.txt", "/mydrive/b2.txt"}}));
  // The nil UUID does not start a background batch: the answer is the finished result, 207, and
  // not 202.
  ASSERT_EQ(r.status, 207) << r.body;
  EXPECT_EQ(Body(r)["data"], json::parse(R"({"totalCnt": 3, "failedCnt": 1})"));
  // The third pair was carried out although the second failed, so one failure does not end the
  // batch.
  EXPECT_EQ(Read(Mine("root", "b2.txt")), "bravo");

  // All fail: the first pair's own answer.
  r = Do(root_, "POST", path, Pairs({{"/mydrive/nothing", "/mydrive/n2"}, {"/mydrive/a.txt", "/mydrive/a2.txt"}}));
  // The batch above already made a2.txt, so the second pair fails as a conflict, which alone would
  // be 409. The 404 shows that the first failure decides the answer.
  EXPECT_EQ(r.status, 404) << r.body;

  // Twenty pairs are allowed.
  std::vector<std::pair<std::string, std::string>> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back({"/mydrive/a.txt", "/mydrive/t" + std::to_string(i)});
  r = Do(root_, "POST", path, Pairs(twenty));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"], "OK");
  // The loop ends at 19, so this is the last of the twenty pairs; its content shows that the batch
  // ran to the end.
  EXPECT_EQ(Read(Mine("root", "t19")), "alpha");
}

TEST_F(ResourceOpsTest, BackgroundBatchNotifiesItsUser) {
  Write(Mine("root", "a.txt"), "alpha");
  const std::string id = "7e000000-0000-4000-8000-000000000001";
  auto r = Do(root_, "POST", "/api/v1/resources/batch-operation?action=copy&asyncId=" + id,
              Pairs({{"/mydrive/a.txt", "/mydrive/a2.txt"}, {"/mydrive/nothing", "/mydrive/n2"}}));
  // The 202 says only that the batch was taken on. The failure of the second pair cannot show here
  // and comes with the notice.
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Body(r)["data"], "Accepted");
  // The notice is sent from the background, so the test polls for it. The 30 seconds are an upper
  // limit for slow machines; the loop ends as soon as the notice is there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (notifier_->Sent("RESOURCE_BATCH_OP_COMPLETED").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto sent = notifier_->Sent("RESOURCE_BATCH_OP_COMPLETED");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user_id, root_.String());
  auto payload = json::parse(sent[0].payload);
  EXPECT_EQ(payload["asyncID"], id);
  EXPECT_EQ(payload["totalCnt"], 2);
  // Lists just the pair that failed, under its source path as it was sent; the successful pair
  // shows only in the total of 2.
  EXPECT_EQ(payload["failed"], json::parse(R"([{"path": "/mydrive/nothing", "errorCode": "E_NOT_FOUND"}])"));
  EXPECT_EQ(Read(Mine("root", "a2.txt")), "alpha");

  // Nothing of that id runs any more; a malformed id is refused.
  EXPECT_EQ(Do(root_, "DELETE", "/api/v1/resources/batch-operation/" + id).status, 404);
  EXPECT_EQ(Do(root_, "DELETE", "/api/v1/resources/batch-operation/abc").status, 400);
  // The nil UUID is refused as malformed, not looked up as an unknown id.
  EXPECT_EQ(Do(root_, "DELETE", "/api/v1/resources/batch-operation/00000000-0000-0000-0000-000000000000").status,
            400);
}

TEST_F(ResourceOpsTest, OnlyTheStarterCancelsABackgroundBatch) {
  Write(Mine("root", "a.txt"), "alpha");
  Write(Mine("root", "b.txt"), "bravo");
  const std::string id = "7e000000-0000-4000-8000-000000000002";
  const std::string path = "/api/v1/resources/batch-operation?action=copy&asyncId=" + id;
  const std::string pairs = Pairs({{"/mydrive/a.txt", "/mydrive/a2.txt"}, {"/mydrive/b.txt", "/mydrive/b2.txt"}});
  // The gate must be closed before the request, or the first pair could finish before the cancel
  // is sent.
  thumbnails_->Close();
  auto r = Do(root_, "POST", path, pairs);
  ASSERT_EQ(r.status, 202) << r.body;
  thumbnails_->WaitEntered();  // inside the first pair

  // The same id while its batch still runs is a conflict. The held first pair makes sure that it
  // does still run.
  r = Do(root_, "POST", path, pairs);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "null");
  // Another user's cancel finds nothing; the starter's stops it.
  EXPECT_EQ(Do(daemon_, "DELETE", "/api/v1/resources/batch-operation/" + id).status, 404);
  // Sent while the first pair is still held, so the cancel is in force before the batch can reach
  // the second pair.
  EXPECT_EQ(Do(root_, "DELETE", "/api/v1/resources/batch-operation/" + id).status, 200);
  // Must precede Shutdown, which waits for the running batch: with the gate closed the batch would
  // stay in Get and Shutdown would never return.
  thumbnails_->Open();
  handler_->Shutdown();
  // The second pair never ran, and a cancelled batch sends no notice.
  EXPECT_TRUE(fs::exists(Mine("root", "a2.txt")));
  // Conclusive only because Shutdown has returned: no batch is left that could still make the file
  // or send the notice.
  EXPECT_FALSE(fs::exists(Mine("root", "b2.txt")));
  EXPECT_TRUE(notifier_->Sent("RESOURCE_BATCH_OP_COMPLETED").empty());
}

}  // namespace
}  // namespace sundrel::api::storagev1
