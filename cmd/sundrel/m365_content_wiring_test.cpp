// The bytes of a backed-up OneDrive through the start-up wiring: a backup
// the program's loop made from platformd's Graph stand-in, downloaded and
// previewed by a manager over the program's HTTP server behind the route
// table's guards (others are refused).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_wiring_fixture.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class M365ContentWiringTest : public testing::M365WiringTest {};

TEST_F(M365ContentWiringTest, AManagerDownloadsAndPreviewsWhatTheLoopBackedUp) {
  if (!StartService()) return;
  const auto ed = AddAccount("ed", false, false);
  const auto mona = AddAccount("mona", false, true);
  AddTenantWithUser();
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += std::to_string(i) + ",";
  text.resize(1000);
  const std::string doc = Control("POST", "/tenants/tenant-1/drives/drive-u1/items",
                                  {{"name", "My File.docx"}, {"content", text}}).value("id", "");
  const std::string page = Control("POST", "/tenants/tenant-1/drives/drive-u1/items",
                                   {{"name", "page.html"}, {"content", "<html><script>alert(1)</script></html>"}})
                               .value("id", "");
  ASSERT_FALSE(doc.empty() || page.empty());
  const std::string task_id = BackUpOnce(mona);
  ASSERT_FALSE(task_id.empty());

  const std::string files = "/api/v2/m365-backup/tasks/" + task_id + "/users/u1/onedrive/versions/1/files/";
  EXPECT_EQ(Send("GET", files + doc + "/content", ed).status, 403) << "managers only";
  vask::http::server::Headers range;
  range.Set("Range", "bytes=100-199");
  auto part = Send("GET", files + doc + "/content", mona, range);
  ASSERT_EQ(part.status, 206) << part.body << Logs();
  EXPECT_EQ(part.body, text.substr(100, 100));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(part.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''My%20File.docx");
  range.Set("Range", "bytes=2000-");
  EXPECT_EQ(Send("GET", files + doc + "/content", mona, range).status, 416);

  auto preview = Send("GET", files + page + "/preview", mona);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(preview.headers.Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(preview.headers.Get("X-Content-Type-Options"), "nosniff");

  auto thumb = Send("GET", files + doc + "/thumbnail", mona);
  EXPECT_EQ(thumb.status, 404) << thumb.body;
  // A dot-dot item is cleaned out of the path by the router before any handler.
  EXPECT_NE(Send("GET", files + "%2e%2e/content", mona).status / 100, 2);
}

}  // namespace
}  // namespace sundrel::cmd
