// The NFS permission repair as the program wires it: moves of a shared
// drive's folder written by the NFS user widen the folder tree first, an
// NFS-isolated drive is left as it is, and links inside the tree are not
// followed; the NFS family takes its hooks back when it goes. Against
// platformd's stand-ins and a real PostgreSQL, every request over the
// internal server's socket.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/nfs_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NFSRepairWiringTest : public testing::WiringDrivesTest {
 protected:
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // A folder as an NFS client leaves it: owned by the NFS user, 0700, with a
  // 0700 sub-folder of the same owner and a link to a 0700 folder of the
  // NFS user beside it, outside the tree.
  void NFSTree(const std::string& drive, const std::string& name) {
    const uid_t nfs = s_->console.zdc.nfs_user_id;
    const fs::path root = Shared(drive, "/" + name);
    const fs::path outside = Shared(drive, "/" + name + "-target");
    for (const auto& dir : {root, root / "inner", outside}) {
      fs::create_directories(dir);
      ASSERT_EQ(::chown(dir.c_str(), nfs, nfs), 0) << dir;
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0) << dir;
    }
    fs::create_directory_symlink(outside, root / "link");
    ASSERT_EQ(::lchown((root / "link").c_str(), nfs, nfs), 0);
  }
  fs::path Trashed(const std::string& drive, const std::string& rel) const {
    return sundrel::zdpath::NewSharedDrivePathByName(s_->console.service_paths, drive)->GetTrashPath(rel).String();
  }
  vask::http::server::testing::ClientResponse MoveToTrash(const std::string& drive_id, const std::string& name) {
    return Send("DELETE", "/api/v2/drives/" + drive_id + "/files/" + name, manager_);
  }
  vask::http::server::testing::ClientResponse BatchMove(const std::string& drive_id, const std::string& from,
                                                        const std::string& to) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    json pair = {{"from", {{"driveId", drive_id}, {"path", from}}}, {"to", {{"driveId", drive_id}, {"path", to}}}};
    json body = {{"paths", json::array({pair})}};
    return Send("POST", "/api/v2/file-batch-operation?action=move", manager_, h, body.dump());
  }
};

// The drive "team" is shared with NFS clients; "quiet" is NFS-isolated and
// keeps its modes.
TEST_F(NFSRepairWiringTest, MovesOfASharedDriveFolderWidenTheNFSUsersTreeButNotThroughLinks) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const std::string quiet = CreateSharedDrive("quiet", manager_, editor_);
  ASSERT_FALSE(quiet.empty());
  app_->RawDB()->Exec("UPDATE shared_drives SET nfs_isolated = true WHERE id = $1::uuid", {quiet});

  // The routes refuse file operations in an isolated drive; its folders
  // stay where they are, with their modes.
  struct Case {
    std::string name, id;
    int trash_status, move_status;
    fs::path trashed, moved;  // where the folders end up
    unsigned want;
  };
  const Case cases[] = {
      {"team", team_, 200, 200, Trashed("team", "/trashed"), Shared("team", "/done"), 0770u},
      {"quiet", quiet, 403, 403, Shared("quiet", "/trashed"), Shared("quiet", "/moved"), 0700u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NFSTree(c.name, "trashed");
    NFSTree(c.name, "moved");
    if (HasFatalFailure()) return;

    auto trashed = MoveToTrash(c.id, "trashed");
    ASSERT_EQ(trashed.status, c.trash_status) << trashed.body << "\n" << Logs();
    EXPECT_EQ(Mode(c.trashed), c.want);
    EXPECT_EQ(Mode(c.trashed / "inner"), c.want);
    EXPECT_EQ(Mode(Shared(c.name, "/trashed-target")), 0700u) << "the link's target is outside the walk";

    auto moved = BatchMove(c.id, "/moved", "/done");
    ASSERT_EQ(moved.status, c.move_status) << moved.body << "\n" << Logs();
    EXPECT_EQ(Mode(c.moved / "inner"), c.want);
    EXPECT_EQ(Mode(Shared(c.name, "/moved-target")), 0700u) << "the link's target is outside the walk";
    EXPECT_TRUE(fs::is_symlink(c.moved / "link"));
  }
}

// The shared drives outlive the NFS family: once it goes, their change
// subject no longer holds its subscriber (nor, through it, the exports),
// and its pool hook is gone; only the NFS service, which the service
// manager keeps, still has the exports.
TEST_F(NFSRepairWiringTest, TheFamilyTakesItsDriveSubscriberAndPoolHookBackWhenItGoes) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->nfs);
  const auto exports = s_->nfs->ExportsLifetime();
  const std::weak_ptr<const void> service = s_->nfs->SharedService();
  s_->nfs.reset();
  ASSERT_FALSE(service.expired()) << "the service manager keeps the NFS service";
  EXPECT_EQ(exports.use_count(), 1);
}

}  // namespace
}  // namespace sundrel::cmd
