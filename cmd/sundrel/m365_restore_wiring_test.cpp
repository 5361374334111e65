// Restoring a backed-up OneDrive through the start-up wiring: the program's
// own backup loop backs up a drive of platformd's Graph stand-in, a manager
// restores a folder of it over the program's HTTP server, and a manager's
// websocket client hears the restoration go from idle through its progress
// to its end.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/m365_wiring_fixture.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "internal/protect/m365backup/service/service.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class M365RestoreWiringTest : public testing::M365WiringTest {};

TEST_F(M365RestoreWiringTest, AManagerRestoresAFolderAndHearsItsProgress) {
  if (!StartService()) return;
  const auto ed = AddAccount("ed", false, false);
  const auto mona = AddAccount("mona", false, true);

  // A user whose drive holds a folder of 30 files, backed up once.
  AddTenantWithUser();
  const json tree = Control("POST", "/tenants/tenant-1/drives/drive-u1/tree",
                            {{"folders", 1}, {"filesPerFolder", 30}, {"size", 200}});
  std::string folder_id;
  for (const auto& it : tree.value("items", json::array())) {
    if (it.value("name", "") == "folder-0") folder_id = it.value("id", "");
  }
  ASSERT_FALSE(folder_id.empty()) << tree.dump();
  const std::string task_id = BackUpOnce(mona);
  ASSERT_FALSE(task_id.empty());

  auto client = testing::DialClientEvents(app_->InternalAddr(), mona);
  ASSERT_TRUE(Eventually([&] { return !app_->InternalWebsocketServer().Clients().empty(); }, 10s));
  // Every upload takes a while at the stand-in, so that the restoration
  // lasts past two progress writes (every 5 s).
  Control("POST", "/faults", {{"method", "PUT"}, {"path", "*:/content"}, {"kind", "delay"}, {"count", 100},
                              {"delayMs", 4500}});

  const std::string restorations = "/api/v2/m365-backup/tasks/" + task_id + "/onedrive/restorations";
  const json body = {{"sourceEmail", "ann@one.example"}, {"targetEmail", "ann@one.example"}, {"version", "1"},
                     {"itemIds", {folder_id}}, {"restorePath", "Restored"}};
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  EXPECT_EQ(Send("POST", restorations, ed, h, body.dump()).status, 403) << "managers only";
  auto made = Send("POST", restorations, mona, h, body.dump());
  ASSERT_EQ(made.status, 201) << made.body << Logs();
  const std::string id = json::parse(made.body)["id"];

  auto events = testing::ReadClientEvents(*client, 60s, [&](const std::vector<testing::ClientEvent>& got) {
    return got.back().first == "M365_RESTORE_ONEDRIVE_SUCCESSFUL" || got.back().first == "M365_RESTORE_ONEDRIVE_FAILED";
  });
  std::vector<std::string> names;
  std::vector<int> counts;
  for (const auto& [name, payload] : events) {
    if (!name.starts_with("M365_RESTORE_ONEDRIVE_") || payload.value("id", "") != id) continue;
    names.push_back(name);
    if (name == "M365_RESTORE_ONEDRIVE_IN_PROGRESS" && payload.value("restoredCount", 0) > 0) {
      counts.push_back(payload.value("restoredCount", 0));
    }
    EXPECT_EQ(payload.value("taskId", ""), task_id);
    EXPECT_EQ(payload.value("type", ""), "single-item");
    EXPECT_EQ(payload.value("fileName", ""), "folder-0");
    EXPECT_EQ(payload.value("userName", ""), "Ann");
    EXPECT_EQ(payload.value("totalCount", 0), 31);
  }
  ASSERT_GE(names.size(), 3u) << Logs();
  EXPECT_EQ(names.front(), "M365_RESTORE_ONEDRIVE_IDLE");
  EXPECT_EQ(names[1], "M365_RESTORE_ONEDRIVE_IN_PROGRESS");
  EXPECT_EQ(names.back(), "M365_RESTORE_ONEDRIVE_SUCCESSFUL");
  ASSERT_GE(counts.size(), 2u) << "progress seen: " << counts.size();
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_LT(counts.front(), counts.back());

  // The list shows the end as the clients heard it.
  auto listed = Send("GET", restorations + "?includeScope=true", mona);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json list = json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "succeeded");
  EXPECT_EQ(list[0]["progress"], (json{{"totalItems", 31}, {"processedItems", 31}, {"failedItems", 0}}));
  EXPECT_EQ(list[0]["scope"]["fileName"], "folder-0");
  EXPECT_EQ(Send("GET", restorations, ed).status, 403);
  auto errors = Send("GET", restorations + "/" + id + "/errors", mona);
  EXPECT_EQ(errors.status, 404);
  // The pool got the folder of the restorations' error logs when it became ready.
  const std::filesystem::path logs = s_->m365->Backup().RestoreErrorLogFolder(pool_);
  EXPECT_TRUE(std::filesystem::is_directory(logs)) << Logs();

  // Deleting the task ends its running restoration first; the task's
  // folder stays gone.
  auto running = Send("POST", restorations, mona, h, body.dump());
  ASSERT_EQ(running.status, 201) << running.body;
  const std::string second = json::parse(running.body)["id"];
  auto started = testing::ReadClientEvents(*client, 30s, [&](const std::vector<testing::ClientEvent>& got) {
    return got.back().first == "M365_RESTORE_ONEDRIVE_IN_PROGRESS" && got.back().second.value("id", "") == second;
  });
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(Send("DELETE", "/api/v2/m365-backup/tasks/" + task_id, mona).status, 204) << Logs();
  auto ended = testing::ReadClientEvents(*client, 10s, [&](const std::vector<testing::ClientEvent>& got) {
    return got.back().first == "M365_RESTORE_ONEDRIVE_CANCELLED";
  });
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().first, "M365_RESTORE_ONEDRIVE_CANCELLED");
  EXPECT_EQ(ended.back().second.value("id", ""), second);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(logs.parent_path() / "tasks" / task_id));
  EXPECT_EQ(Send("GET", restorations, mona).status, 404);
}

}  // namespace
}  // namespace sundrel::cmd
