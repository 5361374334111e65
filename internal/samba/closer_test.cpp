// The share closer against the sandbox's sudo, whose Samba tools answer as
// the tests set them; the commands actually run are read from its log.
#include "internal/samba/closer.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/sandbox_env.h"

namespace sundrel::samba {
namespace {

using Argv = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class CloserTest : public platform::testing::SandboxTest {
 protected:
  // The verb is the start of the command line: "smbcontrol" covers every message, "smbcontrol --
  // 11" just those to process 11. An empty err leaves stderr_text at its default.
  void Answer(const std::string& verb, int code, const std::string& out = "", const std::string& err = "") {
    platform::control::ToolBehaviour b;
    b.exit_code = code;
    b.stdout_text = out;
    if (!err.empty()) b.stderr_text = err;
    store().SetToolBehaviour(verb, b);
  }
  // Nested braces of name and value pairs become JSON objects, so the tests' lists turn into
  // sessions keyed by id, the shape SessionPIDs walks.
  void Sessions(const nlohmann::json& sessions) { Answer("smbstatus --json", 0, nlohmann::json{{"sessions", sessions}}.dump()); }
  // The pid is a JSON string, as SessionPIDs skips an entry whose pid is a number; task_id and
  // encryption are fields it doesn't read.
  static nlohmann::json Session(const std::string& user, const std::string& pid) {
    return {{"username", user}, {"server_id", {{"pid", pid}, {"task_id", "0"}}}, {"encryption", {{"cipher", ""}}}};
  }
  std::vector<Argv> Run() {
    std::vector<Argv> out;
    for (const auto& c : store().Commands()) {
      if (c.via_sudo) out.push_back(c.argv);
    }
    return out;
  }
  // An empty result stands for no exception, so tests compare against it to demand a failure.
  std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(CloserTest, CloseShareAsksTheServerAndReportsItsOutputOnFailure) {
  Answer("smbcontrol -- smbd", 0);
  CloseShare("Team");
  EXPECT_THAT(Run(), ElementsAre(Argv{"/usr/bin/smbcontrol", "--", "smbd", "close-share", "Team"}));

  // The text is on stderr and still turns up in the error, since CloseShare merges the streams;
  // Trim takes off the leading spaces and the newline, and Quote escapes the quote in the name.
  Answer("smbcontrol -- smbd", 1, "", "  Can't find pid for destination 'smbd'\n");
  EXPECT_EQ(ErrorOf([] { CloseShare("Te\"am"); }),
            "smbcontrol close-share \"Te\\\"am\": exit status 1 (output: Can't find pid for destination 'smbd')");
}

TEST_F(CloserTest, CloseUserShareClosesOnceInEveryProcessOfTheUsersOnly) {
  // Of six sessions two ids remain: 3002 repeats 4242, Olga differs from olga, 3005 gives no
  // usable id, and kim was not asked for.
  Sessions({{"3001", Session("olga", "4242")},
            {"3002", Session("olga", "4242")},
            {"3003", Session("Olga", "5000")},
            {"3004", Session("ed", "4343")},
            {"3005", Session("ed", "")},
            {"3006", Session("kim", "6000")}});
  Answer("smbcontrol", 0);
  CloseUserShare("home", {"olga", "ed"});
  auto run = Run();
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run[0], (Argv{"/usr/bin/smbstatus", "--json"}));
  // The status call is checked first and taken out, so the messages can be compared in whatever
  // order they were sent.
  run.erase(run.begin());
  EXPECT_THAT(run, UnorderedElementsAre(Argv{"/usr/bin/smbcontrol", "--", "4242", "close-share", "home"},
                                        Argv{"/usr/bin/smbcontrol", "--", "4343", "close-share", "home"}))
      << "two sessions in one process give one message; letter case counts; an empty pid is skipped";
}

TEST_F(CloserTest, UsersWithoutSessionsRunOnlyTheStatusTool) {
  Sessions({{"1", Session("kim", "6000")}});
  CloseUserShare("home", {"olga"});
  EXPECT_THAT(Run(), ElementsAre(Argv{"/usr/bin/smbstatus", "--json"}));
}

TEST_F(CloserTest, FailuresOfTheStatusToolCloseNothing) {
  struct Case {
    const char* name;
    int code;
    const char* out;
    const char* want;
  };
  // The first case exits with 0 but prints no JSON, the second fails outright; both errors get the
  // prefix with the user names.
  for (const Case& c : {Case{"not JSON", 0, "Samba version 4.17\n", "find sessions for [olga ed]: parse smbstatus json: "},
                        Case{"tool failed", 2, "", "find sessions for [olga ed]: smbstatus --json: exit status 2"}}) {
    SCOPED_TRACE(c.name);
    // The log would otherwise add up over the cases and spoil the count of 1.
    store().ClearCommands();
    Answer("smbstatus --json", c.code, c.out);
    EXPECT_THAT(ErrorOf([] { CloseUserShare("home", {"olga", "ed"}); }), HasSubstr(c.want));
    EXPECT_EQ(Run().size(), 1u) << "no close-share was sent";
  }
}

TEST_F(CloserTest, EveryFailingProcessIsReportedAndTheOthersStillAsked) {
  Sessions({{"1", Session("olga", "11")}, {"2", Session("olga", "12")}, {"3", Session("olga", "13")}});
  Answer("smbcontrol -- 11", 1, "no such process 11\n");
  Answer("smbcontrol -- 12", 0);
  Answer("smbcontrol -- 13", 3, "", "denied\n");
  const std::string err = ErrorOf([] { CloseUserShare("home", {"olga"}); });
  EXPECT_THAT(err, HasSubstr("close-share \"home\" on pid 11: exit status 1 (output: no such process 11)"));
  EXPECT_THAT(err, HasSubstr("close-share \"home\" on pid 13: exit status 3 (output: denied)"));
  // Two failures make two lines and so one newline; the tools' own trailing newlines have been
  // trimmed.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(Run().size(), 4u) << "the status tool and all three processes";
}

// An option-like share name is an argument after "--"; a share name or a
// process id with a control character is never sent.
TEST_F(CloserTest, ArgumentsFollowTheEndOfOptionsAndControlCharactersAreRefused) {
  Answer("smbcontrol -- smbd", 0);
  CloseShare("--version");
  EXPECT_THAT(Run(), ElementsAre(Argv{"/usr/bin/smbcontrol", "--", "smbd", "close-share", "--version"}));
  store().ClearCommands();
  for (const char* bad : {"Team\nreload-config", "Te\tam", ""}) {
    EXPECT_NE(ErrorOf([&] { CloseShare(bad); }), "") << bad;
    // The share name is checked before the sessions are looked up, so not even smbstatus runs.
    EXPECT_NE(ErrorOf([&] { CloseUserShare(bad, {"olga"}); }), "") << bad;
  }
  EXPECT_TRUE(Run().empty()) << "nothing was run";

  // SessionPIDs hands on both ids; the one with a newline is refused in CloseUserShare's loop,
  // which then still reaches 12.
  Sessions({{"1", Session("olga", "11\nping")}, {"2", Session("olga", "12")}});
  Answer("smbcontrol -- 12", 0);
  const std::string err = ErrorOf([] { CloseUserShare("home", {"olga"}); });
  EXPECT_THAT(err, HasSubstr("holds a control character")) << err;
  auto run = Run();
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[1], (Argv{"/usr/bin/smbcontrol", "--", "12", "close-share", "home"}));
}

}  // namespace
}  // namespace sundrel::samba
