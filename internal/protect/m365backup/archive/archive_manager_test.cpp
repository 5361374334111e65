/*
 * Exercises an archive manager that turns backed-up drive versions into zip files on disk. Most
 * tests use a fixture that makes real backups, starts jobs through CreateArchive and polls with
 * Eventually until a callback or status shows the outcome. The jobs report to callbacks that run
 * alongside the test, so shared records are locked or atomic. A replaceable free-space callback
 * doubles as a gate: while it blocks, jobs stay in progress, which makes queueing, deletion and
 * cancellation repeatable. Finished zips are checked with the unzip command, and the last tests
 * cover naming, progress arithmetic and removal by task without a drive.
 */
#include "internal/protect/m365backup/archive/archive_manager.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/protect/m365backup/archive/errors.h"
#include "internal/protect/m365backup/browse/browse_testing.h"
#include "platform/testing/hang_report.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::testing::Eventually;

// The output and exit status of a command line (fixed arguments only).
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  // The line goes through a shell, so callers put paths in single quotes. Merging stderr into the
  // pipe lets a failed check print what the tool complained about.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose gives a wait status, not the bare exit code. Zero still means a normal exit with code
  // 0, and that is the one value the callers compare with.
  return {::pclose(p), out};
}

// Entry names of a zip (`unzip -Z1`).
std::vector<std::string> Entries(const std::string& zip) {
  // -Z1 prints one entry name per line; folder entries end in a slash, and the tests rely on that
  // to tell them from files.
  auto [rc, out] = Shell("unzip -Z1 '" + zip + "'");
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a job reported: every progress fraction with its time, and the end.
struct Reports {
  // Guards the three fields below, which the callbacks write while the test thread polls.
  std::mutex mu;
  std::vector<std::pair<double, std::chrono::steady_clock::time_point>> progress;
  std::optional<std::string> error;  // set at the end: "" for success
  bool ended = false;

  // Both callbacks keep a bare pointer to this object, so it has to outlive the job it is handed
  // to.
  ProgressCallback OnProgress() {
    return [this](double f, const std::string&) {
      std::lock_guard l(mu);
      progress.emplace_back(f, std::chrono::steady_clock::now());
    };
  }
  CompletionCallback OnDone() {
    return [this](const std::exception* e, const std::string&) {
      std::lock_guard l(mu);
      // The error is stored before `ended` under the same lock. Once Ended() has returned true, a
      // test may therefore read `error` without locking, since nothing writes it after the
      // completion.
      error = e ? e->what() : "";
      ended = true;
    };
  }
  bool Ended() {
    std::lock_guard l(mu);
    return ended;
  }
};

// Gives each test a drive backed up twice and a manager over an empty archive folder. Version 1
// still holds gone.txt; version 2 no longer does. The public-looking knobs below (`hold`,
// `free_bytes`, `free_after_first`) steer the manager's view of free space while it runs.
class ArchiveTest : public browse::testing::BrowseTest {
 protected:
  // One of these tests has been seen to hang in a full test run without a
  // word: past 240 s the stacks of its threads go to the log.
  const sundrel::platform::testing::HangReport hang_report_{std::chrono::seconds(240)};

  void SetUp() override {
    BrowseTest::SetUp();
    // A fatal assertion or a skip inside a called function only leaves that function, so SetUp has
    // to look for it before going on with a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    BackUpTwice();
    if (HasFatalFailure()) return;
    // Set before NewManager, which copies the folder into the options.
    dir = root + "/archives";
    manager = NewManager();
  }
  void TearDown() override {
    // The order matters: a builder still looping on `hold` could not finish while its manager is
    // destroyed, and the manager has to be gone before the base class takes down the service its
    // jobs read from.
    hold = false;
    manager.reset();
    BrowseTest::TearDown();
  }

  // `dir` and `max_pending` are copied here, so a test that changes them needs a new manager. The
  // free-space settings are read through `this` at every call and take effect at once.
  std::unique_ptr<ArchiveManager> NewManager() {
    ArchiveManagerOptions o;
    o.dir = dir;
    o.logger = log.Logger();
    // Cleaning up happens only where a test calls it, so no folder disappears in the middle of a
    // check.
    o.start_cleanup = false;
    o.max_pending = max_pending;
    o.free_bytes = [this](const std::string& path) -> std::uint64_t {
      // Held while `hold` is set, so that jobs stay in their builders.
      while (hold.load()) std::this_thread::sleep_for(2ms);
      // With `free_after_first` set, the first call falls through to the answer below and each
      // later one gets the override. For example, with 1 MiB set and `free_bytes` empty, the
      // answers are 100 GiB, 1 MiB, 1 MiB and so on. Calls are counted only while the override is
      // set.
      if (free_after_first && space_calls.fetch_add(1) > 0) return *free_after_first;
      return free_bytes ? *free_bytes : std::uint64_t(100) << 30;
      (void)path;
    };
    return std::make_unique<ArchiveManager>(std::move(o));
  }

  ArchiveRequest Whole(std::uint64_t version = 1, const std::string& name = "OneDrive_Backup_v1") {
    return {.task_id = task.id, .user_id = kUser, .version = version, .whole_drive = true, .archive_name = name};
  }
  std::string Start(const ArchiveRequest& req, Reports& r) {
    return manager->CreateArchive(vask::ctx::Background(), req, r.OnProgress(), r.OnDone(), *svc);
  }
  std::string Status(const std::string& id) { return manager->GetArchiveStatus(id).status; }

  // One more backup of the stand-in's drive as it is now.
  void BackUpAgain(std::uint64_t version) {
    // The assertions here end only this helper. A caller has to test HasFatalFailure() afterwards,
    // or it would go on with a version that was never made.
    svc->OpenTask(task.id)->TriggerBackup();
    ASSERT_TRUE(Eventually([&] { return State(task, kUser).latest_version == version && Finished(task, kUser); }, 120s));
    ASSERT_EQ(State(task, kUser).status, model::Status::kSucceeded) << State(task, kUser).last_error;
  }
  void AddItem(const nlohmann::json& body) {
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items", store::testing::kTenant, kDrive),
                                     body.dump());
    ASSERT_EQ(st, 200) << out.dump();
  }

  std::string dir;
  int max_pending = kMaxPendingArchives;
  // Atomic because the test thread flips it while builder threads spin on it.
  std::atomic<bool> hold{false};
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> free_after_first;
  std::atomic<int> space_calls{0};
  // Declared last so that it is destroyed first: its free-space callback reads the members above.
  std::unique_ptr<ArchiveManager> manager;
};

TEST_F(ArchiveTest, WholeDriveIsOneTestedZipWithThrottledProgress) {
  Reports r;
  const std::string id = Start(Whole(), r);
  ASSERT_TRUE(Eventually([&] { return r.Ended(); }));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(Status(id), "completed");
  EXPECT_EQ(manager->GetArchiveStatus(id).progress, 1);
  auto [path, name] = manager->GetArchivePath(id);
  EXPECT_EQ(name, "OneDrive_Backup_v1.zip");
  EXPECT_EQ(path, dir + "/" + id + "/OneDrive_Backup_v1.zip");
  // Both modes shut out other users: the folder is open to owner and group, and the zip is
  // readable and writable by the same two.
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_FALSE(fs::exists(dir + "/" + id + "/" + std::string(kPartialName)));

  // -t reads every entry and checks it against its stored checksum, so a truncated or damaged zip
  // fails here.
  auto [rc, out] = Shell("unzip -tq '" + path + "'");
  EXPECT_EQ(rc, 0) << out;
  // 18 files in three folders and two in the root, below the root folder.
  std::set<std::string> files;
  for (const std::string& e : Entries(path)) {
    EXPECT_TRUE(e.starts_with("root/")) << e;
    EXPECT_EQ(e.find(".."), std::string::npos) << e;
    if (!e.ends_with("/")) files.insert(e);
  }
  EXPECT_EQ(files.size(), 20u);
  EXPECT_TRUE(files.contains("root/keep.txt"));
  EXPECT_TRUE(files.contains("root/gone.txt"));
  // -p writes just the entry's bytes, so the output can be compared with the original content
  // directly.
  auto [rc2, keep] = Shell("unzip -p '" + path + "' root/keep.txt");
  EXPECT_EQ(keep, kKeep);

  // Every notification but the last is at least 500 ms after the one
  // before; the last is the final 1.
  std::lock_guard l(r.mu);
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.back().first, 1);
  // The bound leaves out the last pair, because the final report is not throttled. With reports at
  // 0, 500 and 620 ms only the first gap is checked; the 120 ms before the last one is allowed.
  for (std::size_t i = 1; i + 1 < r.progress.size(); ++i) {
    EXPECT_GE(r.progress[i].second - r.progress[i - 1].second, 500ms);
    EXPECT_LE(r.progress[i - 1].first, r.progress[i].first);
  }
}

TEST_F(ArchiveTest, SelectedItemsInOrderAndNames) {
  Reports r;
  // Selected items sit at the top of the zip, in the order of `item_ids` and without the root/
  // prefix that a whole-drive archive has.
  ArchiveRequest req{.task_id = task.id, .user_id = kUser, .version = 2,
                     .item_ids = {ids["keep.txt"], ids["folder-1"]}, .archive_name = "report"};
  const std::string id = Start(req, r);
  ASSERT_TRUE(Eventually([&] { return r.Ended(); }));
  ASSERT_EQ(r.error, "");
  auto [path, name] = manager->GetArchivePath(id);
  EXPECT_EQ(name, "report.zip");
  std::vector<std::string> entries = Entries(path);
  ASSERT_EQ(entries.size(), 8u);  // keep.txt, the folder and its six files
  EXPECT_EQ(entries[0], "keep.txt");
  EXPECT_EQ(entries[1], "folder-1/");
  for (std::size_t i = 2; i < entries.size(); ++i) EXPECT_TRUE(entries[i].starts_with("folder-1/")) << entries[i];

  // A deleted item of the selection fails the job and leaves nothing.
  Reports gone;
  // gone.txt is in version 1 but not in version 2, so the request is accepted and the job fails
  // later, when it comes to that item.
  const std::string bad = Start({.task_id = task.id, .user_id = kUser, .version = 2, .item_ids = {ids["gone.txt"]},
                                 .archive_name = "x"},
                                gone);
  ASSERT_TRUE(Eventually([&] { return gone.Ended(); }));
  EXPECT_NE(gone.error->find("add item " + ids["gone.txt"]), std::string::npos) << *gone.error;
  EXPECT_EQ(Status(bad), "failed");
  EXPECT_FALSE(fs::exists(dir + "/" + bad));
  // A plain EXPECT_THROW would not do, as the error code matters. A failed job this manager still
  // remembers answers "not ready"; an interrupted build known only from its folder answers "not
  // found".
  try {
    manager->GetArchivePath(bad);
    ADD_FAILURE() << "a failed job has no download";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrArchiveNotReady)) << e.what();
  }
}

TEST_F(ArchiveTest, TwoBuildThirdPendsAndTheLineIsBounded) {
  // The limit has to be set before the manager is made again, since the fixture's own one already
  // copied the default.
  max_pending = 1;
  manager = NewManager();
  // Closed before the first job starts, so that neither of the first two can slip through and free
  // a builder.
  hold = true;
  Reports a, b, c;
  const std::string ia = Start(Whole(), a);
  const std::string ib = Start(Whole(), b);
  // Both builders have to be taken before the third request; otherwise it might be the one that
  // starts, and the checks below would depend on timing.
  ASSERT_TRUE(Eventually([&] { return Status(ia) == "in_progress" && Status(ib) == "in_progress"; }));
  const std::string ic = Start(Whole(), c);
  // Leaves a moment in which a wrongly started third job would show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Status(ic), "pending");
  // The pair is waiting jobs first, then building ones.
  EXPECT_EQ(manager->Load(), std::make_pair(1, 2));
  Reports d;
  try {
    // With one job waiting and `max_pending` at 1 the line is full. The refusal comes as an
    // exception from the call itself, not through the completion callback.
    Start(Whole(), d);
    ADD_FAILURE() << "a second waiting job was taken";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrTooManyArchiveRequests)) << e.what();
  }
  // The refused request left no folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
  hold = false;
  ASSERT_TRUE(Eventually([&] { return a.Ended() && b.Ended() && c.Ended(); }));
  EXPECT_EQ(Status(ic), "completed");
}

TEST_F(ArchiveTest, WaitingJobsAreBuiltInTheirOrder) {
  // The fixture's manager builds two jobs at once, which would blur the order, so this test makes
  // its own with a single builder.
  manager.reset();
  ArchiveManagerOptions o;
  o.dir = dir;
  o.logger = log.Logger();
  o.start_cleanup = false;
  o.max_running = 1;
  o.free_bytes = [this](const std::string&) -> std::uint64_t {
    while (hold.load()) std::this_thread::sleep_for(2ms);
    return std::uint64_t(100) << 30;
  };
  manager = std::make_unique<ArchiveManager>(std::move(o));
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> ended{0};
  hold = true;
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    made.push_back(manager->CreateArchive(
        vask::ctx::Background(), Whole(),
        [&](double f, const std::string& id) {
          std::lock_guard l(mu);
          // Progress arrives many times per job; an id is noted only at its first fraction above
          // zero, so `order` ends up as the sequence in which builds got going.
          if (f > 0 && std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
        },
        [&](const std::exception*, const std::string&) { ++ended; }, *svc));
    if (i == 0) {
      // Only the first job is waited for. It then occupies the sole builder, and the other four
      // have to line up behind it.
      ASSERT_TRUE(Eventually([&] { return Status(made[0]) == "in_progress"; }));
    }
  }
  hold = false;
  // All five completions have to be in before `order` is compared without the lock and before the
  // locals captured by reference go away.
  ASSERT_TRUE(Eventually([&] { return ended == 5; }));
  EXPECT_EQ(order, made);
}

TEST_F(ArchiveTest, DeletingARunningJobCancelsItQuietly) {
  hold = true;
  Reports r;
  const std::string id = Start(Whole(), r);
  ASSERT_TRUE(Eventually([&] { return Status(id) == "in_progress"; }));
  // The gate has to be opened from another thread: this one is inside DeleteArchive, and a delete
  // that waits for the held builder could never return if the release came after it.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    hold = false;
  });
  manager->DeleteArchive(id);
  release.join();
  EXPECT_FALSE(fs::exists(dir + "/" + id));
  // Time for a stray completion to arrive; without the pause the check below could pass merely by
  // being early.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(r.Ended()) << "no completion after a delete";
  try {
    manager->GetArchiveStatus(id);
    ADD_FAILURE() << "a deleted archive has a status";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrArchiveNotFound)) << e.what();
  }
  // Never made, and a failed one (forgotten, its folder already gone).
  for (const std::string& gone : {NewArchiveID(), std::string()}) {
    std::string target = gone;
    if (target.empty()) {
      // One byte is far below the required room, so this job fails at its start and its folder is
      // removed. Deleting it then gives the same answer as an id that never existed.
      free_bytes = 1;
      Reports f;
      target = Start(Whole(), f);
      ASSERT_TRUE(Eventually([&] { return f.Ended(); }));
    }
    try {
      manager->DeleteArchive(target);
      ADD_FAILURE() << target;
    } catch (const std::exception& e) {
      EXPECT_TRUE(vask::errors::HasCode(e, kErrArchiveNotFound)) << e.what();
    }
  }
}

TEST_F(ArchiveTest, TooLittleRoomFailsAndKeepsNothing) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> at_start, later;
  };
  // The first case reports one byte less than 1 GiB from the outset. The second passes the first
  // check with 100 GiB and then sees 1 MiB, so the job fails after it has begun.
  for (const Case& c : {Case{"at start", (1ull << 30) - 1, std::nullopt}, Case{"while writing", std::nullopt, 1ull << 20}}) {
    SCOPED_TRACE(c.name);
    // All three are set anew in each round: a leftover `free_bytes` would make the second case
    // fail at the start, and a leftover count would spoil its first, passing check.
    free_bytes = c.at_start;
    free_after_first = c.later;
    space_calls = 0;
    Reports r;
    const std::string id = Start(Whole(), r);
    ASSERT_TRUE(Eventually([&] { return r.Ended(); }));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->find("insufficient space"), std::string::npos) << *r.error;
    // The manager keeps the failure and its message in memory even though the folder is gone.
    ArchiveProgress p = manager->GetArchiveStatus(id);
    EXPECT_EQ(p.status, "failed");
    EXPECT_NE(p.error_message.find("insufficient space"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/" + id));
  }
}

TEST_F(ArchiveTest, FoldersOfAnEarlierRunAndTheCleanUp) {
  Reports r;
  const std::string done = Start(Whole(), r);
  ASSERT_TRUE(Eventually([&] { return r.Ended(); }));
  // A new process knows only the folders.
  manager = NewManager();
  EXPECT_EQ(Status(done), "completed");
  // The zip in the folder proves completion, but the fraction was held by the earlier manager, so
  // a finished archive found on disk shows 0.
  EXPECT_EQ(manager->GetArchiveStatus(done).progress, 0);
  EXPECT_EQ(manager->GetArchivePath(done).second, "OneDrive_Backup_v1.zip");

  // A build cut short: only the partial file.
  const std::string cut = NewArchiveID();
  fs::create_directories(dir + "/" + cut);
  // The content plays no part: a folder holding just the partial file counts as interrupted
  // whatever is in it.
  std::ofstream(dir + "/" + cut + "/" + std::string(kPartialName)) << "PK";
  ArchiveProgress p = manager->GetArchiveStatus(cut);
  EXPECT_EQ(p.status, "failed");
  EXPECT_EQ(p.error_message, kErrArchiveInterrupted);
  try {
    manager->GetArchivePath(cut);
    ADD_FAILURE() << "a cut build is served";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrArchiveNotFound)) << e.what();
  }
  // An old one, a folder that is no archive, a young finished one.
  const std::string old = NewArchiveID();
  fs::create_directories(dir + "/" + old);
  std::ofstream(dir + "/" + old + "/a.zip") << "PK";
  fs::create_directories(dir + "/tmp");
  const auto then = fs::file_time_type::clock::now() - 73h;
  // Set after the files are written, since creating a file in a folder renews the folder's own
  // modification time.
  fs::last_write_time(dir + "/" + old, then);
  fs::last_write_time(dir + "/tmp", then);
  // Age alone does not stop an archive from being served; it stays available until a clean-up
  // removes it.
  EXPECT_EQ(manager->GetArchivePath(old).second, "a.zip");

  // Four outcomes: the 73-hour-old archive goes by age, the interrupted one goes although it is
  // new, tmp stays despite its age because its name is no archive id, and the fresh finished one
  // stays.
  manager->CleanupExpiredArchives();
  EXPECT_FALSE(fs::exists(dir + "/" + old));
  EXPECT_FALSE(fs::exists(dir + "/" + cut));
  EXPECT_TRUE(fs::exists(dir + "/tmp"));
  EXPECT_TRUE(fs::exists(dir + "/" + done));
}

TEST_F(ArchiveTest, TaskDeletionWaitsAndEncryptedPoolsLoseTheirArchives) {
  // Lets the service reach the archives without owning the manager. The hooks look up `manager`
  // when called, not when registered.
  svc->RegisterArchiveHooks({.cancel_task = [this](const std::string& t) { manager->CancelTaskArchives(t); },
                             .remove_tasks = [this](const std::vector<std::string>& t) { manager->RemoveTaskArchives(t); }});
  // A finished archive of the task; then the task is encrypted and its pool
  // goes not-ready.
  Reports r;
  const std::string done = Start(Whole(), r);
  ASSERT_TRUE(Eventually([&] { return r.Ended(); }));
  EXPECT_EQ(std::ifstream(dir + "/" + done + "/" + std::string(kTaskRecordName)).rdbuf() != nullptr, true);
  // The flag is written straight into the table, so the pool event is the only thing that can
  // trigger the removal.
  db().Exec("UPDATE m365_backup_tasks SET encryption_enabled = true WHERE id = $1::uuid", {task.id});
  // The first call fetches the service's handler, the second runs it for this pool.
  svc->OnStoragePoolNotReady()(task.storage_pool_id);
  EXPECT_FALSE(fs::exists(dir + "/" + done));
  // Put back so that the second half works with an ordinary, unencrypted task again.
  db().Exec("UPDATE m365_backup_tasks SET encryption_enabled = false WHERE id = $1::uuid", {task.id});

  // A running job ends before the task goes.
  hold = true;
  Reports running;
  const std::string id = Start(Whole(), running);
  ASSERT_TRUE(Eventually([&] { return Status(id) == "in_progress"; }));
  // As with deleting a single archive, the held job is released from a second thread while this
  // one is inside the call.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    hold = false;
  });
  svc->DeleteTask(task.id);
  release.join();
  // Checked without polling, because the job has to be over when DeleteTask returns. Unlike
  // DeleteArchive, this path does deliver the completion, and the id keeps a "failed" status.
  EXPECT_TRUE(running.Ended());
  EXPECT_EQ(Status(id), "failed");
  EXPECT_FALSE(fs::exists(dir + "/" + id));
  EXPECT_FALSE(fs::exists(TaskDir(task)));
}

TEST_F(ArchiveTest, HostileStoredNamesGiveSafeEntries) {
  // Two names that could do harm if copied into a zip unchanged: a parent-folder step and a
  // backslash, which some systems treat as a separator.
  AddItem({{"name", ".."}, {"content", "dots"}});
  AddItem({{"name", "a\\b"}, {"content", "slash"}});
  BackUpAgain(3);
  if (HasFatalFailure()) return;
  Reports r;
  const std::string id = Start(Whole(3), r);
  ASSERT_TRUE(Eventually([&] { return r.Ended(); }));
  ASSERT_EQ(r.error, "");
  const std::string path = manager->GetArchivePath(id).first;
  auto [rc, out] = Shell("unzip -tq '" + path + "'");
  EXPECT_EQ(rc, 0) << out;
  int files = 0;
  for (const std::string& e : Entries(path)) {
    EXPECT_TRUE(e.starts_with("root/")) << e;
    // Compares whole path segments, so a harmless name such as a..b would pass while a segment
    // that is exactly two dots would not.
    for (const auto& seg : fs::path(e)) EXPECT_NE(seg.string(), "..") << e;
    EXPECT_EQ(e.find('\\'), std::string::npos) << e;
    files += e.ends_with("/") ? 0 : 1;
  }
  EXPECT_EQ(files, 21);  // 19 of version 2 and the two new ones
  // Extracting stays inside the folder.
  const std::string out_dir = root + "/unpacked";
  fs::create_directories(out_dir);
  auto [rc2, out2] = Shell("unzip -q '" + path + "' -d '" + out_dir + "'");
  EXPECT_EQ(rc2, 0) << out2;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    EXPECT_EQ(e.path().string().rfind(root, 0), 0u);
  }
  EXPECT_FALSE(fs::exists(root + "/../" + std::string("dots")));
}

// The child of KilledDuringABuild: builds a whole-drive archive into
// $M365ZIP_CHILD_DIR and stops for good once the first entries are in the
// zip, after leaving "ready" beside the staging folder.
TEST_F(ArchiveTest, ChildBuildsUntilKilled) {
  const char* target = ::getenv("M365ZIP_CHILD_DIR");
  // In an ordinary run the variable is missing and the test skips itself; otherwise it would never
  // return.
  if (target == nullptr) GTEST_SKIP() << "run by KilledDuringABuild only";
  ArchiveManagerOptions o;
  o.dir = std::string(target) + "/archives";
  o.logger = log.Logger();
  o.start_cleanup = false;
  // Without throttling every fraction is reported, so the callback below cannot miss the first one
  // past the prepare phase.
  o.progress_interval = 0ms;
  ArchiveManager m(std::move(o));
  // The fixture's folder, which the killed child cannot remove itself.
  std::ofstream(std::string(target) + "/root") << root;
  const std::string ready = std::string(target) + "/ready";
  m.CreateArchive(vask::ctx::Background(), Whole(), [&](double f, const std::string&) {
    // The prepare phase reaches at most this weight, so a larger fraction means that entries are
    // being written.
    if (f <= ArchiveProgressCalculator::kPrepareWeight) return;
    // The temporary stream is closed at the end of the statement, so the file is there before the
    // endless sleep. Since the callback does not return, the build is frozen with its partial file
    // in place.
    std::ofstream(ready) << "ready";
    for (;;) std::this_thread::sleep_for(1s);
  }, {}, *svc);
  // Keeps the test body from ending, which would destroy the manager and tidy up what the parent
  // wants to find.
  for (;;) std::this_thread::sleep_for(1s);
}

// A process killed while it builds leaves a folder that the next process
// reports "failed", never serves, and cleans up.
TEST_F(ArchiveTest, KilledDuringABuild) {
  const std::string target = root + "/child";
  const std::string tmp = target + "/tmp";
  fs::create_directories(tmp);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // After a fork the child has only the calling thread, so it does nothing but set its environment
  // and log and then start the test binary afresh with that single test.
  if (pid == 0) {
    ::setenv("M365ZIP_CHILD_DIR", target.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const std::string out = target + "/child.log";
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(out.c_str(), "a", stderr);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=ArchiveTest.ChildBuildsUntilKilled", nullptr);
    ::_exit(127);
  }
  // Kept in a variable instead of asserted here: the kill, the wait, the unmounting and the
  // removal below have to happen even when the child never got ready.
  const bool ready = Eventually([&] { return fs::exists(target + "/ready"); }, 60s);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child's own mounts (its service's view) end with it.
  std::ifstream mounts("/proc/self/mounts");
  // The second field of each line is the mount point. Those under the child's temporary folder are
  // detached, since a live mount would get in the way of removing the folders.
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string dev, where;
    fields >> dev >> where;
    if (where.rfind(tmp, 0) == 0) ::umount2(where.c_str(), MNT_DETACH);
  }
  std::string child_root;
  std::ifstream(target + "/root") >> child_root;
  // remove_all runs only on a path with the expected prefix. If the child died before noting its
  // folder the string is empty, the test fails and nothing is removed.
  if (child_root.rfind("/tmp/m365-service-test-", 0) == 0) fs::remove_all(child_root);
  ASSERT_TRUE(ready) << std::ifstream(target + "/child.log").rdbuf();

  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(target + "/archives")) ids.push_back(e.path().filename().string());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(fs::exists(target + "/archives/" + ids[0] + "/" + std::string(kPartialName)));
  // Points the fixture at the child's folder before making a manager, which thus plays the next
  // process after a crash.
  dir = target + "/archives";
  manager = NewManager();
  ArchiveProgress p = manager->GetArchiveStatus(ids[0]);
  EXPECT_EQ(p.status, "failed");
  EXPECT_EQ(p.error_message, kErrArchiveInterrupted);
  try {
    manager->GetArchivePath(ids[0]);
    ADD_FAILURE() << "a killed build is served";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrArchiveNotFound)) << e.what();
  }
  manager->CleanupExpiredArchives();
  EXPECT_TRUE(fs::is_empty(target + "/archives"));
}

// A 200 MiB drive archived into a staging tmpfs of 1.1 GiB: the file system
// falls below 1 GiB free during the build.
TEST_F(ArchiveTest, RealTmpfsBelowOneGibibyteFailsTheBuild) {
  const std::string mnt = root + "/tmpfs";
  fs::create_directories(mnt);
  // Mounting needs privileges that a test run may lack, hence a skip and not a failure. Of the
  // 1126 MiB, 102 lie above the 1 GiB limit, so the start check can pass and the build runs short
  // after roughly half of the 200 MiB, as long as the data hardly compresses.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1126m") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  // Declared before the manager below and so destroyed after it: the mount goes only when nothing
  // works in it any more.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  for (int i = 0; i < 4; ++i) AddItem({{"name", fmt::format("big-{}.bin", i)}, {"size", 50 << 20}, {"seed", 10 + i}});
  BackUpAgain(3);
  if (HasFatalFailure()) return;
  // `free_bytes` is left unset here, so the manager measures the mounted file system itself.
  ArchiveManagerOptions o;
  o.dir = mnt + "/archives";
  o.logger = log.Logger();
  o.start_cleanup = false;
  ArchiveManager real(std::move(o));
  Reports r;
  const std::string id = real.CreateArchive(vask::ctx::Background(), Whole(3, "big"), r.OnProgress(), r.OnDone(), *svc);
  ASSERT_TRUE(Eventually([&] { return r.Ended(); }, 120s));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find("insufficient space"), std::string::npos) << *r.error;
  EXPECT_EQ(real.GetArchiveStatus(id).status, "failed");
  EXPECT_TRUE(fs::is_empty(mnt + "/archives"));
}

// ---- pure pieces ----

// The program's manager: until it is made, a task's archives are removed
// from the configured folder directly; then through the manager.
TEST(Archives, ConfiguredFolderAndRemovalByTask) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/m365-archives-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  // Lays out a folder as a finished job leaves it: an id as its name, a record naming the task,
  // and a zip.
  auto stage = [&](const std::string& task) {
    const std::string id = NewArchiveID();
    fs::create_directories(dir + "/" + id);
    std::ofstream(dir + "/" + id + "/" + std::string(kTaskRecordName)) << task;
    std::ofstream(dir + "/" + id + "/a.zip") << "PK";
    return id;
  };
  ArchiveManagerOptions o;
  o.dir = dir;
  o.start_cleanup = false;
  Archives archives(std::move(o));
  const std::string a = stage("task-a"), b = stage("task-b");
  fs::create_directories(dir + "/not-an-archive");
  archives.CancelArchivesOfTask("task-a");  // nothing made, nothing to cancel
  // The match is made on the task record inside each folder, so task-b's archive and the folder
  // without a record are left alone.
  archives.RemoveArchivesOfTasks({"task-a"});
  EXPECT_FALSE(fs::exists(dir + "/" + a));
  EXPECT_TRUE(fs::exists(dir + "/" + b));
  EXPECT_TRUE(fs::exists(dir + "/not-an-archive"));
  // The first call of Manager() makes it; the line after checks that later calls return the same
  // object.
  EXPECT_EQ(archives.Manager().Dir(), dir);
  EXPECT_EQ(&archives.Manager(), &archives.Manager());
  EXPECT_EQ(archives.Manager().GetArchiveStatus(b).status, "completed");
  // This manager did not build the archive, so it too has to find it by the record on disk.
  archives.RemoveArchivesOfTasks({"task-b"});
  EXPECT_FALSE(fs::exists(dir + "/" + b));
}

TEST(ArchiveNames, FileNamesAndChecks) {
  struct Case {
    std::string in, file;
    bool valid;
  };
  // .zip is added unless the name already ends in it with something before it, so a bare .zip
  // becomes .zip.zip. The limit applies to the finished name: 251 + 4 = 255 characters pass, 252 +
  // 4 = 256 do not. The explicit lengths keep the NUL byte inside the strings. A file name is
  // formed even for invalid input, so validity has to be asked separately.
  for (const Case& c : std::vector<Case>{{"report", "report.zip", true},
                                         {"report.zip", "report.zip", true},
                                         {".zip", ".zip.zip", true},
                                         {"a.zip.tar", "a.zip.tar.zip", true},
                                         {"../../x", "../../x.zip", false},
                                         {"a/b", "a/b.zip", false},
                                         {"a\\b", "a\\b.zip", false},
                                         {std::string("a\0b", 3), std::string("a\0b.zip", 7), false},
                                         {".", "..zip", false},
                                         {"..", "...zip", false},
                                         {"", ".zip", false},
                                         {std::string(251, 'n'), std::string(251, 'n') + ".zip", true},
                                         {std::string(252, 'n'), std::string(252, 'n') + ".zip", false},
                                         {std::string(251, 'n') + ".zip", std::string(251, 'n') + ".zip", true}}) {
    EXPECT_EQ(ArchiveFileName(c.in), c.file) << c.in;
    EXPECT_EQ(ValidArchiveName(c.in), c.valid) << c.in;
  }
  // Ids are brought to lower case, so both spellings lead to the same folder.
  EXPECT_EQ(CanonicalArchiveID("0A1B2C3D-0000-4000-8000-00000000000F"), "0a1b2c3d-0000-4000-8000-00000000000f");
  // Refused in turn: nothing at all, a path, an encoded path, an id without hyphens, and one with
  // a letter that is no hex digit.
  for (const char* bad : {"", "../x", "%2e%2e%2f", "0a1b2c3d00004000800000000000000f", "0a1b2c3d-0000-4000-8000-00000000000g"}) {
    EXPECT_FALSE(CanonicalArchiveID(bad)) << bad;
  }
  const std::string id = NewArchiveID();
  EXPECT_EQ(CanonicalArchiveID(id), id);
  // Two groups of 8 and 4 digits and two hyphens come first, so index 14 is the version digit of
  // the UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(NewArchiveID(), id);
}

TEST(ArchiveProgressCalculator, FractionsAndThrottle) {
  ArchiveTask task("id", "t", "/x/id/a.zip", "a.zip");
  std::vector<double> sent;
  // A clock moved by hand, so the 500 ms throttle is tested without sleeping.
  std::chrono::steady_clock::time_point now{};
  ArchiveProgressCalculator calc(task, [&](double f, const std::string& id) {
    EXPECT_EQ(id, "id");
    sent.push_back(f);
  }, 500ms, [&] { return now; });
  calc.UpdatePrepareProgress(2000);
  // The prepare phase has no known total, so it nears its 0.05 share along a curve: 2000 items
  // give 0.05 × (1 − 1/e), about 0.0316, and a million come within rounding of 0.05.
  EXPECT_NEAR(std::get<2>(task.GetProgress()), 0.05 * (1 - std::exp(-1.0)), 1e-12);
  now += 100ms;
  calc.UpdatePrepareProgress(1'000'000);
  EXPECT_NEAR(std::get<2>(task.GetProgress()), 0.05, 1e-9);  // stored, not sent
  EXPECT_EQ(sent.size(), 1u);
  now += 500ms;
  calc.UpdateArchiveProgress(5, 10);
  // Now 600 ms after the first report, so this one is sent: half of the work gives 0.05 + 0.475 =
  // 0.525.
  EXPECT_DOUBLE_EQ(sent.back(), 0.05 + 0.5 * 0.95);
  now += 1ms;
  calc.UpdateArchiveProgress(20, 10);  // never above 1, and not yet due
  EXPECT_DOUBLE_EQ(std::get<2>(task.GetProgress()), 1);
  // A total of zero counts as no progress in this phase and is not divided by, which leaves just
  // the prepare share. The stored fraction may go down, here from 1 to 0.05.
  calc.UpdateArchiveProgress(0, 0);
  EXPECT_DOUBLE_EQ(std::get<2>(task.GetProgress()), 0.05);
  EXPECT_EQ(sent.size(), 2u);
  calc.Finish();  // the final one always goes
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_DOUBLE_EQ(sent.back(), 1);

  task.SetStatus(ArchiveStatus::kInProgress);
  EXPECT_FALSE(task.CompletedAt());
  // One call sets the failed status, the message and the completion time together.
  task.SetError("boom");
  EXPECT_EQ(std::get<0>(task.GetProgress()), ArchiveStatus::kFailed);
  EXPECT_EQ(std::get<1>(task.GetProgress()), "boom");
  EXPECT_TRUE(task.CompletedAt());
}

}  // namespace
}  // namespace sundrel::protect::m365backup::archive
