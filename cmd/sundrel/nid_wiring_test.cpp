// The identity product's publisher through the start-up wiring, against
// platformd's console core (its message box endpoint records what was
// published) over a real PostgreSQL: the start routine after set-up, the
// network subject, a console status change and a shared drive's member
// change.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/nid_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/nid/manager.h"
#include "internal/shareddriveevent/event.h"
#include "internal/shareddrive/manager.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class NIDWiringTest : public testing::WiringDrivesTest {
 protected:
  // The events posted to the message box, in order.
  std::vector<json> Published(std::string_view name) {
    std::vector<json> out;
    for (const auto& call : control().NcoreHttpCalls()) {
      if (call.value("path", "") != "/mb/pub") continue;
      auto body = json::parse(call.value("body", "{}"));
      if (body.value("name", "") == name) out.push_back(std::move(body));
    }
    return out;
  }
};

TEST_F(NIDWiringTest, PublishesTheConsoleAndItsCredentialChanges) {
  if (!Ready()) return;
  json apps = {{"status", 200},
               {"body", json::array({{{"name", "drive"}, {"version", "1.0.0"}, {"status", "ok"}, {"state", "running"},
                                      {"type", "app"}, {"isRunning", true}, {"isConfigured", true}}})}};
  control().Call("PUT", "/ncore/http/applications", &apps);
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_NE(s_->nid, nullptr);
  using sundrel::nid::kEventGlobalCredentialUpdated;
  using sundrel::nid::kEventKelvoUpdated;
  auto logged = [&](std::string_view text) { return Logs().find(text) != std::string::npos; };
  EXPECT_EQ(s_->nid->Publisher().StorageReady(), 0);
  EXPECT_FALSE(logged("storage ready. publish NID event")) << "a ready pool before the start routine publishes nothing";

  // The console core's first network record: the console record, whose
  // model lists no port here, so no interface counts as connected.
  ASSERT_TRUE(Eventually([&] { return !Published(kEventKelvoUpdated).empty(); }, 20s)) << Logs();
  const auto kelvo = Published(kEventKelvoUpdated).back();
  EXPECT_EQ(kelvo["type"], "event");
  EXPECT_EQ(kelvo["namespace"], "common:controller");
  EXPECT_EQ(kelvo["payload"]["data"]["ip"], json::array());
  EXPECT_TRUE(kelvo["payload"]["data"]["metadata"]["drive_login_url"].is_null());
  EXPECT_EQ(kelvo["payload"]["data"]["model"], "CN");

  // After set-up the routine sees the drive application (after its 5 s)
  // and knows the team's pool is provisioned.
  const std::size_t global_before = Published(kEventGlobalCredentialUpdated).size();
  s_->after_setup.Run(app_->Logger("app"));
  ASSERT_TRUE(Eventually([&] { return s_->nid->Publisher().StorageReady() == 2; }, 20s)) << Logs();
  EXPECT_EQ(Published(kEventGlobalCredentialUpdated).size(), global_before + 1);
  EXPECT_TRUE(Eventually([&] { return logged("drive ready. publish NID event"); }, 5s));

  // A network change: the console record and the global credential.
  const std::size_t kelvo_before = Published(kEventKelvoUpdated).size();
  json network = {{"network", {{"interfaces", {{"eth0", json::array({{{"address", "192.168.1.7"},
                                                                       {"netmask", "255.255.255.0"},
                                                                       {"family", "IPv4"},
                                                                       {"mac", "02:00:00:00:00:01"},
                                                                       {"internal", false},
                                                                       {"cidr", "192.168.1.7/24"},
                                                                       {"scopeid", 0}}})}}}}}};
  control().Call("PATCH", "/ncore/info", &network);
  ASSERT_TRUE(Eventually([&] { return Published(kEventKelvoUpdated).size() > kelvo_before; }, 20s)) << Logs();
  EXPECT_TRUE(Eventually([&] { return Published(kEventGlobalCredentialUpdated).size() == global_before + 2; }, 10s));

  // A console status change: the console record again, through the
  // console status handler.
  const std::size_t kelvo_before_status = Published(kEventKelvoUpdated).size();
  control().PushStream("console_status", {{"state", "STATE_RUNNING"}, {"hasActiveUserSession", true}});
  ASSERT_TRUE(Eventually([&] { return Published(kEventKelvoUpdated).size() > kelvo_before_status; }, 20s)) << Logs();

  // The team's members changed: its members and every manager.
  const std::size_t before = Published(sundrel::nid::kEventUserCredentialUpdated).size();
  sundrel::shareddriveevent::UpdateExtras extras;
  extras.update_members = sundrel::shareddriveevent::UpdateMembers{};
  auto drive = sundrel::model::SharedDrive{};
  drive.basic.id = sundrel::model::Uuid::MustParse(team_);
  drive.name = "team";
  sundrel::shareddrive::TriggerUpdateEvent(s_->shared_drives->Manager(),
                                           sundrel::shareddriveevent::NewUpdateEvent(drive, extras));
  ASSERT_TRUE(Eventually(
      [&] { return Published(sundrel::nid::kEventUserCredentialUpdated).size() > before; }, 10s))
      << Logs();
  json ids = Published(sundrel::nid::kEventUserCredentialUpdated).back()["payload"]["data"]["user_ids"];
  std::set<std::string> got(ids.begin(), ids.end());
  EXPECT_TRUE(got.count(manager_.basic.id.String()));
  EXPECT_TRUE(got.count(editor_.basic.id.String()));
}

// The family takes back the publisher's subscription in the shared drives'
// change list when it goes: a member change afterwards no longer reaches
// the publisher, even while another holder (as the routes do) keeps it.
TEST_F(NIDWiringTest, TheFamilyTakesBackItsSharedDriveSubscriptionWhenItGoes) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->nid);
  auto members_changed = [&](const std::string& name) {
    sundrel::shareddriveevent::UpdateExtras extras;
    extras.update_members = sundrel::shareddriveevent::UpdateMembers{};
    auto drive = sundrel::model::SharedDrive{};
    drive.basic.id = sundrel::model::Uuid::MustParse(team_);
    drive.name = name;
    sundrel::shareddrive::TriggerUpdateEvent(s_->shared_drives->Manager(),
                                             sundrel::shareddriveevent::NewUpdateEvent(drive, extras));
  };
  auto published = [&] { return Published(sundrel::nid::kEventUserCredentialUpdated).size(); };

  std::size_t before = published();
  members_changed("team");
  ASSERT_TRUE(Eventually([&] { return published() > before; }, 10s)) << "a member change while the family lives";

  const std::shared_ptr<sundrel::nid::Manager> kept = s_->nid->SharedPublisher();
  s_->nid.reset();
  // The first change may publish more than once, and late: the count is
  // read once it has held still for a second.
  for (std::size_t last = published();;) {
    std::this_thread::sleep_for(1s);
    const std::size_t now = published();
    if (now == last) break;
    last = now;
  }
  before = published();
  members_changed("team again");
  EXPECT_FALSE(Eventually([&] { return published() > before; }, 3s)) << "the subscription went with the family";
}

}  // namespace
}  // namespace sundrel::cmd
