// The wrapper run as the media tools run it, in front of a shell that
// reports what the kernel says of its own process.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/osext/run.h"

namespace {

using namespace std::chrono_literals;
namespace osext = sundrel::osext;

// Runs the wrapper in its first form around a shell script and hands back the script's output and
// status, so that a test can have the script report on the process it runs in. RunNicewrap further
// down serves the second form, where the settings come from the environment. Tests that need the
// live process, for its id or to signal it, use Spawn and then read, reap and close for
// themselves.
osext::RunResult Wrap(const std::vector<std::string>& options, const std::string& script) {
  std::vector<std::string> argv = {SUNDREL_NICEWRAP};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
  return osext::Run(argv);
}

// The shell prints its nice value (field 19 of /proc/self/stat, after the
// command name in brackets), its processor list and its I/O class.
constexpr const char* kReport =
    "sed 's/.*) //' /proc/self/stat | cut -d' ' -f17; "
    "sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status; "
    "ionice";

// getline drops the line ends, and a final one adds no empty entry, so three printed lines give
// exactly three strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The report's sed cuts everything up to the bracket after the command name, which removes fields
// 1 and 2; the nice value, field 19, is then field 17 for cut.
TEST(NicewrapTest, TheProgramRunsWithTheLowPriorityAndProcessorsAskedFor) {
  const std::string cpu = sundrel::ffmpeg::LowPriorityCpus();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> want;  // nice value, processors, I/O class
  };
  // The first row leaves out the nice value and I/O class and so checks the defaults, 19 and idle.
  // The second writes the processor as a range of one, which the kernel lists as a single number.
  // It needs the tests themselves to run at nice 10 or below, since a higher value would be kept.
  const std::vector<Case> cases = {
      {{"--cpus", cpu}, {"19", cpu, "idle"}},
      {{"--cpus", cpu + "-" + cpu, "--nice", "10", "--io-class", "best-effort"}, {"10", cpu, "best-effort: prio 7"}},
  };
  for (const auto& c : cases) {
    auto r = Wrap(c.options, kReport);
    ASSERT_TRUE(r.Succeeded()) << r.Failure({}) << r.err;
    EXPECT_EQ(Lines(r.out), c.want) << c.options.size();
  }
}

TEST(NicewrapTest, ANiceValueAlreadyHigherIsKept) {
  // The outer wrapper goes to 12 and its shell executes a second one that asks for 5. That one
  // finds 12 already set, makes no setpriority call, and its shell prints 12.
  auto r = Wrap({"--nice", "12"}, "exec " SUNDREL_NICEWRAP " --nice 5 -- /bin/sh -c \"sed 's/.*) //' /proc/self/stat | cut -d' ' -f17\"");
  ASSERT_TRUE(r.Succeeded()) << r.err;
  EXPECT_EQ(r.out, "12\n");
}

TEST(NicewrapTest, TheExitStatusIsTheProgramsOwn) {
  for (int status : {0, 1, 7, 255}) {
    auto r = Wrap({}, "exit " + std::to_string(status));
    EXPECT_EQ(r.exit_code, status);
  }
  // Nothing stands between: the program has the wrapper's process id.
  auto spawned = osext::Spawn({SUNDREL_NICEWRAP, "--", "/bin/sh", "-c", "echo $$"}, osext::StderrMode::kDiscard);
  ASSERT_EQ(spawned.start_error, 0);
  char buf[64] = {};
  // The buffer is zeroed and the read stops one byte short of its end, so stoi gets terminated
  // text.
  const ssize_t n = ::read(spawned.out, buf, sizeof(buf) - 1);
  ::close(spawned.out);
  int st = 0;
  // The child is reaped before the read's result is checked, so a failed read does not leave it
  // behind.
  ASSERT_EQ(::waitpid(spawned.pid, &st, 0), spawned.pid);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::stoi(buf), spawned.pid);
}

TEST(NicewrapTest, SignalsReachTheProgram) {
  struct Case {
    const char* script;
    int signal;
    bool caught;  // the program handles it and exits 42
  };
  // A shell runs its trap only once the current foreground command has ended, so the first script
  // sleeps in short steps; one long sleep would delay the exit by its whole length.
  const std::vector<Case> cases = {
      {"trap 'exit 42' TERM; echo ready; while :; do sleep 0.02; done", SIGTERM, true},
      {"echo ready; exec sleep 30", SIGINT, false},
  };
  for (const auto& c : cases) {
    auto spawned = osext::Spawn({SUNDREL_NICEWRAP, "--", "/bin/sh", "-c", c.script}, osext::StderrMode::kDiscard);
    ASSERT_EQ(spawned.start_error, 0);
    char buf[16] = {};
    // The output shows that the wrapper has already become the shell and, in the first script,
    // that the trap is set, as it comes before the echo. A signal sent earlier could end the
    // process before the trap exists.
    ASSERT_GT(::read(spawned.out, buf, sizeof(buf)), 0);  // "ready"
    // Gives the second script time to get from its echo to the sleep that replaces the shell.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::kill(spawned.pid, c.signal), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(spawned.pid, &st, 0), spawned.pid);
    ::close(spawned.out);
    if (c.caught) {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 42);
    } else {
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), c.signal);
    }
  }
}

// nicewrap started with these arguments and settings in its environment
// ("NAME=value" entries).
osext::RunResult RunNicewrap(const std::vector<std::string>& env, const std::vector<std::string>& args,
                         const std::string& nicewrap = SUNDREL_NICEWRAP) {
  // env takes the leading NAME=value entries, adds them to the environment it inherited and
  // executes the first argument without "=". The path in `nicewrap` must therefore contain no "=".
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(nicewrap);
  argv.insert(argv.end(), args.begin(), args.end());
  // Bounded: a nicewrap that started itself would never end.
  osext::RunOptions o;
  o.timeout = 10s;
  return osext::Run(argv, o);
}

// The first processor this process may run on.
std::string FirstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) return std::to_string(c);
  }
  // Reached only with an empty set, as after a failed sched_getaffinity, which the EXPECT above
  // has then recorded.
  return "0";
}

TEST(NicewrapTest, InPlaceOfTheTranscoderItStartsTheNamedOneWithItsArguments) {
  const std::string last = sundrel::ffmpeg::LowPriorityCpus();
  const std::string first = FirstCpu();
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;  // nice value, processors, I/O class
  };
  // The leading "-c" is a single-dash option and so selects the second form. The first row names
  // the transcoder by path, the second by a bare name that is looked up on PATH. With one
  // processor available, `first` and `last` are the same.
  const std::vector<Case> cases = {
      {{"NICEWRAP_TRANSCODER=/bin/sh"}, {"19", last, "idle"}},
      {{"NICEWRAP_TRANSCODER=sh", "NICEWRAP_CPUS=" + first}, {"19", first, "idle"}},
  };
  for (const auto& c : cases) {
    auto r = RunNicewrap(c.env, {"-c", kReport});
    ASSERT_TRUE(r.Succeeded()) << r.Failure({}) << r.err;
    EXPECT_EQ(Lines(r.out), c.want) << c.env.back();
  }
  // The arguments reach the transcoder as they are.
  auto r = RunNicewrap({"NICEWRAP_TRANSCODER=/bin/sh"}, {"-c", "printf '%s|' \"$0\" \"$@\"", "x", "a b", "", "--"});
  ASSERT_TRUE(r.Succeeded()) << r.err;
  // The shell takes "x" as $0 and the rest as "$@", and printf repeats its format for each
  // argument. The empty argument shows as the two bars side by side.
  EXPECT_EQ(r.out, "x|a b||--|");
}

// Without a setting: the ffmpeg in nicewrap's own folder, else the one on
// PATH, never nicewrap itself.
TEST(NicewrapTest, InPlaceOfTheTranscoderItFindsTheFfmpegBesideItOrOnPath) {
  std::string tmpl = "/tmp/nicewrap-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto own = dir / "lib";
  const auto path = dir / "bin";
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(path);
  // A copy, not a link: nicewrap finds its own folder through /proc/self/exe, which for a link
  // would give the folder of the real file.
  std::filesystem::copy_file(SUNDREL_NICEWRAP, own / "nicewrap");
  const std::string nicewrap = (own / "nicewrap").string();
  auto script = [](const std::filesystem::path& p, const std::string& says) {
    // The stream has to be closed before the script is run, as a file still open for writing
    // cannot be executed; the temporary ends with this statement.
    std::ofstream(p) << "#!/bin/sh\necho " << says << " \"$@\"\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
  script(path / "ffmpeg", "on-path");
  // PATH holds just the test's folder, so an ffmpeg installed on the machine is not found. The
  // stubs still work, with /bin/sh given in full and echo built into the shell.
  const std::string on_path = "PATH=" + path.string();

  script(own / "ffmpeg", "beside");
  auto r = RunNicewrap({on_path}, {"-i", "in.mp4"}, nicewrap);
  EXPECT_EQ(r.out, "beside -i in.mp4\n") << r.err;

  // A transcoder beside it that is nicewrap itself would start nicewrap for ever.
  std::filesystem::remove(own / "ffmpeg");
  // The relative target is resolved in the link's own folder. stat follows it to the same device
  // and inode as /proc/self/exe, so the candidate is passed over and the search goes on to PATH.
  std::filesystem::create_symlink("nicewrap", own / "ffmpeg");
  r = RunNicewrap({on_path}, {"-i", "in.mp4"}, nicewrap);
  EXPECT_EQ(r.out, "on-path -i in.mp4\n") << r.err;

  // The link to nicewrap is still in place, so now both places are without a usable ffmpeg.
  std::filesystem::remove(path / "ffmpeg");
  r = RunNicewrap({on_path}, {"-i", "in.mp4"}, nicewrap);
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.err.find("no transcoder"), std::string::npos) << r.err;
  std::filesystem::remove_all(dir);
}

// The second form's settings come from the environment.
TEST(NicewrapTest, AWrongCommandLineOrSettingStartsNothing) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> argv;
    int status;
    std::string said;
  };
  // "2-1" fails because the range runs backwards, "1," because nothing follows the comma.
  // "/bin/true" alone has no leading dash, so it is read as an option of the first form that lacks
  // its value. A bare transcoder name is refused by the PATH search, while one with a slash gets
  // as far as the exec; both end in 127.
  const std::vector<Case> cases = {
      {{}, {"--cpus", "2-1", "--", "/bin/true"}, 2, "--cpus: not a processor list"},
      {{}, {"--cpus", "1,", "--", "/bin/true"}, 2, "--cpus: not a processor list"},
      {{}, {"--nice", "-5", "--", "/bin/true"}, 2, "--nice: not a value from 0 to 19"},
      {{}, {"--io-class", "realtime", "--", "/bin/true"}, 2, "--io-class"},
      {{}, {"/bin/true"}, 2, "\"--\" is missing"},
      {{}, {"--"}, 2, "no program to run"},
      {{}, {"--", "/nonexistent/ffmpeg", "-i", "x"}, 127, "exec /nonexistent/ffmpeg: No such file or directory"},
      {{}, {"--", "/dev/null"}, 126, "exec /dev/null: Permission denied"},
      {{"NICEWRAP_TRANSCODER=/bin/echo", "NICEWRAP_CPUS=first"}, {"-i", "x"}, 2, "NICEWRAP_CPUS: not a processor list"},
      {{"NICEWRAP_TRANSCODER=" SUNDREL_NICEWRAP}, {"-i", "x"}, 2, "NICEWRAP_TRANSCODER names nicewrap itself"},
      {{"NICEWRAP_TRANSCODER=no-such-transcoder"}, {"-i", "x"}, 127, "no-such-transcoder is not on PATH"},
      {{"NICEWRAP_TRANSCODER=/nonexistent/ffmpeg"}, {"-i", "x"}, 127,
       "exec /nonexistent/ffmpeg: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = RunNicewrap(c.env, c.argv);
    EXPECT_EQ(r.exit_code, c.status) << c.said;
    // Only part of the text is compared, as the program's name stands before it and the usage
    // lines may follow.
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    // Empty output shows that nothing was started: /bin/echo in the NICEWRAP_CPUS row would have
    // printed its arguments.
    EXPECT_EQ(r.out, "") << c.said;
  }
}

}  // namespace
