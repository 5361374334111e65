/*
 * Exercises the path getters, the conversions, the metadata setting, the pool hook and the removal
 * against a fake pool database. The fixture gives each test its own temporary folder and resets
 * the process-wide metadata name, so the tests do not depend on their order. Tests that touch the
 * disk work below that folder, while the conversion test uses made-up paths.
 */
#include "internal/snapshot/path/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/zdpath/service_path.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::snapshot::path {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

// Knows two drives in different pools, alice in poolA and team in poolB, so a path built from the
// wrong pool shows up in the comparison. Other names throw NotFound, as do these two once gone is
// set.
class PoolsDB : public zdpath::ServicePathDB {
 public:
  bool gone = false;  // every drive forgotten
  std::string GetStoragePoolIDByPersonalDriveUsername(const std::string& u) override {
    if (u == "alice" && !gone) return "poolA";
    throw vask::errors::NotFound("no personal drive");
  }
  std::string GetStoragePoolIDByPolicyName(const std::string&) override { return "poolA"; }
  std::string GetStoragePoolIDBySharedDriveName(const std::string& n) override {
    if (n == "team" && !gone) return "poolB";
    throw vask::errors::NotFound("no shared drive");
  }
};

class SnapshotPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/snapshot-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves links in the temporary path, so expected strings and the removal's link checks
    // start from a real folder.
    root_ = fs::canonical(tmpl);
    UseVolumeDir((root_ / "volume").string());
    // The name outlives a test, and MetadataDirMustBeAPlainName changes it, so it is set again
    // before each one.
    SetMetadataDir(".snapshot_metadata");
  }
  // Exchanges the helper inside paths_, so a test can move to another volume folder while
  // references to paths_ stay valid.
  void UseVolumeDir(const std::string& dir) {
    auto helper = std::make_shared<zdpath::ServicePathHelper>(
        pools_, zdpath::NewMultiPoolVolumePaths(dir),
        [] { return std::string("poolA"); });
    paths_.Exchange(helper);
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Srv(const char* pool) const { return (root_ / "volume" / pool / ".srv/.sundrel").string(); }

  fs::path root_;
  std::shared_ptr<PoolsDB> pools_ = std::make_shared<PoolsDB>();
  zdpath::ServicePaths paths_;
};

// Checks the layout for both drive kinds: thumbnails and streaming keep ".snapshot" below their
// own folder, while metadata leaves it out.
TEST_F(SnapshotPathTest, PersonalAndSharedFolders) {
  std::string id = Uuid::NewRandom().String();
  auto p = NewSnapshotPath(paths_, model::drivepath::NewPathHelperFromMyDriveSnapshot(paths_, "alice", id, "/"));
  std::string a = Srv("poolA");
  EXPECT_EQ(p.SnapshotDriveFullPath(), a + "/.snapshot/homes/alice/" + id);
  EXPECT_EQ(p.SnapshotThumbnailDirFullPath(), a + "/.thumbnails/.snapshot/homes/alice/" + id);
  EXPECT_EQ(p.SnapshotStreamingDirFullPath(), a + "/.streaming/.snapshot/homes/alice/" + id);
  EXPECT_EQ(p.SnapshotMetadataDirFullPath(), a + "/.snapshot_metadata/homes/alice/" + id);
  EXPECT_EQ(p.SnapshotMetadataFileFullPath(), a + "/.snapshot_metadata/homes/alice/" + id + "/meta.json");

  // A helper of the live drive turned into one of its snapshots.
  auto s = NewSnapshotPath(paths_, model::drivepath::NewPathHelperFromSharedDrive(paths_, "team", "/x").ToSnapshotPath(id));
  std::string b = Srv("poolB");
  EXPECT_EQ(s.SnapshotDriveFullPath(), b + "/.snapshot/team/" + id);
  EXPECT_EQ(s.SnapshotThumbnailDirFullPath(), b + "/.thumbnails/.snapshot/team/" + id);
  EXPECT_EQ(s.SnapshotMetadataFileFullPath(), b + "/.snapshot_metadata/team/" + id + "/meta.json");
}

// Each helper is built while the drives exist and used after they are gone. The "invalid path"
// cases thus also show that location and id are checked before the drive is resolved, since
// resolving would give the "to drive file path" text.
TEST_F(SnapshotPathTest, RefusedHelpers) {
  std::string id = Uuid::NewRandom().String();
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    // A function rather than a finished helper, so that the loop decides when it is built relative
    // to gone.
    std::function<model::drivepath::PathHelper()> helper;
    std::string want;
  } cases[] = {
      {"live drive", [this] { return model::drivepath::NewPathHelperFromMyDrive(paths_, "alice", "/"); }, "invalid path"},
      {"snapshot root",
       [this] { return model::drivepath::NewPathHelper(paths_, "/volume1/.srv/.sundrel", "alice", "/snapshot/mydrive"); },
       "invalid path"},
      {"id not a uuid", [this] { return model::drivepath::NewPathHelperFromMyDriveSnapshot(paths_, "alice", "daily", "/"); },
       "invalid path"},
      {"id not canonical", [&] { return model::drivepath::NewPathHelperFromMyDriveSnapshot(paths_, "alice", upper, "/"); },
       "invalid path"},
      {"drive gone", [&] { return model::drivepath::NewPathHelperFromMyDriveSnapshot(paths_, "alice", id, "/"); },
       "to drive file path: create personal drive path failed"},
      {"shared drive gone", [&] { return model::drivepath::NewPathHelperFromSharedDriveSnapshot(paths_, "team", id, "/"); },
       "to drive file path: create shared drive path failed"},
  };
  for (const auto& c : cases) {
    // The previous round left this true, and building the next helper may need the drive lookup.
    pools_->gone = false;
    auto helper = c.helper();
    pools_->gone = true;  // the drive goes between the request and the paths
    try {
      NewSnapshotPath(paths_, helper);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const vask::errors::Error& e) {
      // rfind with position 0 tests for a prefix, so whatever cause follows the expected text does
      // not matter.
      EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << c.name << ": " << e.what();
    }
  }
}

TEST_F(SnapshotPathTest, Conversions) {
  // Conversions parse paths and never look at the disk.
  UseVolumeDir("/volume");
  // Hides the fixture's Srv, which would give paths below the temporary folder instead of
  // "/volume".
  auto Srv = [](const char* pool) { return std::string("/volume/") + pool + "/.srv/.sundrel"; };
  std::string a = Srv("poolA");
  std::string id = Uuid::NewRandom().String();
  // The path points to a file inside the snapshot; what comes back is the live drive's folder,
  // without ".snapshot", the id or "/.data/f.txt".
  auto [drive, got] = SnapshotDrivePathToDrivePathAndID(paths_, a + "/.snapshot/homes/alice/" + id + "/.data/f.txt");
  EXPECT_EQ(drive, a + "/homes/alice");
  EXPECT_EQ(got.String(), id);
  auto [sdrive, sid] = SnapshotDrivePathToDrivePathAndID(paths_, Srv("poolB") + "/.snapshot/team/" + id);
  EXPECT_EQ(sdrive, Srv("poolB") + "/team");
  EXPECT_EQ(sid.String(), id);

  // In order: a live path, a snapshot folder whose name is no UUID, a snapshot root without an id,
  // and a path outside the pools. The first three do lie in a pool, so parsing alone is not enough
  // to accept a path.
  for (std::string bad : {a + "/homes/alice/.data/f.txt", a + "/.snapshot/homes/alice/daily/.data",
                          a + "/.snapshot/homes/alice", std::string("/elsewhere/x")}) {
    try {
      SnapshotDrivePathToDrivePathAndID(paths_, bad);
      ADD_FAILURE() << bad;
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), "not snapshot drive path") << bad;
    }
  }
  EXPECT_EQ(DrivePathToRootSnapshotDrivePath(paths_, a + "/homes/alice/.data/x"), a + "/.snapshot/homes/alice");
  EXPECT_EQ(DrivePathToRootSnapshotDrivePath(paths_, Srv("poolB") + "/team/.data"), Srv("poolB") + "/.snapshot/team");
  EXPECT_THROW(DrivePathToRootSnapshotDrivePath(paths_, "/elsewhere/x"), vask::errors::Error);
}

// SetUp has stored a valid name, so the empty results in the first round also prove that a refused
// name clears the earlier one.
TEST_F(SnapshotPathTest, MetadataDirMustBeAPlainName) {
  std::string id = Uuid::NewRandom().String();
  for (std::string bad : {"", ".", "..", "a/b", "/volume1/.srv/.sundrel/snapshot-metadata"}) {
    vask::logger::testing::LogCapture log;
    EXPECT_FALSE(SetMetadataDir(bad, log.Logger())) << bad;
    EXPECT_EQ(log.Count("snapshot.metadataDir"), 1) << bad;
    // Building the SnapshotPath still succeeds without a metadata name; just the two metadata
    // getters turn empty.
    auto p = NewSnapshotPath(paths_, model::drivepath::NewPathHelperFromMyDriveSnapshot(paths_, "alice", id, "/"));
    EXPECT_FALSE(p.SnapshotMetadataDirFullPath()) << bad;
    EXPECT_FALSE(p.SnapshotMetadataFileFullPath()) << bad;
  }
  EXPECT_TRUE(SetMetadataDir(".meta"));
  EXPECT_EQ(MetadataDir(), ".meta");
}

TEST_F(SnapshotPathTest, PoolReadyHookCreatesTheMetadataFolder) {
  vask::logger::testing::LogCapture log;
  // Declared before the manager and the hook, which keep a pointer to it, so it is destroyed after
  // them.
  const zdpath::ServicePaths paths(std::make_shared<zdpath::ServicePathHelper>(
      pools_, zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()), [] { return std::string("poolA"); }));
  ConfigManager m(log.Logger(), paths);
  auto hook = m.OnStoragePoolReady();
  // Nothing exists below root_ yet, so this call has to create the volume and service folders as
  // well.
  hook(vask::ctx::Background(), "poolA", "/volume/poolA", "fullyOperational");
  fs::path dir = fs::path(Srv("poolA")) / ".snapshot_metadata";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits. A usual
  // umask such as 022 takes nothing from 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Present already: left as it is, contents and mode included.
  ::chmod(dir.c_str(), 0750);
  std::ofstream(dir / "keep") << "x";
  // The hook ignores mount point and status, so empty strings do here.
  hook(vask::ctx::Background(), "poolA", "", "");
  EXPECT_TRUE(fs::exists(dir / "keep"));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // 0750 differs from the 0700 given at creation, so a second call that reset the mode would be
  // noticed.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(log.Lines().empty());

  // A file where the folder should be: logged, nothing else.
  fs::create_directories(Srv("poolB"));
  std::ofstream(fs::path(Srv("poolB")) / ".snapshot_metadata") << "x";
  // mkdir reports EEXIST for the file and the lstat check then refuses it. The call must return
  // normally, as the hook logs failures instead of throwing.
  hook(vask::ctx::Background(), "poolB", "", "");
  EXPECT_EQ(log.Count("failed to create snapshot metadata dir for storage pool poolB"), 1);
}

TEST_F(SnapshotPathTest, RemoveAllBeneathNeverFollowsLinks) {
  fs::path srv = Srv("poolA");
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "x";
  fs::path thumbs = srv / ".thumbnails/.snapshot/homes/alice/s1";
  fs::create_directories(thumbs / "sub");
  std::ofstream(thumbs / "sub/a.jpg") << "x";
  fs::create_directory_symlink(outside, thumbs / "link");
  RemoveAllBeneath(srv, thumbs.string());
  // symlink_status does not follow links, so a dangling link left in this place would still count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(thumbs)));
  EXPECT_TRUE(fs::exists(outside / "precious"));

  // A parent swapped for a link to the outside is not followed.
  fs::remove_all(srv / ".streaming");
  fs::create_directories(srv / ".streaming/.snapshot/homes");
  fs::create_directory_symlink(outside, srv / ".streaming/.snapshot/homes/alice");
  // "alice" is the link and a parent of the target, so opening the parent fails with an error
  // other than ENOENT, which RemoveAllBeneath passes on.
  EXPECT_THROW(RemoveAllBeneath(srv, (srv / ".streaming/.snapshot/homes/alice/precious").string()),
               vask::errors::Error);
  EXPECT_TRUE(fs::exists(outside / "precious"));

  // Nothing there, and a folder outside the root.
  EXPECT_NO_THROW(RemoveAllBeneath(srv, (srv / ".thumbnails/none/s2").string()));
  // Relative to srv this is "../../../../outside", which the text check refuses before anything is
  // opened.
  EXPECT_THROW(RemoveAllBeneath(srv, outside.string()), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::snapshot::path
