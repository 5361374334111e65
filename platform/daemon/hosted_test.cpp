// The services platformd hosts, reached through their own listeners with the
// project's real clients, and steered through the control API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/contracts/rpc.h"
#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "pkg/nlpgo/client.h"
#include "platform/testing/platformd_env.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/console/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"
#pragma GCC diagnostic pop
#include "vask/errors/error.h"

namespace sundrel::platform::testing {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace console_v1 = norvi::core::console::v1;
namespace storage_v2 = norvi::firmware::storage::v2;

// "host:port" split for Asio.
std::pair<std::string, std::string> HostPort(const std::string& address) {
  auto colon = address.rfind(':');
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// One plain HTTP request to a loopback service.
std::pair<int, std::string> HttpCall(const std::string& address, beast::http::verb verb, const std::string& target,
                                     const std::string& body = "", const std::map<std::string, std::string>& headers = {}) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  auto [host, port] = HostPort(address);
  stream.expires_after(5s);
  stream.connect(resolver.resolve(host, port));
  beast::http::request<beast::http::string_body> req(verb, target, 11);
  req.set(beast::http::field::host, address);
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) req.set(beast::http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  beast::http::write(stream, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

// A websocket client of the console core's "/ipc", speaking framed ncp v4.
class Ipc {
 public:
  explicit Ipc(const std::string& address) : ws_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    auto [host, port] = HostPort(address);
    beast::get_lowest_layer(ws_).expires_after(5s);
    beast::get_lowest_layer(ws_).connect(resolver.resolve(host, port));
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.handshake(address, "/ipc");
    ws_.binary(true);
  }
  std::string Send(const std::string& action) {
    auto request = orvane::ncpv4::message::request::New(action);
    ws_.write(asio::buffer(request.Build()));
    return request.ID();
  }
  orvane::ncpv4::Message Read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    auto message = orvane::ncpv4::CreateMessage(beast::buffers_to_string(buffer.data()));
    if (!message || message->Header() == nullptr) throw std::runtime_error("not an ncp v4 message");
    return *message;
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
};

class HostedTest : public PlatformdTest {
 protected:
  json Endpoints() { return control().Endpoints(); }
  std::string Service(const std::string& name, const std::string& key) {
    return Endpoints()["services"][name][key].get<std::string>();
  }
  // A pool's service folder below "/volume", made as the firmware would.
  std::string ServiceFolder() {
    std::string folder = "/volume/" + std::to_string(::getpid()) + "-" + std::to_string(++pools_) + "/.srv/.sundrel";
    fs::create_directories(folder);
    return folder;
  }
  int pools_ = 0;
};

TEST_F(HostedTest, EndpointsArePublishedInTheRunFolderAndTheControlAPI) {
  json doc = Endpoints();
  std::ifstream in(layout().run_dir + "/endpoints.json");
  ASSERT_TRUE(in) << "no endpoints document";
  EXPECT_EQ(json::parse(in), doc);

  EXPECT_THAT(control().Health()["services"].get<std::vector<std::string>>(),
              ::testing::ElementsAre("zdcd", "ncore", "alarm", "firmware", "messagebox", "directory", "msgraph", "ncscloud", "b2", "oauthprov",
                                     "providers", "storage_state", "control"));
  const json& config = doc["config"];
  EXPECT_EQ(config["zdc"]["socket"], layout().run_dir + "/zdcd.sock");
  EXPECT_TRUE(fs::exists(config["zdc"]["socket"].get<std::string>()));
  EXPECT_EQ(config["ncore"]["host"], doc["services"]["ncore"]["host"]);
  EXPECT_EQ(config["ncore"]["grpcAddress"], "127.0.0.1:11051");
  EXPECT_EQ(config["ncore"]["alarmManagerAddress"], "127.0.0.1:11010");
  EXPECT_EQ(config["storage"]["grpc"]["address"], "127.0.0.1:11060");
  EXPECT_EQ(config["fileservice"]["address"], "127.0.0.1:11062");
  EXPECT_EQ(config["nlpgo"]["port"], 11012);
  EXPECT_NE(doc["services"]["ncore"]["port"], 0);
  // The model row of the console stand-in's hardware, for the alarm e-mails.
  EXPECT_EQ(config["alarm"]["deviceTypes"], json::parse(R"([{"sysid":42,"code":"kelvo-pro"}])"));

  json merged = ConfigWithEndpoints({{"zdc", {{"driveUser", "sundrel"}}}, {"ncore", {{"retryInterval", "5s"}}}});
  EXPECT_EQ(merged["zdc"], json({{"driveUser", "sundrel"}, {"socket", config["zdc"]["socket"]}}));
  EXPECT_EQ(merged["ncore"]["retryInterval"], "5s");
  EXPECT_EQ(merged["ncore"]["host"], config["ncore"]["host"]);
}

TEST_F(HostedTest, ConfigurationDaemonCreatesADriveUnderVolume) {
  std::string pool = ServiceFolder();
  std::string drive = pool + "/drives/d1";
  fs::create_directories(pool + "/drives");
  client::Client zdc(Endpoints()["config"]["zdc"]["socket"].get<std::string>());
  zdc.DriveCreate(drive, "root", "root");

  EXPECT_TRUE(fs::is_directory(drive + "/.data"));
  // "/volume" is the sandbox's own folder, not the machine's.
  EXPECT_TRUE(fs::is_directory(layout().fs_dir + drive + "/.data"));
  EXPECT_TRUE(control().ZdcdState()["drives"].contains(drive.substr(1)));
  auto requests = control().ZdcdRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["op"], "OP_DRIVE_CREATE");

  // A path outside the fixed folders is refused, and nothing is made.
  try {
    zdc.DriveCreate("/tmp/outside-" + std::to_string(::getpid()) + "/.srv/.sundrel/d", "root", "root");
    ADD_FAILURE() << "a drive outside the fixed folders was made";
  } catch (const client::StatusError& e) {
    EXPECT_EQ(e.status(), client::Status::kBadRequest);
    EXPECT_THAT(e.detail(), HasSubstr("outside"));
  }
  EXPECT_FALSE(fs::exists("/tmp/outside-" + std::to_string(::getpid())));
}

TEST_F(HostedTest, ConfigurationDaemonFaultsComeFromTheControlAPI) {
  std::string pool = ServiceFolder();
  client::Client zdc(Service("zdcd", "socket"));
  control::ZdcdFault fault;
  fault.status = "STATUS_CONFLICT";
  fault.times = 1;
  control().SetZdcdFault("OP_DRIVE_CREATE", fault);
  try {
    zdc.DriveCreate(pool + "/d", "root", "root");
    ADD_FAILURE() << "the fault did not answer";
  } catch (const client::StatusError& e) {
    EXPECT_EQ(e.status(), client::Status::kConflict);
  }
  EXPECT_FALSE(fs::exists(pool + "/d"));
  zdc.DriveCreate(pool + "/d", "root", "root");  // it hit one request only
  EXPECT_TRUE(fs::is_directory(pool + "/d"));
  EXPECT_EQ(control().ZdcdRequests().size(), 2u);

  control().SetZdcdFault("OP_DRIVE_DELETE", fault);
  control().Reset();
  EXPECT_TRUE(control().ZdcdRequests().empty());
  EXPECT_FALSE(control().ZdcdState().contains("drives"));
  zdc.DriveDelete(pool + "/d");  // the fault went with the reset
  EXPECT_FALSE(fs::exists(pool + "/d"));
}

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

TEST_F(HostedTest, ConsoleStatusSetThroughControlArrivesOnTheStream) {
  auto channel = grpc::CreateChannel(Service("ncore", "grpc"), grpc::InsecureChannelCredentials());
  auto stub = console_v1::ConsoleAPI::NewStub(channel);
  auto stream = sundrel::contracts::OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus,
                                               console_v1::ConsoleStatusRequest());
  // Like a console core, the stand-in reports its state at once: a set-up,
  // running console until told otherwise.
  auto initial = stream.Recv();
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->state(), console_v1::STATE_RUNNING);
  control().SetConsoleStatus({{"state", "STATE_NOT_SETUP"}});
  auto first = stream.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state(), console_v1::STATE_NOT_SETUP);
  control().SetConsoleStatus({{"state", "STATE_RUNNING"}, {"hasActiveUserSession", true}});
  auto second = stream.Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state(), console_v1::STATE_RUNNING);
  EXPECT_TRUE(second->has_active_user_session());
  EXPECT_EQ(control().StreamStats("console_status")["open"], 1);

  // Ended and refused: the open stream ends, a new one fails until resumed.
  control().EndStream("console_status", "OK", "", true);
  EXPECT_FALSE(stream.Recv());
  auto refused = sundrel::contracts::OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus,
                                                console_v1::ConsoleStatusRequest());
  try {
    refused.Recv();
    ADD_FAILURE() << "a refused stream opened";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
  }
  control().ResumeStream("console_status");
  auto again = sundrel::contracts::OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus,
                                              console_v1::ConsoleStatusRequest());
  auto state = again.Recv();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state(), console_v1::STATE_RUNNING) << "a new stream starts with the state";
}

TEST_F(HostedTest, FirmwareDiskStateStreamFollowsTheControlAPI) {
  auto channel = grpc::CreateChannel(Service("firmware", "storage"), grpc::InsecureChannelCredentials());
  auto stub = storage_v2::StorageAPI::NewStub(channel);
  control().SetStreamState("disk_state", json::parse(R"({"slot":[{"index":3}]})"));
  auto stream = sundrel::contracts::OpenStream(*stub, &storage_v2::StorageAPI::Stub::DiskState,
                                               storage_v2::DiskStateRequest());
  auto first = stream.Recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->slot_size(), 1);
  EXPECT_EQ(first->slot(0).index(), 3u);
  control().EndStream("disk_state", "UNAVAILABLE", "firmware restarting");
  try {
    stream.Recv();
    ADD_FAILURE() << "the stream did not fail";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
    EXPECT_THAT(e.what(), HasSubstr("firmware restarting"));
  }
}

TEST_F(HostedTest, AlarmServiceAnswersOnItsFixedPorts) {
  auto [status, body] = HttpCall("127.0.0.1:11010", beast::http::verb::post, "/api/v1/alarms/events",
                                 R"({"event":"disk.fail"})", {{"X-Source", "sundrel"}});
  EXPECT_EQ(status, 202) << body;
  EXPECT_EQ(HttpCall("127.0.0.1:11010", beast::http::verb::post, "/api/v1/alarms/events", "{bad").first, 400);

  // The per-user API keeps a user's alarms in the model.
  const std::string user = "00000000-0000-4000-8000-000000000002";
  std::map<std::string, std::string> as_user = {{"X-UserId", user}, {"X-UserRole", "admin"}};
  auto created = HttpCall("127.0.0.1:11011", beast::http::verb::post, "/api/v2/alarms/drive",
                          R"({"title":"Pool at risk","triggers_data":[[{"id":"drive:storage.pool.at.risk"}]],)"
                          R"("actions_data":[[{"id":"drive:notify","data":{"receivers":["x"]}}]]})",
                          as_user);
  ASSERT_EQ(created.first, 201) << created.second;
  std::string id = json::parse(created.second)["id"];
  auto patched = HttpCall("127.0.0.1:11011", beast::http::verb::patch,
                          "/api/v2/alarms/drive/" + id + "/notifications/preferences",
                          R"({"push":false,"email":true})", as_user);
  EXPECT_EQ(patched.first, 200) << patched.second;
  json listed = json::parse(HttpCall("127.0.0.1:11011", beast::http::verb::get, "/api/v2/alarms/drive", "", as_user).second);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["trigger_categories"][0]["triggers"][0]["id"], "drive:storage.pool.at.risk");
  EXPECT_EQ(listed[0]["action_categories"][0]["actions"][0]["data"]["receivers"][0], "x");
  EXPECT_EQ(control().ModelGet("/alarms/drive/" + user + "/0/preferences"), json({{"push", false}, {"email", true}}));
  EXPECT_EQ(HttpCall("127.0.0.1:11011", beast::http::verb::get, "/api/v2/alarms/drive").first, 401);
  EXPECT_EQ(HttpCall("127.0.0.1:11011", beast::http::verb::delete_, "/api/v2/alarms/drive/" + id, "", as_user).first, 204);
  EXPECT_EQ(HttpCall("127.0.0.1:11011", beast::http::verb::delete_, "/api/v2/alarms/drive/" + id, "", as_user).first, 404);
}

TEST_F(HostedTest, ARestartKeepsItsEndpointsWorking) {
  std::string pool = ServiceFolder();
  json before = Endpoints();
  client::Client zdc(before["config"]["zdc"]["socket"].get<std::string>());
  zdc.DriveCreate(pool + "/kept", "root", "root");
  control().SetConsoleStatus({{"state", "STATE_RUNNING"}});

  RestartDaemon();
  EXPECT_EQ(Endpoints(), before);
  // The same client redials the same socket; the drive is still recorded.
  EXPECT_TRUE(zdc.DrivePropGet(pool + "/kept").has_value());
  EXPECT_TRUE(control().ZdcdState()["drives"].contains((pool + "/kept").substr(1)));
  Ipc ipc(before["services"]["ncore"]["host"].get<std::string>());
  ipc.Send("info");
  EXPECT_EQ(ipc.Read().Body().JSON()["name"], "Console");
  EXPECT_EQ(HttpCall("127.0.0.1:11010", beast::http::verb::put, "/api/v1/alarms", "[]").first, 204);
}

TEST_F(HostedTest, CtlDrivesTheHostedServices) {
  auto ctl = [](std::vector<std::string> args) {
    args.insert(args.begin(), CTL_PATH);
    return RunProgram(args);
  };
  RunResult endpoints = ctl({"endpoints"});
  ASSERT_EQ(endpoints.exit_code, 0) << endpoints.err;
  EXPECT_EQ(json::parse(endpoints.out), Endpoints());

  ASSERT_EQ(ctl({"zdcd", "fault", "set", "OP_DRIVE_CREATE", "--status", "STATUS_FORBIDDEN"}).exit_code, 0);
  client::Client zdc(Service("zdcd", "socket"));
  std::string pool = ServiceFolder();
  try {
    zdc.DriveCreate(pool + "/d", "root", "root");
    ADD_FAILURE() << "the fault set by ctl did not answer";
  } catch (const client::StatusError& e) {
    EXPECT_EQ(e.status(), client::Status::kForbidden);
  }
  RunResult requests = ctl({"zdcd", "requests"});
  EXPECT_EQ(json::parse(requests.out)[0]["driveCreate"]["path"], pool + "/d");
  RunResult bad = ctl({"stream", "set", "console_status", R"({"state":"STATE_NONSENSE"})"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("400"));
  EXPECT_EQ(ctl({"stream", "set", "console_status", R"({"state":"STATE_RUNNING"})"}).exit_code, 0);
  RunResult event = ctl({"ncore", "event", "poolChanged", R"({"id":1})"});
  EXPECT_EQ(json::parse(event.out)["delivered"], 0) << "no client is connected";
}

TEST_F(HostedTest, BadHostedRequestsGetAClearJSONError) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"PUT", "/zdcd/faults/OP_NOTHING", R"({"status":"STATUS_CONFLICT"})", 400, "unknown operation"},
      {"PUT", "/zdcd/faults/OP_DRIVE_CREATE", R"({"status":"STATUS_WEIRD"})", 400, "reply status"},
      {"PUT", "/zdcd/faults/OP_DRIVE_CREATE", R"({"status":404,"later":1})", 400, "unknown field"},
      {"PUT", "/zdcd/faults/OP_DRIVE_CREATE", R"({"times":0,"drop":true})", 400, "times"},
      {"PUT", "/zdcd/faults/OP_DRIVE_CREATE", R"({"delay_ms":-1})", 400, "delay_ms"},
      {"PUT", "/zdcd/faults/OP_DRIVE_CREATE", "{}", 400, "needs"},
      {"POST", "/ncore/events", R"({"body":{}})", 400, "name"},
      {"POST", "/ncore/events", "[1]", 400, "JSON object"},
      {"PATCH", "/ncore/info", "[1]", 400, "JSON object"},
      {"PUT", "/ncore/http/nowhere", R"({"status":200})", 400, "unknown endpoint"},
      {"PUT", "/ncore/http/cloudStatus", R"({"status":"ok"})", 400, "status"},
      {"PUT", "/ncore/http/cloudStatus", R"({"later":1})", 400, "unknown field"},
      {"PUT", "/ncore/http/cloudStatus", R"({"delay_ms":-1})", 400, "delay_ms"},
      {"PUT", "/streams/console_status", R"({"state":"STATE_NONSENSE"})", 400, ""},
      {"PUT", "/streams/console_status", R"({"noSuchField":1})", 400, ""},
      {"PUT", "/streams/nowhere", R"({})", 404, "no stream"},
      {"POST", "/streams/disk_state/end", R"({"code":"SOMETIMES"})", 400, "unknown gRPC status"},
      {"POST", "/streams/disk_state/end", R"({"refuse":"yes"})", 400, "refuse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    control::Reply r = control().Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_THAT(body.value("error", ""), HasSubstr(c.message));
  }
  EXPECT_EQ(control().StreamStats("console_status")["opened"], 0);
  EXPECT_TRUE(control().Healthy());
}

}  // namespace
}  // namespace sundrel::platform::testing
