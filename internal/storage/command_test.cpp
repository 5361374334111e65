#include "internal/storage/command.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/firmware_tools.h"
#include "platform/testing/platformd_env.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CommandTest : public platform::testing::PlatformdTest {};

TEST_F(CommandTest, ToolIgnoringSigintOutlivesItsContextThroughSudo) {
  platform::control::ToolBehaviour b;
  b.ignore_sigint = true;
  b.delay = 1500ms;
  b.exit_code = 0;
  b.stdout_text = "raid-node: /dev/md1\n";
  control().SetToolBehaviour("zstackctl deploy", b);
  control().ClearCommands();

  std::stop_source stop;
  auto ctx = vask::ctx::Background().WithStopToken(stop.get_token());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  CommandResult r = firmware::StackDeploy(ctx, "1,2", "raid1").Output();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1400ms) << "the wait returned before the tool exited";
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind(), vask::errors::Kind::kCanceled) << r.error->what();
  EXPECT_EQ(r.exit_code, 0);

  auto commands = control().Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].via_sudo);
  EXPECT_EQ(commands[0].argv, (std::vector<std::string>{"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}));
}

TEST_F(CommandTest, ContextEndInterruptsAToolThatHonoursSigint) {
  std::stop_source stop;
  auto ctx = vask::ctx::Background().WithTimeout(200ms);
  auto start = Clock::now();
  CommandResult r = BuildCommand(ctx, "sleep", {"5"}).CombinedOutput();
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.error->kind(), vask::errors::Kind::kTimeout) << r.error->what();
}

TEST_F(CommandTest, ProgramThatCannotStartFailsWithTheStartError) {
  CommandResult r = BuildCommand(vask::ctx::Background(), "no-such-tool-here", {"x"}).Output();
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(r.started);
  EXPECT_NE(std::string(r.error->what()).find("exec no-such-tool-here"), std::string::npos) << r.error->what();
}

TEST_F(CommandTest, SignalToTheServiceGroupDoesNotReachTheTool) {
  // This process leads a group of its own, so the signal reaches nothing
  // outside the test.
  ASSERT_EQ(::setpgid(0, 0), 0);
  auto old = ::signal(SIGINT, SIG_IGN);
  std::jthread sender([] {
    std::this_thread::sleep_for(200ms);
    ::kill(0, SIGINT);
  });
  CommandResult s = BuildCommand(vask::ctx::Background(), "sleep", {"0.6"}).Output();
  ::signal(SIGINT, old);
  EXPECT_TRUE(s.Ok()) << (s.error ? s.error->what() : "");
  EXPECT_EQ(s.signal, 0);
}

TEST_F(CommandTest, OverLongLineDoesNotStallTheTool) {
  std::vector<std::string> lines;
  CommandResult r = BuildCommand(vask::ctx::Background().WithTimeout(10s), LONG_LINE_TOOL, {"70000"})
                        .Lines([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(r.Ok()) << (r.error ? r.error->what() : "");
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace sundrel::storage
