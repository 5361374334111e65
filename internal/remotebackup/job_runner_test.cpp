// Transfer jobs with the real rclone, and with small wrapper programs in its
// place where a job must fail, hang or log in a given way.

#include "internal/remotebackup/job_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "internal/remotebackup/confined_spawn.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/interrupted_files.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/osext/run.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives JobRunner::Run from a source tree in a temporary folder to the job's report, its export
// log and what reaches the destination, then checks the parts that back it: the in-flight record,
// the cleanup after a stop, the thread-tied start and the classing of messages. A fixture holds
// one request that tests alter and run again, so settings left in it carry over to the next run of
// the same test. Most runs use a shell script in place of rclone; the tests that need rclone
// itself ask the helper below first and skip without it. Tests that stop a job wait for a file as
// the sign that the process is up, so the stop meets a running job.
bool HaveRclone() { return osext::Run({"sh", "-c", "command -v rclone"}).Succeeded(); }

// GoogleTest builds a new fixture object for each test, so request, events and folder are fresh
// there. Between runs inside one test nothing is reset: the test itself clears the reports, while
// events_ keeps growing.
class JobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array: mkdtemp puts the unique suffix over the X's in place.
    char tmpl[] = "/tmp/job-runner-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "src" / "sub");
    Write(dir_ / "src" / "a.txt", "alpha");
    Write(dir_ / "src" / "sub" / "b.txt", "beta");
    req_.task_id = model::Uuid::NewRandom();
    req_.task_run_id = model::Uuid::NewRandom();
    req_.remote_type = "local";
    // The destination folder is not created here; a copy by rclone makes it. Tests that need
    // something in the destination beforehand build their own.
    req_.entries = {{(dir_ / "src").string(), (dir_ / "dst").string()}};
    Write(dir_ / "rclone.conf", "");
    // The callback keeps a pointer to the fixture, which outlives the runs because Run returns
    // only when its job is over.
    req_.emit = [this](const SyncEvent& e) { events_.push_back(e); };
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links some tests
  // plant are no danger to what they point at.
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& p, const std::string& body) { testing::WriteFile(p, body); }
  static std::string Read(const fs::path& p) { return testing::ReadFile(p); }
  // A program standing in for rclone.
  std::string Wrapper(const std::string& name, const std::string& body) { return testing::StandIn(dir_, name, body); }
  // The logs folder is named here but not created, so a test can tell from its existence whether a
  // job wrote anything. The 1s is the statistics interval, which shows up as "--stats 1s" on the
  // command line. No lock check is passed, so sources count as unlocked.
  JobRunner Runner(const std::string& exe, std::chrono::milliseconds kill_delay = 10s) {
    return JobRunner(vask::logger::Logger(),
                     {exe, (dir_ / "rclone.conf").string(), kill_delay, 1s, (dir_ / "logs").string()});
  }
  // A file of `n` bytes.
  static void Sized(const fs::path& p, std::size_t n) {
    // Parents are made first, so a name such as "in/deep.bin" can be used directly.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'b');
  }
  // Gives an empty string when the job has no general error, so comparing with "E_FAILED" also
  // proves that an error is there.
  std::string Code(const JobReport& r) const {
    return r.general_err ? ToErrCode(&*r.general_err) : std::string();
  }

  fs::path dir_;
  JobRequest req_;
  std::vector<SyncEvent> events_;
};

TEST_F(JobRunnerTest, CommandLineAndEnvironment) {
  const auto runner = Runner("/usr/bin/rclone");
  req_.keep_data = true;
  req_.transfers = 4;
  req_.remote_type = "kelvo";
  req_.extra_args = {"--metadata", "--metadata-set", "uid=1000"};
  // The whole vector is compared, so order counts as well: options first, then source and
  // destination, and the extra arguments last.
  const std::vector<std::string> want = {"/usr/bin/rclone", "--config", (dir_ / "rclone.conf").string(), "copy",
                                         "--ignore-errors", "--delete-during", "--log-level", "INFO",
                                         "--use-json-log", "--stats", "1s", "--transfers", "4",
                                         "--no-unicode-normalization", req_.entries[0].src_fs, req_.entries[0].dst_fs,
                                         "--metadata", "--metadata-set", "uid=1000"};
  EXPECT_EQ(runner.BuildArgs(req_, 0), want);
  EXPECT_FALSE(runner.BuildEnv(req_).has_value());

  req_.keep_data = false;
  req_.transfers.reset();
  req_.multi_thread_streams = 2;
  req_.remote_type = "smb";
  req_.extra_args.clear();
  const auto args = runner.BuildArgs(req_, 0);
  EXPECT_EQ(args[3], "sync");
  // Eleven arguments come before the optional ones: the program, --config and its value, the verb
  // at index 3, two deletion and error flags, --log-level INFO, --use-json-log, and --stats 1s at
  // indexes 9 and 10. The tail from index 11 shows that an unset transfers leaves no flag behind
  // and that smb gets no --no-unicode-normalization.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 11, args.end()),
            (std::vector<std::string>{"--multi-thread-streams", "2", req_.entries[0].src_fs, req_.entries[0].dst_fs}));

  // Variable names are built from the backend type and the key in upper case: s3 with
  // access_key_id gives RCLONE_S3_ACCESS_KEY_ID. The name ":s3" does not appear in them. The order
  // is that of the std::map, sorted by key, and the exact comparison rules out further variables.
  req_.overwrite_remote = OverwriteRemoteParams{"s3", ":s3", {{"access_key_id", "AK"}, {"secret_access_key", "SK"}}};
  EXPECT_EQ(*runner.BuildEnv(req_),
            (std::vector<std::string>{"RCLONE_S3_ACCESS_KEY_ID=AK", "RCLONE_S3_SECRET_ACCESS_KEY=SK"}));
}

TEST_F(JobRunnerTest, CopiesWithTheRealRclone) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone not installed";
  Runner("rclone").Run(vask::ctx::Context(), req_, 0);
  const JobReport& r = req_.reports.at(0);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.success) << (r.general_err ? r.general_err->what() : "");
  EXPECT_TRUE(r.has_transfers);
  EXPECT_FALSE(r.general_err);
  EXPECT_TRUE(r.export_log.empty());
  EXPECT_EQ(Read(dir_ / "dst" / "sub" / "b.txt"), "beta");
  // A job without warnings or errors must leave no log folder behind, not even an empty one.
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  ASSERT_FALSE(events_.empty());
  EXPECT_DOUBLE_EQ(events_.back().stats.progress, 100.0);

  // sync removes what the source lost; copy keeps it.
  fs::remove(dir_ / "src" / "a.txt");
  // Run grows the list only when it is shorter than the entries, so emptying it is what gives the
  // next run a newly made report.
  req_.reports.clear();
  // The keeping run has to come before the syncing one: once sync has removed a.txt from the
  // destination, a copy could no longer show that it leaves the file alone.
  req_.keep_data = true;
  Runner("rclone").Run(vask::ctx::Context(), req_, 0);
  EXPECT_TRUE(fs::exists(dir_ / "dst" / "a.txt"));
  req_.reports.clear();
  req_.keep_data = false;
  Runner("rclone").Run(vask::ctx::Context(), req_, 0);
  EXPECT_TRUE(req_.reports.at(0).success);
  EXPECT_FALSE(fs::exists(dir_ / "dst" / "a.txt"));
}

TEST_F(JobRunnerTest, SourcesThatAreNoFolder) {
  fs::create_symlink(dir_ / "src", dir_ / "link");
  Write(dir_ / "file", "x");
  struct Case {
    std::string src;
    std::string_view want;
  };
  // The link points at a real folder and is still refused as no folder, so the check must look at
  // the link itself and not at its target. An empty path counts as not found, like a missing one.
  for (const auto& c : std::vector<Case>{{"", kSrcNotFound},
                                         {(dir_ / "none").string(), kSrcNotFound},
                                         {(dir_ / "file").string(), kSrcNotDir},
                                         {(dir_ / "link").string(), kSrcNotDir}}) {
    req_.entries[0].src_fs = c.src;
    req_.reports.clear();
    Runner(Wrapper("never", "touch " + (dir_ / "ran").string())).Run(vask::ctx::Context(), req_, 0);
    const JobReport& r = req_.reports.at(0);
    ASSERT_TRUE(r.general_err) << c.src;
    EXPECT_TRUE(Is(*r.general_err, c.want)) << c.src << ": " << r.general_err->what();
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.finished);
  }
  // The source given to this runner is a proper folder, so the lock answer is the one thing that
  // can refuse it.
  JobRunner locked(vask::logger::Logger(), {"rclone", "", 1s, 1s, (dir_ / "logs").string()},
                   [](const std::string&) { return true; });
  req_.entries[0].src_fs = (dir_ / "src").string();
  req_.reports.clear();
  locked.Run(vask::ctx::Context(), req_, 0);
  ASSERT_TRUE(req_.reports.at(0).general_err);
  EXPECT_TRUE(Is(*req_.reports.at(0).general_err, kSrcLocked));
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(JobRunnerTest, SilentFailuresAreFailures) {
  // Neither script writes a log line. The first ends with a status, the second by a signal, as $$
  // is the shell's own process id; both must yield a general error, since otherwise the report
  // would show a failure with no reason.
  for (const std::string body : {"exit 3", "kill -9 $$"}) {
    req_.reports.clear();
    Runner(Wrapper("silent", body)).Run(vask::ctx::Context(), req_, 0);
    const JobReport& r = req_.reports.at(0);
    EXPECT_TRUE(r.finished) << body;
    EXPECT_FALSE(r.success) << body;
    EXPECT_EQ(Code(r), "E_FAILED") << body;
    EXPECT_TRUE(r.export_log.empty()) << body;
  }
}

TEST_F(JobRunnerTest, LogLinesBecomeErrorsSkipsAndTheExportLog) {
  // The quoted 'EOF' keeps the shell from expanding anything in the JSON. The lines cover one rule
  // each: information is not exported, an error is collected, an "Attempt" line drops the errors
  // collected before it, a duplicate warning becomes a skip, and statistics become an event.
  const std::string exe = Wrapper("logging", R"sh(cat >&2 <<'EOF'
{"level":"info","msg":"Copied (new)","time":"2026-12-28T10:11:11.5+01:00"}
{"level":"error","msg":"Failed to copy: first","object":"a.txt","objectType":"*local.Object","time":"2026-12-28T10:11:12.000+01:00"}
{"level":"error","msg":"Attempt 1/3 failed with 1 errors and: first","time":"2026-12-28T10:11:13+01:00"}
{"level":"warning","msg":"Duplicate object found in source - ignoring","object":"d","objectType":"*drive.Object","time":"2026-12-28T10:11:14+01:00"}
{"level":"error","msg":"Failed to copy: second","time":"2026-12-28T10:11:15+01:00"}
{"stats":{"bytes":5,"checks":0,"totalBytes":10,"transfers":1,"speed":2.5},"level":"info","msg":"","time":"2026-12-28T10:11:16+01:00"}
EOF
exit 1)sh");
  Runner(exe).Run(vask::ctx::Context(), req_, 0);
  const JobReport& r = req_.reports.at(0);
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(r.success);
  // Differs from the silent failures above, where an exit status alone has to produce the general
  // error.
  EXPECT_FALSE(r.general_err);  // the log said what went wrong
  ASSERT_EQ(r.rclone_errs.size(), 1u);  // the repeated attempt's error was dropped
  // This message names no object, so the part in parentheses is left out of the text.
  EXPECT_STREQ(r.rclone_errs[0].what(), "[error] Failed to copy: second");
  ASSERT_EQ(r.skip_errs.size(), 1u);
  EXPECT_TRUE(Is(r.skip_errs[0], kDuplicatedResources));
  // The flags follow the counters of the statistics line: transfers is 1, checks is 0.
  EXPECT_TRUE(r.has_transfers);
  EXPECT_FALSE(r.has_checks);
  ASSERT_EQ(events_.size(), 1u);
  // 5 of 10 bytes give 50 percent. The five lines without statistics cause no event.
  EXPECT_DOUBLE_EQ(events_[0].stats.progress, 50.0);
  EXPECT_DOUBLE_EQ(events_[0].stats.speed, 2.5);
  // The path in the report is relative to the log folder: the run's id, then the job's index, here
  // 0.
  ASSERT_EQ(r.export_log, req_.task_run_id.String() + "/0.log");
  // The export log keeps the first error although the report dropped it. Times are shown as
  // written, without fraction or conversion: 10:11:12.000+01:00 becomes 10:11:12. The type
  // "*local.Object" is shortened to "local", and a line without an object has neither parentheses
  // nor colon before its message.
  EXPECT_EQ(Read(dir_ / "logs" / r.export_log),
            "2026-12-28 10:11:12 (local, a.txt): Failed to copy: first\n"
            "2026-12-28 10:11:13 Attempt 1/3 failed with 1 errors and: first\n"
            "2026-12-28 10:11:14 (drive, d): Duplicate object found in source - ignoring\n"
            "2026-12-28 10:11:15 Failed to copy: second\n");
  // Equals mode 0750: the group may list and read, others have no access.
  EXPECT_EQ(fs::status(dir_ / "logs" / req_.task_run_id.String()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // A clean exit clears the log's errors; the skip keeps the job unsuccessful.
  req_.reports.clear();
  // The script's exit status is that of its last echo, 0, which makes this the clean exit. A
  // duplicate directory counts as a skip just as a duplicate object does.
  Runner(Wrapper("clean", R"(echo '{"level":"warning","msg":"Duplicate directory found in destination - ignoring"}' >&2
echo '{"level":"error","msg":"transient"}' >&2)"))
      .Run(vask::ctx::Context(), req_, 0);
  EXPECT_TRUE(req_.reports.at(0).rclone_errs.empty());
  EXPECT_FALSE(req_.reports.at(0).success);
}

TEST_F(JobRunnerTest, FatalConditionsStopTheProcess) {
  struct Case {
    std::string msg;
    std::string_view want;
  };
  // The first text is the system's message for a full disk, yet it is reported under the same
  // error as an exhausted quota. The messages are pasted into JSON inside a single-quoted shell
  // string, so they must hold no quotes of either kind.
  for (const auto& c : std::vector<Case>{{"write: no space left on device", kStorageQuotaExceeded},
                                         {"AccessDenied: nope", kInsufficientAccess},
                                         {"googleapi: RATE_LIMIT_EXCEEDED", kRateLimitExceeded}}) {
    req_.reports.clear();
    // After its message the process stays up for 30 seconds, so the job has to be ended by the
    // runner. With exec, sleep takes over the shell's process: a signal to the started process id
    // reaches it directly, and no child is left holding standard error open.
    const std::string exe = Wrapper("fatal", "echo '{\"level\":\"error\",\"msg\":\"" + c.msg + "\"}' >&2\nexec sleep 30");
    Runner(exe).Run(vask::ctx::Context(), req_, 0);
    const JobReport& r = req_.reports.at(0);
    ASSERT_TRUE(r.general_err) << c.msg;
    EXPECT_TRUE(Is(*r.general_err, c.want)) << c.msg << ": " << r.general_err->what();
    EXPECT_FALSE(r.success);
  }
}

TEST_F(JobRunnerTest, StoppedRunIsInterruptedThenKilled) {
  // The first pass ends on the interrupt. In the second the script ignores it, so the kill after
  // the 300 ms delay has to end the job.
  for (const bool ignores_interrupt : {false, true}) {
    // The confined start hands back the same process to stop.
    req_.writable_root = ignores_interrupt ? dir_.string() : "";
    std::stop_source stop;
    req_.ctx = vask::ctx::Context().WithStopToken(stop.get_token());
    req_.reports.clear();
    // The trap is set before the file "started" is touched, so once the file exists the interrupt
    // is sure to be ignored. The file lies beneath the writable folder of the second pass, where
    // the confined script can still create it.
    const std::string exe =
        Wrapper("busy", std::string(ignores_interrupt ? "trap '' INT\n" : "") + "touch " + (dir_ / "started").string() +
                            "\nwhile :; do sleep 0.05; done");
    std::thread stopper([&] {
      while (!fs::exists(dir_ / "started")) std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    Runner(exe, 300ms).Run(vask::ctx::Context(), req_, 0);
    stopper.join();
    // Left in place, the file would make the next pass's stopper fire before its process had
    // started.
    fs::remove(dir_ / "started");
    const JobReport& r = req_.reports.at(0);
    ASSERT_TRUE(r.general_err) << ignores_interrupt;
    // A cancel is told apart by the error's kind; its code is the same E_FAILED that a silent
    // failure gets.
    EXPECT_EQ(r.general_err->kind(), vask::errors::Kind::kCanceled) << r.general_err->what();
    EXPECT_EQ(Code(r), "E_FAILED");
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.success);
  }
}

// The wait for the process ends on every other way a job is ended too: the
// worker stopping, the run's deadline and the worker's deadline.
TEST_F(JobRunnerTest, TheWorkerStopAndDeadlinesEndTheJob) {
  enum class End { kWorkerStop, kRunDeadline, kWorkerDeadline };
  for (const End end : {End::kWorkerStop, End::kRunDeadline, End::kWorkerDeadline}) {
    std::stop_source worker_stop;
    vask::ctx::Context worker = vask::ctx::Context().WithStopToken(worker_stop.get_token());
    // Replaces the context of the pass before, whose run deadline would otherwise have run out
    // already and end this job too.
    req_.ctx = vask::ctx::Context();
    // The 300 ms count from here, before the process is started, not from its first sign of life.
    if (end == End::kRunDeadline) req_.ctx = req_.ctx.WithTimeout(300ms);
    if (end == End::kWorkerDeadline) worker = worker.WithTimeout(300ms);
    req_.reports.clear();
    const std::string exe =
        Wrapper("busy", "touch " + (dir_ / "started").string() + "\nwhile :; do sleep 0.05; done");
    std::thread stopper([&] {
      // For the two deadline passes the thread ends at once, which leaves the deadline as the one
      // thing that can stop the endless script; the join below works either way.
      if (end != End::kWorkerStop) return;
      while (!fs::exists(dir_ / "started")) std::this_thread::sleep_for(10ms);
      worker_stop.request_stop();
    });
    Runner(exe, 300ms).Run(worker, req_, 0);
    stopper.join();
    fs::remove(dir_ / "started");
    const JobReport& r = req_.reports.at(0);
    ASSERT_TRUE(r.general_err) << static_cast<int>(end);
    // Whoever sets the limit, run or worker, a deadline is reported as a timeout and a stop as a
    // cancel.
    EXPECT_EQ(r.general_err->kind(),
              end == End::kWorkerStop ? vask::errors::Kind::kCanceled : vask::errors::Kind::kTimeout)
        << r.general_err->what();
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.success);
  }
}

// A link inside the destination tree that leads out of the drive: without
// confinement rclone follows it; confined, the write fails read-only and the
// outside stays as it was.
TEST_F(JobRunnerTest, AConfinedJobCannotWriteThroughALinkOutOfTheDrive) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone not installed";
  Write(dir_ / "src" / "Projects" / "plan.txt", "plan");
  const fs::path drive = dir_ / "drive", outside = dir_ / "outside";
  fs::create_directories(drive / "task");
  fs::create_directories(outside);
  // The source has a folder Projects too, so rclone's natural target for plan.txt is
  // task/Projects/plan.txt, which leads through the link into a folder beside the drive.
  fs::create_symlink(outside, drive / "task" / "Projects");
  req_.entries = {{(dir_ / "src").string(), (drive / "task").string()}};

  req_.writable_root = drive.string();
  Runner("rclone").Run(vask::ctx::Context(), req_, 0);
  const JobReport& r = req_.reports.at(0);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.finished);
  // One file that could not be written makes the whole job unsuccessful, though the others were
  // copied.
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(Read(drive / "task" / "sub" / "b.txt"), "beta");  // the rest still arrives
  ASSERT_FALSE(r.export_log.empty());
  EXPECT_NE(Read(dir_ / "logs" / r.export_log).find("read-only file system"), std::string::npos)
      << Read(dir_ / "logs" / r.export_log);

  // The same job unconfined writes outside: the fault the confinement stops.
  req_.writable_root.clear();
  req_.reports.clear();
  Runner("rclone").Run(vask::ctx::Context(), req_, 0);
  EXPECT_EQ(Read(outside / "plan.txt"), "plan");
}

TEST_F(JobRunnerTest, AConfinedProgramWritesOnlyBeneathItsFolder) {
  const fs::path drive = dir_ / "drive";
  fs::create_directories(drive / "in");
  struct Case {
    fs::path target;
    bool writable;
  };
  // Two targets lie beneath the writable folder, one directly and one in a subfolder. The other
  // two lie next to it and in /tmp itself; the run's id keeps that last name unique.
  for (const auto& c : std::vector<Case>{{drive / "f", true},
                                         {drive / "in" / "g", true},
                                         {dir_ / "beside", false},
                                         {fs::path("/tmp") / ("confined-" + req_.task_run_id.String()), false}}) {
    req_.writable_root = drive.string();
    req_.reports.clear();
    // A failed redirection makes echo fail, and the script then exits with 4. The job's success
    // therefore says exactly whether the write was allowed.
    Runner(Wrapper("writer", "echo x > '" + c.target.string() + "' 2>/dev/null || exit 4"))
        .Run(vask::ctx::Context(), req_, 0);
    const JobReport& r = req_.reports.at(0);
    EXPECT_TRUE(r.started) << c.target;
    EXPECT_EQ(r.success, c.writable) << c.target;
    EXPECT_EQ(fs::exists(c.target), c.writable) << c.target;
    // Outside the job nothing turned read-only.
    std::ofstream(dir_ / "still-writable") << "y";
    EXPECT_EQ(Read(dir_ / "still-writable"), "y");
    std::error_code ec;
    // Needed for the target directly in /tmp, which the removal of the test folder would not
    // reach.
    fs::remove(c.target, ec);
  }
}

TEST_F(JobRunnerTest, AJobThatCannotBeConfinedDoesNotStart) {
  // The folder does not exist, so confinement fails while resolving it. The job must stop there
  // and not fall back to an unconfined start, which the file "ran" would reveal.
  req_.writable_root = (dir_ / "no-such-drive").string();
  Runner(Wrapper("never", "touch " + (dir_ / "ran").string())).Run(vask::ctx::Context(), req_, 0);
  const JobReport& r = req_.reports.at(0);
  ASSERT_TRUE(r.general_err);
  EXPECT_NE(std::string(r.general_err->what()).find("confine writes: resolve writable folder"), std::string::npos)
      << r.general_err->what();
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));

  // Now the confinement can be set up and the program itself is missing: the failure to execute it
  // has to come back out of the confined start into the report.
  req_.writable_root = (dir_ / "src").string();
  req_.reports.clear();
  Runner((dir_ / "missing-program").string()).Run(vask::ctx::Context(), req_, 0);
  ASSERT_TRUE(req_.reports.at(0).general_err);
  EXPECT_NE(std::string(req_.reports.at(0).general_err->what()).find("No such file"), std::string::npos)
      << req_.reports.at(0).general_err->what();
}

// A job stopped in the middle of a file: rclone leaves it cut off under its
// final name, and the job's end takes it away with the job's in-flight
// record; what was copied whole stays.
TEST_F(JobRunnerTest, AStoppedJobLeavesNoCutOffFile) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone not installed";
  // 4 MiB at the 256 KiB per second set below take about 16 seconds, long enough for several
  // one-second statistics lines to name the file while it is in flight.
  Sized(dir_ / "src" / "big.bin", 4 << 20);
  const fs::path drive = dir_ / "drive";
  fs::create_directories(drive / "task");
  req_.entries = {{(dir_ / "src").string(), ":local:" + (drive / "task").string()}};
  req_.writable_root = drive.string();
  std::stop_source stop;
  req_.ctx = vask::ctx::Context().WithStopToken(stop.get_token());
  const fs::path record = dir_ / "logs" / req_.task_run_id.String() / "0.inflight";
  bool seen = false;
  std::thread stopper([&] {
    // Gives up after 3000 waits of 10 ms, about 30 seconds, and requests the stop even then, so a
    // missing record ends in a failed check and not in a hang.
    for (int i = 0; i < 3000 && !seen; ++i) {
      std::error_code ec;
      // The record must name the file and the destination must already hold it; stopping on the
      // record alone could come before there is a partial file to clean up. The existence test
      // comes first so that a missing record is not read.
      seen = fs::exists(record, ec) && Read(record).find("\"big.bin\"") != std::string::npos &&
             fs::exists(drive / "task" / "big.bin", ec);
      if (!seen) std::this_thread::sleep_for(10ms);
    }
    stop.request_stop();
  });
  // exec makes rclone the very process the runner started, so the interrupt goes to it and not to
  // a waiting shell.
  Runner(Wrapper("slow", "exec rclone --bwlimit 256k \"$@\"")).Run(vask::ctx::Context(), req_, 0);
  stopper.join();
  // Reading the flag is sound only after the join, which orders it behind the thread's last write.
  ASSERT_TRUE(seen) << "the record never named big.bin";
  const JobReport& r = req_.reports.at(0);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(fs::exists(drive / "task" / "big.bin"));
  EXPECT_EQ(Read(drive / "task" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(record));
}

// What a record names is removed only where it is a regular file beneath
// the drive, reached with no link, that does not prove whole against its
// source.
TEST_F(JobRunnerTest, InterruptedFilesAreRemovedBeneathTheDriveOnly) {
  const fs::path drive = dir_ / "drive", dst = drive / "task", src = dir_ / "src", outside = dir_ / "outside";
  struct Case {
    std::string name;
    std::size_t src_size, dst_size;
    bool same_time;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"cut.bin", 100, 40, false, true},         // cut off
      {"whole.bin", 100, 100, true, false},      // complete: kept
      {"sized.bin", 100, 100, false, true},      // full length but another time: unfinished or outdated
      {"in/deep.bin", 100, 10, false, true},     // in a folder
      {"gone-source.bin", 0, 10, false, true},   // no source left
  };
  for (const auto& c : cases) {
    if (c.src_size > 0) Sized(src / c.name, c.src_size);
    Sized(dst / c.name, c.dst_size);
    // rclone gives a finished copy its source's modification time, so equal size and equal time
    // stand for a whole file. The other files get a time one hour ahead, which cannot match the
    // source by chance.
    if (c.same_time) fs::last_write_time(dst / c.name, fs::last_write_time(src / c.name));
    else fs::last_write_time(dst / c.name, fs::file_time_type::clock::now() + 1h);
  }
  fs::remove(src / "gone-source.bin");
  // A link on the way out of the drive, a link as the last element, a name
  // climbing out: none touched.
  Sized(outside / "link-dir" / "x.bin", 5);
  // Sources of 100 bytes stand against targets of 5, so by size these files look cut off; the
  // rules about the path are all that keeps them.
  Sized(src / "link-dir" / "x.bin", 100);
  fs::create_symlink(outside / "link-dir", dst / "link-dir");
  Sized(outside / "target.bin", 5);
  Sized(src / "link.bin", 100);
  fs::create_symlink(outside / "target.bin", dst / "link.bin");
  Sized(drive / "escape.bin", 5);
  // "../escape.bin" leads from src to this file and from task to drive/escape.bin. The latter is
  // still beneath the drive, so it is the climbing name that must be refused, not the place it
  // ends at.
  Sized(dir_ / "escape.bin", 100);

  // The 3 is the job's index and names the record 3.inflight. "task" is the destination folder
  // relative to the drive.
  InFlightRecord rec((dir_ / "logs").string(), req_.task_run_id.String(), 3, drive.string(), "task", src.string());
  // The absolute name matters because joining paths with std::filesystem drops the left side when
  // the right one is absolute: dst / "/etc/passwd" is /etc/passwd.
  std::vector<std::string> names = {"link-dir/x.bin", "link.bin", "../escape.bin", "missing.bin", "/etc/passwd"};
  for (const auto& c : cases) names.push_back(c.name);
  rec.Update(names);
  ASSERT_TRUE(rec.WriteError().empty()) << rec.WriteError();
  ASSERT_TRUE(fs::exists(dir_ / "logs" / req_.task_run_id.String() / "3.inflight"));

  // Gets just the log folder and the run's id, so drive, destination and source must all come from
  // the records found there.
  const auto removed = RemoveInterruptedFiles((dir_ / "logs").string(), req_.task_run_id.String(),
                                              vask::logger::Logger());
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(dst / c.name), c.removed) << c.name;
    // Removed files are returned relative to the drive, as "task/cut.bin", and each one once.
    EXPECT_EQ(std::count(removed.begin(), removed.end(), "task/" + c.name), c.removed ? 1 : 0) << c.name;
  }
  EXPECT_EQ(fs::file_size(outside / "link-dir" / "x.bin"), 5u);
  EXPECT_EQ(fs::file_size(outside / "target.bin"), 5u);
  EXPECT_TRUE(fs::is_symlink(dst / "link.bin"));
  EXPECT_EQ(fs::file_size(drive / "escape.bin"), 5u);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // The record and the run's folder went; a second pass finds nothing.
  EXPECT_FALSE(fs::exists(dir_ / "logs" / req_.task_run_id.String()));
  EXPECT_TRUE(RemoveInterruptedFiles((dir_ / "logs").string(), req_.task_run_id.String(), vask::logger::Logger())
                  .empty());
}

// rclone names its transfers only every statistics interval: a file begun
// since the last line is in no list. A record begun before rclone started
// also finds what the job changed since then and left unfinished; what it
// did not touch, whole copies and files without a source stay.
TEST_F(JobRunnerTest, AFileBegunAfterTheLastStatisticsLineIsFoundByItsTime) {
  const fs::path drive = dir_ / "drive", dst = drive / "task", src = dir_ / "src", outside = dir_ / "outside";
  fs::create_directories(dst);
  InFlightRecord rec((dir_ / "logs").string(), req_.task_run_id.String(), 0, drive.string(), "task", src.string());
  // Must come before the files below are made: the search takes what changed after this moment as
  // the job's. No name is ever added to this record, so whatever is found is found by time.
  rec.Begin();
  ASSERT_TRUE(rec.WriteError().empty()) << rec.WriteError();
  ASSERT_TRUE(fs::exists(dir_ / "logs" / req_.task_run_id.String() / "0.inflight")) << "written before any name";

  struct Case {
    std::string name;
    std::size_t src_size, dst_size;  // src 0: no source
    enum { kNow, kBeforeTheJob, kSourcesTime } dst_time;
    bool removed;
  };
  // outdated.bin has 60 of 100 bytes and would pass for cut off, but its time is before the job.
  // whole.bin is as recent as the others and is kept because size and time match its source.
  // note.txt is kept for lack of a source, unlike gone-source.bin in the test above, which the
  // record had named.
  const std::vector<Case> cases = {
      {"cut.bin", 100, 40, Case::kNow, true},                // begun, cut off
      {"in/deep/cut.bin", 100, 10, Case::kNow, true},        // in folders
      {"outdated.bin", 100, 60, Case::kBeforeTheJob, false},  // an older copy this job never touched
      {"whole.bin", 100, 100, Case::kSourcesTime, false},    // finished
      {"note.txt", 0, 10, Case::kNow, false},                // no source: not the job's
  };
  for (const auto& c : cases) {
    if (c.src_size > 0) Sized(src / c.name, c.src_size);
    Sized(dst / c.name, c.dst_size);
    if (c.dst_time == Case::kSourcesTime) fs::last_write_time(dst / c.name, fs::last_write_time(src / c.name));
    // Two hours back is well before Begin; files marked kNow simply keep the time of their
    // writing, which is after it.
    if (c.dst_time == Case::kBeforeTheJob) fs::last_write_time(dst / c.name, fs::file_time_type::clock::now() - 2h);
  }
  // A folder link out of the drive is not followed.
  Sized(outside / "x.bin", 5);
  Sized(src / "link-dir" / "x.bin", 100);
  fs::create_symlink(outside, dst / "link-dir");

  const auto removed = RemoveInterruptedFiles((dir_ / "logs").string(), req_.task_run_id.String(),
                                              vask::logger::Logger());
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(dst / c.name), c.removed) << c.name;
    EXPECT_EQ(std::count(removed.begin(), removed.end(), "task/" + c.name), c.removed ? 1 : 0) << c.name;
  }
  EXPECT_EQ(fs::file_size(outside / "x.bin"), 5u);
  EXPECT_FALSE(fs::exists(dir_ / "logs" / req_.task_run_id.String()));

  // A job that ended cleanly leaves no record to search by.
  InFlightRecord done((dir_ / "logs").string(), req_.task_run_id.String(), 1, drive.string(), "task", src.string());
  done.Begin();
  Sized(dst / "cut.bin", 40);
  Sized(src / "cut.bin", 100);
  // The cut.bin just written is 40 of 100 bytes and newer than Begin, so with the record still
  // there the search would remove it. Discard is what saves it.
  done.Discard();
  EXPECT_TRUE(RemoveInterruptedFiles((dir_ / "logs").string(), req_.task_run_id.String(), vask::logger::Logger())
                  .empty());
  EXPECT_TRUE(fs::exists(dst / "cut.bin"));
}

// Jobs to servers elsewhere are not confined but still end with the thread
// that started them: a killed service leaves no transfer behind.
TEST(SpawnTiedToThread, TheChildEndsWithItsThread) {
  pid_t pid = -1;
  // The child is started on a thread of its own that ends right away while the test's process
  // lives on. An ASSERT in the lambda leaves only the lambda, so pid stays -1 on failure and the
  // check after the join ends the test before waitpid could be given it.
  std::thread([&] {
    const auto sp = SpawnTiedToThread({"sleep", "30"}, osext::SpawnExtras{});
    ASSERT_EQ(sp.start_error, 0) << sp.failure;
    pid = sp.pid;
    ::close(sp.out);
    ::close(sp.err);
  }).join();
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // A sleep left alone would end with a normal exit after 30 seconds, so an end by SIGKILL shows
  // that the thread's end caused it.
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);

  // Output and a whole environment reach it as with a plain start.
  osext::SpawnExtras e;
  // The child sees GREETING and no inherited variables, so there is no PATH from the service; the
  // shell is therefore named by its full path, and echo is built into it.
  e.inherit_env = false;
  e.env = {"GREETING=hi"};
  const auto sp = SpawnTiedToThread({"/bin/sh", "-c", "echo $GREETING; echo err >&2"}, e);
  ASSERT_EQ(sp.start_error, 0) << sp.failure;
  char buf[16] = {};
  // "hi" and a newline make 3 bytes, "err" and a newline 4. The two streams arrive on separate
  // descriptors, so neither text can mix with the other.
  ASSERT_EQ(::read(sp.out, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "hi\n");
  ASSERT_EQ(::read(sp.err, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "err\n");
  ::close(sp.out);
  ::close(sp.err);
  ASSERT_EQ(::waitpid(sp.pid, &st, 0), sp.pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // A program that cannot be found is reported by the start itself, not as a child that exits with
  // a failure status.
  EXPECT_NE(SpawnTiedToThread({"no-such-program-here"}, osext::SpawnExtras{}).start_error, 0);
}

TEST(RcloneMessages, Classification) {
  EXPECT_TRUE(IsStorageFull("x: Disk Quota Exceeded"));
  EXPECT_TRUE(IsStorageFull("path/insufficient_space/"));
  // Differs from the accepted text above in its capitals and in lacking the closing slash, whereas
  // the quota phrase is accepted in mixed case.
  EXPECT_FALSE(IsStorageFull("path/INSUFFICIENT_space"));
  EXPECT_TRUE(IsRateLimitExceeded("rateLimitExceeded"));
  // Holds the same words but with a capital R, so a search that ignored letter case would wrongly
  // accept it.
  EXPECT_FALSE(IsRateLimitExceeded("userRateLimitExceeded"));
  struct Case {
    std::string msg;
    std::string_view want;
  };
  // The status number alone does not decide: 401 stands for a wrong access key or a wrong secret
  // key depending on the word after it, and the last text is recognized with no number at all.
  for (const auto& c : std::vector<Case>{{"401 unauthorized", kInvalidAccessKey},
                                         {"401 bad_auth_token", kInvalidSecretKey},
                                         {"403 transaction_cap_exceeded", kTransactionCapExceeded},
                                         {"403 storage_cap_exceeded", kStorageCapExceeded},
                                         {"StorageQuotaExceeded", kStorageQuotaExceeded}}) {
    const auto e = CheckS3PermissionAndCap(c.msg);
    ASSERT_TRUE(e) << c.msg;
    EXPECT_TRUE(Is(*e, c.want)) << c.msg;
  }
  // A 403 without one of the known words gives no error here, so such a message does not count as
  // one of these conditions.
  EXPECT_FALSE(CheckS3PermissionAndCap("403 forbidden"));
}

}  // namespace
}  // namespace sundrel::remotebackup
