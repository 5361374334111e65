/*
 * Runs restoration jobs against a fake Graph drive and compares what lands there with what the
 * backup held. The fixture seeds a backup through `b_`, seeds the target drive through Post, and
 * runs jobs whose file tasks are done by a three-thread WorkerPool. TestContext collects the
 * counters and carries the stop source; it is shared by the job, the workers and the test, so
 * counts add up over several runs in one test. Results are read back from the fake drive and the
 * error log. The first two tests need none of this and check name cutting and grant matching
 * alone.
 */
#include "internal/protect/m365backup/onedrive/restoration_job.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>
#include <functional>

#include <fmt/format.h>

#include "internal/protect/m365backup/backup/backup_testing.h"
#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "internal/protect/m365backup/onedrive/onedrive_testing.h"
#include "internal/protect/msgraph/msgraph_testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::onedrive {
namespace {

using json = nlohmann::json;
using msgraph::testing::GraphFixture;
using testing::Bytes;
using testing::DriveBackup;

// Lower-case hex, two digits a byte and so 64 characters, to compare directly with the "sha256"
// field that Content returns.
std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// The budget is what the parent path leaves of 254 bytes: 254 - 250 = 4. At 254 and beyond nothing
// is left, and the result is 10 instead of zero or a negative number.
TEST(NameBudgetTest, CutsAsTheDriveLimitsNeed) {
  EXPECT_EQ(NameBudget(0), 254);
  EXPECT_EQ(NameBudget(250), 4);
  EXPECT_EQ(NameBudget(254), 10);
  EXPECT_EQ(NameBudget(400), 10);
  EXPECT_EQ(CutFolderName("abcdefghij", NameBudget(250)), "abcd");
  EXPECT_EQ(CutFolderName("abcdefghij", NameBudget(254)), "abcdefghij");
  // The extension is kept while it leaves room for some of the stem: ".docx" takes 5 of 8 bytes,
  // so "rep" stays. With a budget of 5 it would take everything, and the name is cut as plain
  // text.
  EXPECT_EQ(CutFileName("report.docx", 8), "rep.docx");
  EXPECT_EQ(CutFileName("report.docx", 5), "repor");
  // Multi-byte characters go whole ("é" is two bytes, six encoded).
  EXPECT_EQ(CutFolderName("aéé", 4), "aé");
  EXPECT_EQ(CutFileName("ééé.txt", 4 + 12), "éé.txt");
  EXPECT_EQ(CutFileName("ééé", 7), "é");
  // The space and ";" grow to three bytes each: 3 + 2 * 3 = 9. The characters in the next line all
  // stay as they are.
  EXPECT_EQ(EncodedSegmentLength("a b;c"), 9u);
  EXPECT_EQ(EncodedSegmentLength("$&+:=@-_.~"), 10u);
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "new\nline", "tab\t"}) EXPECT_FALSE(IsSafeItemName(bad)) << bad;
  EXPECT_TRUE(IsSafeItemName("fine name.txt"));
}

// Roles compare as a set, so their order does not matter. An id counts only on the side its type
// names: "u1" given as a group id must not match the user "u1".
TEST(PermissionsMatchTest, ComparesRolesAndIdentity) {
  msgraph::Permission user;
  user.roles = {"write", "read"};
  user.granted_to_user = msgraph::Identity{"u1", "User", "u@x"};
  msgraph::Permission group;
  group.roles = {"read"};
  group.granted_to_group = msgraph::Identity{"g1", "Group", "g@x"};
  struct Case {
    // A reference, so `user` and `group` must outlive the table.
    const msgraph::Permission& existing;
    Permission wanted;
    bool match;
  };
  // The third case pairs a wrong id with an email that differs from the existing one only in case,
  // and must not match. The last has the right group id under an unknown type and must not match
  // either.
  const std::vector<Case> cases = {
      {user, {.type = "user", .roles = {"read", "write"}, .user_id = "u1"}, true},
      {user, {.type = "user", .roles = {"read", "write"}, .user_email = "u@x"}, true},
      {user, {.type = "user", .roles = {"read", "write"}, .user_id = "u2", .user_email = "U@x"}, false},
      {user, {.type = "user", .roles = {"read"}, .user_id = "u1"}, false},
      {user, {.type = "group", .roles = {"read", "write"}, .group_id = "u1"}, false},
      {group, {.type = "group", .roles = {"read"}, .group_id = "g1"}, true},
      {group, {.type = "group", .roles = {"read"}, .group_email = "g@x"}, true},
      {group, {.type = "user", .roles = {"read"}, .user_id = "g1"}, false},
      {group, {.type = "other", .roles = {"read"}, .group_id = "g1"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(RestorationJob::PermissionsMatch(cases[i].existing, cases[i].wanted), cases[i].match) << i;
  }
}

// The service's side: counters, and a small pool of restore workers.
class TestContext : public RestorationContext {
 public:
  // Takes its token from `stop`, which must therefore stay declared before `ctx_`: members are
  // built in declaration order.
  TestContext() : ctx_(vask::ctx::Context().WithStopToken(stop.get_token())) {}
  const vask::ctx::Context& Context() const override { return ctx_; }
  void AddTask(std::int64_t n) override {
    std::lock_guard l(mu_);
    pending_ += n;
  }
  void TaskDone() override {
    std::lock_guard l(mu_);
    --pending_;
    cv_.notify_all();
  }
  // Waits in slices of 10 ms because request_stop does not notify `cv_`; without the timeout a
  // cancelled run could sleep here until the next TaskDone.
  void WaitForCompletion() override {
    std::unique_lock l(mu_);
    while (pending_ != 0 && !ctx_.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
  }
  void IncrementProcessed() override { ++processed; }
  void IncrementFailed() override { ++failed; }
  void AddFailed(std::int64_t n) override { failed += n; }
  void SetTotalItems(std::int64_t) override {}
  // Atomic because the workers count in parallel without taking `mu_`; only `pending_` needs the
  // lock, as WaitForCompletion waits on it.
  std::atomic<std::int64_t> processed{0}, failed{0};
  std::stop_source stop;

 private:
  vask::ctx::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t pending_ = 0;
};

// An unbounded queue served by `n` threads. Tasks already queued are still run after a
// cancellation and during destruction, so the job they point at must live until then.
class WorkerPool : public RestoreTaskQueue {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (auto task = Take()) {
          if (before_task) before_task(*task);
          // The failure is dropped here because ProcessFileTask has counted it before throwing,
          // and an exception leaving a thread function would end the process.
          try {
            task->job->ProcessFileTask(*task->ctx, *task);
          } catch (const std::exception&) {
          }
        }
      });
    }
  }
  // Sets `stop_` under the lock so that no worker can miss it between testing its condition and
  // going to sleep. The joins come before any member is destroyed.
  ~WorkerPool() override {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Workers read this without a lock. Setting it before the first Send is enough, since the
  // queue's mutex then orders the write before their read.
  std::function<void(const RestoreTask&)> before_task;  // set before the first task
  std::atomic<int> sent{0};
  // Never blocks and ignores the context, so it always returns true. `sent` goes up before the
  // push, so a worker can never have taken a task that is not yet counted.
  bool Send(const vask::ctx::Context&, RestoreTask task) override {
    ++sent;
    std::lock_guard l(mu_);
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }

 private:
  // Blocks for a task and returns nullopt only when the pool is stopping and the queue is empty,
  // which ends the worker's loop.
  std::optional<RestoreTask> Take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    RestoreTask t = std::move(queue_.front());
    queue_.pop_front();
    return t;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RestoreTask> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

constexpr const char* kTarget = "user-2";
constexpr const char* kTargetDrive = "drive-2";

// Seeds go into `b_` before a job runs, and each job reads them through `reader_`. The tests
// address the target by drive id through Base, while the job finds the same drive by user id.
class RestorationJobTest : public ::testing::Test, public GraphFixture {
 protected:
  RestorationJobTest() {
    // Ties the drive to `kTarget`; lookups through UserDrive depend on this link.
    standin.Control("PUT", Base(), json{{"user", kTarget}}.dump());
    client_ = TenantClient();
    b_.Folder("root", "", "root");
    reader_ = b_.Reader();
  }

  std::string Base() { return fmt::format("/tenants/{}/drives/{}", msgraph::testing::kTenant, kTargetDrive); }
  json Post(const std::string& path, const json& body) {
    auto [status, out] = standin.Control("POST", Base() + path, body.dump());
    EXPECT_EQ(status, 200) << path << " " << out.dump();
    return out;
  }
  msgraph::DriveClient Drive() { return msgraph::UserDrive(*client_, kTarget); }
  // Any exception reads as "not there", so callers can test for presence and absence with a plain
  // condition.
  std::optional<msgraph::DriveItem> At(const std::string& path) {
    try {
      return Drive().GetItemByPath(path).Exec({}).item.data;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Returns the fake's record of an item's content; the tests use its "sha256" and its "replaced"
  // list.
  json Content(const std::string& id) { return standin.Control("GET", Base() + "/items/" + id + "/content", "").second; }
  std::string LogPath() { return b_.Dir() + "/restore_error_logs/r1.log"; }
  std::string ErrorLog() {
    std::ifstream f(LogPath());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Returns the finished job so that a test can ask for its paths. If Execute throws, the job is
  // destroyed on the way out, so a test that cancels must build its own.
  std::unique_ptr<RestorationJob> Run(std::vector<std::string> ids, std::string mode, std::string path = "",
                                      bool perms = false, std::uint64_t version = 1) {
    auto job = NewRestorationJob(LogPath(), kTarget, version, std::move(ids), std::move(mode), std::move(path), perms,
                                 *reader_, *client_, pool_, log_.Logger());
    job->Execute(ctx_);
    return job;
  }

  DriveBackup b_;
  std::unique_ptr<BackupReader> reader_;
  std::shared_ptr<msgraph::Client> client_;
  vask::logger::testing::LogCapture log_;
  TestContext ctx_;
  // Declared last so that it is destroyed first: its workers are joined while the context, client,
  // reader and backup they use still exist.
  WorkerPool pool_{3};
};

TEST_F(RestorationJobTest, RefusesOtherModesAndBadRestorePaths) {
  // "Skip" is in the list because modes are compared case-sensitively. FAIL returns from the test
  // instead of throwing, so the handler below cannot swallow it.
  for (const char* mode : {"merge", "", "Skip"}) {
    try {
      NewRestorationJob(LogPath(), kTarget, 1, {}, mode, "", false, *reader_, *client_, pool_, log_.Logger());
      FAIL() << mode;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "only 'overwrite' and 'skip' conflict resolution supported");
    }
  }
  for (const char* path : {"/a/../b", "/a//b", "./x", "/a/./b"}) {
    EXPECT_THROW(NewRestorationJob(LogPath(), kTarget, 1, {}, "skip", path, false, *reader_, *client_, pool_,
                                   log_.Logger()),
                 vask::errors::Error)
        << path;
  }
  // A slash at either end is accepted, and building a job must send nothing to Graph; clearing
  // first leaves only the constructor's own requests to see.
  standin.ClearRequests();
  EXPECT_NO_THROW(NewRestorationJob(LogPath(), kTarget, 1, {}, "skip", "/Restored/", false, *reader_, *client_, pool_,
                                    log_.Logger()));
  EXPECT_TRUE(standin.Requests().empty());
}

TEST_F(RestorationJobTest, TreeIntoAnotherUsersDrive) {
  // `exact` is 4194304 bytes, equal to kSmallUploadLimit, and must still go up in one PUT. One
  // byte more needs an upload session.
  const std::string exact = Bytes(4 << 20, 1), above = Bytes((4 << 20) + 1, 2), big = Bytes(23 << 20, 3);
  b_.Folder("A", "root", "A");
  b_.Folder("B", "A", "B");
  b_.Folder("E", "A", "Empty");
  b_.File("f", "B", "f.txt", "hello");
  b_.File("x", "B", "exact.bin", exact);
  b_.File("y", "A", "above.bin", above);
  b_.File("z", "root", "big.bin", big);
  b_.Put("n", "A", 1, ItemType::kOneNote, {{"name", "Notebook"}, {"parentReference", {{"path", "/drive/root:/A"}}}});
  standin.ClearRequests();
  auto job = Run({"A", "z"}, "skip");
  EXPECT_EQ(ctx_.processed, 7);  // A, B, Empty and four files
  EXPECT_EQ(ctx_.failed, 1);     // the notebook
  EXPECT_NE(ErrorLog().find("/A/Notebook"), std::string::npos) << ErrorLog();
  EXPECT_FALSE(At("/A/Notebook"));
  ASSERT_TRUE(At("/A/Empty") && At("/A/Empty")->IsFolder());
  for (const auto& [path, data] : std::vector<std::pair<std::string, std::string>>{
           {"/A/B/f.txt", "hello"}, {"/A/B/exact.bin", exact}, {"/A/above.bin", above}, {"/big.bin", big}}) {
    auto item = At(path);
    ASSERT_TRUE(item) << path;
    EXPECT_EQ(Content(item->id)["sha256"], Sha256Hex(data)) << path;
  }
  int sessions = 0, small = 0;
  for (const auto& r : standin.Requests()) {
    sessions += r.path.ends_with(":/createUploadSession");
    small += r.path.ends_with(":/content") && r.method == "PUT";
  }
  EXPECT_EQ(sessions, 2);  // above.bin and big.bin
  EXPECT_EQ(small, 2);     // f.txt and exact.bin
  // The path is non-empty here only because the notebook's failure wrote a line.
  EXPECT_EQ(job->GetErrorLogPath(), LogPath());
}

TEST_F(RestorationJobTest, SkipKeepsAndOverwriteReplaces) {
  b_.File("f", "root", "doc.txt", "backed up");
  Post("/items", {{"name", "doc.txt"}, {"content", "already there"}, {"parent", "root"}});
  Run({"f"}, "skip");
  // A file left alone by "skip" counts as processed, not as failed.
  EXPECT_EQ(ctx_.processed, 1);
  EXPECT_EQ(ctx_.failed, 0);
  auto item = At("/doc.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(Content(item->id)["sha256"], Sha256Hex("already there"));
  Run({"f"}, "overwrite");
  // Asks by the id found before the second run, so this also shows that overwriting keeps the item
  // and replaces its content once.
  json c = Content(item->id);
  EXPECT_EQ(c["sha256"], Sha256Hex("backed up"));
  EXPECT_EQ(c["replaced"].size(), 1u) << c.dump();
}

TEST_F(RestorationJobTest, FileWhereAFolderGoesFailsTheSubtree) {
  b_.Folder("D", "root", "Docs");
  b_.Folder("S", "D", "Sub");
  b_.File("f1", "D", "a.txt", "a");
  b_.File("f2", "S", "b.txt", "b");
  b_.File("ok", "root", "ok.txt", "ok");
  Post("/items", {{"name", "Docs"}, {"content", "a file"}, {"parent", "root"}});
  auto job = Run({"D", "ok"}, "skip");
  // Docs cannot be created, and Sub, a.txt and b.txt fail with it: 1 + 3 = 4. Only the folder that
  // caused it gets a log line.
  EXPECT_EQ(ctx_.failed, 4);
  EXPECT_EQ(ctx_.processed, 1);
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("(/Docs, Docs): create folder: a file or folder with the same name already exists"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_FALSE(At("/Docs/a.txt"));
}

TEST_F(RestorationJobTest, ASelectionInsideAnotherIsRestoredOnce) {
  b_.Folder("D", "root", "Docs");
  b_.Folder("S", "D", "Sub");
  b_.File("f", "S", "b.txt", "b");
  Run({"D", "S"}, "overwrite");
  EXPECT_EQ(ctx_.processed, 3) << ErrorLog();  // Docs, Sub and b.txt, once each
  EXPECT_EQ(ctx_.failed, 0);
  EXPECT_TRUE(At("/Docs/Sub/b.txt"));
}

TEST_F(RestorationJobTest, CancellationWritesNoLines) {
  for (int i = 0; i < 12; ++i) b_.File(fmt::format("f{}", i), "root", fmt::format("f{}.txt", i), Bytes(100, i));
  std::atomic<int> seen{0};
  pool_.before_task = [&](const RestoreTask&) {
    // The equality makes just the fourth task stop the run, and it does so before that task starts
    // its work.
    if (++seen == 4) ctx_.stop.request_stop();
  };
  // Built here instead of through Run because Execute may end while tasks are still queued, and
  // those tasks hold a pointer to this job. Execute may return or throw on cancellation; both are
  // accepted.
  auto job = NewRestorationJob(LogPath(), kTarget, 1, {"root"}, "overwrite", "", false, *reader_, *client_, pool_,
                               log_.Logger());
  try {
    job->Execute(ctx_);
  } catch (const std::exception&) {
  }
  // Let the queued tasks drain before the job goes away.
  while (seen < pool_.sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // `seen` counts tasks taken, not finished, so the pause gives the last ones time to end before
  // the job and `seen` go out of scope.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ErrorLog(), "");
  EXPECT_EQ(ctx_.failed, 0);
  // Three files may finish ahead of the stop, and the root folder counts as processed too: 3 + 1 =
  // 4.
  EXPECT_LE(ctx_.processed, 4);
}

TEST_F(RestorationJobTest, TakenFolderNameOnALaterPageIsReused) {
  // With two children a page, Docs as the fifth child falls on the third page when pages follow
  // creation order.
  standin.SetPageSize(2);
  for (int i = 0; i < 4; ++i) Post("/items", {{"name", fmt::format("a{}", i)}, {"folder", true}, {"parent", "root"}});
  std::string docs = Post("/items", {{"name", "Docs"}, {"folder", true}, {"parent", "root"}})["id"];
  b_.Folder("D", "root", "Docs");
  b_.File("f", "D", "in.txt", "inside");
  Run({"D"}, "overwrite");
  EXPECT_EQ(ctx_.failed, 0) << ErrorLog();
  auto f = At("/Docs/in.txt");
  ASSERT_TRUE(f);
  // The parent must be the folder that was already there, not a second one created beside it.
  EXPECT_EQ(f->parent_id, docs);
}

TEST_F(RestorationJobTest, ExistingRestorePathGetsADatedSuffix) {
  Post("/items", {{"name", "Restored"}, {"folder", true}, {"parent", "root"}});
  b_.File("f", "root", "f.txt", "x");
  auto job = Run({"root"}, "skip", "/Restored");
  EXPECT_NE(job->RestorePath(), "/Restored");
  EXPECT_EQ(job->RestorePath().rfind("/Restored_", 0), 0u) << job->RestorePath();
  // The date varies from run to run, so only the length is compared: 9 for "/Restored" plus 20 for
  // the suffix.
  EXPECT_EQ(job->RestorePath().size(), std::string("/Restored_03-01-2026_14-05-09").size());
  EXPECT_TRUE(At(job->RestorePath() + "/f.txt"));
  EXPECT_FALSE(At("/Restored/f.txt"));
}

TEST_F(RestorationJobTest, UnsafeStoredNamesFailBeforeAnyGraphCall) {
  b_.Folder("D", "root", "..");
  b_.File("f", "D", "x", "x");
  b_.File("g", "root", "a/b", "y");
  standin.ClearRequests();
  Run({"D", "g"}, "overwrite");
  // The folder "..", the file in it whose own name is fine, and "a/b". Lookups may still be sent,
  // but nothing that writes.
  EXPECT_EQ(ctx_.failed, 3);
  for (const auto& r : standin.Requests()) {
    EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
    EXPECT_EQ(r.method, "GET") << r.path;
  }
}

TEST_F(RestorationJobTest, PermissionsRecreatedWithoutTouchingLinksInheritedOrOwner) {
  // Wanted grants name their holder by id or by email. "owner" is never granted: p3 vanishes
  // altogether and p4 is recreated with "write" alone.
  json perms = json::array({
      {{"id", "p1"}, {"roles", {"write"}}, {"grantedTo", {{"user", {{"id", "u-by-id"}}}}}},
      {{"id", "p2"}, {"roles", {"read"}}, {"grantedTo", {{"user", {{"email", "mail@x"}}}}}},
      {{"id", "p3"}, {"roles", {"owner"}}, {"grantedTo", {{"user", {{"id", "boss"}}}}}},
      {{"id", "p4"}, {"roles", {"write", "owner"}}, {"grantedTo", {{"group", {{"id", "grp"}}}}}},
  });
  b_.File("f", "root", "shared.docx", "data", 1, {{"permissions", perms}});
  // One grant of each kind that must survive, namely a link, an inherited one and an owner, and
  // one stale direct grant that must go.
  json target_perms = json::array({
      {{"id", "t-link"}, {"roles", {"read"}}, {"link", {{"type", "view"}, {"scope", "users"}}},
       {"grantedTo", {{"user", {{"id", "someone"}}}}}},
      {{"id", "t-inh"}, {"roles", {"read"}}, {"inheritedFrom", {{"id", "root"}}}, {"grantedTo", {{"user", {{"id", "i"}}}}}},
      {{"id", "t-own"}, {"roles", {"owner"}}, {"grantedTo", {{"user", {{"id", "me"}}}}}},
      {{"id", "t-stale"}, {"roles", {"read"}}, {"grantedTo", {{"user", {{"id", "stale"}}}}}},
  });
  std::string target = Post("/items", {{"name", "shared.docx"}, {"content", "old"}, {"parent", "root"},
                                       {"permissions", target_perms}})["id"];
  Run({"f"}, "overwrite", "", true);
  EXPECT_EQ(ctx_.failed, 0) << ErrorLog();
  auto page = Drive().GetPermissions(target).Next({});
  std::set<std::string> ids, users;
  for (const auto& p : page.value) {
    ids.insert(p.data.id);
    json raw = json::parse(p.raw);
    // The seeded grants use "grantedTo", so this picks out those the restore created. Each becomes
    // "id|email|roles"; the group's id also shows up under "user" here.
    if (raw.contains("grantedToV2")) {
      users.insert(raw["grantedToV2"]["user"].value("id", "") + "|" + raw["grantedToV2"]["user"].value("email", "") +
                   "|" + raw["roles"].dump());
    }
  }
  EXPECT_TRUE(ids.count("t-link") && ids.count("t-inh") && ids.count("t-own"));
  EXPECT_FALSE(ids.count("t-stale"));
  EXPECT_EQ(users, (std::set<std::string>{R"(u-by-id||["write"])", R"(|mail@x|["read"])", R"(grp||["write"])"}));
}

// The whole road: a drive backed up by the backup itself, read back and
// restored into another user's drive, every content equal.
TEST_F(RestorationJobTest, BackedUpDriveRestoresIntoAnotherUser) {
  const std::string src_base = fmt::format("/tenants/{}/drives/drive-1", msgraph::testing::kTenant);
  standin.Control("PUT", src_base, json{{"user", "user-1"}}.dump());
  json tree = json::array({
      {{"name", "Projects"},
       {"children", json::array({{{"name", "plan.txt"}, {"size", 3000}, {"seed", 1}},
                                 {{"name", "Deep"}, {"children", json::array({{{"name", "v.bin"},
                                                                               {"size", (5 << 20) + 7},
                                                                               {"seed", 2}}})}}})}},
      {{"name", "top.txt"}, {"size", 10}, {"seed", 3}},
  });
  json made = standin.Control("POST", src_base + "/tree", json{{"items", tree}}.dump()).second["items"];
  // A separate backup, so that the items seeded in `b_` by the fixture do not mix with those the
  // real backup writes.
  DriveBackup source;
  {
    auto m = OpenBackupManager(source.DBPath(), source.Dir() + "/errors.log", msgraph::UserDrive(*client_, "user-1"),
                               source.Bucket(), 2, log_.Logger());
    backup::testing::CountingContext progress;
    m->Run(progress, 1);
    m->Close();
  }
  auto reader = source.Reader();
  // The drive gave its root an id of its own, so it is looked up in the backup instead of assumed
  // to be "root".
  const std::string root = reader->GetRootItemVersion(1).item_id;
  auto job = NewRestorationJob(LogPath(), kTarget, 1, {root}, "skip", "/FromBackup", false, *reader, *client_, pool_,
                               log_.Logger());
  job->Execute(ctx_);
  EXPECT_EQ(ctx_.failed, 0) << ErrorLog();
  EXPECT_EQ(ctx_.processed, 6);  // root, Projects, Deep and three files
  for (const auto& m : made) {
    // Folders carry no content to compare.
    if (!m.contains("file")) continue;
    // Leaves "" for top.txt and "/Projects" for plan.txt; the restored root itself becomes
    // /FromBackup, so the rest of the path is appended to that.
    std::string path = m["parentReference"]["path"].get<std::string>().substr(std::string("/drive/root:").size());
    auto item = At("/FromBackup" + path + "/" + m["name"].get<std::string>());
    ASSERT_TRUE(item) << path << "/" << m["name"];
    auto src = standin.Control("GET", src_base + "/items/" + m["id"].get<std::string>() + "/content", "").second;
    EXPECT_EQ(Content(item->id)["sha256"], src["sha256"]) << m["name"];
  }
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onedrive
