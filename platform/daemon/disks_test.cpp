#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/control/client.h"
#include "platform/control/disks.h"
#include "platform/testing/kind_of.h"
#include "platform/testing/platformd_env.h"
#include "vask/errors/error.h"

namespace sundrel::platform::testing {
namespace {

using control::Disk;
using control::SlotRef;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The durations make the tenths easy to follow: one tenth is 10 s of the short test and 60 s of
// the long one. Device and serial are parameters because no two slots may share either.
Disk MakeDisk(std::string device, std::string serial) {
  Disk d;
  d.device = std::move(device);
  d.serial = std::move(serial);
  d.by_id = "ata-MODEL_" + d.serial;
  d.model = "MODEL";
  d.size = 4'000'787'030'016ULL;
  d.rpm = 7200;
  d.self_test.short_duration = 100s;
  d.self_test.long_duration = 600s;
  return d;
}

class DisksTest : public PlatformdTest {};

TEST_F(DisksTest, SetAndReadBackThroughTheControlAPI) {
  Disk hdd = MakeDisk("sda", "S1");
  hdd.smart.bad_sector_count = 5;
  hdd.smart.temperature_celsius = 38;
  hdd.risk_reasons = {"DISK_RISK_REASON_TOO_MANY_BAD_SECTORS"};
  hdd.health = "atRisk";
  Disk ssd = MakeDisk("nvme0n1", "S2");
  ssd.type = "SSD";
  // The three disks differ in type, speed and SMART values, so the whole-record comparisons below
  // would show a field that is lost or mixed up on the way.
  ssd.rpm = 0;
  ssd.smart.lifespan = 80;
  Disk cache = MakeDisk("nvme1n1", "S3");
  cache.type = "SSD";

  control().PutDisk({false, "1"}, hdd);
  control().PutDisk({false, "exp-1-3"}, ssd);
  control().PutDisk({true, "1"}, cache);
  EXPECT_EQ(control().GetDisk({false, "1"}), hdd);
  EXPECT_EQ(control().GetDisk({false, "exp-1-3"}), ssd);
  EXPECT_EQ(control().GetDisk({true, "1"}), cache);
  // Bay 1 and cache slot 1 are different slots.
  EXPECT_EQ(control().Disks(false).size(), 2u);
  EXPECT_EQ(control().Disks(true).size(), 1u);

  // The model keeps them, so a restarted daemon still has them.
  RestartDaemon();
  // The slot name with dashes and the SSD's own values must both survive the restart.
  EXPECT_EQ(control().GetDisk({false, "exp-1-3"}), ssd);

  // A changed record replaces the old one; a removed disk leaves the slot empty.
  hdd.smart.bad_sector_count = 12;
  // Same device and same serial as the record already there: a slot never conflicts with itself.
  control().PutDisk({false, "1"}, hdd);
  EXPECT_EQ(control().GetDisk({false, "1"}).smart.bad_sector_count, 12u);
  control().RemoveDisk({false, "1"});
  // The second removal finds the slot empty and must still succeed.
  control().RemoveDisk({false, "1"});
  EXPECT_EQ(KindOf([&] { control().GetDisk({false, "1"}); }), vask::errors::Kind::kNotFound);
  EXPECT_EQ(control().Disks(false).count("1"), 0u);

  // Fills nothing again first: the SSD and the cache disk are still in their slots, so the reset
  // has something to clear in both families.
  control().Reset();
  EXPECT_TRUE(control().Disks(false).empty());
  EXPECT_TRUE(control().Disks(true).empty());
}

TEST_F(DisksTest, RefusesDuplicatesAndBadInput) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  // Another slot, same device or serial: refused, whatever the family.
  EXPECT_EQ(KindOf([&] { control().PutDisk({false, "2"}, MakeDisk("sda", "S9")); }), vask::errors::Kind::kConflict);
  // Here only the serial clashes, and across families; the case before clashes only by device.
  EXPECT_EQ(KindOf([&] { control().PutDisk({true, "1"}, MakeDisk("sdb", "S1")); }), vask::errors::Kind::kConflict);
  // The refused disk must not have been stored.
  EXPECT_EQ(KindOf([&] { control().GetDisk({false, "2"}); }), vask::errors::Kind::kNotFound);

  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // The first three bodies are valid disks, so only the slot name can earn the 400. The next three
  // use a good slot with a bad body: a device given as a path, no serial, and no JSON at all. The
  // last two are tool runs with an empty argument vector and with an unknown member.
  const Case cases[] = {
      {"PUT", "/disks/0", R"({"device":"sdc","serial":"S3"})", 400},
      {"PUT", "/disks/exp-1", R"({"device":"sdc","serial":"S3"})", 400},
      {"PUT", "/cache-slots/exp-1-1", R"({"device":"sdc","serial":"S3"})", 400},
      {"PUT", "/disks/3", R"({"device":"/dev/sdc","serial":"S3"})", 400},
      {"PUT", "/disks/3", R"({"device":"sdc"})", 400},
      {"PUT", "/disks/3", "not json", 400},
      {"GET", "/disks/3", "", 404},
      {"POST", "/smartctl", R"({"argv":[]})", 400},
      {"POST", "/smartctl", R"({"argv":["smartctl"],"user":"root"})", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control().Do(c.method, c.target, c.body).status, c.status) << c.method << " " << c.target;
  }
  // Still only the disk from the start: none of the refused requests stored anything.
  EXPECT_EQ(control().Disks(false).size(), 1u);
}

TEST_F(DisksTest, CtlSetsAndReadsDisks) {
  // Runs the built ctl program, so its argument parsing and exit codes are tested along with the
  // route.
  auto ctl = [](std::vector<std::string> args) {
    args.insert(args.begin(), CTL_PATH);
    return RunProgram(args);
  };
  RunResult set = ctl({"disk", "set", "exp-2-4", R"({"device":"sdd","serial":"S4","type":"SSD"})"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(control().GetDisk({false, "exp-2-4"}).type, "SSD");
  // Slot 2 here is a cache slot. Without --cache the same number would name a bay.
  ASSERT_EQ(ctl({"disk", "--cache", "set", "2", R"({"device":"sde","serial":"S5"})"}).exit_code, 0);
  EXPECT_EQ(control().GetDisk({true, "2"}).device, "sde");

  RunResult got = ctl({"disk", "get", "exp-2-4"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["serial"], "S4");
  // Without a slot, "disk get" prints the whole listing with both families.
  EXPECT_EQ(json::parse(ctl({"disk", "get"}).out)["cache_slots"]["2"]["device"], "sde");

  ASSERT_EQ(ctl({"disk", "remove", "exp-2-4"}).exit_code, 0);
  RunResult missing = ctl({"disk", "get", "exp-2-4"});
  EXPECT_EQ(missing.exit_code, 1);
  // The word comes from the not-found message of Disks::Get, passed on by the daemon and printed
  // by ctl.
  EXPECT_THAT(missing.err, HasSubstr("empty"));
  EXPECT_EQ(ctl({"disk", "set", "x", R"({"device":"sdf","serial":"S6"})"}).exit_code, 1);
}

// The SMART tool stand-in, run as the service runs it: through sudo, with
// "/dev/" + the device as the last argument.
class SmartctlTest : public PlatformdTest {
 protected:
  // The caller gives only the tool's own arguments; sudo is what makes the run count as root.
  RunResult Smartctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"sudo", "smartctl"});
    return RunProgram(args);
  }
  // The self-test status of the report; fails the test when it does not decode.
  json Status(const std::string& device, int want_exit = 0) {
    RunResult r = Smartctl({"-a", "-j", "/dev/" + device});
    EXPECT_EQ(r.exit_code, want_exit) << r.out << r.err;
    // Parses without exceptions, so output that is no JSON is recorded as a failure with its text,
    // and the caller gets an empty object to go on with.
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    if (doc.is_discarded()) return json::object();
    return doc["ata_smart_data"]["self_test"]["status"];
  }
  void Advance(std::chrono::milliseconds by) { control().AdvanceClock(by); }
};

TEST_F(SmartctlTest, QuickTestRunsOnTheSandboxClock) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "20240001"));  // a serial of digits keys the test all the same
  // No test has run yet, and that reads the same as a passed one.
  json before = Status("sda");
  EXPECT_EQ(before["value"], 0);
  EXPECT_EQ(before["passed"], true);

  RunResult start = Smartctl({"-t", "short", "/dev/sda"});
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  EXPECT_THAT(start.out, HasSubstr("Testing has begun"));

  // Remaining time falls in tenths with the clock, the status byte 0xF0
  // plus the tenths left, and the text says it runs.
  struct Step {
    std::chrono::milliseconds advance;
    int remaining;
  };
  // The advances add up to 0, 50 and 90 s of the 100 s test. That leaves 10, 5 and 1 tenths, and
  // the first is held to 9, hence 90, 50 and 10.
  for (const Step& s : {Step{0ms, 90}, Step{50s, 50}, Step{40s, 10}}) {
    Advance(s.advance);
    json st = Status("sda");
    SCOPED_TRACE(st.dump());
    EXPECT_EQ(st["remaining_percent"], s.remaining);
    EXPECT_EQ(st["value"], 0xF0 | (s.remaining / 10));
    EXPECT_THAT(st["string"].get<std::string>(), HasSubstr("in progress"));
    EXPECT_EQ(st["passed"], false);
  }
  // Exactly 100 s have passed. Nothing left counts as finished, not as a last tenth.
  Advance(10s);
  json done = Status("sda");
  EXPECT_EQ(done["value"], 0);
  EXPECT_EQ(done["string"], "completed without error");
  EXPECT_EQ(done["passed"], true);
  EXPECT_FALSE(done.contains("remaining_percent"));

  // Every run is logged with its exact argument vector, through sudo.
  auto commands = control().Commands();
  // The first entry is the report read before the test, the second is the start. Their argument
  // vectors begin at the tool; sudo shows only in via_sudo.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0].argv, (std::vector<std::string>{"smartctl", "-a", "-j", "/dev/sda"}));
  EXPECT_EQ(commands[1].argv, (std::vector<std::string>{"smartctl", "-t", "short", "/dev/sda"}));
  EXPECT_TRUE(commands[1].via_sudo);
}

TEST_F(SmartctlTest, OutcomesOfAnExtendedTest) {
  struct Case {
    std::string_view outcome;
    int value;
    const char* text;
    bool passed;
  };
  const Case cases[] = {
      {control::kOutcomeCompleted, 0x00, "completed without error", true},
      {control::kOutcomeReadFailure, 0x70, "completed: read failure", false},
      {control::kOutcomeInterrupted, 0x20, "interrupted (host reset)", false},
      {control::kOutcomeAborted, 0x10, "aborted by host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outcome));
    Disk d = MakeDisk("sdb", "S2");
    d.self_test.outcome = std::string(c.outcome);
    // Each round puts the same disk in the same slot with another outcome. The new start then
    // replaces the finished test of the round before.
    control().PutDisk({false, "2"}, d);
    ASSERT_EQ(Smartctl({"-t", "long", "/dev/sdb"}).exit_code, 0);
    // One second is left of 600, which is rounded up to a tenth, so the report still says 10% and
    // not 0.
    Advance(599s);
    EXPECT_EQ(Status("sdb")["remaining_percent"], 10);
    Advance(1s);
    json st = Status("sdb");
    // The outcome stands in the high nibble and the low one is 0, as in 0x70 for a read failure.
    EXPECT_EQ(st["value"], c.value);
    EXPECT_EQ(st["string"], c.text);
    EXPECT_EQ(st["passed"], c.passed);
    EXPECT_FALSE(st.contains("remaining_percent"));
  }
}

TEST_F(SmartctlTest, AbortEndsTheRunningTest) {
  control().PutDisk({true, "1"}, MakeDisk("nvme0n1", "S3"));  // a cache slot's disk answers too
  ASSERT_EQ(Smartctl({"-t", "long", "/dev/nvme0n1"}).exit_code, 0);
  // 60 of 600 s are gone, which leaves 9 tenths: the 90% in the refusal below.
  Advance(60s);
  // One test at a time: a second start is refused while it runs.
  RunResult again = Smartctl({"-t", "short", "/dev/nvme0n1"});
  EXPECT_EQ(again.exit_code, 4);
  EXPECT_THAT(again.out, HasSubstr("Can't start self-test without aborting current test (90% remaining)"));

  RunResult abort = Smartctl({"-X", "/dev/nvme0n1"});
  ASSERT_EQ(abort.exit_code, 0) << abort.out;
  json st = Status("nvme0n1");
  // 1 in the high nibble for the abort, with no tenths left to run.
  EXPECT_EQ(st["value"], 0x10);
  EXPECT_EQ(st["string"], "aborted by host");
  EXPECT_EQ(st["passed"], false);
  // The outcome stays once the test's time is over, and a new test may start.
  Advance(1h);
  EXPECT_EQ(Status("nvme0n1")["string"], "aborted by host");
  // The new record replaces the aborted one, so the old abort mark does not carry over.
  ASSERT_EQ(Smartctl({"-t", "short", "/dev/nvme0n1"}).exit_code, 0);
  EXPECT_EQ(Status("nvme0n1")["remaining_percent"], 90);
  // Aborting with nothing running changes nothing.
  Advance(100s);
  // The short test took 100 s and is over, so the abort is accepted but must leave its result
  // alone.
  EXPECT_EQ(Smartctl({"-X", "/dev/nvme0n1"}).exit_code, 0);
  EXPECT_EQ(Status("nvme0n1")["string"], "completed without error");
}

TEST_F(SmartctlTest, UnsupportedDiskAndFailingReports) {
  Disk d = MakeDisk("sdc", "S4");
  // Asking for the capabilities must still work on such a disk, as that is how a caller learns
  // that it has no self-tests. Starting one is what fails.
  d.self_test.supported = false;
  control().PutDisk({false, "3"}, d);
  RunResult caps = Smartctl({"-c", "-j", "/dev/sdc"});
  ASSERT_EQ(caps.exit_code, 0);
  EXPECT_EQ(json::parse(caps.out)["ata_smart_data"]["capabilities"]["self_tests_supported"], false);
  RunResult start = Smartctl({"-t", "short", "/dev/sdc"});
  EXPECT_EQ(start.exit_code, 4);
  EXPECT_THAT(start.out, HasSubstr("does not support Self-Test"));

  // A report that exits non-zero still prints the whole document.
  d = MakeDisk("sdd", "S5");
  // The -a report takes its exit code from this setting and the -c report does not, so the two
  // reads below expect different codes from one disk.
  d.self_test.report_exit_status = 64;
  control().PutDisk({false, "4"}, d);
  ASSERT_EQ(Smartctl({"-t", "short", "/dev/sdd"}).exit_code, 0);
  json st = Status("sdd", 64);
  EXPECT_EQ(st["remaining_percent"], 90);
  RunResult sup = Smartctl({"-c", "-j", "/dev/sdd"});
  EXPECT_EQ(sup.exit_code, 0);
  EXPECT_EQ(json::parse(sup.out)["ata_smart_data"]["capabilities"]["self_tests_supported"], true);
}

TEST_F(SmartctlTest, TheTestBelongsToTheDisk) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  ASSERT_EQ(Smartctl({"-t", "short", "/dev/sda"}).exit_code, 0);
  // Another disk in the slot, under the same device name: no test runs there.
  control().RemoveDisk({false, "1"});
  control().PutDisk({false, "1"}, MakeDisk("sda", "S9"));
  // The test record is kept under serial S1, and S9 has none.
  EXPECT_EQ(Status("sda")["value"], 0);
  // The first disk elsewhere still runs its test.
  control().PutDisk({false, "2"}, MakeDisk("sdb", "S1"));
  // The full duration shows as 90, because the tenths stop at 9.
  EXPECT_EQ(Status("sdb")["remaining_percent"], 90);
}

TEST_F(SmartctlTest, RefusesWhatTheRealToolRefuses) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  // A name without /dev/ is refused even though the disk sda exists, and "/dev/" alone names no
  // disk. The usage cases have an unknown test type, no device, no -j, and one device too many.
  const Case cases[] = {
      {{"-a", "-j", "/dev/sdz"}, 2, "No such device"},
      {{"-a", "-j", "sda"}, 2, "No such device"},
      {{"-a", "-j", "/dev/"}, 2, "No such device"},
      {{"-t", "quick", "/dev/sda"}, 1, "usage"},
      {{"-t", "short"}, 1, "usage"},
      {{"-a", "/dev/sda"}, 1, "usage"},
      {{"-a", "-j", "/dev/sda", "/dev/sdb"}, 1, "usage"},
  };
  for (const Case& c : cases) {
    RunResult r = Smartctl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    // The usage text goes to stderr and the device errors to stdout, so both are searched.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.args.back();
  }
  // Without sudo the device cannot be opened.
  RunResult direct = RunProgram({"smartctl", "-a", "-j", "/dev/sda"});
  EXPECT_EQ(direct.exit_code, 2);
  // The exit code is the same as for a missing device; only the text tells the two apart.
  EXPECT_THAT(direct.out, HasSubstr("Permission denied"));
  // An injected answer still wins over the model.
  control().SetToolBehaviour("smartctl -a", {.exit_code = 7, .stdout_text = "{}"});
  RunResult injected = Smartctl({"-a", "-j", "/dev/sda"});
  EXPECT_EQ(injected.exit_code, 7);
  // Exactly the injected text, with nothing of the model's report around it.
  EXPECT_EQ(injected.out, "{}");
}

}  // namespace
}  // namespace sundrel::platform::testing
