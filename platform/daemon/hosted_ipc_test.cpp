// The console core's "/ipc" and the directory that platformd hosts, reached
// with the project's real clients and ctl.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "internal/nlpgo/client.h"
#include "platform/daemon/hosted_testing.h"
#include "vask/errors/error.h"

namespace sundrel::platform::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST_F(HostedTest, ConsoleCoreAnswersInfoAndPushesEvents) {
  Ipc ipc(Service("ncore", "host"));
  std::string id = ipc.Send("info");
  orvane::ncpv4::Message reply = ipc.Read();
  EXPECT_EQ(reply.Header()->ID(), id);
  EXPECT_EQ(reply.Header()->GetType(), orvane::ncpv4::kTypeResponse);
  EXPECT_EQ(reply.Body().JSON()["name"], "Console");
  EXPECT_EQ(reply.Body().JSON()["isSetup"], true);

  ipc.Send("sendDriveAlertEmail");
  (void)ipc.Read();
  auto emails = control().NcoreRequests("sendDriveAlertEmail");
  ASSERT_EQ(emails.size(), 1u);
  EXPECT_EQ(control().NcoreRequests().size(), 2u);

  EXPECT_EQ(control().PushNcoreEvent("storageChanged", {{"pool", "p1"}}), 1);
  orvane::ncpv4::Message event = ipc.Read();
  EXPECT_EQ(event.Header()->GetType(), orvane::ncpv4::kTypeEvent);
  EXPECT_EQ(event.Header()->Extra("name"), "storageChanged");
  EXPECT_EQ(event.Body().JSON()["pool"], "p1");

  control().Reset();
  EXPECT_TRUE(control().NcoreRequests().empty());
}

// A directory change made through the control API is in the store before
// the console core's "userChanged" goes out, so a subscriber that looks the
// user up on the event sees the change.

TEST_F(HostedTest, DirectoryChangesTheStoreBeforeTellingTheConsoleCore) {
  Ipc ipc(Service("ncore", "host"));
  ipc.Send("info");
  (void)ipc.Read();  // the connection is known to the core from here on
  sundrel::nlpgo::Client directory({.port = Endpoints()["config"]["nlpgo"]["port"].get<int>(), .user_agent = "test/1"});
  const std::string id = "0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
  for (const auto& [first_name, action] : {std::pair{"Alice", "add"}, std::pair{"Alicia", "update"}}) {
    json user = {{"username", "alice"}, {"first_name", first_name}};
    control().Call("PUT", "/directory/users/" + id, &user);
    orvane::ncpv4::Message event = ipc.Read();
    EXPECT_EQ(event.Header()->Extra("name"), "userChanged");
    EXPECT_EQ(event.Body().JSON()["action"], action);
    EXPECT_EQ(event.Body().JSON()["user"]["id"], id);
    EXPECT_EQ(directory.GetUser(id).first_name, first_name) << "the store changed first";
  }
  control().Call("DELETE", "/directory/users/" + id);
  EXPECT_EQ(ipc.Read().Body().JSON()["action"], "delete");
  EXPECT_THROW(directory.GetUser(id), vask::errors::Error);
  json box = control().Call("GET", "/directory/box")["messages"];
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["name"], "user_delete");
}

// "ctl user add" makes the user as the console makes one: the id alone on
// standard output, the role's directory roles and scopes as the program's
// own directory client reads them, the login and local credential with a
// password, the console owner in the core's information, and the core's
// "userChanged" add event the program mirrors users on.

TEST_F(HostedTest, CtlUserAddMakesDirectoryUsersWithTheirRolesScopes) {
  auto ctl = [](std::vector<std::string> args) {
    args.insert(args.begin(), CTL_PATH);
    return RunProgram(args);
  };
  Ipc ipc(Service("ncore", "host"));
  ipc.Send("info");
  (void)ipc.Read();
  sundrel::nlpgo::Client directory({.port = Endpoints()["config"]["nlpgo"]["port"].get<int>(), .user_agent = "test/1"});
  struct Case {
    std::string name, role, password;
    bool owner, manager;
  };
  for (const Case& c : {Case{"olga", "owner", "Owner-pass-2024", true, true}, Case{"mona", "administrator", "", false, true},
                        Case{"ed", "user", "Ed-secret-2024", false, false}}) {
    SCOPED_TRACE(c.role);
    std::vector<std::string> args = {"user", "add", c.name, "--role", c.role};
    if (!c.password.empty()) args.insert(args.end(), {"--password", c.password});
    RunResult added = ctl(args);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    ASSERT_EQ(added.out.size(), 37u) << "one id and a newline: " << added.out;
    ASSERT_EQ(added.out.back(), '\n');
    const std::string id = added.out.substr(0, 36);

    orvane::ncpv4::Message event = ipc.Read();
    EXPECT_EQ(event.Header()->Extra("name"), "userChanged");
    EXPECT_EQ(event.Body().JSON()["action"], "add");
    EXPECT_EQ(event.Body().JSON()["user"]["id"], id);

    sundrel::model::NosUser user = directory.GetUser(id);
    EXPECT_EQ(user.username, c.name);
    EXPECT_EQ(user.DisplayStatus(), "active");
    EXPECT_EQ(user.IsOwner(), c.owner);
    EXPECT_EQ(user.IsAdmin(), c.manager);
    if (c.manager) {
      EXPECT_THAT(user.scopes, ::testing::ElementsAre("manage:controller:drive"));
    }
    if (c.password.empty()) {
      EXPECT_THROW(directory.GetLocalCred(id), vask::errors::Error);
      EXPECT_THROW(directory.VerifyUserPassword(c.name, ""), vask::errors::Error);
    } else {
      EXPECT_EQ(directory.GetLocalCred(id), c.password);
      EXPECT_NO_THROW(directory.VerifyUserPassword(c.name, c.password));
      EXPECT_THROW(directory.VerifyUserPassword(c.name, c.password + "x"), vask::errors::Error);
    }
    EXPECT_EQ(control().DirectoryUserID(c.name), id);
    EXPECT_EQ(user.full_name, c.name) << "the first name is the user name, and the full name with it";
    if (c.owner) {
      ipc.Send("info");
      EXPECT_EQ(ipc.Read().Body().JSON()["owner"]["id"], id);
    }
  }
  json listed = json::parse(ctl({"user", "list"}).out);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["username"], "ed");
  EXPECT_FALSE(listed.dump().find("pass") != std::string::npos) << "no password is listed: " << listed.dump();
}

TEST_F(HostedTest, CtlUserAddRefusesATakenNameASecondOwnerAndUnknownRoles) {
  auto ctl = [](std::vector<std::string> args) {
    args.insert(args.begin(), CTL_PATH);
    return RunProgram(args);
  };
  ASSERT_EQ(ctl({"user", "add", "olga", "--role", "owner"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : {Case{{"user", "add", "olga", "--role", "user"}, "409"},
                        Case{{"user", "add", "oscar", "--role", "owner"}, "409"},
                        Case{{"user", "add", "root", "--role", "superuser"}, "superuser"},
                        Case{{"user", "add", "nobody"}, "--role"},
                        Case{{"user", "remove", "nobody"}, "nobody"}}) {
    RunResult r = ctl(c.args);
    EXPECT_NE(r.exit_code, 0) << c.args[2];
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[2];
  }
  json bad = {{"username", ""}, {"role", "user"}};
  EXPECT_THROW(control().Call("POST", "/directory/users", &bad), vask::errors::Error);
  bad = {{"username", "x"}, {"role", "owner"}, {"isOwner", true}};
  EXPECT_THROW(control().Call("POST", "/directory/users", &bad), vask::errors::Error) << "unknown keys are refused";
  EXPECT_EQ(control().DirectoryUsers().size(), 1u) << "nothing refused was stored";

  ASSERT_EQ(ctl({"user", "remove", "olga"}).exit_code, 0);
  EXPECT_TRUE(control().DirectoryUsers().empty());
  RunResult again = ctl({"user", "add", "oscar", "--role", "owner"});
  EXPECT_EQ(again.exit_code, 0) << "the owner's place is free once the owner is gone: " << again.err;
}

// A password outside the directory's rule (12 to 64 characters of letters,
// digits and the allowed punctuation, with a capital letter, a small letter
// and a digit) is refused by "ctl user add" and by the directory's own user
// creation, and nothing is stored; the rule's edges are taken.

TEST_F(HostedTest, TheDirectoryRefusesPasswordsOutsideItsRule) {
  auto ctl = [](std::vector<std::string> args) {
    args.insert(args.begin(), CTL_PATH);
    return RunProgram(args);
  };
  struct Case {
    std::string password, refusal;  // no refusal: taken
  };
  const std::string wide = "Ab1\xE2\x80\x93\xE2\x80\x94\xE2\x80\xA6\xE2\x80\xA2xxxxx";  // 12 characters, 20 bytes
  const Case cases[] = {
      {"short", "12 to 64 characters"},
      {"Abcdefgh1jk", "12 to 64 characters"},
      {"Abcdefgh1jkl", ""},
      {"A1" + std::string(62, 'b'), ""},
      {"A1" + std::string(63, 'b'), "12 to 64 characters"},
      {"abcdefgh1jkl", "a capital letter, a small letter and a digit"},
      {"ABCDEFGH1JKL", "a capital letter, a small letter and a digit"},
      {"Abcdefghijkl", "a capital letter, a small letter and a digit"},
      {"Abcd efgh1jkl", "allowed punctuation"},
      {"Abcd_efgh1jkl", "allowed punctuation"},
      {"Abcd$efgh1jkl", "allowed punctuation"},
      {"Abcd\xC3\xA9" "fgh1jkl", "allowed punctuation"},
      {"A!,:;<>\"'/&#~*()[]{}-.?\\@^|b1", ""},
      {wide, ""},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    RunResult r = ctl({"user", "add", "u" + std::to_string(made + 1), "--role", "user", "--password", c.password});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (r.exit_code == 0) ++made;
    } else {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_THAT(r.err, HasSubstr(c.refusal));
    }
  }
  EXPECT_EQ(control().DirectoryUsers().size(), static_cast<std::size_t>(made)) << "nothing refused was stored";
  EXPECT_EQ(ctl({"user", "add", "nopass", "--role", "user"}).exit_code, 0) << "a user without a password is made";

  // The directory's own creation, as the program calls it.
  sundrel::nlpgo::Client directory({.port = Endpoints()["config"]["nlpgo"]["port"].get<int>(), .user_agent = "test/1"});
  sundrel::model::NosUser weak;
  weak.username = "weak";
  weak.password = "short";
  EXPECT_THROW(directory.CreateUser(vask::ctx::Background(), weak), vask::errors::Error);
  EXPECT_THROW(control().DirectoryUserID("weak"), vask::errors::Error) << "the refused user was stored";
  sundrel::model::NosUser strong = weak;
  strong.username = "strong";
  strong.password = "Strong-pass-2024";
  EXPECT_EQ(directory.CreateUser(vask::ctx::Background(), strong).username, "strong");
}

// The directory keeps a user's full name with the first and last names;
// one named in the record itself is kept as it is.

TEST_F(HostedTest, TheDirectoryKeepsTheFullNameWithTheNames) {
  sundrel::nlpgo::Client directory({.port = Endpoints()["config"]["nlpgo"]["port"].get<int>(), .user_agent = "test/1"});
  sundrel::model::NosUser carol;
  carol.username = "carol";
  carol.first_name = "Carol";
  carol.last_name = "Reed";
  const auto made = directory.CreateUser(vask::ctx::Background(), carol);
  EXPECT_EQ(made.full_name, "Carol Reed");
  EXPECT_EQ(directory.GetUser(made.id.String()).full_name, "Carol Reed");

  sundrel::model::NosUser renamed = directory.GetUser(made.id.String());
  renamed.first_name = "Caroline";  // the old full name goes along, as a program writes a record back
  directory.UpdateUser(renamed);
  EXPECT_EQ(directory.GetUser(made.id.String()).full_name, "Caroline Reed");

  const std::string id = "5d6c1a60-7b1e-4a55-9a53-2f0c5d1e9b10";
  json named = {{"username", "dee"}, {"first_name", "Dee"}, {"last_name", "Low"}, {"full_name", "Dr. Dee Low"}};
  control().Call("PUT", "/directory/users/" + id, &named);
  EXPECT_EQ(directory.GetUser(id).full_name, "Dr. Dee Low");
}

}  // namespace
}  // namespace sundrel::platform::testing
