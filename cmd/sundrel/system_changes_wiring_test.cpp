// The console's system changes as the program wires them: the system
// manager reads what the console core reports (platformd's stand-in, told
// through its control API) and the handler fans each change out. Against a
// real PostgreSQL, every link made through the file sharing manager.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/share_link_testing.h"
#include "cmd/sundrel/sharing_family.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/filesharing/manager.h"
#include "internal/system/manager.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class SystemChangesWiringTest : public testing::WiringDrivesTest {
 protected:
  // How often the program asked the console core for its cloud status: one
  // reading of the system manager each.
  std::size_t Readings() {
    std::size_t n = 0;
    for (const auto& call : control().NcoreHttpCalls()) {
      if (call.value("path", "") == "/api/cloud/status") ++n;
    }
    return n;
  }
  // Waits for `more` readings after now.
  void WaitReadings(std::size_t more) {
    const std::size_t from = Readings();
    ASSERT_TRUE(Eventually([&] { return Readings() >= from + more; }, 30s)) << Logs();
  }
  // One reading made by the test through the system manager, for the
  // state a test starts from; the changes themselves are left to the
  // manager's own readings.
  void ReadNow() {
    const std::size_t from = Readings();
    ASSERT_TRUE(Eventually([&] {
      s_->system_manager->Poll();
      return Readings() > from;
    }, 30s, 20ms)) << Logs();
  }
  void SetRemoteAccess(bool on) {
    json reply = {{"status", 200},
                  {"body", {{"ssoId", "sso-1"}, {"deviceId", "device-1"}, {"enabled", on}, {"connected", true}}}};
    control().Call("PUT", "/ncore/http/cloudStatus", &reply);
  }
  std::int64_t Links() {
    return app_->RawDB()->QueryRow("SELECT count(*) AS n FROM file_sharings")->Get<std::int64_t>("n");
  }
  std::string Link(const std::string& name) {
    return testing::NewPublicLink(s_->sharing->Links(), owner_, Personal("olga", "/" + name), name).token;
  }
  std::size_t Revoked() { return control().NcoreRequests("revokeSharedToken").size(); }
};

TEST_F(SystemChangesWiringTest, RemoteAccessTurnedOffRevokesTheLinksOnce) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  // The first reading, with remote access on, is where the manager starts.
  ReadNow();
  if (HasFatalFailure()) return;
  Link("a.txt");
  Link("b.txt");
  ASSERT_EQ(Links(), 2);
  const std::size_t revoked_before = Revoked();

  SetRemoteAccess(false);
  ASSERT_TRUE(Eventually([&] { return Links() == 0; }, 30s)) << Logs();
  EXPECT_TRUE(Eventually([&] { return Revoked() == revoked_before + 2; }, 30s)) << "both console tokens";
  EXPECT_FALSE(s_->system_manager->IsRemoteAccessEnabled());

  // Off reported again (the console core answers each reading the same):
  // no change, so a link made since stays.
  Link("c.txt");
  const std::size_t revoked_after = Revoked();
  SetRemoteAccess(false);
  WaitReadings(2);
  EXPECT_EQ(Links(), 1);
  EXPECT_EQ(Revoked(), revoked_after);

  // Back on: nothing is revoked either.
  SetRemoteAccess(true);
  ASSERT_TRUE(Eventually([&] { return s_->system_manager->IsRemoteAccessEnabled(); }, 30s));
  WaitReadings(1);
  EXPECT_EQ(Links(), 1);
}

TEST_F(SystemChangesWiringTest, ATimeZoneChangeCallsEachCallbackOnceInRegistrationOrder) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  std::mutex mu;
  std::vector<std::string> calls;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  };
  auto first = s_->system_handler->AddOnTimezoneChangedCallback([&] { record("first"); });
  auto second = s_->system_handler->AddOnTimezoneChangedCallback([&] { record("second"); });
  auto name_changed = s_->system_handler->AddOnConsoleNameChangedCallback(
      [&](const std::string& o, const std::string& n) { record("name " + o + ">" + n); });
  ReadNow();
  if (HasFatalFailure()) return;

  json tz = {{"timezone", "Europe/Paris"}};
  control().Call("PATCH", "/ncore/info", &tz);
  auto snapshot = [&] {
    std::lock_guard lock(mu);
    return calls;
  };
  ASSERT_TRUE(Eventually([&] { return snapshot().size() >= 2; }, 30s)) << Logs();
  // The information loop and the readings run every 3 s: a few more
  // readings show that the change is reported once.
  WaitReadings(2);
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"first", "second"}));

  json name = {{"name", "Shelf"}};
  control().Call("PATCH", "/ncore/info", &name);
  ASSERT_TRUE(Eventually([&] { return snapshot().size() >= 3; }, 30s)) << Logs();
  WaitReadings(2);
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"first", "second", "name Console>Shelf"}));

  // A callback whose handle is gone is not called any more; the others are.
  first.Reset();
  json tz2 = {{"timezone", "Asia/Tokyo"}};
  control().Call("PATCH", "/ncore/info", &tz2);
  ASSERT_TRUE(Eventually([&] { return snapshot().size() >= 4; }, 30s)) << Logs();
  WaitReadings(2);
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"first", "second", "name Console>Shelf", "second"}));
}

}  // namespace
}  // namespace sundrel::cmd
