/*
 * Tests platformd from outside, as a real process: values go in through the control client, and
 * the effects are read back through the same API, the command-line tools, the file system or the
 * mount table. The shared fixture supplies the sandbox layout, the client and the running daemon,
 * which some tests stop, kill or restart on purpose. One test starts this binary again to get a
 * second sandbox beside the first, and a filter picks the test that plays the child's part. The
 * last test needs no daemon and checks the parsing of durations and times.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/control/api.h"
#include "platform/control/client.h"
#include "platform/control/store.h"
#include "platform/testing/kind_of.h"
#include "platform/testing/platformd_env.h"
#include "vask/errors/error.h"

// POSIX leaves this declaration to the program; the two-sandbox test copies its child's
// environment from it.
extern char** environ;

namespace sundrel::platform::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ControlAPITest : public PlatformdTest {};

TEST_F(ControlAPITest, HealthNamesTheDaemonAndItsServices) {
  json h = control().Health();
  EXPECT_EQ(h["status"], "ok");
  // Matching the process id shows that the answer comes from the daemon the fixture manages.
  EXPECT_EQ(h["pid"], Platformd::Instance().pid());
  EXPECT_THAT(h["services"].get<std::vector<std::string>>(), ::testing::Contains("control"));
  EXPECT_TRUE(fs::exists(layout().run_dir + "/control.sock"));
}

TEST_F(ControlAPITest, ModelValuesByPointer) {
  control().ModelPut("/users/alice", {{"owner", true}, {"groups", {"admins"}}});
  // Tokens with "/" ("~1"), "~" ("~0"), spaces and "+" survive the query string.
  control().ModelPut("/shares/a~1b c+d~0e", 7);
  EXPECT_EQ(control().ModelGet("/users/alice/owner"), true);
  EXPECT_EQ(control().ModelGet("/users/alice/groups/0"), "admins");
  // The stored key is the decoded one: "a~1b c+d~0e" becomes "a/b c+d~e".
  EXPECT_EQ(control().ModelGet("/shares")["a/b c+d~e"], 7);
  EXPECT_EQ(control().ModelGet("")["users"]["alice"]["owner"], true);
  control().ModelPut("/users/alice/owner", nullptr);
  EXPECT_TRUE(control().ModelGet("/users/alice/owner").is_null()) << "an explicit null is a value";

  control().ModelDelete("/users/alice");
  // Over the API an absent value is a not-found error, whereas Model::Get returns null. That is
  // what lets a client tell it from the stored null above.
  EXPECT_EQ(KindOf([&] { control().ModelGet("/users/alice"); }), vask::errors::Kind::kNotFound);
  control().ModelDelete("/users/nobody");  // absent is fine
  control().ModelPut("/list", json::array({1, 2, 3}));
  // Deleting an array element closes the gap, so later indexes shift: [1, 2, 3] becomes [1, 3].
  control().ModelDelete("/list/1");
  EXPECT_EQ(control().ModelGet("/list"), json::array({1, 3}));
}

TEST_F(ControlAPITest, TheModelSurvivesARestart) {
  control().ModelPut("/disks/0", {{"slot", 1}, {"serial", "ZX01"}});
  pid_t before = Platformd::Instance().pid();
  RestartDaemon();
  // A new process id proves that the daemon was really replaced, so the serial read next must have
  // come from the saved file.
  EXPECT_NE(Platformd::Instance().pid(), before);
  EXPECT_EQ(control().ModelGet("/disks/0/serial"), "ZX01");
  EXPECT_TRUE(fs::exists(layout().state_dir + "/model.json"));
}

TEST_F(ControlAPITest, StopsCleanlyAndResumesAfterACrash) {
  control().ModelPut("/alarms/0", {{"code", "disk.fail"}});
  std::string sock = layout().run_dir + "/control.sock";
  EXPECT_EQ(Platformd::Instance().Stop(), 0) << "SIGTERM is a clean stop";
  EXPECT_FALSE(fs::exists(sock)) << "the control socket outlived the daemon";

  Platformd::Instance().EnsureRunning();
  ::kill(Platformd::Instance().pid(), SIGKILL);
  // SIGKILL takes effect asynchronously. Without this wait the socket check could run while the
  // daemon is still alive and prove nothing about what a dead one leaves.
  siginfo_t info{};
  ::waitid(P_PID, Platformd::Instance().pid(), &info, WEXITED | WNOWAIT);  // dead, left for the fixture to reap
  EXPECT_TRUE(fs::exists(sock)) << "a killed daemon leaves its socket behind";
  // The new daemon has to come up although the old socket file is still in place.
  Platformd::Instance().EnsureRunning();
  EXPECT_EQ(control().ModelGet("/alarms/0/code"), "disk.fail");
}

TEST_F(ControlAPITest, ResetEmptiesEverything) {
  control().ModelPut("/x", 1);
  control::ToolBehaviour b;
  b.exit_code = 4;
  control().SetToolBehaviour("zstackctl deploy", b);
  control().SetKernelModules({"zfs"});
  // Shows that the behaviour is in force before the reset, and puts an entry in the command log
  // for the reset to clear.
  ASSERT_EQ(RunProgram({"sudo", "zstackctl", "deploy"}).exit_code, 4);
  control().SetClockSpeed(100);
  control().AdvanceClock(48h);
  const std::string disks = R"([{"disk_info":{"path":"/dev/sdz"},"children":[]}])";
  // The temporary stream closes at the semicolon, so the tool started on the next line reads the
  // complete file.
  std::ofstream(fs::path(layout().state_dir) / control::kExtStorageFile) << disks;
  ASSERT_EQ(json::parse(RunProgram({"zextstorage", "list"}).out), json::parse(disks));

  control().Reset();
  EXPECT_EQ(control().ModelGet(""), json::object());
  EXPECT_TRUE(control().ToolBehaviours().empty());
  EXPECT_TRUE(control().Commands().empty());
  EXPECT_TRUE(control().KernelModules().empty());
  EXPECT_EQ(json::parse(RunProgram({"zextstorage", "list"}).out), json::array()) << "every USB disk is detached";
  auto clock = control().Clock();
  EXPECT_EQ(clock.speed, 1);
  // The clock had been moved 48 hours ahead and set to speed 100, so being within 5 s of real time
  // means that the reset undid both.
  EXPECT_LT(std::chrono::abs(clock.now - std::chrono::system_clock::now()), 5s);
}

// The mount points of the sandbox's mount table.
std::vector<std::string> MountPoints() {
  std::ifstream in("/proc/self/mounts");
  std::vector<std::string> out;
  // The first two fields of a line are the source and the mount point; getline then swallows the
  // rest, so the next round starts on a new line. The kernel writes a space inside a path as \040,
  // so splitting at blanks is sound.
  std::string source, target, rest;
  while (in >> source >> target && std::getline(in, rest)) out.push_back(target);
  return out;
}

// A reset takes the ZFS pools with it: none stays mounted, and a pool made
// again under the same name starts without the old one's files.
TEST_F(ControlAPITest, ResetUnmountsTheZfsPools) {
  const std::string pools[] = {"c1000000-0000-4000-8000-000000000000", "c2000000-0000-4000-8000-000000000000"};
  // An ASSERT inside this lambda leaves the lambda only, which is why each call is followed by a
  // HasFatalFailure check in the test itself.
  auto make_pools = [&] {
    for (const char* slot : {"1", "2", "3", "4"}) {
      control::Disk d;
      d.device = std::string("sd") + slot;
      d.serial = std::string("S") + slot;
      // The vdev specifications below build on this name: slot 1 gives "ata-DISK_1", used as
      // "ata-DISK_1-part5".
      d.by_id = std::string("ata-DISK_") + slot;
      d.size = 4'000'000'000'000ULL;
      control().PutDisk({false, slot}, d);
    }
    ASSERT_EQ(RunProgram({"sudo", "zstackctl", "disk-init", "--type", "disk", "--slots", "1,2,3,4", "--feature", "zfs"})
                  .exit_code,
              0);
    for (int i = 0; i < 2; ++i) {
      // The first pool mirrors disks 1 and 2 and the second disks 3 and 4, so no disk is in two
      // pools.
      const std::string vdev = i == 0 ? "mirror:ata-DISK_1-part5 ata-DISK_2-part5" : "mirror:ata-DISK_3-part5 ata-DISK_4-part5";
      auto created = RunProgram({"sudo", "zstgcore", "pool", "create", pools[i], "--vdev", vdev});
      ASSERT_EQ(created.exit_code, 0) << created.err;
      auto mounted = RunProgram({"sudo", "zstgcore", "pool", "mount", pools[i]});
      ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    }
  };
  make_pools();
  if (HasFatalFailure()) return;
  // Without this check, the "not mounted" expectations after the reset would also pass if the
  // pools had never been mounted.
  for (const auto& pool : pools) ASSERT_THAT(MountPoints(), ::testing::Contains("/volume/" + pool));
  std::ofstream("/volume/" + pools[0] + "/left-behind") << "x";

  control().Reset();
  for (const auto& pool : pools) {
    EXPECT_THAT(MountPoints(), ::testing::Not(::testing::Contains("/volume/" + pool)));
    // The mount point directory has to go as well, not just the mount.
    EXPECT_FALSE(fs::exists("/volume/" + pool));
  }
  EXPECT_EQ(json::parse(RunProgram({"zstgcore", "pool", "status"}).out), json::object());

  make_pools();
  if (HasFatalFailure()) return;
  // The pool has the same name and disks as before, so a surviving marker file would mean that old
  // contents were carried over.
  EXPECT_FALSE(fs::exists("/volume/" + pools[0] + "/left-behind"));
  control().Reset();
}

TEST_F(ControlAPITest, ClockIsSetAdvancedAndSpedUp) {
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto set = control().SetClock(fixed);
  EXPECT_LT(set.now - fixed, 2s);
  auto advanced = control().AdvanceClock(1h);
  EXPECT_GE(advanced.now - fixed, 1h);
  EXPECT_LT(advanced.now - fixed, 1h + 2s);
  // 1,700,000,000 s after the epoch is 2023-11-14T22:13:20Z, and the advance makes it 23:13:20.
  // Cutting the text to 16 characters drops the seconds, which leaves about 40 s of slack before
  // the minute changes.
  EXPECT_EQ(control().Call("GET", "/clock")["now"].get<std::string>().substr(0, 16), "2023-11-14T23:13");

  auto fast = control().SetClockSpeed(3600);
  EXPECT_EQ(fast.speed, 3600);
  std::this_thread::sleep_for(20ms);
  // At speed 3600 the 20 ms sleep is worth 72 s of model time, so a 60 s lower bound holds however
  // late the thread wakes.
  EXPECT_GE(control().Clock().now - fast.now, 60s);

  json by_text = {{"by", "1h30m"}};
  // Speed 1 is restored first, and its reply supplies the starting time. Real time passing between
  // the two calls only adds to the difference, so 90 minutes is a sound lower bound.
  auto t0 = control().SetClockSpeed(1).now;
  auto t1 = control::Client(control()).Call("POST", "/clock/advance", &by_text);
  EXPECT_GE(t1["now_ms"].get<long long>() - std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count(),
            90 * 60 * 1000);
}

TEST_F(ControlAPITest, ToolBehaviourSetThroughTheAPIReachesSudo) {
  control::ToolBehaviour deploy;
  deploy.exit_code = 3;
  deploy.stdout_text = "raid-node: /dev/md1\n";
  deploy.stderr_text = "deploy failed\n";
  // The key is the tool and its subcommand; it also applies to the call below, which has further
  // arguments.
  control().SetToolBehaviour("zstackctl deploy", deploy);
  EXPECT_EQ(control().ToolBehaviours().at("zstackctl deploy").exit_code, 3);

  // The last argument has a space and a semicolon, so a shell anywhere on the way would split it;
  // the log must show it as one element.
  RunResult r = RunProgram({"sudo", "zstackctl", "deploy", "--disks", "1,2", "--name", "a b;c"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "raid-node: /dev/md1\n");
  EXPECT_EQ(r.err, "deploy failed\n");

  auto log = control().Commands();
  // One call gives one entry: sudo appears as the via_sudo flag, not as a command of its own or as
  // part of argv.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].tool, "zstackctl");
  EXPECT_TRUE(log[0].via_sudo);
  EXPECT_THAT(log[0].argv, ElementsAre("zstackctl", "deploy", "--disks", "1,2", "--name", "a b;c"));

  control().ClearToolBehaviour("zstackctl deploy");
  EXPECT_TRUE(control().ToolBehaviours().empty());
  RunResult plain = RunProgram({"sudo", "zstackctl", "deploy"});
  EXPECT_NE(plain.exit_code, 3);
  EXPECT_THAT(plain.err, ::testing::Not(HasSubstr("deploy failed")));
  control().ClearCommands();
  EXPECT_TRUE(control().Commands().empty());

  control().SetKernelModules({"target_core_mod", "spl zfs"});
  // The entry with a space is kept as one item. modinfo finds its first word, "spl", but does not
  // find "zfs".
  EXPECT_THAT(control().KernelModules(), ElementsAre("target_core_mod", "spl zfs"));
  EXPECT_EQ(RunProgram({"modinfo", "spl"}).exit_code, 0);
  EXPECT_EQ(RunProgram({"modinfo", "zfs"}).exit_code, 1);
}

TEST_F(ControlAPITest, BadRequestsGetAClearJSONError) {
  control().ModelPut("/n", 5);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  // Each row pairs a request with its status and a fragment of the error text. Several sit outside
  // a stated range: exit code 300 is above 255, 999999 days is roughly 2,700 years against a limit
  // of 200, and -1 ms falls before 1970. "/n/deeper" relies on the number stored at "/n" above.
  const std::vector<Case> cases = {
      {"PUT", "/model?pointer=/a", "{bad", 400, "invalid JSON"},
      {"PUT", "/model?pointer=/a", "", 400, "needs a JSON body"},
      {"GET", "/model?pointer=users", "", 400, "bad JSON pointer"},
      {"GET", "/model?pointer=/a~2", "", 400, "bad JSON pointer"},
      {"GET", "/model?pointer=%ZZ", "", 400, "malformed escape"},
      {"GET", "/model?pointer=/nothing", "", 404, "no value"},
      {"PUT", "/model?pointer=/n/deeper", "1", 400, "cannot set"},
      {"PUT", "/model?pointer=", "[1]", 400, "root must stay an object"},
      {"GET", "/nowhere", "", 404, "no such route"},
      {"POST", "/health", "", 405, "not allowed"},
      {"PUT", "/tools/zstackctl%20deploy", R"({"exit_code":"3"})", 400, "exit_code"},
      {"PUT", "/tools/zstackctl%20deploy", R"({"exit_code":300})", 400, "0 to 255"},
      {"PUT", "/tools/zstackctl%20deploy", R"({"exit":3})", 400, "unknown field"},
      {"PUT", "/tools/zstackctl%20deploy", R"({"delay_ms":-5})", 400, "delay_ms"},
      {"PUT", "/tools/zstackctl%20deploy", "[]", 400, "JSON object"},
      {"PUT", "/modules", R"({"modules":[1]})", 400, "non-empty string"},
      {"POST", "/clock/advance", "{}", 400, "needs \"by\""},
      {"POST", "/clock/advance", R"({"by":"10 parsecs"})", 400, "bad duration"},
      {"POST", "/clock/advance", R"({"by":"999999d"})", 400, "200 years"},
      {"POST", "/clock/set", R"({"now":"yesterday"})", 400, "bad time"},
      {"POST", "/clock/set", R"({"now_ms":-1})", 400, "between 1970 and 2200"},
      {"POST", "/clock/speed", R"({"speed":0})", 400, "positive"},
      {"POST", "/clock/speed", R"({"speed":"fast"})", 400, "number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // Do hands back the reply whatever its status, so the body can be examined; Call, used at the
    // end of the test, turns the same kind of failure into an exception.
    control::Reply r = control().Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // With exceptions off, a body that is not JSON gives a discarded value, so the assertion below
    // fails with the text instead of a parse error ending the test.
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_THAT(body.value("error", ""), HasSubstr(c.message));
  }
  // Nothing of it changed the state or hurt the daemon.
  EXPECT_EQ(control().ModelGet(""), json({{"n", 5}}));
  // The rejected tool requests must not leave a partly filled behaviour behind.
  EXPECT_TRUE(control().ToolBehaviours().empty());
  EXPECT_TRUE(control().Healthy());
  EXPECT_EQ(KindOf([&] { control().Call("GET", "/model?pointer=users"); }), vask::errors::Kind::kInvalid);
}

TEST_F(ControlAPITest, CtlSpeaksTheSameAPI) {
  // The program's own path goes in front, so the calls below read like command lines typed after
  // it.
  auto ctl = [](std::vector<std::string> args) {
    args.insert(args.begin(), CTL_PATH);
    return RunProgram(args);
  };
  EXPECT_EQ(ctl({"model", "put", "/pools/p1", R"({"size":4096})"}).exit_code, 0);
  RunResult got = ctl({"model", "get", "/pools/p1/size"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "4096\n");
  RunResult missing = ctl({"model", "get", "/pools/p2"});
  // An API error becomes exit code 1 with the server's message on stderr, which lets scripts tell
  // it from a printed value.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("no value"));

  ASSERT_EQ(ctl({"tool", "set", "zstackctl deploy", "--exit", "3", "--stdout", "deployed\n"}).exit_code, 0);
  RunResult deploy = RunProgram({"sudo", "zstackctl", "deploy", "--disks", "1"});
  EXPECT_EQ(deploy.exit_code, 3);
  EXPECT_EQ(deploy.out, "deployed\n");
  RunResult log = ctl({"commands"});
  // The deploy is the first entry although the control program ran several times before it, so
  // those runs are not logged.
  EXPECT_EQ(json::parse(log.out)["commands"][0]["argv"], json({"zstackctl", "deploy", "--disks", "1"}));

  auto before = control().Clock().now;
  ASSERT_EQ(ctl({"clock", "advance", "3600s"}).exit_code, 0);
  EXPECT_GE(control().Clock().now - before, 1h);
  ASSERT_EQ(ctl({"reset"}).exit_code, 0);
  EXPECT_EQ(control().ModelGet(""), json::object());
}

// Whether something accepts connections on a loopback port.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address must be in network byte order. A closed loopback port refuses the connection
  // at once, so this check does not wait for a timeout.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Two sandboxed processes, each with its own platformd, at the same time:
// the child (this binary again, without the parent's sandbox) makes its own
// sandbox and daemon, and both daemons hold the alarm service's fixed port
// 11010 on their own loopback.
TEST_F(ControlAPITest, TwoSandboxedProcessesRunTheirOwnDaemons) {
  control().ModelPut("/owner", "parent");
  ASSERT_TRUE(Listening(11010)) << "the parent's alarm service is not on 11010";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The 16 characters include the "=", so only this exact variable is dropped. If the child
    // inherited it, it would use the parent's sandbox instead of making its own.
    if (std::strncmp(*e, "SUNDREL_SANDBOX=", 16) != 0) env.emplace_back(*e);
  }
  env.push_back("SUNDREL_PLATFORMD_CHILD=1");
  env.push_back("SUNDREL_PARENT_SANDBOX=" + layout().root);
  // These pointers refer to the characters inside the strings of `env`, so that vector must not
  // change until the spawn. The closing null marks the end of the array, as it does for argv.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter limits the child to its half of the test; running everything would make it spawn
  // children in turn.
  std::vector<std::string> args = {self, "--gtest_filter=ControlAPITest.ChildHalfOfTwoSandboxes"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so zero means success.
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status to read, so this is checked before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed (see its output above)";
  // The child has by now written "child" at the same pointer in its own daemon, so a shared model
  // would show here.
  EXPECT_EQ(control().ModelGet("/owner"), "parent");
  EXPECT_TRUE(control().Healthy());
}

TEST_F(ControlAPITest, ChildHalfOfTwoSandboxes) {
  const char* parent = std::getenv("SUNDREL_PARENT_SANDBOX");
  // In an ordinary run neither variable is set and the test skips itself; the parent half sets
  // both.
  if (std::getenv("SUNDREL_PLATFORMD_CHILD") == nullptr || parent == nullptr) {
    GTEST_SKIP() << "runs only as the child of TwoSandboxedProcessesRunTheirOwnDaemons";
  }
  EXPECT_NE(layout().root, parent);
  // The parent's daemon is up meanwhile, with its own model.
  EXPECT_EQ(control::Client::ForSandbox(parent).ModelGet("/owner"), "parent");
  control().ModelPut("/owner", "child");
  EXPECT_EQ(control().ModelGet("/owner"), "child");
  EXPECT_NE(control().Health()["pid"], control::Client::ForSandbox(parent).Health()["pid"]);
  // The child's daemon came up holding 11010 while the parent's holds it too.
  EXPECT_THAT(control().Health()["services"].get<std::vector<std::string>>(), ::testing::Contains("alarm"));
  EXPECT_TRUE(Listening(11010));
}

TEST(ControlWireTest, DurationsAndTimes) {
  struct Case {
    std::string text;
    long long ms;
  };
  // Parts add up, so "1h30m" is 3,600,000 + 1,800,000 ms. A number without a unit counts as
  // milliseconds, and a leading minus gives a negative duration.
  for (const Case& c : std::vector<Case>{{"3600s", 3'600'000}, {"1h30m", 5'400'000}, {"250ms", 250},
                                         {"2d", 172'800'000}, {"1500", 1500}, {"-5s", -5000}}) {
    EXPECT_EQ(control::ParseDuration(c.text).count(), c.ms) << c.text;
  }
  // Among the refused texts are a space between parts, a fraction, a number too large for 64 bits,
  // and "5s5", whose last number has no unit although a bare "1500" is accepted.
  for (const std::string bad : {"", "s", "-", "5x", "1h 30m", "99999999999999999999s", "5s5", "1.5h"}) {
    EXPECT_THROW(control::ParseDuration(bad), vask::errors::Error) << bad;
  }

  // The offset is taken off to reach UTC, so 10:20 at +02:00 is 08:20, and the fraction .25 is
  // written out as three digits.
  auto t = control::ParseTime("2024-05-01T10:20:30.25+02:00");
  EXPECT_EQ(control::FormatTimeUTC(t), "2024-05-01T08:20:30.250Z");
  EXPECT_EQ(control::FormatTimeUTC(control::ParseTime("1970-01-01T00:00:00Z")), "1970-01-01T00:00:00.000Z");
  // A time zone is required, a decimal point needs digits after it, and nothing may follow the
  // zone. Dates are checked against the calendar: 2023 is no leap year, so its 29 February is
  // refused.
  for (const std::string bad : {"2024-05-01", "2024-05-01T10:20:30", "2024-13-01T00:00:00Z", "3000-01-01T00:00:00Z",
                                "2024-05-01T10:20:30.Z", "2024-05-01T10:20:30Zjunk", "2024-02-30T00:00:00Z",
                                "2023-02-29T12:00:00Z"}) {
    EXPECT_THROW(control::ParseTime(bad), vask::errors::Error) << bad;
  }
}

}  // namespace
}  // namespace sundrel::platform::testing
