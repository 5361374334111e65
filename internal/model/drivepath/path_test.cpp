/*
 * Exercises the conversions between URL paths, file paths below a service path and full OS paths,
 * with a fake pool lookup in place of a real database. The fixture builds one set of service paths
 * over that fake, and its tests pass the set to the parser, the relative constructors and the
 * converters, then compare the resulting parts or error texts. A separate test runs the same calls
 * on a pool layout and on a default-constructed one, to show that results follow the service paths
 * passed in. Most checks are tables of cases, so new behaviour is usually covered by adding a row.
 * Personal drive ids need no service paths and are tested on their own at the end.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/drivepath/path.h"

namespace sundrel::model::drivepath {
namespace {

using vask::errors::Error;

// Answers pool lookups by name alone, so a test picks the outcome through the name it uses:
// "unknown" or an empty name fails, "other" lands in pool Q, and any other name such as "docs" or
// "u1" lands in pool P.
class FakeDB : public zdpath::ServicePathDB {
 public:
  // All three lookups share one rule, so a personal drive, a policy and a shared drive of the same
  // name get the same pool.
  std::string GetStoragePoolIDByPersonalDriveUsername(const std::string& u) override { return Pool(u); }
  std::string GetStoragePoolIDByPolicyName(const std::string& n) override { return Pool(n); }
  std::string GetStoragePoolIDBySharedDriveName(const std::string& n) override { return Pool(n); }

 private:
  static std::string Pool(const std::string& name) {
    // The failure is thrown, not returned as an empty id. The error cases further down expect its
    // text, "has no storage pool", behind the prefix "get service path failed: ".
    if (name.empty() || name == "unknown") throw zdpath::ErrHasNoStoragePool();
    return name == "other" ? "Q" : "P";
  }
};

class PathHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this exchange paths_ would keep its default-constructed layout, which places drives
    // under /srv/.sundrel, and the expectations built on kP would fail.
    paths_.Exchange(zdpath::DefaultServicePathHelper(std::make_shared<FakeDB>(), [] { return std::string("P"); }));
  }
  zdpath::ServicePaths paths_;
};

// The service path of pool P. The element after /volume must match the id that FakeDB returns; a
// drive in pool Q would lie under /volume/Q/.srv/.sundrel instead.
constexpr const char* kP = "/volume/P/.srv/.sundrel";
// The configured drive root, a folder of no pool.
constexpr const char* kDriveRoot = "/volume1/.srv/.sundrel";
// A drive root handed in that differs from the default one.
constexpr const char* kGivenRoot = "/volume9/.srv/.sundrel";

// Runs f and gives the text of what it throws, so that whole messages can be compared with
// EXPECT_EQ. Callers wrap the call in a lambda, because the throw has to happen inside the try
// block here.
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A marker that no expected text equals, so a call that wrongly succeeds fails the comparison
  // and shows why.
  return "<no error>";
}

TEST_F(PathHelperTest, Locations) {
  // One row gives the input, then every part expected from it. The file path is the base path
  // followed by the resource path: "/homes/u1/.data" and "a/b" give "/homes/u1/.data/a/b", while
  // an empty resource adds no trailing slash. Locations that name no drive give kInvalidPath as
  // text for base, file and drive path instead of throwing. The two snapshot list locations have a
  // base path but no drive path, since no snapshot is chosen yet.
  struct Case {
    std::string user, url;
    Location loc;
    std::string endpoint, resource, srv, base, file, drive;
  } cases[] = {
      {"u1", "/mydrive/a/b", Location::kMyDrive, "mydrive", "a/b", kP, "/homes/u1/.data", "/homes/u1/.data/a/b", "/homes/u1"},
      {"", "/shared", Location::kSharedDrives, "shared", "", kGivenRoot, "invalid path", "invalid path", "invalid path"},
      {"", "/shared/docs", Location::kSharedDrive, "shared", "", kP, "/docs/.data", "/docs/.data", "/docs"},
      {"", "/trash", Location::kTrash, "trash", "", "", "invalid path", "invalid path", "invalid path"},
      {"u1", "/trash/mydrive/x", Location::kMyDriveTrash, "trash/mydrive", "x", kP, "/homes/u1/.trashcan", "/homes/u1/.trashcan/x", "/homes/u1"},
      {"", "/trash/shared", Location::kSharedDrivesTrash, "trash/shared", "", kGivenRoot, "invalid path", "invalid path", "invalid path"},
      {"", "/trash/shared/docs/x", Location::kSharedDriveTrash, "trash/shared", "x", kP, "/docs/.trashcan", "/docs/.trashcan/x", "/docs"},
      {"", "/trash/users/X/y", Location::kSystemTrash, "trash/users", "X/y", kP, "/.trashcan/homes", "/.trashcan/homes/X/y", "/.trashcan/homes/X"},
      {"u1", "/snapshot/mydrive", Location::kMyDriveSnapshots, "snapshot/mydrive", "", kP, "/.snapshot/homes/u1", "/.snapshot/homes/u1", "invalid path"},
      {"u1", "/snapshot/mydrive/7/a", Location::kMyDriveSnapshot, "snapshot/mydrive", "a", kP, "/.snapshot/homes/u1/7/.data", "/.snapshot/homes/u1/7/.data/a", "/.snapshot/homes/u1/7"},
      {"", "/snapshot/shared/docs", Location::kSharedDriveSnapshots, "snapshot/shared", "", kP, "/.snapshot/docs", "/.snapshot/docs", "invalid path"},
      {"", "/snapshot/shared/docs/7/a", Location::kSharedDriveSnapshot, "snapshot/shared", "a", kP, "/.snapshot/docs/7/.data", "/.snapshot/docs/7/.data/a", "/.snapshot/docs/7"},
      {"", "/", Location::kRoot, "", "", kGivenRoot, "invalid path", "invalid path", "invalid path"},
      {"", "/usb/x", Location::kUSB, "usb", "", kGivenRoot, "invalid path", "invalid path", "invalid path"},
      // Cleaning happens before reading: ".." cannot reach another drive's folder.
      {"u1", "/mydrive/../../shared/docs/../../mydrive/z", Location::kMyDrive, "mydrive", "z", kP, "/homes/u1/.data", "/homes/u1/.data/z", "/homes/u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The root passed in matches neither a pool path nor kDriveRoot, so a service path equal to
    // kGivenRoot can only have come from this argument.
    PathHelper h = NewPathHelper(paths_, kGivenRoot, c.user, c.url);
    EXPECT_EQ(h.GetLocation(), c.loc);
    EXPECT_EQ(h.Endpoint(), c.endpoint);
    EXPECT_EQ(h.ResourcePath(), c.resource);
    EXPECT_EQ(h.ServicePath(), c.srv);
    EXPECT_EQ(h.BasePath(), c.base);
    EXPECT_EQ(h.FilePath(), c.file);
    // For removed personal drives the drive name stays inside the resource path:
    // "/trash/users/X/y" has the resource "X/y", and its drive path is the base plus the first
    // element, "/.trashcan/homes/X". For shared drives the name is taken out, so
    // "/trash/shared/docs/x" leaves just "x".
    EXPECT_EQ(h.DrivePath(), c.drive);
  }
  PathHelper h = NewPathHelper(paths_, kGivenRoot, "u1", "/mydrive/a/b");
  // The full forms are the service path followed by the matching short form, here kP plus
  // "/homes/u1/.data/a/b".
  EXPECT_EQ(h.FileFullPath(), std::string(kP) + "/homes/u1/.data/a/b");
  EXPECT_EQ(h.DriveFullPath(), std::string(kP) + "/homes/u1");
  EXPECT_TRUE(h.IsMyDrive());
  EXPECT_FALSE(h.IsTrash());
  // IsTrash tests the start of the endpoint, so it holds for "trash/users" as it does for plain
  // "trash", whatever the location.
  EXPECT_TRUE(NewPathHelper(paths_, kGivenRoot, "", "/trash/users/X").IsTrash());
  EXPECT_EQ(NewPathHelper(paths_, kGivenRoot, "", "/trash/users/X/y").SystemTrashName(), "X");
}

TEST_F(PathHelperTest, Errors) {
  // Personal locations need a username, and its absence is reported as such rather than as a
  // failed pool lookup. The NUL row passes its length of 16 explicitly, because a string built
  // from the bare literal would end before the NUL and the path would be valid.
  struct Case {
    std::string user, url, err;
  } cases[] = {
      {"", "/mydrive", "missing username"},
      {"", "/trash/mydrive/a", "missing username"},
      {"", "/snapshot/mydrive", "missing username"},
      {"", "/trash/other", "invalid path"},
      {"", "/snapshot", "invalid path"},
      {"", "/snapshot/shared", "invalid path"},
      {"", "/personal/0b0c7c3e-2a7c-4b8e-9c55-5f1b8c1f6a10", "invalid path"},
      {"", "/drives/x", "unsupported drives endpoint"},
      {"", "/trash/users", "get service path failed: has no storage pool"},
      {"", "/shared/unknown/a", "get service path failed: has no storage pool"},
      {"", std::string("/shared/docs/a\0b", 16), "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ErrorText([&] { NewPathHelper(paths_, kGivenRoot, c.user, c.url); }), c.err);
  }
  // Comparing messages does not show that the error carries its sentinel, so that is checked here
  // through Has.
  try {
    NewPathHelper(paths_, kGivenRoot, "", "/mydrive");
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(kErrMissingUsername));
  }
}

TEST_F(PathHelperTest, ADriveThatIsNotThereIsNotFound) {
  // A shared drive name without a drive, a user without a personal drive,
  // and the same through the relative constructors.
  for (const auto& make : std::vector<std::function<void()>>{
           [this] { NewPathHelper(paths_, kGivenRoot, "", "/shared/unknown/a"); },
           [this] { NewPathHelper(paths_, kGivenRoot, "", "/trash/shared/unknown/a"); },
           [this] { NewPathHelper(paths_, kGivenRoot, "unknown", "/mydrive/a"); },
           [this] { NewPathHelperFromSharedDrive(paths_, "unknown", "/a"); },
           [this] { NewPathHelperFromMyDrive(paths_, "unknown", "/a"); }}) {
    try {
      make();
      // ADD_FAILURE records the failure without throwing, so the catch block is not entered and
      // the loop goes on with the next constructor.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Both are checked: the kind, which classifies the error broadly, and the sentinel, which
      // tells a missing drive from other things not found.
      EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound) << e.what();
      EXPECT_TRUE(e.Has(kErrDriveNotFound)) << e.what();
    }
  }
  // A malformed path is still refused as such, not as a missing drive.
  try {
    // The drive "docs" has a pool in the fake, so the NUL byte is the only reason for this path to
    // fail.
    NewPathHelper(paths_, kGivenRoot, "", std::string("/shared/docs/a\0b", 16));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_FALSE(e.Has(kErrDriveNotFound));
  }
}

// Relative paths may hold ".." as long as they stay inside the drive: "a/../b" becomes "b", but in
// "a/../../x" the second ".." would leave the drive and the call throws. A leading slash means the
// top of the drive, not of the file system. The URL parser differs, as it stops ".." at its root
// without an error.
TEST_F(PathHelperTest, RelativeConstructorsRefuseClimbing) {
  EXPECT_THROW(NewPathHelperFromMyDrive(paths_, "u1", "../x"), Error);
  EXPECT_THROW(NewPathHelperFromMyDrive(paths_, "u1", "a/../../x"), Error);
  EXPECT_EQ(NewPathHelperFromMyDrive(paths_, "u1", "a/../b").ResourcePath(), "b");
  EXPECT_EQ(NewPathHelperFromMyDrive(paths_, "u1", "/abs/x").FilePath(), "/homes/u1/.data/abs/x");
  // Drive names and snapshot ids become folders in the result, so an empty name or one holding a
  // climb is refused. If "../homes" were accepted as a shared drive, the path could reach the
  // folder that holds the personal drives.
  EXPECT_THROW(NewPathHelperFromSharedDrive(paths_, "", "a"), Error);
  EXPECT_THROW(NewPathHelperFromSharedDrive(paths_, "../homes", "a"), Error);
  EXPECT_THROW(NewPathHelperFromSharedDrive(paths_, "docs/../../x", "a"), Error);
  EXPECT_EQ(NewPathHelperFromSharedDrive(paths_, "docs", "a").FilePath(), "/docs/.data/a");
  EXPECT_THROW(NewPathHelperFromMyDriveSnapshot(paths_, "", "7", "a"), Error);
  EXPECT_THROW(NewPathHelperFromSharedDriveSnapshot(paths_, "docs", "../7", "a"), Error);
  EXPECT_EQ(NewPathHelperFromSharedDriveSnapshot(paths_, "docs", "7", "a").FilePath(), "/.snapshot/docs/7/.data/a");
  EXPECT_EQ(NewPathHelperFromMyDriveTrash(paths_, "u1", "t").FilePath(), "/homes/u1/.trashcan/t");
  EXPECT_EQ(NewPathHelperFromRemovedPersonalDrive(paths_, "X", "y").DrivePath(), "/.trashcan/homes/X");
  // The explicit length of 2 keeps the NUL at the end of the string, so the NUL rule is tested on
  // a relative path too.
  EXPECT_THROW(NewPathHelperFromRemovedPersonalDrive(paths_, "X", std::string("y\0", 2)), Error);
}

// Covers the methods that derive a new helper from an existing one, including how they treat
// climbing and the locations they refuse.
TEST_F(PathHelperTest, CopiesAndSnapshots) {
  PathHelper h = NewPathHelper(paths_, kGivenRoot, "", "/shared/docs/a");
  PathHelper s = h.ToSnapshotPath("7");
  EXPECT_EQ(s.GetLocation(), Location::kSharedDriveSnapshot);
  EXPECT_EQ(s.Endpoint(), "snapshot/shared");
  EXPECT_EQ(s.FilePath(), "/.snapshot/docs/7/.data/a");
  // Read again after ToSnapshotPath to show that the source helper still points at the live drive.
  EXPECT_EQ(h.FilePath(), "/docs/.data/a");
  EXPECT_EQ(h.ReplacePath("/x/y").ResourcePath(), "x/y");
  // Here a climb is cut off at the top of the drive instead of refused: "../../.." leaves an empty
  // resource, and joining "../../../etc" to "a" gives "etc" inside the same drive. This is unlike
  // the relative constructors, which throw.
  EXPECT_EQ(h.ReplacePath("../../..").ResourcePath(), "");
  EXPECT_EQ(h.JoinPath({"b", "c"}).ResourcePath(), "a/b/c");
  EXPECT_EQ(h.JoinPath({"../../../etc"}).FilePath(), "/docs/.data/etc");
  // In the trash of removed drives the first resource element names the drive, so a replacement of
  // the resource would replace the drive as well; the call is refused.
  EXPECT_EQ(ErrorText([this] { NewPathHelper(paths_, kGivenRoot, "", "/trash/users/X").ReplacePath("a"); }), "invalid path");
  EXPECT_EQ(ErrorText([this] { NewPathHelper(paths_, kGivenRoot, "", "/trash").ToSnapshotPath("7"); }), "invalid path");
  EXPECT_EQ(NewPathHelper(paths_, kGivenRoot, "u1", "/mydrive/a").ToSnapshotPath("7").GetLocation(), Location::kMyDriveSnapshot);
  // A snapshot list can be turned into one snapshot of it: the id fills in the missing element,
  // and the path then ends in that snapshot's data folder.
  EXPECT_EQ(NewPathHelper(paths_, kGivenRoot, "u1", "/snapshot/mydrive").ToSnapshotPath("7").FilePath(), "/.snapshot/homes/u1/7/.data");
}

TEST_F(PathHelperTest, FileAndFullPaths) {
  // A failed mapping gives the text "invalid path" and does not throw. A drive folder by itself
  // maps to the top of the drive, but a snapshot folder needs its .data or .trashcan part, so
  // "/.snapshot/docs/7" is invalid. Inside a snapshot both parts map to the same form of URL, so
  // the way back is not unique: "/snapshot/mydrive/7/x" is parsed as a path in .data.
  struct Case {
    std::string file, url;
  } cases[] = {
      {"/homes/u1", "/mydrive"},
      {"/homes/u1/.data/a/b", "/mydrive/a/b"},
      {"/homes/u1/.trashcan/x", "/trash/mydrive/x"},
      {"/docs", "/shared/docs"},
      {"/docs/.data/r", "/shared/docs/r"},
      {"/docs/.trashcan/x", "/trash/shared/docs/x"},
      {"/.trashcan/homes", "/trash/users"},
      {"/.trashcan/homes/X/y", "/trash/users/X/y"},
      {"/.snapshot/homes/u1/7/.trashcan/x", "/snapshot/mydrive/7/x"},
      {"/.snapshot/docs/7/.data", "/snapshot/shared/docs/7"},
      {"/.snapshot/docs/7", "invalid path"},
      {"/homes", "invalid path"},
      {"/.thumbnails/x", "invalid path"},
      {"/docs/other", "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(FilePathToURLPath(c.file), c.url);
  }
  // Beneath the configured root, relative to it; else below the service path.
  struct FullCase {
    std::string root, full, root_file, service_file;
  } full_cases[] = {
      {kDriveRoot, std::string(kDriveRoot) + "/docs/.data/a", "/docs/.data/a", "invalid path"},
      {kDriveRoot, std::string(kP) + "/docs/.data/a", "/docs/.data/a", "/docs/.data/a"},
      {kDriveRoot, kP, "", ""},
      {kDriveRoot, "/etc/passwd", "invalid path", "invalid path"},
      {kDriveRoot, std::string(kDriveRoot) + "/../../etc/passwd", "invalid path", "invalid path"},
      {kP, kP, "/", ""},
      {kP, "/volume/Q/.srv/.sundrel/docs/.data/a", "/docs/.data/a", "/docs/.data/a"},
      // No root configured: only the service path.
      {"", std::string(kDriveRoot) + "/docs/.data/a", "invalid path", "invalid path"},
      {"", std::string(kP) + "/docs/.data/a", "/docs/.data/a", "/docs/.data/a"},
  };
  for (const auto& c : full_cases) {
    SCOPED_TRACE(c.root + " | " + c.full);
    // With kP as root, the pool Q row is not beneath the root and still gives "/docs/.data/a",
    // since the search then falls back to the service path it lies in.
    EXPECT_EQ(FullPathToFilePath(paths_, c.root, c.full), c.root_file);
    EXPECT_EQ(ServiceFullPathToFilePath(paths_, c.full), c.service_file);
  }
  // The same file gives the same URL whether it is addressed through its pool or through the
  // configured root.
  EXPECT_EQ(FullPathToURLPath(paths_, kDriveRoot, std::string(kP) + "/homes/u1/.data/z"), "/mydrive/z");
  EXPECT_EQ(FullPathToURLPath(paths_, kDriveRoot, std::string(kDriveRoot) + "/homes/u1/.data/z"), "/mydrive/z");
  EXPECT_EQ(FullPathToURLPath(paths_, kDriveRoot, "/etc/passwd"), "invalid path");
  EXPECT_EQ(FullPathToURLPath(paths_, kDriveRoot, std::string(kDriveRoot) + "/../../etc/passwd"), "invalid path");
  auto h = NewPathHelperFromFilePath(paths_, "/homes/u1/.data/a");
  EXPECT_EQ(h.Username(), "u1");
  // Building a helper from an unmappable file path throws, while FilePathToURLPath answers the
  // same input with kInvalidPath.
  EXPECT_THROW(NewPathHelperFromFilePath(paths_, "/.thumbnails/x"), Error);
  // The leading slash is optional, and the path must end at the removed drive itself; a file
  // inside that drive does not count.
  EXPECT_TRUE(IsUsersTrashcanDrive(".trashcan/homes/X"));
  EXPECT_FALSE(IsUsersTrashcanDrive("/.trashcan/homes/X/y"));
  EXPECT_TRUE(IsSnapshot("/.snapshot/docs"));
  EXPECT_EQ(GetMyDriveDir(paths_, "u1"), std::string(kP) + "/homes/u1");
  // A failed pool lookup does not throw here. The drive folder becomes kInvalidPath and the trash
  // folder is still appended, so comparing the result with kInvalidPath does not detect the
  // failure.
  EXPECT_EQ(GetMyDriveTrashcanDir(paths_, "unknown"), "invalid path/.trashcan");
  EXPECT_EQ(GetSharedDriveTrashcanDir(paths_, "docs"), std::string(kP) + "/docs/.trashcan");
}

// The comparison uses the drive, not the folder: .data and .trashcan of one drive match, while
// equal names in the shared and personal areas do not. Paths are resolved first, so
// "/docs/.data/../../other/.data/a" counts as lying in "other".
TEST_F(PathHelperTest, SameDrive) {
  const std::string p(kP);
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      // same drive, data and data
      {p + "/docs/.data/a", p + "/docs/.data/x/b", true},
      {p + "/homes/u1/.data/a", p + "/homes/u1/.data/b", true},
      // a drive and its own trash, either way round
      {p + "/homes/u1/.data/a", p + "/homes/u1/.trashcan/b", true},
      {p + "/docs/.trashcan/b", p + "/docs/.data/a", true},
      {p + "/docs/.trashcan/a", p + "/docs/.trashcan/b", true},
      // the trash of removed personal drives is one place
      {p + "/.trashcan/homes/X/a", p + "/.trashcan/homes/Y/b", true},
      // another drive, its trash, and a personal drive named like a shared one
      {p + "/docs/.data/a", p + "/other/.data/a", false},
      {p + "/homes/u1/.data/a", p + "/homes/u2/.trashcan/b", false},
      {p + "/docs/.data/a", p + "/other/.trashcan/b", false},
      {p + "/docs/.data/a", p + "/homes/docs/.data/a", false},
      {p + "/homes/u1/.trashcan/a", p + "/.trashcan/homes/u1/a", false},
      // a snapshot is no live drive, not even of the same drive
      {p + "/.snapshot/docs/S1/.data/a", p + "/docs/.data/a", false},
      {p + "/.snapshot/homes/u1/S1/.data/a", p + "/homes/u1/.data/a", false},
      {p + "/.snapshot/docs/S1/.data/a", p + "/.snapshot/other/S1/.data/a", false},
      // outside any drive, or climbing out of one
      {"/etc/a", p + "/docs/.data/a", false},
      {p + "/docs/.data/../../other/.data/a", p + "/docs/.data/a", false},
  };
  for (const auto& c : cases) {
    // Both orders are checked because the relation has to be symmetric, though each row is written
    // one way round.
    EXPECT_EQ(IsInSameDrive(paths_, c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(IsInSameDrive(paths_, c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

// Checks the hand-over from a parsed helper to the drive file path type by comparing the OS path
// that comes out.
TEST_F(PathHelperTest, ToDriveFilePath) {
  auto f = ToZDDriveFilePath(paths_, NewPathHelper(paths_, kGivenRoot, "u1", "/snapshot/mydrive/7/a"));
  EXPECT_EQ(f.String(), std::string(kP) + "/.snapshot/homes/u1/7/.data/a");
  auto t = ToZDDriveFilePath(paths_, NewPathHelper(paths_, kGivenRoot, "", "/trash/shared/docs/x"));
  EXPECT_EQ(t.String(), std::string(kP) + "/docs/.trashcan/x");
  // "/shared" parses without error, but it names no drive and so has no file path; the refusal
  // comes from the conversion, not from the parser.
  EXPECT_EQ(ErrorText([this] { ToZDDriveFilePath(paths_, NewPathHelper(paths_, kGivenRoot, "", "/shared")); }), "invalid path helper location");
  // This path has no snapshot id, yet the location is the single snapshot one, unlike the URL
  // "/snapshot/mydrive", which gives the list location.
  auto root = NewPathHelperFromRootSnapshotPath(paths_, std::string(kP) + "/.snapshot/homes/u1");
  EXPECT_EQ(root.GetLocation(), Location::kMyDriveSnapshot);
  EXPECT_EQ(root.Username(), "u1");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // wrapped message free to vary.
  EXPECT_EQ(ErrorText([this] { NewPathHelperFromRootSnapshotPath(paths_, "/nowhere"); }).rfind("get drive path: ", 0), 0u);
}

// The paths forms read the service paths handed in: a multi-pool layout here,
// against the legacy one, where every pool lies under /srv/.sundrel.
TEST(PathHelperOnGivenPaths, ReadsTheServicePathsHandedIn) {
  // Const, which shows that the calls below need only read access to the service paths.
  const zdpath::ServicePaths paths(
      zdpath::DefaultServicePathHelper(std::make_shared<FakeDB>(), [] { return std::string("P"); }));
  const std::string p(kP);
  EXPECT_EQ(NewPathHelper(paths, kDriveRoot, "u1", "/mydrive/a").FileFullPath(), p + "/homes/u1/.data/a");
  EXPECT_EQ(NewPathHelper(paths, kDriveRoot, "", "/trash/users/X/y").ServicePath(), p);
  EXPECT_EQ(NewPathHelperFromSharedDrive(paths, "docs", "a").FileFullPath(), p + "/docs/.data/a");
  EXPECT_EQ(NewPathHelperFromMyDriveTrash(paths, "u1", "x").FileFullPath(), p + "/homes/u1/.trashcan/x");
  EXPECT_EQ(NewPathHelperFromSharedDriveSnapshot(paths, "docs", "7", "").ServicePath(), p);
  EXPECT_EQ(NewPathHelperFromFilePath(paths, "/homes/u1/.data/a").ServicePath(), p);
  EXPECT_EQ(NewPathHelperFromRootSnapshotPath(paths, p + "/.snapshot/docs").SharedDriveName(), "docs");
  // An empty drive root is enough here, because the URL names a drive and the root is used just
  // for locations that name none.
  EXPECT_EQ(ToZDDriveFilePath(paths, NewPathHelper(paths, "", "", "/shared/docs/a")).String(), p + "/docs/.data/a");
  EXPECT_EQ(ServiceFullPathToFilePath(paths, p + "/docs/.data/a"), "/docs/.data/a");
  EXPECT_EQ(FullPathToURLPath(paths, kDriveRoot, p + "/homes/u1/.data/z"), "/mydrive/z");
  EXPECT_EQ(GetMyDriveTrashcanDir(paths, "u1"), p + "/homes/u1/.trashcan");
  EXPECT_EQ(GetSharedDriveDir(paths, "docs"), p + "/docs");
  EXPECT_TRUE(IsInSameDrive(paths, p + "/docs/.data/a", p + "/docs/.trashcan/b"));
  // The same calls on the legacy layout land in the legacy folder.
  const zdpath::ServicePaths legacy;
  // No database is set up for this layout, and "docs" still resolves, directly below
  // /srv/.sundrel.
  EXPECT_EQ(NewPathHelperFromSharedDrive(legacy, "docs", "a").FileFullPath(), "/srv/.sundrel/docs/.data/a");
  // The same OS path was valid above under the pool layout; here it lies outside the one service
  // path and is rejected.
  EXPECT_EQ(ServiceFullPathToFilePath(legacy, p + "/docs/.data/a"), "invalid path");
}

// Upper-case input is accepted and written back in lower case, so one id has one URL. Elements
// after the id are ignored when parsing, and the predicate accepts a path without a leading slash.
// The first element must be "personal": a valid id behind "/mydrive" is refused.
TEST(PersonalDriveID, RoundTrip) {
  auto id = model::Uuid::MustParse("0B0C7C3E-2A7C-4B8E-9C55-5F1B8C1F6A10");
  EXPECT_EQ(PersonalDriveIDToURLPath(id), "/personal/0b0c7c3e-2a7c-4b8e-9c55-5f1b8c1f6a10");
  EXPECT_EQ(ParsePersonalDriveID("/personal/0b0c7c3e-2a7c-4b8e-9c55-5f1b8c1f6a10/x/y"), id);
  EXPECT_TRUE(IsPersonalDriveURLPath("personal/0b0c7c3e-2a7c-4b8e-9c55-5f1b8c1f6a10"));
  EXPECT_FALSE(IsPersonalDriveURLPath("/personal"));
  EXPECT_FALSE(IsPersonalDriveURLPath("/personal/not-a-uuid"));
  EXPECT_THROW(ParsePersonalDriveID("/mydrive/0b0c7c3e-2a7c-4b8e-9c55-5f1b8c1f6a10"), Error);
}

}  // namespace
}  // namespace sundrel::model::drivepath
