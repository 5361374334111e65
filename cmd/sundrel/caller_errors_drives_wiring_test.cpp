// A caller's mistakes on the drive, share-link, storage-profile and
// snapshot routes through the start-up wiring against platformd's stand-ins
// over a real PostgreSQL: each answers the 4xx its neighbours give, and no
// answer names the server's paths.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

// Sends a table of bad requests to one running service and checks each answer twice: its status
// must be the row's, and its body must hold none of the server path texts. SendAs sends a row with
// exactly the identity it names, and ServerPaths builds the forbidden texts from the service's own
// path settings. The test first starts the service, adds a user without a drive, switches sharing
// on and takes a snapshot, because the rows use what these steps make and would otherwise be
// refused for another reason.
class CallerErrorsDrivesWiringTest : public testing::WiringDrivesTest {
 protected:
  // Returns a fresh set by value, so the X-UserId that SendAs adds to its copy never carries over
  // into the next request.
  vask::http::server::Headers JSONHeaders() const {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return h;
  }

  // A request with the X-UserId the row gives, absent when unset.
  vask::http::server::testing::ClientResponse SendAs(const std::string& method, const std::string& target,
                                                     const std::optional<std::string>& user_id,
                                                     const std::string& body) {
    auto h = JSONHeaders();
    // Unset sends no header at all, which is not the same as an empty value; the std::nullopt rows
    // depend on this.
    if (user_id) h.Set("X-UserId", *user_id);
    return vask::http::server::testing::Do(port_, method, target, h, body);
  }

  // The texts no answer may hold: the drives' roots and the service root.
  std::vector<std::string> ServerPaths() const {
    // A bare prefix beside the exact roots below: it also catches a path under /volume that
    // belongs to neither drive.
    std::vector<std::string> out = {"/volume"};
    const sundrel::zdpath::ServicePaths& paths = s_->console.service_paths;
    // The literals here and below must stay the names of the drives in use, since searching for a
    // path that no drive has would pass unnoticed.
    out.push_back(sundrel::zdpath::NewPersonalDrivePathByName(paths, "olga")->String());
    out.push_back(sundrel::zdpath::NewSharedDrivePathByName(paths, "team")->String());
    out.push_back(paths.GetServicePathByStoragePoolID(pool_)->String());
    return out;
  }
};

TEST_F(CallerErrorsDrivesWiringTest, EachMistakeAnswersItsStatusWithoutServerPaths) {
  using namespace std::chrono_literals;
  // Returning here ends the test as passed, not as skipped, with no row sent.
  if (!Ready()) return;
  StartWithTeam();
  // A fatal assertion inside StartWithTeam leaves only that helper, so the test has to stop itself
  // before it uses ids that were never set.
  if (HasFatalFailure()) return;
  // A user whose stored profile names no pool has no personal drive.
  const auto nia = AddAccount("nia", false, false);

  // Sharing is switched on, so the link routes reach their handlers.
  ASSERT_EQ(Send("POST", "/api/v1/file-sharing/enable", owner_).status / 100, 2) << Logs();

  // A snapshot of the owner's drive to restore from; taking one needs the
  // drive's settings row.
  app_->RawDB()->Exec(
      "INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots, schedule_interval, "
      "schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable) "
      "VALUES ($1, $2, 10, 60, '*', '', '08:00', '18:00', false)",
      {sundrel::model::Uuid::NewRandom().String(), owner_.basic.id.String()});
  auto taken =
      Send("POST", "/api/v1/snapshots/mydrive", owner_, JSONHeaders(), json{{"description", "before"}}.dump());
  ASSERT_EQ(taken.status, 200) << taken.body << "\n" << Logs();
  // Gives an empty string while no row exists, which the wait below reads as "not yet". The query
  // filters by user alone, so it counts on the owner having just this one snapshot.
  auto snapshot_of = [&]() -> std::string {
    auto row = app_->RawDB()->QueryRow("SELECT id::text AS id FROM personal_drive_snapshots WHERE user_id = $1",
                                       {owner_.basic.id.String()});
    return row ? row->Get<std::string>("id") : std::string();
  };
  // The 200 above is not taken as proof that the row is there, so it is polled for up to 30
  // seconds. Going on with an empty id would turn the restore path into
  // "/snapshot/mydrive//none.txt", a different mistake from the one the row names.
  ASSERT_TRUE(sundrel::platform::testing::Eventually([&] { return !snapshot_of().empty(); }, 30s)) << Logs();
  const std::string snapshot = snapshot_of();

  const std::string owner = owner_.basic.id.String();
  const std::string editor = editor_.basic.id.String();
  const std::string manager = manager_.basic.id.String();
  // Well formed but matching nothing, so rows using it as a user, member or profile id get past
  // UUID parsing and fail on the lookup instead.
  const std::string stranger = sundrel::model::Uuid::NewRandom().String();
  // A valid body on an existing drive, which leaves the X-UserId as the only mistake in the three
  // rows that share it.
  const std::string link_to_team = json{{"type", "public"}, {"path", "/shared/team"}}.dump();
  struct Row {
    const char* name;
    std::string method, target;
    std::optional<std::string> user;
    std::string body;
    int status;
  };
  // Rows run in order against the same service, so a refusal must leave its state alone: the
  // refused deletion of team comes before rows that still address that drive. In the member rows
  // the extra pair of braces makes a list, giving {"members":[{"id":"...","role":"viewer"}]};
  // without it members would be a single object and the 400 could come from its shape.
  const std::vector<Row> rows = {
      {"links without X-UserId", "GET", "/api/v1/file-sharing/links", std::nullopt, "", 403},
      {"links with a malformed X-UserId", "GET", "/api/v1/file-sharing/links", "not-a-uuid", "", 403},
      {"links of an unknown user", "GET", "/api/v1/file-sharing/links", stranger, "", 403},
      {"link made without X-UserId", "POST", "/api/v1/file-sharing/links", std::nullopt, link_to_team, 403},
      {"link made with a malformed X-UserId", "POST", "/api/v1/file-sharing/links", "not-a-uuid", link_to_team, 403},
      {"link made by an unknown user", "POST", "/api/v1/file-sharing/links", stranger, link_to_team, 403},
      {"link on a drive that does not exist", "POST", "/api/v1/file-sharing/links", editor,
       json{{"type", "public"}, {"path", "/shared/Nope/docs"}}.dump(), 404},
      {"personal drive listing without a drive", "GET", "/api/v1/resources/mydrive/", nia.basic.id.String(), "", 404},
      {"personal folder made without a drive", "POST", "/api/v1/resources/mydrive/docs", nia.basic.id.String(), "",
       404},
      {"personal item deleted without a drive", "DELETE", "/api/v1/resources/mydrive/docs", nia.basic.id.String(), "",
       404},
      {"personal item moved without a drive", "PATCH", "/api/v1/resources/mydrive/docs?action=move",
       nia.basic.id.String(), json{{"destination", "/mydrive/other"}}.dump(), 404},
      {"unknown storage profile", "GET", "/api/v1/storage-profiles/" + stranger, owner, "", 404},
      {"unknown shared drive", "GET", "/api/v1/shared/Nope", manager, "", 404},
      {"active shared drive deleted", "DELETE", "/api/v1/shared/team", manager, "", 409},
      {"snapshot item that is not there", "POST", "/api/v1/snapshot-resource-restorations", owner,
       json{{"urlPath", "/snapshot/mydrive/" + snapshot + "/none.txt"}}.dump(), 404},
      {"snapshot item below a missing folder", "POST", "/api/v1/snapshot-resource-restorations", owner,
       json{{"urlPath", "/snapshot/mydrive/" + snapshot + "/gone/none.txt"}}.dump(), 404},
      // A member no user is, or of no drive role: refused before anything
      // changes, as a member id that is no UUID is.
      {"v1 member who does not exist", "POST", "/api/v1/drives/" + team_ + "/members", manager,
       json{{"members", {{{"id", stranger}, {"role", "viewer"}}}}}.dump(), 400},
      {"v2 member who does not exist", "POST", "/api/v2/drives/" + team_ + "/members", manager,
       json{{"members", {{{"id", stranger}, {"role", "viewer"}}}}}.dump(), 400},
      {"v2 member of an unknown role", "POST", "/api/v2/drives/" + team_ + "/members", manager,
       json{{"members", {{{"id", editor}, {"role", "boss"}}}}}.dump(), 400},
      {"v1 edit with a member who does not exist", "PATCH", "/api/v1/shared/team", manager,
       json{{"members", {{{"id", stranger}, {"role", "viewer"}}}}}.dump(), 400},
      {"members not a list", "POST", "/api/v2/drives/" + team_ + "/members", manager,
       json{{"members", "not-a-list"}}.dump(), 400},
      {"group permissions not a list", "POST", "/api/v2/drives/" + team_ + "/group-permissions", manager,
       json{{"groupPermissions", "not-a-list"}}.dump(), 400},
      {"group revocations not a list", "POST", "/api/v2/drives/" + team_ + "/group-permissions", manager,
       json{{"revokeGroupIds", "not-a-list"}}.dump(), 400},
      {"group permissions under another name", "POST", "/api/v2/drives/" + team_ + "/group-permissions", manager,
       json{{"groups", "not-a-list"}}.dump(), 400},
      {"drive roles of a malformed user id", "GET", "/api/v2/users/not-a-uuid/drive-permissions", manager, "", 404},
      {"drive roles set for a malformed user id", "POST", "/api/v2/users/not-a-uuid/drive-permissions", manager,
       json{{"drivePermissions", json::array()}}.dump(), 404},
      {"user's full name as a number", "PATCH", "/api/v1/users/" + editor, manager, json{{"fullName", 12345}}.dump(),
       400},
      {"user's first name as a number", "PATCH", "/api/v1/users/" + editor, manager,
       json{{"firstName", 12345}}.dump(), 400},
  };
  const auto paths = ServerPaths();
  for (const auto& row : rows) {
    // The checks below do not stop the loop, so several rows can fail in one run; the trace tells
    // which row each failure belongs to.
    SCOPED_TRACE(row.name);
    auto r = SendAs(row.method, row.target, row.user, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    // A plain substring search over the raw body. An empty text would be found at position 0 of
    // any body, so every entry in paths has to be non-empty.
    for (const auto& p : paths) EXPECT_EQ(r.body.find(p), std::string::npos) << p << " in " << r.body;
  }
  // Attaches the service's logs once after all rows rather than per row; it runs only when
  // something has already failed, so it cannot turn a passing test into a failing one.
  if (HasFailure()) ADD_FAILURE() << Logs();
}

}  // namespace
}  // namespace sundrel::cmd
