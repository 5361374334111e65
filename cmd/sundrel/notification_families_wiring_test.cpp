// The notification families through the start-up wiring: a folder made over
// the v1 route reaches the websocket clients on the internal server of the
// users who see its drive (a personal drive's owner; a shared drive's
// administrators and members), and nobody else's.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "platform/testing/eventually.h"
#include "vask/websocket/conn/conn.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

// The events a client reads until every name of `until` arrived or `wait`
// passes.
std::vector<testing::ClientEvent> ReadUntilAll(vask::websocket::conn::Conn& c, std::set<std::string> until,
                                               std::chrono::milliseconds wait) {
  // With no names to wait for, the result is empty at once and the connection is left unread.
  if (until.empty()) return {};
  return testing::ReadClientEvents(c, wait, [&](const std::vector<testing::ClientEvent>& got) {
    // `until` is this function's own copy and shrinks as names arrive. Only the newest event is
    // looked at, so the predicate relies on being asked after each one, with `got` not empty. A
    // repeated name counts once: waiting for A and B, the sequence A, A, B ends at B and returns
    // all three.
    until.erase(got.back().first);
    return until.empty();
  });
}

class NotificationFamiliesWiringTest : public testing::WiringDrivesTest {
 protected:
  std::unique_ptr<vask::websocket::conn::Conn> Connect(const model::User& u) {
    return testing::DialClientEvents(app_->InternalAddr(), u);
  }
  // Events of other names read on the way are returned too, so the awaited one, if it came, is the
  // last. After a timeout the last may be something else, or the list may be empty, which is why
  // callers check both.
  static std::vector<std::pair<std::string, json>> ReadUntil(vask::websocket::conn::Conn& c, const std::string& until,
                                                             std::chrono::milliseconds wait) {
    return ReadUntilAll(c, {until}, wait);
  }
};

TEST_F(NotificationFamiliesWiringTest, AFolderMadeInAPersonalDriveReachesOnlyItsOwnersClients) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  auto vera = AddAccount("vera", false, true);  // a drive administrator, but not the owner
  auto mine = Connect(owner_);
  auto other = Connect(vera);
  // Both clients have to be registered before the folder is made. Otherwise the check that the
  // other one hears nothing could pass merely because it was not connected yet.
  ASSERT_TRUE(Eventually([&] { return app_->InternalWebsocketServer().Clients().size() == 2; }, 10s));

  auto r = Send("POST", "/api/v1/resources/mydrive/docs", owner_);
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();

  auto events = ReadUntil(*mine, "RESOURCE_CREATED", 15s);
  ASSERT_FALSE(events.empty()) << Logs();
  EXPECT_EQ(events.back().first, "RESOURCE_CREATED") << Logs();
  EXPECT_EQ(events.back().second.value("path", ""), "/mydrive/docs");
  EXPECT_EQ(events.back().second.value("isDir", false), true);
  // Nothing is expected here, so a passing run normally spends the whole 2 s. Other event names
  // are tolerated.
  for (const auto& [name, body] : ReadUntil(*other, "RESOURCE_CREATED", 2s)) {
    EXPECT_NE(name, "RESOURCE_CREATED") << body.dump();
  }
}

TEST_F(NotificationFamiliesWiringTest, AFolderMadeInASharedDriveReachesItsAdministratorsAndMembers) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  auto manager = Connect(manager_);
  auto editor = Connect(editor_);
  auto pia = AddAccount("pia", false, false);
  auto outsider = Connect(pia);  // neither administrator nor member
  ASSERT_TRUE(Eventually([&] { return app_->InternalWebsocketServer().Clients().size() == 3; }, 10s));

  // The editor makes the folder, so the test covers both the maker's own client and an
  // administrator who took no part.
  auto r = Send("POST", "/api/v1/resources/shared/team/plans", editor_);
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();

  for (auto* c : {manager.get(), editor.get()}) {
    auto events = ReadUntil(*c, "RESOURCE_CREATED", 15s);
    ASSERT_FALSE(events.empty()) << Logs();
    EXPECT_EQ(events.back().first, "RESOURCE_CREATED") << Logs();
    EXPECT_EQ(events.back().second.value("path", ""), "/shared/team/plans");
  }
  for (const auto& [name, body] : ReadUntil(*outsider, "RESOURCE_CREATED", 2s)) {
    EXPECT_NE(name, "RESOURCE_CREATED") << body.dump();
  }
}

// Puts the upload helpers on top of the drives fixture, so the test has both the accounts and the
// upload setup.
class NotificationFamiliesUploadTest : public testing::UploadTest<testing::WiringDrivesTest> {};

TEST_F(NotificationFamiliesUploadTest, AFinishedUploadTellsItsUploaderOfTheUploadAndTheNewFile) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  auto vera = AddAccount("vera", false, true);
  auto mine = testing::DialClientEvents(app_->InternalAddr(), owner_);
  auto other = testing::DialClientEvents(app_->InternalAddr(), vera);
  ASSERT_TRUE(Eventually([&] { return app_->InternalWebsocketServer().Clients().size() == 2; }, 10s));

  const auto source = dir_ / "note.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // upload reads it. The checksum below and the size of 6 expected at the end both follow from
  // this text.
  std::ofstream(source) << "a note";
  auto lines = testing::UploadAs(SUNDREL_JS_DIR, owner_, port_, "/api/v1/files", source, 1 << 20,
                                 {{"metadata", {{"filename", "note.txt"}, {"dir", "docs"},
                                                {"checksum", testing::CRC("a note")}}}});
  ASSERT_FALSE(testing::FindEvent(lines, "success").is_null()) << json(lines).dump() << "\n" << Logs();

  // The folder the upload made, the file, and the upload's end, in the
  // order the tasks that send them finish.
  json completed, folder, file;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while ((completed.is_null() || folder.is_null() || file.is_null()) && std::chrono::steady_clock::now() < deadline) {
    // One read stops after one event of each name, but two RESOURCE_CREATED events are due. If the
    // folder and then the completion arrive, the read ends without the file, and the next pass
    // picks it up. The deadline is checked only between passes, so the last read may overrun it by
    // up to 3 s.
    for (const auto& [name, body] : ReadUntilAll(*mine, {"UPLOAD_COMPLETED", "RESOURCE_CREATED"}, 3s)) {
      if (name == "UPLOAD_COMPLETED") completed = body;
      if (name == "RESOURCE_CREATED" && body.value("path", "") == "/mydrive/docs") folder = body;
      if (name == "RESOURCE_CREATED" && body.value("path", "") == "/mydrive/docs/note.txt") file = body;
    }
  }
  ASSERT_FALSE(completed.is_null()) << Logs();
  EXPECT_EQ(completed.value("actualPath", ""), "/mydrive/docs/note.txt") << completed.dump();
  EXPECT_FALSE(folder.is_null()) << "the made folder";
  ASSERT_FALSE(file.is_null()) << Logs();
  EXPECT_EQ(file.value("size", 0), 6);
  // Waiting on the completion alone keeps the read going past a stray RESOURCE_CREATED, so both
  // names are checked over the same 2 s.
  for (const auto& [name, body] : ReadUntilAll(*other, {"UPLOAD_COMPLETED"}, 2s)) {
    EXPECT_NE(name, "UPLOAD_COMPLETED") << body.dump();
    EXPECT_NE(name, "RESOURCE_CREATED") << body.dump();
  }
}

}  // namespace
}  // namespace sundrel::cmd
