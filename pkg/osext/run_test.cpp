// Runs real programs through the runner.
#include "pkg/osext/run.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace sundrel::osext {
namespace {

// A small program that writes to both streams and exits with a status.
std::vector<std::string> Script(const std::string& body) { return {"sh", "-c", body}; }

TEST(Run, WhereStandardErrorGoes) {
  struct Case {
    const char* name;
    StderrMode mode;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"separate", StderrMode::kSeparate, "to out\n", "to err\n"},
      {"merge", StderrMode::kMerge, "to out\nto err\n", ""},
      {"discard", StderrMode::kDiscard, "to out\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.stderr_mode = c.mode;
    auto r = osext::Run(Script("echo 'to out'; echo 'to err' >&2; exit 3"), o);
    ASSERT_TRUE(r.Started());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.Failure({}, 0), "exit status 3");
  }
}

TEST(Run, ArgumentsReachTheProgramUnchangedAndStandardInputIsEmpty) {
  // No shell between: quotes, semicolons and dollars are plain text.
  auto r = osext::Run({"printf", "%s|", "a b", "; rm -rf /", "$HOME"});
  ASSERT_TRUE(r.Succeeded()) << r.Failure({"printf"}, 0);
  EXPECT_EQ(r.out, "a b|; rm -rf /|$HOME|");
  EXPECT_EQ(r.Failure({"printf"}, 0), "");

  auto in = osext::Run({"cat"});
  EXPECT_TRUE(in.Succeeded());
  EXPECT_EQ(in.out, "");
}

TEST(Run, AProgramThatIsNotThereDoesNotStart) {
  std::vector<std::string> argv = {"sundrel-no-such-program"};
  auto r = osext::Run(argv);
  EXPECT_FALSE(r.Started());
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.Failure(argv, 0), "exec sundrel-no-such-program: No such file or directory");
  EXPECT_FALSE(osext::Run({}).Started());
}

TEST(Run, OutputPastTheLimitKillsOrTruncates) {
  const auto argv = Script("head -c 100000 /dev/zero; echo done >&2");
  RunOptions kill;
  kill.max_output = 1000;
  auto killed = osext::Run(argv, kill);
  EXPECT_TRUE(killed.too_long);
  EXPECT_LE(killed.out.size() + killed.err.size(), 1000u);
  EXPECT_EQ(killed.Failure(argv, 1000), "output longer than 1000 bytes");

  RunOptions cut = kill;
  cut.truncate = true;
  cut.stderr_mode = StderrMode::kDiscard;
  auto truncated = osext::Run(argv, cut);
  EXPECT_FALSE(truncated.too_long);
  EXPECT_TRUE(truncated.Succeeded()) << "the program runs to its end";
  EXPECT_EQ(truncated.out.size(), 1000u);
}

TEST(Run, ASignalIsReported) {
  const auto argv = Script("kill -TERM $$");
  auto r = osext::Run(argv);
  ASSERT_TRUE(r.Started());
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.Failure(argv, 0), "signal: Terminated");
}

}  // namespace
}  // namespace sundrel::osext
