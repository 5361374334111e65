// A caller's mistakes on the Microsoft 365 backup routes through the
// start-up wiring, over a backup the program's loop made from platformd's
// Graph stand-in: each answers the 4xx its sibling routes give for the same
// mistake, and the deletions that succeed for what names nothing keep
// answering 204.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_wiring_fixture.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class CallerErrorsM365WiringTest : public testing::M365WiringTest {};

TEST_F(CallerErrorsM365WiringTest, EachMistakeAnswersWhatItsSiblingsAnswer) {
  if (!StartService()) return;
  const auto mona = AddAccount("mona", false, true);
  AddTenantWithUser();
  const std::string doc =
      Control("POST", "/tenants/tenant-1/drives/drive-u1/items", {{"name", "a.txt"}, {"content", "hi"}}).value("id", "");
  ASSERT_FALSE(doc.empty());
  const std::string task_id = BackUpOnce(mona);
  ASSERT_FALSE(task_id.empty());

  const std::string m365 = "/api/v2/m365-backup";
  const std::string task = m365 + "/tasks/" + task_id;
  const std::string files = task + "/users/u1/onedrive/versions/1/files/";
  const std::string restorations = task + "/onedrive/restorations";
  const std::string unknown = "3c6e0b8a-9c2f-4d1e-8a7b-5f4e3d2c1b0a";
  const json restore_body = {{"sourceEmail", "ann@one.example"}, {"targetEmail", "ann@one.example"},
                             {"version", "1"},
                             {"itemIds", {doc}},
                             {"conflictResolution", "skip"}};
  struct Row {
    const char* name;
    std::string method, target, body;
    int status;
  };
  const std::vector<Row> rows = {
      // An item the version does not hold, as its info answers it.
      {"info of an item not held", "GET", files + "no-such-item", "", 404},
      {"content of an item not held", "GET", files + "no-such-item/content", "", 404},
      {"thumbnail of an item not held", "GET", files + "no-such-item/thumbnail", "", 404},
      {"preview of an item not held", "GET", files + "no-such-item/preview", "", 404},
      {"playlist of an item not held", "GET", files + "no-such-item/streaming/vod.m3u8", "", 404},
      {"media of an item not held", "GET", files + "no-such-item/streaming/media.mp4", "", 404},
      // A folder has no content, as it has no thumbnail or preview.
      {"content of the root folder", "GET", files + "root/content", "", 404},
      {"thumbnail of the root folder", "GET", files + "root/thumbnail", "", 404},
      // A malformed id names no task and no restoration, as a well-formed
      // unknown one does.
      {"task of an unknown id", "GET", m365 + "/tasks/" + unknown, "", 404},
      {"task of a malformed id", "GET", m365 + "/tasks/not-a-uuid", "", 404},
      {"restorations of an unknown task", "GET", m365 + "/tasks/" + unknown + "/onedrive/restorations", "", 404},
      {"restorations of a malformed task id", "GET", m365 + "/tasks/not-a-uuid/onedrive/restorations", "", 404},
      {"restoration in an unknown task", "POST", m365 + "/tasks/" + unknown + "/onedrive/restorations",
       restore_body.dump(), 404},
      {"restoration in a malformed task id", "POST", m365 + "/tasks/not-a-uuid/onedrive/restorations",
       restore_body.dump(), 404},
      {"cancel of an unknown restoration", "PATCH", restorations + "/" + unknown, "", 404},
      {"cancel of a malformed restoration id", "PATCH", restorations + "/not-a-uuid", "", 404},
      {"errors of an unknown restoration", "GET", restorations + "/" + unknown + "/errors", "", 404},
      {"errors of a malformed restoration id", "GET", restorations + "/not-a-uuid/errors", "", 404},
      {"cancel in a malformed task id", "PATCH", m365 + "/tasks/not-a-uuid/onedrive/restorations/" + unknown, "",
       404},
      {"errors in a malformed task id", "GET", m365 + "/tasks/not-a-uuid/onedrive/restorations/" + unknown + "/errors",
       "", 404},
      // Deletions the backup's design makes succeed for what names nothing.
      {"delete of an unknown tenant", "DELETE", m365 + "/tenants/no-such-tenant", "", 204},
      {"delete of an unknown lock", "DELETE", task + "/protection/locks/" + unknown, "", 204},
      {"delete of a malformed lock id", "DELETE", task + "/protection/locks/not-a-uuid", "", 204},
      {"delete of the locks of an unknown task", "DELETE", m365 + "/tasks/" + unknown + "/protection/locks", "", 204},
      {"delete of the locks of a malformed task id", "DELETE", m365 + "/tasks/not-a-uuid/protection/locks", "", 204},
      {"delete of an unknown user's data", "DELETE", task + "/users/no-such-user/delete-data", "", 204},
      {"delete of user data in an unknown task", "DELETE", m365 + "/tasks/" + unknown + "/users/u1/delete-data", "",
       404},
      {"delete of user data in a malformed task id", "DELETE", m365 + "/tasks/not-a-uuid/users/u1/delete-data", "",
       404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = row.body.empty() ? Send(row.method, row.target, mona)
                              : JSON(row.method, row.target, mona, json::parse(row.body));
    EXPECT_EQ(r.status, row.status) << r.body;
  }
  if (HasFailure()) ADD_FAILURE() << Logs();
}

}  // namespace
}  // namespace sundrel::cmd
