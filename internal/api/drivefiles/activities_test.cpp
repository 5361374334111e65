// The activity feed over real sockets: the rows come from the real journal
// on a real PostgreSQL, written by real batch deletions and renames of real
// files. The binary runs in a sandbox, where the journal finds the drives
// of these files under "/volume".

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/batchops/batchops.h"
#include "internal/api/drivefiles/drivefiles_testing.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/fileactivity/service.h"
#include "internal/fileactivity/token.h"
#include "internal/zdpath/service_path.h"
#include "platform/testing/sandbox_env.h"
#include "proto/fileactivity/drives.pb.h"

namespace sundrel::api::drivefiles::testing {
namespace {

// Drives the feed end to end: batch deletions go through the HTTP route, while renames, copies and
// snapshots are reported to journal_ directly. Rows reach PostgreSQL some time after the report,
// so a test calls WaitForRows between causing an activity and reading it with Feed.
class ActivityFeedTest : public DriveFilesTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp before the base fixture is built, since the volume folder
    // these tests need is there only inside the sandbox.
    if (!platform::testing::State().active) GTEST_SKIP() << platform::testing::State().unavailable_reason;
    DriveFilesTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before directory_, base_ or services_ are used.
    if (HasFatalFailure() || IsSkipped()) return;
    model::NosUser rosa;
    rosa.id = root_;
    rosa.full_name = "Rosa Root";
    rosa.avatar_nlp_path = "rosa.png";
    directory_->Add(rosa);
    // The spawn function runs its work on the calling thread, so whatever the batch API hands to
    // it is finished when the spawn call returns.
    batch_ = batchops::New({.log = log_.Logger(),
                            .base = base_,
                            .services = services_,
                            .files = std::make_shared<filebrowser::Client>(paths_, log_.Logger()),
                            .drive_files = api_,
                            .activities = std::make_shared<fileactivities::BatchOpsJournal>(journal_),
                            .pool_states = [] { return std::vector<int>{2}; },
                            .spawn = [](std::function<void()> f) { f(); }});
    auto batch = batch_;
    engine_->Group("/api/v2").POST("/file-batch-operation", {[batch](auto& c) { batch->FileBatchOperation(c); }});
    auto api = api_;
    // The trailing true makes Wrap skip the NFS isolation check for this route. Wrap keeps a bare
    // pointer to the API, and the shared pointer captured by the inner handler is what keeps that
    // object alive for as long as the route exists.
    engine_->Group("/api/v2/drives")
        .Group("/:driveId")
        .Group("/files/:filePath")
        .GET("/activities", {api->Wrap([api](auto& c, const auto& d, const auto& p) { api->ListFileActivities(c, d, p); },
                                       true)});
  }
  // GoogleTest calls TearDown even after SetUp skipped, hence the null check on journal_. The
  // journal is stopped before the base fixture goes, because it was built on that fixture's
  // database handle and logger.
  void TearDown() override {
    batch_.reset();
    if (journal_) journal_->Stop();
    DriveFilesTest::TearDown();
  }
  fs::path VolumeDir() override { return "/volume"; }
  // The trash moves of batch deletions are journaled by the shared services.
  void MoreServiceDeps(shared::Deps& sd) override {
    fileactivity::Options o;
    // Journal time is the real clock plus shift_, which lets a test place rows minutes apart
    // without sleeping. The shift is atomic because the journal may read its clock on another
    // thread than the test's.
    o.now = [this] { return std::chrono::system_clock::now() + shift_.load(); };
    o.batch_wait = std::chrono::milliseconds(20);
    o.service_paths = &paths_;
    journal_ = fileactivity::Service::New(handle(), log_.Logger(), fileactivity::kDefaultActivityCountLimit,
                                          directory_, o);
    sd.files = batchops::NewServicesFileBrowser(std::make_shared<filebrowser::Client>(paths_, log_.Logger()));
    sd.file_activities = std::make_shared<fileactivities::SharedServicesJournal>(journal_);
  }
  // Copies the pointer made in MoreServiceDeps, so the services hook has to run before this one or
  // the API would get no journal.
  void MoreDeps(Deps& d) override { d.journal = journal_; }

  void Touch(const std::string& path) {
    fs::create_directories((data_ / path).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file holds its one
    // byte when Touch returns.
    std::ofstream(data_ / path) << "x";
  }
  // Sends one request for the whole list and checks just its status. The rows may still be on
  // their way afterwards. A failed ASSERT leaves this helper but not the test that called it.
  void BatchDelete(const std::vector<std::string>& paths) {
    json items = json::array();
    for (const auto& p : paths) items.push_back({{"from", {{"driveId", team_}, {"path", p}}}});
    Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Do("POST", "/api/v2/file-batch-operation?action=delete", h, json{{"paths", items}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Waits until the journal holds `n` rows.
  void WaitForRows(int n) {
    // Polls for about five seconds, 500 tries of 10 ms. The count covers the whole table, so a
    // second wait in one test passes the running total, not the number of new rows.
    for (int i = 0; i < 500; ++i) {
      if (db().QueryRow("SELECT count(*) FROM file_activities", {})->Get<std::int64_t>(0) >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string lines;
    for (const auto& l : log_.Lines()) lines += l + "\n";
    FAIL() << "the journal never held " << n << " rows\n" << lines;
  }
  json Feed(const std::string& path, const std::string& query, int want = 200) {
    // A wrong status is recorded but does not stop the test. A body that is not JSON comes back as
    // a discarded value instead of throwing, so the caller's own checks fail with a readable
    // message.
    auto r = Do("GET", Item(path, "/activities") + query);
    EXPECT_EQ(r.status, want) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::atomic<std::chrono::system_clock::duration> shift_{};
  std::shared_ptr<fileactivity::Service> journal_;
  std::shared_ptr<batchops::BatchOpsAPI> batch_;
};

TEST_F(ActivityFeedTest, FolderFeedFoldsOneUsersBatchDeletionIntoOneEntry) {
  fs::create_directories(data_ / "docs");
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) {
    paths.push_back("docs/f" + std::to_string(i) + ".txt");
    Touch(paths.back());
  }
  BatchDelete(paths);
  WaitForRows(30);

  json page = Feed("docs", "?isDir=true");
  // Has to be an ASSERT, since the next lines index the first entry.
  ASSERT_EQ(page["activities"].size(), 1u) << page.dump();
  const json& entry = page["activities"][0];
  EXPECT_EQ(entry["action"], json::parse(R"({"delete": {"trash": {}}})"));
  EXPECT_EQ(entry["actor"]["user"]["id"], root_.String());
  EXPECT_EQ(entry["actor"]["user"]["fullName"], "Rosa Root");
  EXPECT_EQ(entry["actor"]["user"]["avatar"], "/proxy/users/rosa.png");
  ASSERT_EQ(entry["target"]["files"].size(), 30u);
  // The targets are where the rows left the items: the trash root.
  std::set<std::string> targets(entry["target"]["files"].begin(), entry["target"]["files"].end());
  // The set drops repeated names, so a size of 30 shows that no file was listed twice in place of
  // another.
  EXPECT_EQ(targets.size(), 30u);
  EXPECT_EQ(targets.count("/f0.txt") + targets.count("/f29.txt"), 2u) << entry["target"].dump();
  EXPECT_FALSE(entry.contains("timestamp"));
  // Must stop the test when it fails: entry is const, and indexing a const JSON object by a
  // missing key is undefined. A folded entry carries a range of times in place of the single
  // timestamp.
  ASSERT_TRUE(entry.contains("timeRange"));
  EXPECT_LE(entry["timeRange"]["start"].get<std::int64_t>(), entry["timeRange"]["end"].get<std::int64_t>());
  EXPECT_FALSE(page.contains("nextToken"));
}

TEST_F(ActivityFeedTest, DeletionsSixteenMinutesApartStayApart) {
  Touch("docs/a.txt");
  Touch("docs/b.txt");
  BatchDelete({"docs/a.txt"});
  // The first row has to be stored before the clock moves. Otherwise it could be stamped with the
  // shifted time too and fold with the second deletion.
  WaitForRows(1);
  shift_ = std::chrono::minutes(16);
  BatchDelete({"docs/b.txt"});
  WaitForRows(2);

  json page = Feed("docs", "?isDir=true");
  ASSERT_EQ(page["activities"].size(), 2u) << page.dump();
  // The newest deletion comes first, so b.txt leads although a.txt was deleted before it.
  EXPECT_EQ(page["activities"][0]["target"]["files"], json::array({"/b.txt"}));
  EXPECT_EQ(page["activities"][1]["target"]["files"], json::array({"/a.txt"}));
  for (const json& e : page["activities"]) EXPECT_TRUE(e.contains("timestamp") && !e.contains("timeRange"));
}

// Renames never fold, so five renames of one file are five entries.
TEST_F(ActivityFeedTest, PagesFollowTheNextTokenToTheLastRow) {
  Touch("r0.txt");
  for (int i = 0; i < 5; ++i) {
    const fs::path from = data_ / ("r" + std::to_string(i) + ".txt"), to = data_ / ("r" + std::to_string(i + 1) + ".txt");
    fs::rename(from, to);
    // The rename is done on disk first and then reported, as no API call stands behind it. After
    // the loop the file is r5.txt, and its feed still shows the renames made under earlier names.
    journal_->ReportMove(root_.String(), from.string(), to.string());
  }
  WaitForRows(5);

  std::vector<std::vector<std::string>> pages;
  json page = Feed("r5.txt", "?limit=2");
  // Five rows at two a page make pages of 2, 2 and 1. The loop allows a fourth turn, so a token
  // wrongly sent with the last page shows up as an extra page instead of an endless loop.
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> renamed;
    for (const json& e : page["activities"]) {
      renamed.push_back(e["action"]["move"]["rename"]["files"][0]["dst"].get<std::string>());
    }
    pages.push_back(renamed);
    if (!page.contains("nextToken")) break;
    page = Feed("r5.txt", "?nextToken=" + page["nextToken"].get<std::string>());
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"r5.txt", "r4.txt"}, {"r3.txt", "r2.txt"}, {"r1.txt"}}));

  // The token carries the query: other values sent beside it are ignored.
  json first = Feed("r5.txt", "?limit=2");
  // Three rows remain after the first page. A limit of 4 would return all three, so getting two
  // proves that the token's own limit was used.
  json again = Feed("r5.txt", "?limit=4&isDir=true&nextToken=" + first["nextToken"].get<std::string>());
  EXPECT_EQ(again["activities"].size(), 2u);
}

// A copy into its own folder shows as the duplicate's creation; the
// source's side of it is hidden.
TEST_F(ActivityFeedTest, CopyIntoTheSameFolderShowsOnlyTheDuplicate) {
  Touch("docs/a.txt");
  fs::copy_file(data_ / "docs/a.txt", data_ / "docs/a (1).txt");
  journal_->ReportCopy(root_.String(), (data_ / "docs/a.txt").string(), (data_ / "docs/a (1).txt").string());
  // One reported copy writes two rows, one for each side. Waiting for both makes sure that the
  // source's row is there to be hidden when the feed is read.
  WaitForRows(2);

  json folder = Feed("docs", "?isDir=true");
  ASSERT_EQ(folder["activities"].size(), 1u) << folder.dump();
  EXPECT_EQ(folder["activities"][0]["action"],
            (json{{"create",
                   {{"copy", {{"srcDrive", {{"id", team_}, {"name", "team"}, {"isSharedDrive", true}}},
                              {"isDuplicate", true}}}}}}));
  EXPECT_EQ(folder["activities"][0]["target"]["files"], json::array({"/docs/a (1).txt"}));
  EXPECT_EQ(Feed("docs/a.txt", "")["activities"], json::array());
}

// Snapshots show in the feed of the drive's root only; the scheduled ones
// are the system user's.
TEST_F(ActivityFeedTest, RootFeedListsScheduledSnapshots) {
  // Makes the docs folder exist, so that its feed below is an empty page with status 200 and not a
  // 404.
  Touch("docs/a.txt");
  // A whole number of seconds, because the answer gives the snapshot time as an integer of
  // seconds.
  const auto taken = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
  journal_->ReportSystemUserTakeSnapshot(team_, "snap-1", taken, true);
  WaitForRows(1);

  json root = Feed("/", "?isDir=true");
  ASSERT_EQ(root["activities"].size(), 1u) << root.dump();
  const json& entry = root["activities"][0];
  EXPECT_EQ(entry["action"], (json{{"takeSnapshot",
                                    {{"snapshotID", "snap-1"}, {"snapshotTimestamp", 1'760'000'000},
                                     {"isScheduled", true}}}}));
  EXPECT_EQ(entry["actor"], (json{{"user", {{"id", fileactivity::kSystemUserID}, {"avatar", ""}, {"fullName", ""}}}}));
  EXPECT_EQ(entry["target"], json::object());
  EXPECT_EQ(Feed("docs", "?isDir=true")["activities"], json::array());
}

TEST_F(ActivityFeedTest, RefusesBadLimitsAndTokens) {
  Touch("a.txt");
  fileactivity::FileActivityQuery q;
  q.set_ino(7);
  q.set_limit(2);
  const std::string token = fileactivity::EncodeToken(q);
  // Reusing the query with limit 0 gives a token that decodes well but carries a bad limit, to
  // show that the limit rule also covers values from a token.
  q.set_limit(0);
  const std::string zero_limit_token = fileactivity::EncodeToken(q);
  const std::string garbage = "____";  // the bytes ff ff ff: no such message
  // The limit=0 row with a good token shows that an explicit zero is refused rather than replaced
  // by the token's 2. The name of 300 letters is refused by the request frame before any look-up,
  // and so answers 400, not 404.
  struct Case {
    std::string path, query;
    int status;
    std::string msg;
  } cases[] = {
      {"a.txt", "?limit=0", 400, "limit must be greater than 0"},
      {"a.txt", "?limit=-3", 400, "limit must be greater than 0"},
      {"a.txt", "?limit=0&nextToken=" + token, 400, "limit must be greater than 0"},
      {"a.txt", "?nextToken=" + zero_limit_token, 400, "limit must be greater than 0"},
      {"a.txt", "?limit=ten", 400, "invalid query parameters"},
      {"a.txt", "?isDir=maybe", 400, "invalid query parameters"},
      {"a.txt", "?nextToken=%21%21%21", 400, "invalid next token encoding"},
      {"a.txt", "?nextToken=" + garbage, 400, "invalid next token"},
      {"missing.txt", "", 404, "file not exists"},
      {"a.txt", "?rootType=trash", 404, "file not exists"},
      {"a.txt/x", "", 404, "file not exists"},
      {std::string(300, 'n'), "", 400, "file name too long"},
  };
  for (const Case& c : cases) {
    auto r = Do("GET", Item(c.path, "/activities") + c.query);
    EXPECT_EQ(r.status, c.status) << c.path << c.query << " " << r.body;
    EXPECT_EQ(Err(r), c.msg) << c.path << c.query;
  }
  // A valid token over an item without rows is an empty page.
  json empty = Feed("a.txt", "?nextToken=" + token);
  EXPECT_EQ(empty["activities"], json::array());
  EXPECT_FALSE(empty.contains("nextToken"));
}

}  // namespace
}  // namespace sundrel::api::drivefiles::testing
