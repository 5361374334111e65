// The sync task worker: run entries, destination checks (local folders and
// a real rclone daemon), the worker tasks with the real rclone and with
// stand-in programs, and its stop.

#include "internal/remotebackup/sync_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/rclone/daemon_testing.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A destination is the remote name, a colon, the destination folder, the drive name and the last
// element of the source's subfolder: "2024/Q1" on drive Projects ends in Projects/Q1, while an
// empty subfolder ends at the drive name. A source with no value still yields an entry, with both
// sides empty, so entry i keeps matching source i.
TEST(SyncRunEntries, JoinDriveNameAndTheLastElementOfTheFolder) {
  SyncParameters p;
  p.remote_name = "task-1";
  p.destination = "backups/Sundrel_Office/Office_Daily";
  p.sources = {SyncSource{"/p/Projects/2024/Q1", "2024/Q1"}, SyncSource{"/p/Projects", ""}, std::nullopt};
  p.src_drive_names = {"Projects", "Projects", "Gone"};
  auto e = SyncRunEntries(p);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].src_fs, "/p/Projects/2024/Q1");
  EXPECT_EQ(e[0].dst_fs, "task-1:backups/Sundrel_Office/Office_Daily/Projects/Q1");
  EXPECT_EQ(e[1].dst_fs, "task-1:backups/Sundrel_Office/Office_Daily/Projects");
  EXPECT_TRUE(e[2].src_fs.empty());
  EXPECT_TRUE(e[2].dst_fs.empty());

  // An overwrite replaces the remote's name only when its own name is not empty. The type "local"
  // with an empty name keeps "task-1", while ":local" takes its place in front of the colon.
  p.overwrite_remote = OverwriteRemoteParams{"local", "", {}};
  EXPECT_EQ(SyncRunEntries(p)[1].dst_fs, "task-1:backups/Sundrel_Office/Office_Daily/Projects");
  p.overwrite_remote->name = ":local";
  EXPECT_EQ(SyncRunEntries(p)[1].dst_fs, ":local:backups/Sundrel_Office/Office_Daily/Projects");
}

TEST(ParseDestinationFs, SplitsAtTheFirstColon) {
  EXPECT_EQ(ParseDestinationFs("task-1:a/b"), (std::pair<std::string, std::string>{"task-1", "a/b"}));
  EXPECT_EQ(ParseDestinationFs("a:b:c"), (std::pair<std::string, std::string>{"a", "b:c"}));
  try {
    ParseDestinationFs("abc");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid dstFs");
  }
}

class Locks final : public DriveLockTest {
 public:
  bool IsResourceDriveLocked(const std::string&) override { return locked; }
  bool locked = false;
};

class SyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sync-worker-test.XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the name is a writable array and
    // not a string literal. Each test gets its own folder, removed in TearDown.
    dir_ = ::mkdtemp(tmpl);
    Write(dir_ / "Projects" / "a.txt", "alpha");
    Write(dir_ / "Home" / "h.txt", "home");
    Write(dir_ / "rclone.conf", "");
    fs::create_directories(dir_ / "drive" / "backups");
    p_.task.basic.id = model::Uuid::NewRandom();
    p_.task.remote.type = "local";
    p_.task_run.run.basic.id = model::Uuid::NewRandom();
    p_.remote_name = "task-x";
    p_.overwrite_remote = OverwriteRemoteParams{"local", ":local", {}};
    p_.destination = (dir_ / "drive" / "backups" / "Office_Daily").string();
    p_.writable_root = (dir_ / "drive").string();
    p_.sources = {SyncSource{(dir_ / "Projects").string(), ""}, SyncSource{(dir_ / "Home").string(), ""}};
    p_.src_drive_names = {"Projects", "Ann's Drive"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& p, const std::string& body) { testing::WriteFile(p, body); }
  static std::string Read(const fs::path& p) { return testing::ReadFile(p); }
  std::string Wrapper(const std::string& name, const std::string& body) { return testing::StandIn(dir_, name, body); }
  std::unique_ptr<SyncTaskWorker> Worker(const std::string& exe, int parallel = 2) {
    SyncTaskWorkerSettings s;
    s.export_log_dir = (dir_ / "logs").string();
    s.parallel_tasks = parallel;
    s.connection_timeout = 2s;
    s.rclone_executable = exe;
    s.rclone_config_file = (dir_ / "rclone.conf").string();
    s.rclone_kill_delay = 1s;
    s.stats_interval = 1s;
    return std::make_unique<SyncTaskWorker>(vask::logger::Logger(), nullptr, s, &locks_, nullptr,
                                            [](const std::string&) { return false; });
  }
  // Stats events are dropped because how many arrive depends on timing, and the tests compare the
  // whole sequence. The vector is captured by reference and filled under mu_, so it must outlive
  // the Sync call that uses the recorder.
  SyncTaskWorker::Emit Recorder(std::vector<SyncEventType>& into) {
    return [this, &into](const SyncEvent& e) {
      if (e.type == SyncEventType::kStats) return;
      std::lock_guard lk(mu_);
      into.push_back(e.type);
    };
  }

  fs::path dir_;
  SyncParameters p_;
  Locks locks_;
  std::mutex mu_;
};

TEST_F(SyncWorkerTest, ARunCopiesEverySourceConfinedToTheDrive) {
  if (!rclone::testing::OnPath("rclone")) GTEST_SKIP() << "rclone not installed";
  auto w = Worker("rclone");
  w->Start();
  // Masking with perms::all leaves the mode bits, which must be 0750: full access for the owner,
  // read and enter for the group, nothing for others. The folder exists after Start, before a run.
  EXPECT_EQ(fs::status(dir_ / "logs").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::vector<SyncEventType> events;
  const auto out = w->Sync(vask::ctx::Context(), Recorder(events), p_);
  // The streamed message is evaluated only when the expectation fails, so what() is not called
  // through a null err on success.
  EXPECT_FALSE(out.err) << out.err->what();
  ASSERT_EQ(out.reports.size(), 2u);
  EXPECT_TRUE(out.reports[0].success);
  EXPECT_TRUE(out.reports[1].success);
  EXPECT_EQ(Read(dir_ / "drive" / "backups" / "Office_Daily" / "Projects" / "a.txt"), "alpha");
  EXPECT_EQ(Read(dir_ / "drive" / "backups" / "Office_Daily" / "Ann's Drive" / "h.txt"), "home");
  EXPECT_EQ(events, (std::vector<SyncEventType>{SyncEventType::kSyncing, SyncEventType::kSuccess}));
  EXPECT_EQ(w->LogFileFullPath(p_.task_run.run.basic.id, "0.log"),
            (dir_ / "logs" / p_.task_run.run.basic.id.String() / "0.log").string());
}

TEST_F(SyncWorkerTest, TheJobsErrorsAreCombinedInReportOrder) {
  // The first job logs one error and fails; the second succeeds.
  const std::string exe = Wrapper("one-error", "case \"$*\" in *Projects*) echo '{\"level\":\"error\",\"msg\":\"Failed to copy: boom\"}' >&2; exit 1;; esac");
  // The script matches on its whole command line, so only the job whose paths contain Projects
  // prints the error line to stderr and exits 1. For the Home job no branch matches and the script
  // ends with status 0.
  auto w = Worker(exe);
  w->Start();
  std::vector<SyncEventType> events;
  auto out = w->Sync(vask::ctx::Context(), Recorder(events), p_);
  ASSERT_TRUE(out.err);
  EXPECT_STREQ(out.err->what(), "[error] Failed to copy: boom");
  EXPECT_FALSE(out.reports[0].success);
  EXPECT_TRUE(out.reports[1].success);
  EXPECT_EQ(events, (std::vector<SyncEventType>{SyncEventType::kSyncing, SyncEventType::kError}));

  // Two failing jobs give both errors; an unresolved source is no folder.
  p_.sources[1].reset();
  // Sync accepts an empty Emit when only the outcome matters. Projects still fails through the
  // script, and the source that was reset fails in its own report slot, so the run now has two
  // errors and err is the combined one.
  out = w->Sync(vask::ctx::Context(), {}, p_);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(ToErrCode(out.err.get()), "E_MULTI_ERRORS") << out.err->what();
  ASSERT_TRUE(out.reports[1].general_err);
  EXPECT_TRUE(Is(*out.reports[1].general_err, kSrcNotFound));
}

TEST_F(SyncWorkerTest, ErrorListsOpenOnlyARunsOwnLogFiles) {
  auto w = Worker(Wrapper("one-error", "echo '{\"level\":\"error\",\"msg\":\"Failed to copy: boom\"}' >&2; exit 1"));
  w->Start();
  p_.sources.resize(1);
  const auto out = w->Sync(vask::ctx::Context(), {}, p_);
  ASSERT_EQ(out.reports.at(0).export_log, p_.task_run.run.basic.id.String() + "/0.log");
  const auto fd = w->OpenLogFile(p_.task_run.run.basic.id, "0.log");
  char buf[256] = {};
  const auto n = ::read(fd.Get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("Failed to copy: boom"), std::string::npos) << buf;

  const fs::path run_dir = dir_ / "logs" / p_.task_run.run.basic.id.String();
  // The link's target exists and the folder below has a well-formed log name, so neither can be
  // refused merely for a missing file or a bad name; the kind of entry has to be looked at.
  fs::create_symlink("/etc/passwd", run_dir / "1.log");
  fs::create_directories(run_dir / "2.log");
  const auto other = model::Uuid::NewRandom();
  // 0.log really exists behind this linked run folder. Refusing it shows that the run folder
  // itself must not be a link, not only the last path element.
  fs::create_directory_symlink(run_dir, dir_ / "logs" / other.String());
  struct Case {
    model::Uuid run;
    std::string name;
  };
  const auto run = p_.task_run.run.basic.id;
  for (const auto& c : std::vector<Case>{{run, "../../etc/passwd"},
                                         {run, "0.log/../x"},
                                         {run, "1.log"},  // a link
                                         {run, "2.log"},  // a folder
                                         {run, "3.log"},
                                         {run, "0.LOG"},
                                         {run, ""},
                                         {other, "0.log"}}) {  // the run's folder through a link
    try {
      w->OpenLogFile(c.run, c.name);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, kErrorListNotFound)) << c.name << ": " << e.what();
    }
  }
}

TEST_F(SyncWorkerTest, LocalDestinationChecks) {
  // Start is not called here. Sync still returns the check's error, so the destination is checked
  // before a worker task is needed, and a run that fails the check gives neither reports nor a
  // kSyncing event.
  auto w = Worker("rclone");
  Write(dir_ / "drive" / "file", "x");
  struct Case {
    std::string destination;
    bool locked;
    std::string_view want;
  };
  // The list is built once before the first pass, so the last case holds the fixture's valid
  // destination although the loop overwrites p_.destination; only the lock can make it fail. The
  // others are an empty path, a missing parent and a parent that is a file.
  for (const auto& c : std::vector<Case>{{"", false, kDstNotFound},
                                         {(dir_ / "drive" / "none" / "Daily").string(), false, kDstNotFound},
                                         {(dir_ / "drive" / "file" / "Daily").string(), false, kDstNotDir},
                                         {p_.destination, true, kDstDriveLocked}}) {
    locks_.locked = c.locked;
    p_.destination = c.destination;
    std::vector<SyncEventType> events;
    const auto out = w->Sync(vask::ctx::Context(), Recorder(events), p_);
    ASSERT_TRUE(out.err) << c.destination;
    EXPECT_TRUE(Is(*out.err, c.want)) << out.err->what();
    EXPECT_EQ(std::string(out.err->what()).rfind("check destination for local " + c.destination + ": ", 0), 0u)
        << out.err->what();
    EXPECT_TRUE(out.reports.empty());
    EXPECT_EQ(events, std::vector<SyncEventType>{SyncEventType::kError});
  }
}

TEST_F(SyncWorkerTest, OneWorkerTaskTakesTheSecondRunAfterTheFirst) {
  // $$ is the script's process id, so each run leaves its own "done-" file and the files can be
  // counted.
  const std::string exe = Wrapper("slow", "sleep 0.3; touch \"" + (dir_ / "done").string() + "-$$\"");
  auto w = Worker(exe, 1);
  w->Start();
  p_.sources.resize(1);
  p_.writable_root = dir_.string();  // the stand-in marks its end beside the drive
  // Starts at -1 so that a second run that never reports kSyncing differs from one that started
  // with no file present. The wanted 1 means the first run had ended and the second had not.
  std::atomic<int> done_when_second_started{-1};
  std::thread first([&] { w->Sync(vask::ctx::Context(), {}, p_); });
  std::this_thread::sleep_for(100ms);
  const auto count_done = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind("done-", 0) == 0;
    return n;
  };
  w->Sync(vask::ctx::Context(),
          [&](const SyncEvent& e) {
            if (e.type == SyncEventType::kSyncing) done_when_second_started = count_done();
          },
          p_);
  first.join();
  EXPECT_EQ(done_when_second_started.load(), 1);
  EXPECT_EQ(count_done(), 2);
}

TEST_F(SyncWorkerTest, AStoppedWorkerTakesNoRun) {
  // exec turns the shell into the sleep, so the stop deals with the long-running process itself
  // and not with a shell waiting on a child.
  auto w = Worker(Wrapper("busy", "touch \"" + (dir_ / "started").string() + "\"; exec sleep 30"), 1);
  w->Start();
  p_.sources.resize(1);
  p_.writable_root = dir_.string();
  // One run busy, one waiting for the only worker task, then the stop.
  std::thread busy([&] { w->Sync(vask::ctx::Context(), {}, p_); });
  while (!fs::exists(dir_ / "started")) std::this_thread::sleep_for(10ms);
  std::vector<SyncEventType> events;
  SyncOutcome waiting;
  std::thread queued([&] { waiting = w->Sync(vask::ctx::Context(), Recorder(events), p_); });
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  w->Stop();
  busy.join();
  queued.join();
  // The sleep alone would take 30 s, so ending within 5 s means the stop cut the busy job short.
  // The results written by the queued thread are read only after both joins.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(waiting.err);
  EXPECT_TRUE(Is(*waiting.err, kTaskStopped)) << waiting.err->what();
  EXPECT_EQ(events, std::vector<SyncEventType>{SyncEventType::kError});

  // After the stop nothing is taken and the worker does not start again.
  w->Start();
  const auto later = w->Sync(vask::ctx::Context(), {}, p_);
  ASSERT_TRUE(later.err);
  EXPECT_TRUE(Is(*later.err, kTaskStopped));
}

// Destinations reached through rclone: the parent must be a folder, and a
// missing parent passes only when it is a single top-level name.
class RemoteDestinationTest : public rclone::testing::RcloneDaemon {};

TEST_F(RemoteDestinationTest, ParentFolderChecks) {
  // Ownership moves out of the fixture's client_ into a shared pointer because the worker shares
  // it. client_ is empty from here on, so the test goes through rc.
  std::shared_ptr<rclone::RcloneClient> rc(client_.release());
  // A server whose root is the test folder.
  rc->CreateConfig(ctx_, "nas", rclone::RawConfig{{"type", "alias"}, {"remote", dir_.string()}});
  fs::create_directories(dir_ / "backups");
  Write(dir_ / "plain", "x");
  SyncTaskWorker w(vask::logger::Logger(), rc, {.connection_timeout = 2s}, nullptr, nullptr,
                   [](const std::string&) { return false; });
  struct Case {
    std::string destination;
    std::string_view want;  // empty: passes
  };
  // The parent of the last element decides. For backups/Sundrel_Office/Office_Daily it is
  // backups/Sundrel_Office, missing and two levels deep, so the check fails; for
  // no-such-top/Office_Daily it is one missing top-level name, which passes.
  for (const auto& c : std::vector<Case>{{"backups/Sundrel_Office/Office_Daily", kDstNotFound},
                                         {"backups/Office_Daily", {}},
                                         {"plain/Office_Daily", kDstNotDir},
                                         {"no-such-top/Office_Daily", {}},
                                         {"missing/deeper/Office_Daily", kDstNotFound}}) {
    try {
      w.CheckDestination(ctx_, "nas", c.destination);
      EXPECT_TRUE(c.want.empty()) << c.destination;
    } catch (const std::exception& e) {
      EXPECT_TRUE(!c.want.empty() && Is(e, c.want)) << c.destination << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace sundrel::remotebackup
