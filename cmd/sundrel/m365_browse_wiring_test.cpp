// Browsing a backed-up OneDrive through the start-up wiring: the Graph
// stand-in of platformd holds a user's drive, the program's own backup loop
// backs it up into a task on the owner's pool, and a manager browses it over
// the program's HTTP server (others are refused).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_wiring_fixture.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class M365BrowseWiringTest : public testing::M365WiringTest {};

TEST_F(M365BrowseWiringTest, AManagerBrowsesABackupTheLoopMade) {
  if (!StartService()) return;
  const auto ed = AddAccount("ed", false, false);
  const auto mona = AddAccount("mona", false, true);

  // The tenant at the stand-in, a user with a drive of two folders and a
  // file, backed up once.
  AddTenantWithUser();
  Control("POST", "/tenants/tenant-1/drives/drive-u1/tree", {{"folders", 2}, {"filesPerFolder", 3}, {"size", 500}});
  const json made = Control("POST", "/tenants/tenant-1/drives/drive-u1/items", {{"name", "notes.txt"}, {"content", "hi"}});
  const std::string file_id = made.value("id", "");
  ASSERT_FALSE(file_id.empty()) << made.dump();
  const std::string task_id = BackUpOnce(mona);
  ASSERT_FALSE(task_id.empty());

  const std::string base = "/api/v2/m365-backup/tasks/" + task_id + "/users/u1/onedrive";
  EXPECT_EQ(Send("GET", base, ed).status, 403) << "managers only";
  auto info = Send("GET", base, mona);
  ASSERT_EQ(info.status, 200) << info.body;
  const json i = json::parse(info.body);
  EXPECT_EQ(i["displayName"], "Ann");
  ASSERT_EQ(i["versions"].size(), 1u);
  EXPECT_EQ(i["versions"][0]["version"], "1");

  auto listed = Send("GET", base + "/versions/1/files?limit=2", mona);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json page = json::parse(listed.body);
  ASSERT_EQ(page["files"].size(), 2u);
  EXPECT_EQ(page["files"][0]["name"], "folder-0");
  EXPECT_FALSE(page["nextToken"].get<std::string>().empty());
  auto rest = Send("GET", base + "/versions/1/files?nextToken=" + page["nextToken"].get<std::string>(), mona);
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(json::parse(rest.body)["files"][0]["name"], "notes.txt");

  auto item = Send("GET", base + "/versions/1/files/" + file_id, mona);
  ASSERT_EQ(item.status, 200) << item.body;
  EXPECT_EQ(json::parse(item.body)["fullpath"], "/notes.txt");
  EXPECT_EQ(json::parse(item.body)["parentIds"], json{file_id});
  EXPECT_EQ(Send("GET", "/api/v2/m365-backup/tasks/" + task_id + "/users/nobody/onedrive", mona).status, 404);

  auto versions = Send("GET", "/api/v2/m365-backup/users/u1/versions", mona);
  ASSERT_EQ(versions.status, 200) << versions.body;
  EXPECT_EQ(json::parse(versions.body)["versions"][0]["taskName"], "daily");
  EXPECT_EQ(Send("GET", "/api/v2/m365-backup/users/u1/onedrive/versions", ed).status, 403);
}

}  // namespace
}  // namespace sundrel::cmd
