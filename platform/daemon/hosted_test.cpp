// The services platformd hosts, reached through their own listeners with the
// project's real clients, and steered through the control API: endpoints,
// the configuration daemon, the alarm service, restarts, ctl and bad
// requests. The console core's "/ipc" and the directory are in
// hosted_ipc_test.cpp, the gRPC streams in hosted_grpc_test.cpp.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "platform/daemon/hosted_testing.h"

namespace sundrel::platform::testing {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Checks that the file in the run folder and the control API give the same document, then that its
// "config" part holds addresses a client can use.
TEST_F(HostedTest, EndpointsArePublishedInTheRunFolderAndTheControlAPI) {
  json doc = Endpoints();
  std::ifstream in(layout().run_dir + "/endpoints.json");
  ASSERT_TRUE(in) << "no endpoints document";
  EXPECT_EQ(json::parse(in), doc);

  // ElementsAre compares the order as well as the names, so adding, removing or moving a hosted
  // service means changing this list.
  EXPECT_THAT(control().Health()["services"].get<std::vector<std::string>>(),
              ::testing::ElementsAre("zdcd", "ncore", "alarm", "firmware", "messagebox", "directory", "msgraph", "ncscloud", "b2", "oauthprov",
                                     "providers", "storage_state", "control"));
  const json& config = doc["config"];
  EXPECT_EQ(config["zdc"]["socket"], layout().run_dir + "/zdcd.sock");
  EXPECT_TRUE(fs::exists(config["zdc"]["socket"].get<std::string>()));
  EXPECT_EQ(config["ncore"]["host"], doc["services"]["ncore"]["host"]);
  // These ports are fixed and can be compared literally. The console core's HTTP port is not, so
  // further down it is only required to be nonzero.
  EXPECT_EQ(config["ncore"]["grpcAddress"], "127.0.0.1:11051");
  EXPECT_EQ(config["ncore"]["alarmManagerAddress"], "127.0.0.1:11010");
  EXPECT_EQ(config["storage"]["grpc"]["address"], "127.0.0.1:11060");
  EXPECT_EQ(config["fileservice"]["address"], "127.0.0.1:11062");
  EXPECT_EQ(config["nlpgo"]["port"], 11012);
  EXPECT_NE(doc["services"]["ncore"]["port"], 0);
  // The model row of the console stand-in's hardware, for the alarm e-mails.
  EXPECT_EQ(config["alarm"]["deviceTypes"], json::parse(R"([{"sysid":42,"code":"kelvo-pro"}])"));

  // The caller's settings and the published ones must both survive the merge. Comparing the whole
  // "zdc" object also proves that nothing besides the socket was added to it.
  json merged = ConfigWithEndpoints({{"zdc", {{"driveUser", "sundrel"}}}, {"ncore", {{"retryInterval", "5s"}}}});
  EXPECT_EQ(merged["zdc"], json({{"driveUser", "sundrel"}, {"socket", config["zdc"]["socket"]}}));
  EXPECT_EQ(merged["ncore"]["retryInterval"], "5s");
  EXPECT_EQ(merged["ncore"]["host"], config["ncore"]["host"]);
}

// Follows one drive through the real client: the folder on disk, the daemon's recorded state and
// the request log all have to agree.
TEST_F(HostedTest, ConfigurationDaemonCreatesADriveUnderVolume) {
  std::string pool = ServiceFolder();
  std::string drive = pool + "/drives/d1";
  fs::create_directories(pool + "/drives");
  client::Client zdc(Endpoints()["config"]["zdc"]["socket"].get<std::string>());
  zdc.DriveCreate(drive, "root", "root");

  EXPECT_TRUE(fs::is_directory(drive + "/.data"));
  // "/volume" is the sandbox's own folder, not the machine's.
  EXPECT_TRUE(fs::is_directory(layout().fs_dir + drive + "/.data"));
  // The state records paths without the leading slash, so /a/d1 is looked up as a/d1.
  EXPECT_TRUE(control().ZdcdState()["drives"].contains(drive.substr(1)));
  auto requests = control().ZdcdRequests();
  // An assertion and not an expectation, because the next line reads element 0.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["op"], "OP_DRIVE_CREATE");

  // A path outside the fixed folders is refused, and nothing is made.
  try {
    // The process id keeps the path apart from those of other runs, so a folder left by one of
    // them cannot upset the check at the end.
    zdc.DriveCreate("/tmp/outside-" + std::to_string(::getpid()) + "/.srv/.sundrel/d", "root", "root");
    // Reached only if the call did not throw; without this line a drive that was wrongly accepted
    // would pass the test in silence.
    ADD_FAILURE() << "a drive outside the fixed folders was made";
  } catch (const client::StatusError& e) {
    EXPECT_EQ(e.status(), client::Status::kBadRequest);
    EXPECT_THAT(e.detail(), HasSubstr("outside"));
  }
  // Looks at the topmost folder of the path, which shows that not even a parent was created before
  // the refusal.
  EXPECT_FALSE(fs::exists("/tmp/outside-" + std::to_string(::getpid())));
}

// Sets a fault for a single request, shows that the next one works normally, and then shows that a
// reset removes a fault that has not been used yet.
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
  // A faulted request must not do its work as well: the client saw a conflict, so there may be no
  // folder.
  EXPECT_FALSE(fs::exists(pool + "/d"));
  zdc.DriveCreate(pool + "/d", "root", "root");  // it hit one request only
  EXPECT_TRUE(fs::is_directory(pool + "/d"));
  // The log counts both attempts, as a request answered by a fault is recorded too.
  EXPECT_EQ(control().ZdcdRequests().size(), 2u);

  // Reuses the same one-time fault for another operation. Nothing triggers it before the reset, so
  // it would still be waiting for the delete below if the reset missed it.
  control().SetZdcdFault("OP_DRIVE_DELETE", fault);
  control().Reset();
  EXPECT_TRUE(control().ZdcdRequests().empty());
  // After a reset the "drives" key is gone entirely; it is not left behind as an empty object.
  EXPECT_FALSE(control().ZdcdState().contains("drives"));
  zdc.DriveDelete(pool + "/d");  // the fault went with the reset
  EXPECT_FALSE(fs::exists(pool + "/d"));
}

// platformd started as for a console on the ZFS backend.
class HostedZfsDatasetsTest : public HostedTest {
 protected:
  // The arguments have to be set before the base class prepares the daemon, otherwise this test
  // would run against one in the usual mode.
  void SetUp() override {
    Platformd::Instance().SetExtraArgs({"--zfs-datasets"});
    HostedTest::SetUp();
  }
  void TearDown() override {
    // The next test gets the daemon in its usual mode again.
    Platformd::Instance().SetExtraArgs({});
    HostedTest::TearDown();
  }
};

// A mounted dataset's folder belongs to the account it was made for, as the
// locked-drive check of a ZFS console takes 0:0 for an unmounted (locked)
// dataset: a shared drive, made for the drive account, is not 0:0.
TEST_F(HostedZfsDatasetsTest, ASharedDriveFolderBelongsToTheDriveAccount) {
  // The drive is created for the account "sundrel" and not for root as in the other tests, since
  // root's ids are the 0:0 that stands for a locked dataset.
  std::string drive = ServiceFolder() + "/team";
  client::Client zdc(Service("zdcd", "socket"));
  zdc.DriveCreate(drive, "sundrel", "sundrel");

  // The two subfolders are checked along with the drive itself, because setting the owner of the
  // top folder alone would not cover them.
  for (const std::string& folder : {drive, drive + "/.data", drive + "/.trashcan"}) {
    struct stat st {};
    // Stops the test on failure, as the ids in st would otherwise still be the zeros it was
    // initialised with.
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, 988u) << folder;
    EXPECT_EQ(st.st_gid, 988u) << folder;
  }
}

// Goes through both alarm ports: events on 11010, then the life of one user's alarm on 11011, from
// creation through preferences and listing to deletion.
TEST_F(HostedTest, AlarmServiceAnswersOnItsFixedPorts) {
  auto [status, body] = HttpCall("127.0.0.1:11010", beast::http::verb::post, "/api/v1/alarms/events",
                                 R"({"event":"disk.fail"})", {{"X-Source", "sundrel"}});
  EXPECT_EQ(status, 202) << body;
  EXPECT_EQ(HttpCall("127.0.0.1:11010", beast::http::verb::post, "/api/v1/alarms/events", "{bad").first, 400);

  // The per-user API keeps a user's alarms in the model.
  const std::string user = "00000000-0000-4000-8000-000000000002";
  // The per-user API takes the caller's identity from these headers; the request without them
  // further down is answered with 401.
  std::map<std::string, std::string> as_user = {{"X-UserId", user}, {"X-UserRole", "admin"}};
  auto created = HttpCall("127.0.0.1:11011", beast::http::verb::post, "/api/v2/alarms/drive",
                          R"({"title":"Pool at risk","triggers_data":[[{"id":"drive:storage.pool.at.risk"}]],)"
                          R"("actions_data":[[{"id":"drive:notify","data":{"receivers":["x"]}}]]})",
                          as_user);
  ASSERT_EQ(created.first, 201) << created.second;
  // Safe to parse only after the assertion above, since an error answer need not contain an id.
  std::string id = json::parse(created.second)["id"];
  auto patched = HttpCall("127.0.0.1:11011", beast::http::verb::patch,
                          "/api/v2/alarms/drive/" + id + "/notifications/preferences",
                          R"({"push":false,"email":true})", as_user);
  EXPECT_EQ(patched.first, 200) << patched.second;
  json listed = json::parse(HttpCall("127.0.0.1:11011", beast::http::verb::get, "/api/v2/alarms/drive", "", as_user).second);
  ASSERT_EQ(listed.size(), 1u);
  // The listing has another shape than the request: the nested "triggers_data" and "actions_data"
  // arrays come back grouped in categories, with the ids and the data preserved.
  EXPECT_EQ(listed[0]["trigger_categories"][0]["triggers"][0]["id"], "drive:storage.pool.at.risk");
  EXPECT_EQ(listed[0]["action_categories"][0]["actions"][0]["data"]["receivers"][0], "x");
  // Reads the model directly to show that the PATCH was stored there. The 0 in the path is the
  // position of the user's first and only alarm.
  EXPECT_EQ(control().ModelGet("/alarms/drive/" + user + "/0/preferences"), json({{"push", false}, {"email", true}}));
  EXPECT_EQ(HttpCall("127.0.0.1:11011", beast::http::verb::get, "/api/v2/alarms/drive").first, 401);
  EXPECT_EQ(HttpCall("127.0.0.1:11011", beast::http::verb::delete_, "/api/v2/alarms/drive/" + id, "", as_user).first, 204);
  // The same delete again must give 404, which proves that the first one removed the alarm and did
  // not merely answer 204.
  EXPECT_EQ(HttpCall("127.0.0.1:11011", beast::http::verb::delete_, "/api/v2/alarms/drive/" + id, "", as_user).first, 404);
}

// Makes a client and a drive before the restart and uses both afterwards, so it covers the
// addresses as well as the recorded state.
TEST_F(HostedTest, ARestartKeepsItsEndpointsWorking) {
  std::string pool = ServiceFolder();
  json before = Endpoints();
  client::Client zdc(before["config"]["zdc"]["socket"].get<std::string>());
  zdc.DriveCreate(pool + "/kept", "root", "root");
  control().SetConsoleStatus({{"state", "STATE_RUNNING"}});

  RestartDaemon();
  // Compares the whole document, including ports that are not fixed in advance, because clients
  // configured before the restart keep using the old addresses.
  EXPECT_EQ(Endpoints(), before);
  // The same client redials the same socket; the drive is still recorded.
  EXPECT_TRUE(zdc.DrivePropGet(pool + "/kept").has_value());
  EXPECT_TRUE(control().ZdcdState()["drives"].contains((pool + "/kept").substr(1)));
  // Connects with the host taken from the document read before the restart, so the console core
  // must be listening at its former address again.
  Ipc ipc(before["services"]["ncore"]["host"].get<std::string>());
  ipc.Send("info");
  EXPECT_EQ(ipc.Read().Body().JSON()["name"], "Console");
  EXPECT_EQ(HttpCall("127.0.0.1:11010", beast::http::verb::put, "/api/v1/alarms", "[]").first, 204);
}

// Runs the ctl program as a separate process and checks its effect through the real client, so the
// command line, the control API and the hosted service are tested together.
TEST_F(HostedTest, CtlDrivesTheHostedServices) {
  auto ctl = [](std::vector<std::string> args) {
    // The program's path goes in front of the arguments, as RunProgram takes the whole command
    // line in one list.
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
  // The refused request is still in the log with its contents. Its path is compared, so this is
  // known to be the call made above.
  EXPECT_EQ(json::parse(requests.out)[0]["driveCreate"]["path"], pool + "/d");
  RunResult bad = ctl({"stream", "set", "console_status", R"({"state":"STATE_NONSENSE"})"});
  // An error from the daemon must give exit code 1 and show the HTTP status on the error output,
  // so that scripts can detect it; the valid state sent next succeeds with the same command.
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("400"));
  EXPECT_EQ(ctl({"stream", "set", "console_status", R"({"state":"STATE_RUNNING"})"}).exit_code, 0);
  RunResult event = ctl({"ncore", "event", "poolChanged", R"({"id":1})"});
  EXPECT_EQ(json::parse(event.out)["delivered"], 0) << "no client is connected";
}

// Sends one wrong request per row and expects the given status, along with a JSON object whose
// "error" contains the given words.
TEST_F(HostedTest, BadHostedRequestsGetAClearJSONError) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  // Most rows are wrong in one respect, so that the error can be tied to it. In
  // {"times":0,"drop":true}, for instance, "drop" alone would make a valid fault, which leaves
  // "times" as the only reason to refuse.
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
    // Adds the request to any failure message in this scope, as the rows share the same checks and
    // could not be told apart otherwise.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    control::Reply r = control().Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Parsing without exceptions lets an answer that is not JSON fail the assertion below, with
    // its text shown, instead of ending the test with an exception.
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_THAT(body.value("error", ""), HasSubstr(c.message));
  }
  // None of the bad stream requests may have opened a stream, and the daemon must still be in
  // working order after the whole series.
  EXPECT_EQ(control().StreamStats("console_status")["opened"], 0);
  EXPECT_TRUE(control().Healthy());
}

}  // namespace
}  // namespace sundrel::platform::testing
