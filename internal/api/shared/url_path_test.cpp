/*
 * Checks the URL form of drive file paths in both directions, mostly with tables of rows. Small
 * helpers build the drives from one set of service paths, both as input and as the source of
 * expected values, and a fake registry answers the lookup by drive id. The rows cover written
 * URLs, parsed paths, refusal texts and paths with ".." that must stay below the drive's root.
 */
#include "internal/api/shared/url_path.h"

#include <gtest/gtest.h>

#include "internal/drives/drive.h"
#include "vask/errors/error.h"

namespace sundrel::api::shared {
namespace {

// A USB volume's id.
const std::string kVolume = "0b9c3c5e-1111-4222-8333-944455556666";

// The service paths handed to the parser: the legacy layout (/srv/.sundrel).
const zdpath::ServicePaths& Paths() {
  // Static because callers get a reference that must stay valid after the call returns.
  static const zdpath::ServicePaths paths;
  return paths;
}

zdpath::DrivePathPtr Team() { return zdpath::NewSharedDrivePathByName(Paths(), "Team"); }
zdpath::DrivePathPtr Ada() { return zdpath::NewPersonalDrivePathByName(Paths(), "ada"); }
zdpath::DrivePathPtr Usb() { return zdpath::NewUSBDrivePath(Paths(), kVolume); }
// URLs carry the drive id converted from the volume's id, so expected URLs are built with this and
// not with kVolume.
std::string UsbID() { return drives::USBVolumeUUIDToDriveID(kVolume).String(); }

DrivePathByID Registry() {
  return [](const std::string& id) -> zdpath::DrivePathPtr {
    if (id == UsbID()) return Usb();
    // An unknown id throws a not-found error, which lets the refusal table check that ParseURLPath
    // turns it into one of kind invalid.
    throw vask::errors::NotFound("record not found");
  };
}

// The kind is checked here, so the tables list texts only. An exception of another type is not
// caught and fails the test.
std::string ParseError(std::string_view url) {
  try {
    ParseURLPath(Paths(), "ada", url, Registry());
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << url;
    return e.what();
  }
  // Equals no expected text, so a URL that is accepted by mistake fails its row.
  return "(parsed)";
}

TEST(ToURLPath, NamesTheDriveTheRootAndTheSnapshot) {
  auto snap = zdpath::NewSharedDrivePathByName(Paths(), "Team");
  // The id is set on the drive before a file path is made from it, because ToURLPath reads it from
  // the path's drive.
  snap->SetSnapshotID("snap-1");
  auto snap_trash = zdpath::NewSharedDrivePathByName(Paths(), "Team");
  snap_trash->SetSnapshotID("snap-1");
  struct Row {
    zdpath::DriveFilePath path;
    std::string want;
  };
  const Row rows[] = {
      {Team()->GetDataPath("/docs/a.txt"), "/shared/Team/docs/a.txt"},
      {Team()->GetDataPath("/"), "/shared/Team"},
      {Team()->GetTrashPath("/docs/a.txt"), "/trash/shared/Team/docs/a.txt"},
      {Ada()->GetDataPath("/a.txt"), "/mydrive/a.txt"},
      {Ada()->GetTrashPath("a.txt"), "/trash/mydrive/a.txt"},
      {snap->GetDataPath("/a.txt"), "/snapshot/shared/Team/snap-1/a.txt"},
      {snap_trash->GetTrashPath("/a.txt"), "/snapshot/trash/shared/Team/snap-1/a.txt"},
      {Usb()->GetDataPath("/a.txt"), "/drives/" + UsbID() + "/files/a.txt"},
  };
  for (const auto& r : rows) EXPECT_EQ(ToURLPath(r.path), r.want);
}

TEST(ParseURLPath, GivesTheDriveFilePathOfEveryForm) {
  struct Row {
    std::string url;
    std::string want_os_path;
    bool trash;
    std::string snapshot;
  };
  const Row rows[] = {
      {"/mydrive/a.txt", Ada()->GetDataPath("/a.txt").String(), false, ""},
      {"/shared/Team/docs//./a.txt", Team()->GetDataPath("/docs/a.txt").String(), false, ""},
      {"/trash/shared/Team/docs/a.txt", Team()->GetTrashPath("/docs/a.txt").String(), true, ""},
      {"/shared/Team", Team()->GetDataPath("/").String(), false, ""},
      {"/drives/" + UsbID() + "/files/a.txt", Usb()->GetDataPath("/a.txt").String(), false, ""},
      {"/snapshot/shared/Team/snap-1/a.txt", "", false, "snap-1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto got = ParseURLPath(Paths(), "ada", r.url, Registry());
    // The snapshot row leaves want_os_path empty to skip this comparison; its id and its URL are
    // checked instead.
    if (!r.want_os_path.empty()) {
      EXPECT_EQ(got.String(), r.want_os_path);
    }
    EXPECT_EQ(got.IsTrash(), r.trash);
    EXPECT_EQ(got.SnapshotID(), r.snapshot);
    // What ToURLPath writes for these, ParseURLPath reads back.
    if (r.url != "/shared/Team/docs//./a.txt") {
      EXPECT_EQ(ToURLPath(got), r.url);
    }
  }
}

TEST(ParseURLPath, RefusesMalformedPathsWithTheirTexts) {
  struct Row {
    std::string url;
    std::string want;
  };
  // Some rows depend on the cutting order: a bare drive id leaves an empty segment where "files"
  // must stand, and "trash" after "snapshot" is read as a drive type.
  const Row rows[] = {
      {"", "empty url path"},
      {"/", "empty url path"},
      {"///", "empty url path"},
      {"/shared/", "missing shared drive name"},
      {"/drives/", "missing drive id"},
      {"/drives/" + UsbID() + "/x/a", "unexpected segment after drive id"},
      {"/drives/" + UsbID(), "unexpected segment after drive id"},
      {"/drives/6e3f8c1a-0000-4000-8000-000000000000/files/a", "get drive failed"},
      {"/snapshot/shared/Team", "missing snapshot id"},
      {"/snapshot/trash/shared/Team/snap-1/a.txt", "invalid drive type"},
      {"/home/a", "invalid drive type"},
      {"/Shared/Team/a", "invalid drive type"},
      // Names that are no single path element never become a drive.
      {"/shared/../mydrive/a", "get drive path failed"},
      {"/snapshot/shared/Team/../a", "invalid snapshot id"},
  };
  for (const auto& r : rows) EXPECT_EQ(ParseError(r.url), r.want) << r.url;
}

TEST(ParseURLPath, KeepsEveryFilePathInsideItsDriveRoot) {
  const char* hostile[] = {"/shared/Team/../../../etc/passwd", "/shared/Team/docs/../../..", "/mydrive/../../x",
                           "/trash/mydrive/../../../../root/.ssh", "/snapshot/shared/Team/s1/../../../etc"};
  for (const char* url : hostile) {
    SCOPED_TRACE(url);
    auto got = ParseURLPath(Paths(), "ada", url, Registry());
    const std::string root = got.RootDir();
    const std::string full = got.String();
    // The slash after root matters: with a bare prefix test, a root ending in "Team" would accept
    // a sibling "Team2". Equality covers "docs/../../..", which cleans to the root itself.
    EXPECT_TRUE(full == root || full.starts_with(root + "/")) << full << " outside " << root;
  }
}

}  // namespace
}  // namespace sundrel::api::shared
