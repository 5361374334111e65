// A user's deactivation and reactivation over HTTP are logged once each,
// through the start-up wiring, the real user service and the system event
// service against platformd's stand-ins over a real PostgreSQL.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/api/shared/legacy_event_recorder.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"
#include "vask/database/db.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class UserStatusEventsWiringTest : public testing::WiringDrivesTest {
 protected:
  // Stored system events whose name starts with the prefix.
  long long Events(const std::string& prefix) {
    return app_->RawDB()
        ->MustQueryRow("SELECT count(*) FROM system_events WHERE starts_with(event_name, $1)", {prefix})
        .Get<long long>(0);
  }
  // Legacy events handed to the event center's handlers (the alarms'
  // trigger among them) whose type starts with the prefix.
  long long Legacy(const std::string& prefix) const {
    long long n = 0;
    for (const auto& e : legacy_->All()) n += e.type.starts_with(prefix);
    return n;
  }

  std::shared_ptr<sundrel::api::shared::testing::LegacyEventRecorder> legacy_ =
      std::make_shared<sundrel::api::shared::testing::LegacyEventRecorder>();
};

// ed is deactivated and activated again by the manager mona: one
// "UserDeactivated" and one "UserReactivated" system event, and one legacy
// event of each, however long the reports are waited for.
TEST_F(UserStatusEventsWiringTest, ADeactivationAndAReactivationAreLoggedOnceEach) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  s_->post_setup.Run(app_->Logger("app"));
  const auto attached = s_->events->Center().Attach(legacy_);
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  const std::string path = "/api/v1/users/" + editor_.basic.id.String() + "/status";

  struct Step {
    const char* status;
    const char* event;
    const char* legacy;
  };
  for (const Step& step : {Step{"deactivated", "UserDeactivated", "userDeactivated"},
                           Step{"active", "UserReactivated", "userActivated"}}) {
    SCOPED_TRACE(step.status);
    auto r = Send("PUT", path, manager_, h, json{{"status", step.status}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();
    ASSERT_TRUE(Eventually([&] { return Events(step.event) >= 1 && Legacy(step.legacy) >= 1; }, 20s))
        << "events " << Events(step.event) << ", legacy events " << Legacy(step.legacy) << "\n" << Logs();
    // A second report would follow the first within the event service's
    // next flushes.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(Events(step.event), 1);
    EXPECT_EQ(Legacy(step.legacy), 1);
  }
}

}  // namespace
}  // namespace sundrel::cmd
