// Fan control over a real server and the sandbox's hardware tool.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/directory_testing.h"
#include "internal/api/systemhw/systemhw.h"
#include "internal/eventcenter/testing_recorder.h"
#include "orvane/auth/user.h"
#include "platform/testing/sandbox_env.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::systemhw {
namespace {

using nlohmann::json;
namespace srv = vask::http::server;

constexpr char kUser[] = "5d0f6a3e-2b1c-4d8e-9f7a-6b5c4d3e2f1a";

// A test first shapes the sandbox, then calls Start or StartWithTool, and after that talks to the
// API over HTTP through Put and Get. Those two need server_, which SetUp leaves null.
class FanControlTest : public platform::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked before the sandbox store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    state_ = std::filesystem::path(store().dir()) / "zhardware.json";
    // Without this file the tool reports its defaults: quiet, default and cooling offered, with
    // default active.
    std::filesystem::remove(state_);
    // The stray spaces are deliberate input: the events expected below carry the full name without
    // them, so the lookup result must be trimmed.
    directory_->Add(*model::Uuid::Parse(kUser), "  Ada", "Lovelace ");
  }
  void TearDown() override {
    // Also runs after a SetUp that returned early; server_ is then null and state_ empty, and both
    // calls do nothing.
    server_.reset();
    std::filesystem::remove(state_);
  }

  void Start(Deps deps) {
    api_ = New(std::move(deps));
    engine_ = std::make_unique<vask::http::router::GroupEngine>();
    auto& g = engine_->Group("/api/v2/systems");
    // The handlers hold their own shared pointer to the API, so it lives as long as the routes do.
    g.GET("/fan-control", {[api = api_](vask::http::router::GroupContext& c) { api->GetFanControl(c); }});
    g.PUT("/fan-control", {[api = api_](vask::http::router::GroupContext& c) { api->UpdateFanControl(c); }});
    // Takes the place of the sign-in step: the X-UserId header becomes the user in the request
    // context, with just the id filled in. Without the header no user is set, which the "no
    // signed-in user" case relies on.
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      engine_->ServeHTTP(w, r);
    });
  }
  void StartWithTool() {
    Start({.fan = NewToolFanControl({}), .directory = directory_, .events = events_, .log = log_.Logger()});
  }
  // Replaces the tool's state. The temporary stream closes at the end of the statement, so the
  // file is complete before the next request runs the tool.
  void Offer(const json& state) { std::ofstream(state_) << state.dump(); }

  // Sends the request as kUser by default; an empty "as" leaves the header out.
  srv::testing::ClientResponse Put(std::string_view body, std::string_view as = kUser) {
    srv::Headers h;
    if (!as.empty()) h.Set("X-UserId", std::string(as));
    return srv::testing::Do(server_->Port(), "PUT", "/api/v2/systems/fan-control", h, body);
  }
  json Get() {
    const auto r = srv::testing::Do(server_->Port(), "GET", "/api/v2/systems/fan-control");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // An object body without /err/msg gives an empty text, so a success answer compares as having no
  // message.
  static std::string Msg(const srv::testing::ClientResponse& r) {
    return json::parse(r.body, nullptr, false).value("/err/msg"_json_pointer, std::string());
  }

  std::filesystem::path state_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<access::testing::FakeDirectory> directory_ =
      std::make_shared<access::testing::FakeDirectory>(access::testing::FakeDirectory::kNotFound);
  std::shared_ptr<eventcenter::testing::Recorder> events_ = std::make_shared<eventcenter::testing::Recorder>();
  std::shared_ptr<const SystemHardwareAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  // Declared last and so destroyed first: its callback uses engine_ through this.
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(FanControlTest, ReadsTheProfilesTheToolOffers) {
  StartWithTool();
  EXPECT_EQ(Get(), json::parse(R"({"supported":true,"profile":"default","profiles":["quiet","default","cooling"]})"));
  // Changed while the server is running, so the second read shows that the answer comes from the
  // tool's present state and not from an earlier one.
  Offer({{"profiles", json::array()}});
  EXPECT_EQ(Get(), json::parse(R"({"supported":false,"profile":"","profiles":[]})"));
}

// The event follows the requested name; the tool keeps the profile.
TEST_F(FanControlTest, SetsTheProfileAndReportsItsEvent) {
  // "turbo" is offered by the tool but has no event of its own, which makes it settable and still
  // silent.
  Offer({{"profiles", {"quiet", "default", "cooling", "turbo"}}});
  StartWithTool();
  const std::string performed = "panel_data { performedBy { id: \"" + std::string(kUser) + "\" } }";
  struct Case {
    std::string profile;
    std::vector<std::string> events;
  };
  // Cooling and default share one event type and differ in its mode text, quiet has a separate
  // type without a mode, and turbo expects an empty list although the request succeeds.
  for (const auto& c : std::vector<Case>{
           {"cooling", {"sundrel.sysevent.FanModeUpdatedV1 data { user: \"Ada Lovelace\" mode: \"Cooling Mode\" } " +
                        performed}},
           {"default", {"sundrel.sysevent.FanModeUpdatedV1 data { user: \"Ada Lovelace\" mode: \"Balanced Mode\" } " +
                        performed}},
           {"quiet", {"sundrel.sysevent.FanModeUpdatedToQuiedModeV1 data { user: \"Ada Lovelace\" } " + performed}},
           {"turbo", {}},
       }) {
    SCOPED_TRACE(c.profile);
    // The recorder keeps the events of earlier cases, so just those after this mark are compared.
    auto before = events_->Messages().size();
    const auto r = Put(json{{"profile", c.profile}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"profile", c.profile}}));
    EXPECT_EQ(Get()["profile"], c.profile);
    const auto all = events_->Messages();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.events);
  }
  EXPECT_TRUE(log_.Contains("Unknown updated fan mode: turbo"));
  // The tool ran as root, from an argument vector.
  bool found = false;
  for (const auto& cmd : store().Commands()) {
    found |= cmd.via_sudo && cmd.argv == std::vector<std::string>{"zhardware", "fan", "set", "cooling"};
  }
  EXPECT_TRUE(found);
}

// The second request changes nothing in the tool, yet it counts as an update: the handler does not
// compare with the active profile.
TEST_F(FanControlTest, TheSameProfileAgainReportsAgain) {
  StartWithTool();
  ASSERT_EQ(Put(R"({"profile":"cooling"})").status, 200);
  ASSERT_EQ(Put(R"({"profile":"cooling"})").status, 200);
  EXPECT_EQ(events_->Count("FanModeUpdatedV1"), 2u);
}

// Every failure answers and reports nothing; the profile stays.
TEST_F(FanControlTest, FailuresAnswerAndReportNothing) {
  StartWithTool();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string body;
    std::string as;
    int status;
    std::string msg;
  };
  // A well-formed id that the directory does not hold, so the request gets past the id check and
  // fails at the lookup with 404 instead of 400.
  const std::string unknown_user = "0b3c2d1e-0000-4000-8000-00000000abcd";
  // Success needs both signs from the tool: exit code 0 with status "busy" fails, and so does
  // status "success" with exit code 1. Names are compared exactly, so "Cooling" is refused where
  // "cooling" is offered, and "--help" is turned down as an unknown profile.
  const std::vector<Case> cases = {
      {"no profile", [] {}, R"({"mode":"cooling"})", kUser, 400, "profile is required"},
      {"empty profile", [] {}, R"({"profile":""})", kUser, 400, "profile is required"},
      {"not JSON", [] {}, "cooling", kUser, 400, "invalid request body"},
      {"no signed-in user", [] {}, R"({"profile":"cooling"})", "", 400, "invalid user ID"},
      {"unknown user", [] {}, R"({"profile":"cooling"})", unknown_user, 404, "user not found"},
      {"directory down", [this] { directory_->SetDown(true); }, R"({"profile":"cooling"})", kUser, 500,
       "failed to look up the signed-in user"},
      {"no fan profiles", [this] { Offer({{"profiles", json::array()}}); }, R"({"profile":"cooling"})", kUser, 400,
       "fan profiles are not supported on this console"},
      {"profile not offered", [] {}, R"({"profile":"Cooling"})", kUser, 400,
       "unknown fan profile: Cooling (offered: quiet, default, cooling)"},
      {"option-like profile", [] {}, R"({"profile":"--help"})", kUser, 400,
       "unknown fan profile: --help (offered: quiet, default, cooling)"},
      {"tool fails",
       [this] { store().SetToolBehaviour("zhardware fan set", {.exit_code = 3, .stderr_text = "fan controller gone"}); },
       R"({"profile":"cooling"})", kUser, 500, "failed to set the fan profile"},
      {"tool answers no success",
       [this] {
         store().SetToolBehaviour("zhardware fan set",
                                  {.exit_code = 0, .stdout_text = R"({"status":"busy","message":"try later"})"});
       },
       R"({"profile":"cooling"})", kUser, 500, "failed to set the fan profile"},
      {"tool answers success but fails",
       [this] { store().SetToolBehaviour("zhardware fan set", {.exit_code = 1, .stdout_text = R"({"status":"success"})"}); },
       R"({"profile":"cooling"})", kUser, 500, "failed to set the fan profile"},
      {"profiles unreadable",
       [this] { store().SetToolBehaviour("zhardware fan get", {.exit_code = 0, .stdout_text = "fan: ok"}); },
       R"({"profile":"cooling"})", kUser, 500, "failed to read the fan profiles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto r = Put(c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Msg(r), c.msg);
    // Everything a case may have arranged is undone before Get, which runs the tool itself and
    // would otherwise fail after the "profiles unreadable" case. The next case then starts from
    // the defaults again.
    directory_->SetDown(false);
    std::filesystem::remove(state_);
    store().ClearToolBehaviour("zhardware fan set");
    store().ClearToolBehaviour("zhardware fan get");
    EXPECT_EQ(Get()["profile"], "default");
  }
  // Checked once after the loop, so a single event from any of the cases fails the test.
  EXPECT_TRUE(events_->Messages().empty());
}

TEST_F(FanControlTest, WithoutCollaboratorsAnswers503) {
  // An empty Deps has no fan control, directory or event service. The PUT carries a signed-in user
  // and a valid profile, so the 503 can't stem from the request.
  Start({});
  EXPECT_EQ(srv::testing::Do(server_->Port(), "GET", "/api/v2/systems/fan-control").status, 503);
  const auto r = Put(R"({"profile":"cooling"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Msg(r), "fan control not available");
}

}  // namespace
}  // namespace sundrel::api::systemhw
