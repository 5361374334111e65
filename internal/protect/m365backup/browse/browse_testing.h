#pragma once

// Test support for browsing: a user's OneDrive at the Graph stand-in (three
// folders of six files, two files in the root), backed up by the service's
// own loop as version 1, then once more as version 2 after one root file
// was deleted.

#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/service/loop_testing.h"

namespace sundrel::protect::m365backup::browse::testing {

using service::testing::Eventually;

class BrowseTest : public service::testing::BackupLoopTest {
 protected:
  static constexpr const char* kUser = "u1";
  static constexpr const char* kDrive = "drive-u1";

  // Makes the drive and both versions; ids by name in `ids`.
  void BackUpTwice() {
    AddUser(kUser, 0);
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/tree", store::testing::kTenant, kDrive),
                                     nlohmann::json{{"folders", 3}, {"filesPerFolder", 6}, {"size", 1000}, {"seed", 5}}.dump());
    ASSERT_EQ(st, 200) << out.dump();
    for (const auto& it : out["items"]) ids[it["name"].get<std::string>()] = it["id"].get<std::string>();
    for (const auto& [name, content] : std::map<std::string, std::string>{{"keep.txt", kKeep}, {"gone.txt", "gone"}}) {
      auto [s2, o2] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items", store::testing::kTenant, kDrive),
                                      nlohmann::json{{"name", name}, {"content", content}}.dump());
      ASSERT_EQ(s2, 200) << o2.dump();
      ids[name] = o2["id"].get<std::string>();
    }
    task = Ready();
    auto t = svc->OpenTask(task.id);
    t->TriggerBackup();
    ASSERT_TRUE(Eventually([&] { return State(task, kUser).latest_version == 1 && Finished(task, kUser); }));
    ASSERT_EQ(State(task, kUser).status, model::Status::kSucceeded) << State(task, kUser).last_error;
    auto [s3, o3] = standin.Control(
        "POST", fmt::format("/tenants/{}/drives/{}/items/{}/delete", store::testing::kTenant, kDrive, ids["gone.txt"]),
        "{}");
    ASSERT_EQ(s3, 200) << o3.dump();
    t->TriggerBackup();
    ASSERT_TRUE(Eventually([&] { return State(task, kUser).latest_version == 2 && Finished(task, kUser); }));
    ASSERT_EQ(State(task, kUser).status, model::Status::kSucceeded) << State(task, kUser).last_error;
  }

  static constexpr const char* kKeep =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz"
      "the bytes of keep.txt";
  model::M365BackupTask task;
  std::map<std::string, std::string> ids;
};

}  // namespace sundrel::protect::m365backup::browse::testing
