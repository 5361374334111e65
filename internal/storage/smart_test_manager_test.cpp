/*
 * Drives SmartTestManager against a scripted platform, whose disks, clock and tool answers the
 * tests set through control(), and reads the outcome back from a migrated temporary database. A
 * typical test puts a disk, starts a self-test on it, then moves the platform's clock or bends the
 * tool's behaviour and waits for the poll task to notice. Two clocks are at work: the platform's
 * decides when a self-test is over, while real time paces the polling and the timeouts. The report
 * parser is checked at the end without platform or database.
 */
#include "internal/storage/smart_test_manager.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/errors.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
namespace db = vask::database;

// In field order: poll interval, lookup delay, then the start, abort and status timeouts. Polls
// come ten times as often as by default and lookups a hundred times; the timeouts keep their
// defaults, so a test about a timeout has to shorten it itself.
const SmartTestTiming kFast{100ms, 10ms, 30s, 30s, 10s};

class SmartTestManagerTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = db::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR, 39);
    db_ = temp_->Open();
    repo_ = NewSmartTestDBRepository(db_);
  }
  // Slot "3" gets device "sd3" and serial "S3", the names the tests then pass to StartTest. A
  // quick test lasts 120 s of platform time, so the 200 s that tests advance the clock by is
  // enough to end it.
  void PutDisk(const std::string& slot, const std::string& outcome) {
    platform::control::Disk d;
    d.device = "sd" + slot;
    d.serial = "S" + slot;
    d.self_test.outcome = outcome;
    d.self_test.short_duration = 120s;
    control().PutDisk({false, slot}, d);
  }
  // Reads from the repository and not from the manager, so a test sees what was really recorded.
  std::vector<SmartTestDB> History(const std::string& slot) {
    return repo_->GetBySlotID(vask::ctx::Background(), slot, false, "", 0);
  }
  // Looks up to 100 times, 50 ms apart, so it gives up after about five seconds of real time.
  // Callers read the history as soon as it returns true, and so rely on the manager writing the
  // final row before it frees the slot.
  bool WaitFinished(SmartTestManager& m, const std::string& slot) {
    for (int i = 0; i < 100; ++i) {
      if (!m.IsTestRunning(slot, false)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Counts the smartctl runs whose first argument is `flag`: "-t" starts a test, "-X" aborts it
  // and "-a" reads the status. The size check keeps a bare command from being read past its end.
  int Runs(const std::string& flag) {
    int n = 0;
    for (const auto& c : control().Commands()) {
      if (c.argv.size() > 1 && c.argv[0] == "smartctl" && c.argv[1] == flag) ++n;
    }
    return n;
  }

  // Declared before the handle and the repository, since members are destroyed in reverse order
  // and the database should go last.
  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<SmartTestDBRepository> repo_;
};

TEST_F(SmartTestManagerTest, QuickTestRunsToItsOutcomeAndIsRecorded) {
  struct Case {
    const char* outcome;
    std::string_view status;
    std::string_view result;
  };
  const Case cases[] = {
      {"completed without error", kSmartTestStatusSuccessful, kSmartTestResultOptimal},
      {"read failure", kSmartTestStatusFailed, kSmartTestResultExtendedTestRecommended},
  };
  int slot = 1;
  for (const Case& c : cases) {
    // Both cases share one database, so each takes its own slot ("1", then "2"); otherwise the
    // second history would hold two rows.
    std::string id = std::to_string(slot++);
    PutDisk(id, c.outcome);
    SmartTestManager m(vask::logger::Logger(), repo_, kFast);
    std::atomic<int> updates{0};
    m.StartTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), id, false, "sd" + id, "S" + id,
                [&](const RunningSmartTest&) { ++updates; });
    EXPECT_EQ(m.IsTestRunning(id, false), std::string(kSmartTestTypeQuick));
    // Leaves room for a few 100 ms polls while the test is far from its 120 s, which shows that
    // polling alone does not end it.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(m.IsTestRunning(id, false)) << c.outcome;
    control().AdvanceClock(200s);
    ASSERT_TRUE(WaitFinished(m, id)) << c.outcome;
    auto rows = History(id);
    ASSERT_EQ(rows.size(), 1u) << c.outcome;
    EXPECT_EQ(rows[0].status, c.status) << c.outcome;
    EXPECT_EQ(rows[0].result, c.result) << c.outcome;
    EXPECT_TRUE(rows[0].finished_at.has_value());
    EXPECT_GE(updates.load(), 2);
  }
}

TEST_F(SmartTestManagerTest, TwoStartsOnOneSlotRunTheToolOnce) {
  PutDisk("3", "completed without error");
  // Drops the commands recorded so far, so that the count below covers just the two racing starts.
  control().ClearCommands();
  SmartTestManager m(vask::logger::Logger(), repo_, kFast);
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      try {
        m.StartTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), "3", false, "sd3", "S3", nullptr);
        ++ok;
      } catch (const vask::errors::Error& e) {
        // Any other error raises neither counter, so the check for one busy start fails on it.
        if (Is(e, ErrTaskIsProcessing())) ++busy;
      }
    });
  }
  // Destroying a jthread joins it, so both starts are over and the counters final before they are
  // checked.
  threads.clear();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 1);
  // One tool run for two starts means that the slot is claimed before smartctl is called, not
  // after it succeeds.
  EXPECT_EQ(Runs("-t"), 1);
  // A cache slot of the same ID has a key of its own.
  EXPECT_FALSE(m.IsTestRunning("3", true));
  m.Stop();
}

TEST_F(SmartTestManagerTest, RestoreClosesAFinishedTestWithoutPolling) {
  PutDisk("4", "completed without error");
  {
    SmartTestManager first(vask::logger::Logger(), repo_, kFast);
    first.StartTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), "4", false, "sd4", "S4", nullptr);
    // Stop leaves the row inProgress, which is the state a restart finds and Restore has to pick
    // up.
    first.Stop();
  }
  // The self-test ends while no manager follows it. Clearing the commands afterwards removes the
  // first manager's own status calls from the count at the end.
  control().AdvanceClock(200s);
  control().ClearCommands();
  SmartTestManager second(vask::logger::Logger(), repo_, kFast);
  second.Restore([](const std::string& slot, bool) { return std::tuple{"sd" + slot, "S" + slot, true}; }, nullptr);
  EXPECT_FALSE(second.IsTestRunning("4", false));
  auto rows = History("4");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, kSmartTestStatusSuccessful);
  // Three poll intervals: had Restore also started a poll task, its extra "-a" runs would show in
  // the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Runs("-a"), 1);
}

TEST_F(SmartTestManagerTest, RestoreMarksAMissingOrSwappedDiskInterrupted) {
  PutDisk("5", "completed without error");
  PutDisk("6", "completed without error");
  {
    SmartTestManager first(vask::logger::Logger(), repo_, kFast);
    for (std::string id : {"5", "6"}) {
      first.StartTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), id, false, "sd" + id, "S" + id,
                      nullptr);
    }
    first.Stop();
  }
  std::atomic<int> lookups5{0};
  SmartTestManager second(vask::logger::Logger(), repo_, kFast);
  // Slot 5 stands for a disk that is gone, slot 6 for one replaced by another: the row was
  // recorded with serial "S6" but the lookup now says "OTHER".
  second.Restore(
      [&](const std::string& slot, bool) {
        if (slot == "5") {
          ++lookups5;
          // Every return must have the same tuple type for the lambda's result to be deduced,
          // hence the explicit std::string values in place of literals.
          return std::tuple{std::string(), std::string(), false};
        }
        return std::tuple{std::string("sd6"), std::string("OTHER"), true};
      },
      nullptr);
  // A missing disk is asked for five times before its test is given up, with lookup_delay between
  // the tries.
  EXPECT_EQ(lookups5.load(), 5);
  for (std::string id : {"5", "6"}) {
    auto rows = History(id);
    ASSERT_EQ(rows.size(), 1u) << id;
    EXPECT_EQ(rows[0].status, kSmartTestStatusFailed) << id;
    EXPECT_EQ(rows[0].result, kSmartTestResultInterrupted) << id;
  }
}

TEST_F(SmartTestManagerTest, HangingStartFailsWithinItsLimitAndFreesTheSlot) {
  PutDisk("7", "completed without error");
  platform::control::ToolBehaviour hang;
  hang.hang = true;
  // Affects only the start command, so status and abort calls would still be answered normally.
  control().SetToolBehaviour("smartctl -t", hang);
  SmartTestTiming timing = kFast;
  // The 15 s bound below lies under the default of 30 s, so it also shows that the manager uses
  // the limit it was given.
  timing.start_timeout = 1s;
  SmartTestManager m(vask::logger::Logger(), repo_, timing);
  std::atomic<int> updates{0};
  auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(m.StartTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), "7", false, "sd7", "S7",
                           [&](const RunningSmartTest&) { ++updates; }),
               vask::errors::Error);
  // Generous margin over the one-second limit: without it the call never returns.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_FALSE(m.IsTestRunning("7", false));
  // A start that fails is still reported once and leaves a finished row, besides throwing to the
  // caller.
  EXPECT_EQ(updates.load(), 1);
  auto rows = History("7");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, kSmartTestStatusFailed);
  EXPECT_EQ(rows[0].result, kSmartTestResultFailed);

  // The slot takes a new test once the tool answers again.
  control().ClearToolBehaviour("smartctl -t");
  m.StartTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), "7", false, "sd7", "S7", nullptr);
  EXPECT_TRUE(m.IsTestRunning("7", false));
  m.Stop();
}

TEST_F(SmartTestManagerTest, CancelledTestEndsAbortedWithWhoCancelledIt) {
  PutDisk("8", "completed without error");
  control().ClearCommands();
  SmartTestManager m(vask::logger::Logger(), repo_, kFast);
  m.StartTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), "8", false, "sd8", "S8", nullptr);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(m.IsTestRunning("8", false));
  // A cancel must name the test that runs.
  EXPECT_THROW(m.CancelTest(vask::ctx::Background(), std::string(kSmartTestTypeExtended), "8", false, "sd8", "alice"),
               vask::errors::Error);
  // The mismatched cancel is refused before the tool is called, so the running test is not
  // disturbed.
  EXPECT_EQ(Runs("-X"), 0);
  m.CancelTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), "8", false, "sd8", "alice");
  // The platform's clock was not moved, so only the abort can have ended the test. The wait is
  // there because the slot need not be free yet when CancelTest returns.
  ASSERT_TRUE(WaitFinished(m, "8"));
  EXPECT_EQ(Runs("-X"), 1);
  auto rows = History("8");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, kSmartTestStatusCancelled);
  EXPECT_EQ(rows[0].result, kSmartTestResultAborted);
  EXPECT_EQ(rows[0].aborted_by, "alice");
  EXPECT_TRUE(rows[0].finished_at.has_value());
  // Nothing runs any more on the slot to cancel.
  try {
    // A try block instead of EXPECT_THROW, because the kind of the error matters here and not just
    // its type.
    m.CancelTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), "8", false, "sd8", "alice");
    ADD_FAILURE() << "cancel of a finished test succeeded";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound) << e.what();
  }
}

TEST_F(SmartTestManagerTest, ReportThatDoesNotDecodeEndsTheTestFailed) {
  PutDisk("9", "completed without error");
  platform::control::ToolBehaviour garbage;
  // With exit code 0 the run itself counts as good, so the failure can only come from decoding the
  // text.
  garbage.exit_code = 0;
  garbage.stdout_text = "smartctl: unexpected banner\n";
  control().SetToolBehaviour("smartctl -a", garbage);
  SmartTestManager m(vask::logger::Logger(), repo_, kFast);
  std::vector<RunningSmartTest> seen;
  // The callback may run on the poll thread while the test thread reads, so both sides take this
  // lock.
  std::mutex seen_mu;
  m.StartTest(vask::ctx::Background(), std::string(kSmartTestTypeQuick), "9", false, "sd9", "S9",
              [&](const RunningSmartTest& t) {
                std::lock_guard lock(seen_mu);
                seen.push_back(t);
              });
  ASSERT_TRUE(WaitFinished(m, "9"));
  auto rows = History("9");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, kSmartTestStatusFailed);
  EXPECT_EQ(rows[0].result, kSmartTestResultFailed);
  EXPECT_TRUE(rows[0].finished_at.has_value());
  std::lock_guard lock(seen_mu);
  // Fatal on purpose: back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().record.status, kSmartTestStatusFailed);
  EXPECT_EQ(seen.back().record.result, kSmartTestResultFailed);
}

// Progress is 100 minus the remaining percent: 20 remaining gives 80, and a report without that
// field gives 100 even while the test still runs. A read failure on an extended test asks for
// attention, while on a quick test it recommends the extended one. Text that does not decode has
// no update but still counts as finished, so polling cannot go on forever.
TEST(SmartReportTest, ParsesTheStatus) {
  struct Case {
    const char* json;
    std::string_view type;
    std::optional<std::string_view> status;  // none: does not decode
    std::string_view result;
    int progress;
    bool finished;
  };
  const Case cases[] = {
      {R"j({"ata_smart_data":{"self_test":{"status":{"value":242,"string":"in progress","remaining_percent":20}}}})j",
       kSmartTestTypeQuick, kSmartTestStatusInProgress, "", 80, false},
      {R"j({"ata_smart_data":{"self_test":{"status":{"value":240,"string":"x"}}}})j", kSmartTestTypeQuick,
       kSmartTestStatusInProgress, "", 100, false},
      {R"j({"ata_smart_data":{"self_test":{"status":{"value":0,"string":"completed without error","passed":true}}}})j",
       kSmartTestTypeQuick, kSmartTestStatusSuccessful, kSmartTestResultOptimal, 100, true},
      {R"j({"ata_smart_data":{"self_test":{"status":{"value":115,"string":"read failure","passed":false}}}})j",
       kSmartTestTypeExtended, kSmartTestStatusFailed, kSmartTestResultAttentionRequired, 100, true},
      {R"j({"ata_smart_data":{"self_test":{"status":{"value":33,"string":"interrupted (host reset)"}}}})j",
       kSmartTestTypeQuick, kSmartTestStatusFailed, kSmartTestResultInterrupted, 100, true},
      {R"j({"ata_smart_data":{"self_test":{"status":{"value":25,"string":"aborted by host"}}}})j", kSmartTestTypeQuick,
       kSmartTestStatusCancelled, kSmartTestResultAborted, 100, true},
      {"not json", kSmartTestTypeQuick, std::nullopt, "", 0, true},
  };
  for (const Case& c : cases) {
    auto [u, finished] = ParseSmartTestStatusJSON(c.json, std::string(c.type), vask::logger::Logger());
    EXPECT_EQ(finished, c.finished) << c.json;
    // Fatal, so that the dereferences below are reached only when there is an update; the
    // undecodable case then has nothing more to compare.
    ASSERT_EQ(u.has_value(), c.status.has_value()) << c.json;
    if (!u) continue;
    EXPECT_EQ(u->status, *c.status) << c.json;
    EXPECT_EQ(u->result, c.result) << c.json;
    EXPECT_EQ(u->progress, c.progress) << c.json;
  }
  // Needs no platform, as an empty device is answered with false.
  EXPECT_FALSE(CheckSmartTestSupported(""));
}

}  // namespace
}  // namespace sundrel::storage
