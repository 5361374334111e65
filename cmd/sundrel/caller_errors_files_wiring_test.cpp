// Requests on drive items that are the caller's mistake, through the whole
// start-up wiring against platformd's stand-ins over a real PostgreSQL:
// each answers the 4xx its neighbouring routes give, and no answer body
// names the drive's root or the service root on the server.
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class CallerErrorsFilesWiringTest : public testing::WiringDrivesTest {
 protected:
  // The item as one route segment; the names here need no escaping but
  // their slashes, escaped twice.
  std::string Item(std::string path, const std::string& below = "") const {
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at)) {
      path.replace(at, 1, "%252F");
    }
    return "/api/v2/drives/" + team_ + "/files/" + path + below;
  }
  static json Pair(const std::string& drive, const std::string& from, const std::string& to) {
    return {{"from", {{"driveId", drive}, {"path", from}}}, {"to", {{"driveId", drive}, {"path", to}}}};
  }
  static vask::http::server::Headers JSONHeaders() {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return h;
  }
};

struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int status;
};

TEST_F(CallerErrorsFilesWiringTest, CallerMistakesOnItemsAnswerTheirFourHundredsWithoutServerPaths) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;

  Write(Shared("team", "/docs/a.txt"), "a");
  Write(Shared("team", "/docs/sub/b.txt"), "b");
  // Links users make over SMB or NFS: one that names itself (a loop) and
  // one through a chain of two that loops.
  fs::create_symlink("loop", Shared("team", "/docs/loop"));
  fs::create_symlink("ring2", Shared("team", "/docs/ring1"));
  fs::create_symlink("ring1", Shared("team", "/docs/ring2"));
  const std::string long_name(300, 'n');

  const std::string trash = "/api/v1/trash-resources/trash/shared/team/";
  std::vector<Case> cases = {
      {"thumbnail of a missing file", "GET", Item("docs/missing.jpg", "/thumbnail"), "", 404},
      {"thumbnail below a file", "GET", Item("docs/a.txt/x.jpg", "/thumbnail"), "", 404},
      {"thumbnail of a 300-byte name", "GET", Item("docs/" + long_name + ".jpg", "/thumbnail"), "", 400},
      // A link that loops is refused as the listing refuses links; the
      // link itself stays an item of its folder.
      {"info of a link loop", "GET", Item("docs/loop"), "", 200},
      {"info below a link loop", "GET", Item("docs/ring1/x"), "", 403},
      {"content of a link loop", "GET", Item("docs/loop", "/content"), "", 403},
      {"activities below a link loop", "GET", Item("docs/ring1/x", "/activities"), "", 403},
      {"info below a file", "GET", Item("docs/a.txt/x"), "", 404},
      {"content below a file", "GET", Item("docs/a.txt/x", "/content"), "", 404},
      {"children below a file", "GET", Item("docs/a.txt/x", "/children"), "", 400},
      {"activities below a file", "GET", Item("docs/a.txt/x", "/activities"), "", 404},
      {"playlist below a file", "GET", Item("docs/a.txt/x.mp4", "/streaming/vod.m3u8"), "", 404},
      {"content of a folder as rar", "GET", Item("docs", "/content?algo=rar"), "", 400},
      {"activities of a 300-byte name", "GET", Item("docs/" + long_name, "/activities"), "", 400},
      {"playlist of a 300-byte name", "GET", Item("docs/" + long_name + ".mp4", "/streaming/vod.m3u8"), "", 400},
      {"media of a 300-byte name", "GET", Item("docs/" + long_name + ".mp4", "/streaming/media.mp4"), "", 400},
      {"name check in a 300-byte name", "POST", Item("docs/" + long_name, "/check-filenames"),
       json{{"filenames", {"a.txt"}}}.dump(), 400},
      {"folder of a 300-byte name", "POST", Item("docs/" + long_name, "?newFolder=true"), "", 400},
      {"copy of a missing source", "POST", "/api/v2/file-batch-operation?action=copy",
       json{{"paths", {Pair(team_, "/docs/missing.txt", "/docs/copy.txt")}}}.dump(), 404},
      {"copy of a source below a file", "POST", "/api/v2/file-batch-operation?action=copy",
       json{{"paths", {Pair(team_, "/docs/a.txt/x", "/docs/copy.txt")}}}.dump(), 404},
      {"move of a folder into itself", "POST", "/api/v2/file-batch-operation?action=move",
       json{{"paths", {Pair(team_, "/docs/sub", "/docs/sub/inner")}}}.dump(), 400},
      {"purge of a name not in the trash", "DELETE", trash + "nothing-here.txt", "", 404},
      {"purge below a name not in the trash", "DELETE", trash + "nothing-here/x.txt", "", 404},
      {"restore of a name not in the trash", "PUT", trash + "nothing-here.txt", "", 404},
      {"archive as rar", "POST", "/api/v1/archives",
       json{{"resourcePath", "/shared/team/docs"}, {"algo", "rar"}}.dump(), 400},
      {"copy whose paths are no list", "POST", "/api/v2/file-batch-operation?action=copy",
       json{{"paths", "not-a-list"}}.dump(), 400},
      {"copy whose items are no list", "POST", "/api/v2/file-batch-operation?action=copy",
       json{{"items", "not-a-list"}}.dump(), 400},
  };
  // A name over 255 bytes on every item route of both versions.
  for (const std::string version : {"v1", "v2"}) {
    const std::string base = "/api/" + version + "/drives/" + team_ + "/files/docs%252F" + long_name;
    for (const auto& [what, method, below] : std::vector<std::array<std::string, 3>>{
             {"info", "GET", ""},
             {"delete", "DELETE", ""},
             {"content", "GET", "/content"},
             {"children", "GET", "/children"},
             {"thumbnail upload", "POST", "/thumbnail"},
             {"restore", "POST", "/restore?snapshotId=none"},
         }) {
      cases.push_back({version + " " + what + " of a 300-byte name", method, base + below, "", 400});
    }
  }


  const std::string drive_root = zdpath::NewSharedDrivePathByName(s_->console.service_paths, "team")->String();
  const std::string service_root = s_->console.service_paths.GetServicePathByStoragePoolID(pool_)->String();
  for (const Case& c : cases) {
    auto r = Send(c.method, c.target, editor_, c.body.empty() ? vask::http::server::Headers{} : JSONHeaders(), c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find(drive_root), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find(service_root), std::string::npos) << c.name << ": " << r.body;
  }
  // Nothing of the refused requests was made or moved.
  EXPECT_TRUE(fs::is_regular_file(Shared("team", "/docs/sub/b.txt")));
  EXPECT_FALSE(fs::exists(Shared("team", "/docs/copy.txt")));
  EXPECT_FALSE(fs::exists(Shared("team", "/docs/sub/inner")));
}

}  // namespace
}  // namespace sundrel::cmd
