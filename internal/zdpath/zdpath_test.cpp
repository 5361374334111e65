/*
 * Tests the path layout with GoogleTest: the lexical helpers, the service paths of pools, the
 * drive and file paths built on them, thumbnails and the SQL pool lookups. Most cases compare path
 * text and need no such folders on disk; one lists a temporary directory, and the database tests
 * fill tables of their own. The MultiPool fixture gives its tests a slot with a multi-pool helper
 * over a fake lookup. Many failures are checked by their exact message, so rewording an error or
 * changing the order of checks breaks tests here.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::zdpath {
namespace {

using vask::errors::Error;

// Installs a multi-pool helper on a fixed pool-lookup table for one test.
class FakeDB : public ServicePathDB {
 public:
  std::string GetStoragePoolIDByPersonalDriveUsername(const std::string& u) override { return Lookup(u); }
  std::string GetStoragePoolIDByPolicyName(const std::string& n) override { return Lookup(n); }
  std::string GetStoragePoolIDBySharedDriveName(const std::string& n) override { return Lookup(n); }

 private:
  // The name "missing" has no pool and every other name is in pool P, so a test chooses the
  // failing lookup by the name it passes.
  static std::string Lookup(const std::string& name) {
    if (name == "missing") throw ErrHasNoStoragePool();
    return "P";
  }
};

// Fixture whose slot starts with the multi-pool layout under /volume. GoogleTest builds a new
// object for each test, so a changed min_pool_ or helper does not carry over to the next one.
class MultiPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads min_pool_ through this when it is called, so a test can clear the field
    // after SetUp and make the next minimum-pool lookup throw. The helper must not outlive the
    // fixture.
    paths_.Exchange(DefaultServicePathHelper(std::make_shared<FakeDB>(), [this]() -> std::string {
      if (min_pool_.empty()) throw vask::errors::NotFound("pool id not found");
      return min_pool_;
    }));
  }
  // Declared before paths_, so it is destroyed after the slot whose helper reads it.
  std::string min_pool_ = "M";
  ServicePaths paths_;
};

// Runs f and returns the what() text of the exception it throws. The marker for no error equals
// none of the expected messages, so a call that wrongly succeeds fails the comparison. A thrown
// value not derived from std::exception passes through.
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(PathUtils, CleanJoinCut) {
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(Clean("/../../etc"), "/etc");
  EXPECT_EQ(Clean("a/../../x"), "../x");
  // The joined text is "//../../etc"; both climbs are dropped at the root.
  EXPECT_EQ(Join({"/", "../../etc"}), "/etc");
  EXPECT_EQ(Join({"", ""}), "");
  auto s = CutFirstSegment("/a/b/c");
  EXPECT_EQ(s.first, "a");
  EXPECT_EQ(s.rest, "/b/c");
  EXPECT_TRUE(s.found);
  s = CutFirstSegment("a");
  EXPECT_EQ(s.first, "a");
  // The element is filled in, yet found is false because no slash follows it. For "/" there is no
  // element at all, and first is empty too.
  EXPECT_FALSE(s.found);
  s = CutFirstSegment("/");
  EXPECT_EQ(s.first, "");
  EXPECT_FALSE(s.found);
  std::string rel;
  ASSERT_TRUE(Rel("/volume1/.srv/.sundrel", "/volume1/.srv/.sundrel/docs/.data", rel));
  EXPECT_EQ(rel, "docs/.data");
  ASSERT_TRUE(Rel("/a/b", "/a/c", rel));
  EXPECT_EQ(rel, "../c");
}

TEST(ServicePath, StoragePoolID) {
  EXPECT_EQ(ServicePath("/srv/.sundrel").StoragePoolID(), kLegacyStoragePoolID);
  // A path below the legacy folder belongs to the legacy pool as well.
  EXPECT_EQ(ServicePath("/srv/.sundrel/x").StoragePoolID(), kLegacyStoragePoolID);
  EXPECT_EQ(ServicePath("/volume/P/.srv/.sundrel/homes").StoragePoolID(), "P");
  EXPECT_EQ(ServicePath("/usbvolume/U").StoragePoolID(), "U");
  // P is the third element when the empty text before the leading slash counts as the first. "/x"
  // then has two, so there is no id to give.
  EXPECT_EQ(ServicePath("/x").StoragePoolID(), "");
}

TEST(ServicePath, LegacyHelperIsTheDefault) {
  auto helper = ConstantServicePathHelper();
  EXPECT_EQ(helper->GetServicePathByStoragePoolID("any")->String(), "/srv/.sundrel");
  EXPECT_EQ(helper->GetMinPoolServicePath()->String(), "/srv/.sundrel");
  EXPECT_EQ(helper->DB().GetStoragePoolIDBySharedDriveName("x"), "dummy-storage-pool-id");
  auto split = helper->ParseServicePath("/srv/.sundrel/a");
  EXPECT_EQ(split.service_path->String(), "/srv/.sundrel");
  EXPECT_EQ(split.rest, "/a");
  // A shared text prefix is not enough: what follows "/srv/.sundrel" must be empty or begin with a
  // slash, and here it is "x".
  EXPECT_EQ(ErrorText([&] { helper->ParseServicePath("/srv/.sundrelx"); }),
            "parse volume path failed: not in the service path");
  EXPECT_EQ(ErrorText([&] { helper->ParseServicePath("/other"); }),
            "parse volume path failed: path prefix is not match to the service path");
}

TEST(ServicePath, MultiPoolParse) {
  auto helper = DefaultServicePathHelper(NewDummyServicePathDB(), [] { return std::string("P"); });
  // An empty err marks an input that must parse; otherwise the message alone is compared and srv
  // and rest are unused. The input is cleaned before it is split, so
  // "/volume//P/./.srv/.sundrel/x/" gives the plain service path and the rest "/x" without its
  // trailing slash.
  struct Case {
    std::string in, srv, rest, err;
  } cases[] = {
      {"/volume/P/.srv/.sundrel/docs/.data/a", "/volume/P/.srv/.sundrel", "/docs/.data/a", ""},
      {"/volume/P/.srv/.sundrel", "/volume/P/.srv/.sundrel", "", ""},
      {"/volume//P/./.srv/.sundrel/x/", "/volume/P/.srv/.sundrel", "/x", ""},
      {"/volume/P", "", "", "parse volume path failed: missing storage pool id"},
      {"/volume", "", "", "parse volume path failed: missing volume folder"},
      {"/data/P/.srv/.sundrel", "", "", "parse volume path failed: invalid volume folder"},
      {"/volume/P/.srv/other", "", "", "parse volume path failed: invalid service path"},
      {"volume/P", "", "", "service path should be absolute"},
      {"", "", "", "service path should be absolute"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message, since all cases share the same checks.
    SCOPED_TRACE(c.in);
    if (c.err.empty()) {
      auto split = helper->ParseServicePath(c.in);
      EXPECT_EQ(split.service_path->String(), c.srv);
      EXPECT_EQ(split.rest, c.rest);
    } else {
      EXPECT_EQ(ErrorText([&] { helper->ParseServicePath(c.in); }), c.err);
    }
  }
  EXPECT_EQ(helper->GetServicePathByStoragePoolID("P")->String(), "/volume/P/.srv/.sundrel");
  // The empty pool id is let through and its element drops out of the path, unlike the ids in the
  // next test.
  EXPECT_EQ(helper->GetServicePathByStoragePoolID("")->String(), "/volume/.srv/.sundrel");
  EXPECT_EQ(helper->GetUSBServicePath("U")->String(), "/usbvolume/U");
}

TEST(ServicePath, HostilePoolIdsAndNamesAreRefused) {
  auto helper = DefaultServicePathHelper(NewDummyServicePathDB(), [] { return std::string("P"); });
  // The explicit length keeps the bytes after the NUL. Built from the literal alone, the string
  // would end at "p", which is a valid id.
  for (std::string bad : std::vector<std::string>{"..", "../..", "a/b", ".", std::string("p\0x", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(helper->GetServicePathByStoragePoolID(bad), Error);
    EXPECT_THROW(helper->GetUSBServicePath(bad), Error);
  }
  const ServicePaths paths(helper);
  // The name is put below .trashcan/homes, so "../../etc" would cancel both folders and end at etc
  // directly under the service path.
  EXPECT_THROW(paths.NewTrashedPersonalDrivePath("P", "../../etc"), Error);
  EXPECT_EQ(paths.NewTrashedPersonalDrivePath("P", "X"), "/volume/P/.srv/.sundrel/.trashcan/homes/X");
}

// A manager keeps a reference to its slot: a helper put in later is the one
// it asks, and a second slot beside it keeps its own helper.
TEST(ServicePaths, SlotsSideBySideEachAnswerFromTheirOwnHelper) {
  ServicePaths console;
  ServicePaths other(std::make_shared<ServicePathHelper>(NewDummyServicePathDB(), NewConstantVolumeServicePaths("/other"),
                                                         [] { return std::string("O"); }));
  const ServicePaths& held = console;
  EXPECT_EQ(held.GetServicePathByStoragePoolID("P1")->String(), "/srv/.sundrel") << "the legacy layout first";

  auto legacy = console.Exchange(DefaultServicePathHelper(NewDummyServicePathDB(), [] { return std::string("P1"); }));
  // The previous helper is the legacy one that the default constructor put in, so it is not null.
  ASSERT_TRUE(legacy);
  EXPECT_EQ(held.GetServicePathByStoragePoolID("P1")->String(), "/volume/P1/.srv/.sundrel");
  EXPECT_EQ(held.GetMinPoolServicePath()->String(), "/volume/P1/.srv/.sundrel");
  EXPECT_EQ(held.ParseServicePath("/volume/P2/.srv/.sundrel/homes/u").service_path->String(), "/volume/P2/.srv/.sundrel");
  EXPECT_EQ(held.GetServicePathUserTrashcanDir("P1"), "/volume/P1/.srv/.sundrel/.trashcan/homes");
  EXPECT_EQ(held.GetServicePathHomeDir("P1"), "/volume/P1/.srv/.sundrel/homes");
  EXPECT_THROW(held.NewTrashedPersonalDrivePath("P1", "../x"), Error);

  // The constant layout gives the same path for any pool id, and has one service path to list,
  // hence one trashcan folder.
  EXPECT_EQ(other.GetServicePathByStoragePoolID("P1")->String(), "/other");
  EXPECT_EQ(other.AllUsersTrashcanPaths(), std::vector<std::string>{"/other/.trashcan/homes"});
}

TEST(ServicePath, AllServicePathsListsEveryEntry) {
  // mkdtemp writes the final name over the Xs, so the template has to be a writable array.
  char tmpl[] = "/tmp/zdpath-volume-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::filesystem::create_directory(dir + "/p1");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the listing.
  std::ofstream(dir + "/afile") << "x";
  auto paths = NewMultiPoolVolumePaths(dir)->AllServicePaths();
  // Directory entries come in no fixed order; sorting makes the indexes below hold.
  std::sort(paths.begin(), paths.end());
  ASSERT_EQ(paths.size(), 2u);
  // A plain file is listed like a folder, so an entry of the result need not be a usable pool.
  EXPECT_EQ(paths[0], dir + "/afile/.srv/.sundrel");
  EXPECT_EQ(paths[1], dir + "/p1/.srv/.sundrel");
  std::filesystem::remove_all(dir);
  // With the directory gone the listing fails. rfind with position 0 can match only at the start,
  // so the rest of the message is left open.
  EXPECT_EQ(ErrorText([&] { NewMultiPoolVolumePaths(dir)->AllServicePaths(); }).rfind("open volume dir failed: ", 0), 0u);
}

TEST_F(MultiPool, ServicePathDirs) {
  EXPECT_EQ(paths_.GetServicePathHomeDir("P"), "/volume/P/.srv/.sundrel/homes");
  EXPECT_EQ(paths_.GetServicePathSharedDriveDir("P"), "/volume/P/.srv/.sundrel");
  EXPECT_EQ(paths_.GetServicePathUserTrashcanDir("P"), "/volume/P/.srv/.sundrel/.trashcan/homes");
  // The minimum pool M differs from P, so the result shows that this path comes from the lambda
  // and not from the lookup table.
  EXPECT_EQ(paths_.GetMinPoolServicePath()->String(), "/volume/M/.srv/.sundrel");
  min_pool_.clear();
  // The error of the lambda comes back with a prefix, while the one from the pool lookup below
  // arrives unchanged.
  EXPECT_EQ(ErrorText([this] { paths_.GetMinPoolServicePath(); }), "get minimum pool id failed: pool id not found");
  EXPECT_EQ(ErrorText([this] { paths_.GetServicePathBySharedDriveName("missing"); }), "has no storage pool");
}

TEST_F(MultiPool, DrivePathLayout) {
  auto docs = NewSharedDrivePath(paths_, "P", "docs");
  EXPECT_EQ(docs->String(), "/volume/P/.srv/.sundrel/docs");
  EXPECT_EQ(docs->GetDataPath("a/b").String(), "/volume/P/.srv/.sundrel/docs/.data/a/b");
  EXPECT_EQ(docs->GetTrashPath("/x").String(), "/volume/P/.srv/.sundrel/docs/.trashcan/x");
  // Snapshots of a shared or personal drive lie beside it, directly under the service path, not
  // inside the drive folder.
  EXPECT_EQ(docs->RootSnapshotPath(), "/volume/P/.srv/.sundrel/.snapshot/docs");
  // The climbs stop at the data root: the file path loses both ".." and stays under .data.
  EXPECT_EQ(docs->GetDataPath("../../etc").String(), "/volume/P/.srv/.sundrel/docs/.data/etc");
  // The copy has its own snapshot id. Setting it moves snap under .snapshot, while docs keeps its
  // live path, as the last check of this group shows.
  auto snap = docs->Copy();
  snap->SetSnapshotID("7");
  EXPECT_EQ(snap->GetDataPath("a/b").String(), "/volume/P/.srv/.sundrel/.snapshot/docs/7/.data/a/b");
  EXPECT_EQ(snap->SnapshotPath(), "/volume/P/.srv/.sundrel/.snapshot/docs/7");
  EXPECT_FALSE(docs->Equals(snap.get()));
  EXPECT_EQ(docs->String(), "/volume/P/.srv/.sundrel/docs");

  auto home = NewPersonalDrivePath(paths_, "P", "u1");
  EXPECT_EQ(home->String(), "/volume/P/.srv/.sundrel/homes/u1");
  EXPECT_EQ(home->RootSnapshotPath(), "/volume/P/.srv/.sundrel/.snapshot/homes/u1");

  auto usb = NewUSBDrivePath(paths_, "U");
  EXPECT_EQ(usb->String(), "/usbvolume/U");
  auto f = usb->GetDataPath("a");
  EXPECT_EQ(f.String(), "/usbvolume/U/a");
  // A USB drive has no .data folder: its files lie directly under the volume, so even setting the
  // data root leaves the root empty.
  f.SetDataRoot();
  EXPECT_EQ(f.Root(), "");
  EXPECT_EQ(usb->RootSnapshotPath(), "/usbvolume/U/.snapshot");

  // File paths share their drive path: a snapshot id set on one shows on all.
  auto d = NewSharedDrivePath(paths_, "P", "docs");
  auto a = d->GetDataPath("a");
  // The joined path goes below the file path of a but keeps the same drive path object, so the id
  // set on b below also moves a.
  auto b = a.NewJoinedPath("b/c");
  EXPECT_EQ(a.FilePath(), "/a");
  EXPECT_EQ(b.FilePath(), "/a/b/c");
  b.SetSnapshotID("9");
  EXPECT_EQ(a.String(), "/volume/P/.srv/.sundrel/.snapshot/docs/9/.data/a");
  EXPECT_EQ(b.Dir().FilePath(), "/a/b");
  EXPECT_EQ(d->GetDataPath("/").BaseName(), "/");
  // An empty file path has no last element and no parent, so both answers are ".", while "/" above
  // is its own base name.
  EXPECT_EQ(DriveFilePath(d, ".data", "").BaseName(), ".");
  EXPECT_EQ(DriveFilePath(d, ".data", "").Dir().FilePath(), ".");
}

// Drive identity is by place, not by object: paths made from separate drive
// paths of one drive are the same drive, in data or trash alike.
TEST_F(MultiPool, SameDrive) {
  auto docs = [this] { return NewSharedDrivePath(paths_, "P", "docs"); };
  // Sets the id on the drive path it is handed. docs() makes a new one at each call, so the id
  // stays within its case.
  auto snap = [](DrivePathPtr d, const std::string& id) {
    d->SetSnapshotID(id);
    return d;
  };
  struct Case {
    const char* what;
    DriveFilePath a, b;
    bool same;
  };
  const Case cases[] = {
      {"same drive", docs()->GetDataPath("a"), docs()->GetDataPath("x/b"), true},
      {"data and trash", docs()->GetDataPath("a"), docs()->GetTrashPath("a"), true},
      {"personal drive", NewPersonalDrivePath(paths_, "P", "u1")->GetTrashPath("a"), NewPersonalDrivePath(paths_, "P", "u1")->GetDataPath("/"),
       true},
      {"other drive", docs()->GetDataPath("a"), NewSharedDrivePath(paths_, "P", "other")->GetDataPath("a"), false},
      {"other drive's trash", docs()->GetTrashPath("a"), NewSharedDrivePath(paths_, "P", "other")->GetTrashPath("a"), false},
      {"other pool", docs()->GetDataPath("a"), NewSharedDrivePath(paths_, "Q", "docs")->GetDataPath("a"), false},
      {"personal named alike", docs()->GetDataPath("a"), NewPersonalDrivePath(paths_, "P", "docs")->GetDataPath("a"), false},
      {"snapshot and live", snap(docs(), "7")->GetDataPath("a"), docs()->GetDataPath("a"), false},
      {"one snapshot", snap(docs(), "7")->GetDataPath("a"), snap(docs(), "7")->GetDataPath("b"), true},
      {"two snapshots", snap(docs(), "7")->GetDataPath("a"), snap(docs(), "8")->GetDataPath("a"), false},
      {"usb volumes", NewUSBDrivePath(paths_, "U")->GetDataPath("a"), NewUSBDrivePath(paths_, "V")->GetDataPath("a"), false},
      {"parsed", ParseDriveFilePath(paths_, "/volume/P/.srv/.sundrel/docs/.trashcan/t"), docs()->GetDataPath("a"), true},
      {"parsed other", ParseDriveFilePath(paths_, "/volume/P/.srv/.sundrel/other/.data/a"), docs()->GetDataPath("a"), false},
  };
  for (const auto& c : cases) {
    // Checked in both directions, because the answer must not depend on which path is asked.
    EXPECT_EQ(c.a.SameDrive(&c.b), c.same) << c.what;
    EXPECT_EQ(c.b.SameDrive(&c.a), c.same) << c.what;
  }
  EXPECT_FALSE(docs()->GetDataPath("a").SameDrive(nullptr));
}

TEST_F(MultiPool, HostileDriveNamesAreRefused) {
  // "../homes/u1" shows why a name must be one element: put below homes as a personal drive name,
  // it would clean to homes/u1, the folder of another user.
  for (std::string bad : std::vector<std::string>{"..", "../homes/u1", "a/b", "", ".", std::string("d\0x", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(NewSharedDrivePath(paths_, "P", bad), Error);
    EXPECT_THROW(NewPersonalDrivePath(paths_, "P", bad), Error);
    // The fake lookup answers P for all these names, so the error comes from the name check and
    // not from a missing pool.
    EXPECT_THROW(NewSharedDrivePathByName(paths_, bad), Error);
    EXPECT_THROW(NewUSBDrivePath(paths_, bad), Error);
  }
  // A snapshot id becomes a folder in the path too, so a climbing one is refused.
  EXPECT_THROW(NewSharedDrivePath(paths_, "P", "docs")->SetSnapshotID("../x"), Error);
}

TEST_F(MultiPool, ParseDriveFilePath) {
  // For a refused input err alone counts and the other fields are fillers. Under .snapshot the
  // element homes marks a personal drive and moves the name and the id one place on: docs/7
  // against homes/u1/7. The path is cleaned first, so "/usbvolume/../etc/passwd" becomes
  // "/etc/passwd", is no longer a USB path and fails as a service path, with the message of each
  // layer put in front.
  struct Case {
    std::string in;
    DriveType type;
    std::string name, snapshot, root, file, err;
  } cases[] = {
      {"/volume/P/.srv/.sundrel/homes/u1/.trashcan/x", DriveType::kPersonal, "u1", "", ".trashcan", "/x", ""},
      {"/volume/P/.srv/.sundrel/.snapshot/docs/7/.data/y", DriveType::kShared, "docs", "7", ".data", "/y", ""},
      {"/volume/P/.srv/.sundrel/.snapshot/homes/u1/7/.data/y", DriveType::kPersonal, "u1", "7", ".data", "/y", ""},
      {"/volume/P/.srv/.sundrel/docs/.data", DriveType::kShared, "docs", "", ".data", "", ""},
      {"/usbvolume/U/a", DriveType::kUSB, "U", "", "", "/a", ""},
      {"/volume/P/.srv/.sundrel/docs/files/y", {}, "", "", "", "", "invalid drive file root(files)"},
      {"/volume/P/.srv/.sundrel/docs", {}, "", "", "", "", "invalid drive file root()"},
      {"/usbvolume", {}, "", "", "", "", "parse drive path failed: missing usb volume uuid"},
      {"/volume/P/.srv/.sundrel/homes", {}, "", "", "", "", "parse drive path failed: missing personal drive name"},
      {"/volume/P/.srv/.sundrel", {}, "", "", "", "", "parse drive path failed: missing drive name"},
      {"/volume/P", {}, "", "", "", "",
       "parse drive path failed: parse service path failed: parse volume path failed: missing storage pool id"},
      {"/usbvolume/../etc/passwd", {}, "", "", "", "",
       "parse drive path failed: parse service path failed: parse volume path failed: invalid volume folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(ErrorText([&] { ParseDriveFilePath(paths_, c.in); }), c.err);
      continue;
    }
    auto f = ParseDriveFilePath(paths_, c.in);
    EXPECT_EQ(f.GetDrivePath()->GetDriveType(), c.type);
    EXPECT_EQ(f.GetDrivePath()->DriveName(), c.name);
    EXPECT_EQ(f.SnapshotID(), c.snapshot);
    EXPECT_EQ(f.Root(), c.root);
    EXPECT_EQ(f.FilePath(), c.file);
  }
}

TEST_F(MultiPool, ParseDrivePathRefusesUncleanUSBNames) {
  // This parser takes the text uncleaned: ".." is read as the volume name and refused, whereas
  // ParseDriveFilePath cleans first.
  EXPECT_EQ(ErrorText([this] { ParseDrivePath(paths_, "/usbvolume/../etc"); }), "invalid usb volume uuid(..)");
  auto parsed = ParseDrivePath(paths_, "/usbvolume/U/x/../y");
  EXPECT_EQ(parsed.drive->String(), "/usbvolume/U");
  // The rest is also handed back as it stood; a caller that needs it clean has to clean it.
  EXPECT_EQ(parsed.rest, "/x/../y");
}

TEST_F(MultiPool, ParseFilePathOfADrive) {
  auto docs = NewSharedDrivePath(paths_, "P", "docs");
  // The path is cleaned before it is matched against the drive, so ".data/../../other/.data" is
  // judged as the drive other. Matching goes by whole elements: ".sundrelx" and ".datax" are
  // refused although they begin with the expected text. A snapshot path is refused as well while
  // docs has no snapshot id set.
  struct Case {
    std::string in, root, file, err;
  } cases[] = {
      {"/volume/P/.srv/.sundrel/docs/.data", ".data", "", ""},
      {"/volume/P/.srv/.sundrel/docs/.data/a/../b", ".data", "/b", ""},
      {"/volume/P/.srv/.sundrel/docs/.trashcan/t", ".trashcan", "/t", ""},
      // A personal drive of the same name is another drive.
      {"/volume/P/.srv/.sundrel/homes/docs/.data/x", "", "", "drive type mismatch"},
      {"/volume/P/.srv/.sundrel/.snapshot/homes/docs/7/.data/x", "", "", "drive type mismatch"},
      {"/volume/P/.srv/.sundrel/docs", "", "", "missing drive name"},
      {"/volume/P/.srv/.sundrel/docs/.datax", "", "", "missing file root directory"},
      {"/volume/P/.srv/.sundrel/other/.data", "", "", "drive name mismatch"},
      {"/volume/Q/.srv/.sundrel/docs/.data", "", "", "path is not belongs to this volume"},
      {"/volume/P/.srv/.sundrelx/docs/.data", "", "", "path is not belongs to this volume"},
      {"/volume/P/.srv/.sundrel/.snapshot/docs/7/.data/x", "", "", "snapshot id mismatch"},
      {"/volume/P/.srv/.sundrel/.snapshot/docs/7", "", "", "missing snapshot id"},
      {"/volume/P/.srv/.sundrel/.snapshot/docs", "", "", "missing drive name in snapshot folder"},
      {"/volume/P/.srv/.sundrel/.snapshot", "", "", "missing drive name"},
      {"/volume/P/.srv/.sundrel/.snapshot/homes/u1", "", "", "missing personal drive name"},
      {"/volume/P/.srv/.sundrel/docs/.data/../../other/.data", "", "", "drive name mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(ErrorText([&] { docs->ParseFilePath(c.in); }), c.err);
      continue;
    }
    auto f = docs->ParseFilePath(c.in);
    EXPECT_EQ(f.Root(), c.root);
    EXPECT_EQ(f.FilePath(), c.file);
    // The parsed path shares the drive path it was parsed with, the same object and not an equal
    // copy.
    EXPECT_EQ(f.GetDrivePath().get(), docs.get());
  }
  // With the id set, paths in snapshot 7 are accepted, and live paths of the drive still are.
  docs->SetSnapshotID("7");
  EXPECT_EQ(docs->ParseFilePath("/volume/P/.srv/.sundrel/.snapshot/docs/7/.data/x").FilePath(), "/x");
  EXPECT_EQ(docs->ParseFilePath("/volume/P/.srv/.sundrel/docs/.data/x").FilePath(), "/x");
  auto home = NewPersonalDrivePath(paths_, "P", "docs");
  EXPECT_EQ(home->ParseFilePath("/volume/P/.srv/.sundrel/homes/docs/.trashcan/t").FilePath(), "/t");
  // Both drives are named docs, so the homes element is all that tells them apart.
  EXPECT_EQ(ErrorText([&] { home->ParseFilePath("/volume/P/.srv/.sundrel/docs/.data/x"); }), "drive type mismatch");
  EXPECT_EQ(ErrorText([&] { home->ParseFilePath("/volume/P/.srv/.sundrel/.snapshot/docs/7/.data/x"); }),
            "drive type mismatch");
  auto usb = NewUSBDrivePath(paths_, "U");
  EXPECT_EQ(usb->ParseFilePath("/usbvolume/U/a").FilePath(), "/a");
  // "UX" begins with the volume name U but is another element, so it is not a path of this drive.
  EXPECT_EQ(ErrorText([&] { usb->ParseFilePath("/usbvolume/UX"); }), "invalid usb drive path");
  EXPECT_EQ(ErrorText([&] { usb->ParseFilePath("/other"); }), "path must start with '/' for USB drive");
}

TEST_F(MultiPool, Thumbnails) {
  auto docs = NewSharedDrivePath(paths_, "P", "docs");
  auto f = docs->GetDataPath("/x.jpg");
  // The thumbnail keeps the whole place of the file below the service path, with .thumbnails put
  // in front and the suffix added after the file's own extension. That is what lets the path be
  // turned back into the drive file path below.
  EXPECT_EQ(f.ThumbnailPath(), "/volume/P/.srv/.sundrel/.thumbnails/docs/.data/x.jpg.thumb.jpg");
  auto back = ThumbnailFilePathToDriveFilePath(paths_, f.ThumbnailPath());
  EXPECT_TRUE(back.Equals(&f));
  auto snap = NewPersonalDrivePath(paths_, "P", "u1");
  snap->SetSnapshotID("7");
  EXPECT_EQ(snap->GetDataPath("c.png").ThumbnailPath(),
            "/volume/P/.srv/.sundrel/.thumbnails/.snapshot/homes/u1/7/.data/c.png.thumb.jpg");
  auto usb = NewUSBDrivePath(paths_, "U");
  // USB thumbnails are kept in the minimum pool, here M, under .usbvolume, not on the USB volume
  // itself.
  EXPECT_EQ(usb->GetDataPath("a/b.jpg").ThumbnailPath(), "/volume/M/.srv/.sundrel/.thumbnails/.usbvolume/U/a/b.jpg.thumb.jpg");
  // There is no way back for these: .usbvolume is taken as a drive name and the volume U as the
  // file root, which is neither .data nor .trashcan.
  EXPECT_EQ(ErrorText([&] { ThumbnailFilePathToDriveFilePath(paths_, usb->GetDataPath("a").ThumbnailPath()); }),
            "invalid drive file root(U)");
  min_pool_.clear();
  // With no minimum pool the lookup error is not passed on; the path falls back to a name
  // beginning with /dev/null.
  EXPECT_EQ(usb->GetDataPath("a").ThumbnailPath(), "/dev/null.thumb.jpg");
  EXPECT_EQ(ErrorText([this] { ThumbnailFilePathToDriveFilePath(paths_, "/volume/P/.srv/.sundrel/docs/.data/x"); }),
            "the path is not a thumbnail path");
  EXPECT_TRUE(HasThumbnailSuffix("a.jpg.thumb.jpg"));
  EXPECT_TRUE(HasThumbnailStagingSuffix("a.thumb.jpg.staging"));
  // A value outside the named drive types prints as its number.
  EXPECT_EQ(DriveTypeString(static_cast<DriveType>(5)), "5");
}

// Pool lookups against the real tables.
class ServicePathDBTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base SetUp can skip or fail without ending this function, so the statements below must
    // not run after that.
    if (IsSkipped() || HasFatalFailure()) return;
    db().Exec("CREATE TABLE shared_drives (id uuid PRIMARY KEY, name text, type text, storage_pool_id text)");
    db().Exec("CREATE TABLE policies (id uuid PRIMARY KEY, name varchar(128), storage_pool_id text)");
    db().Exec("CREATE TABLE users (id uuid PRIMARY KEY, username varchar(32), applied_policy_id uuid)");
    db().Exec("INSERT INTO shared_drives VALUES (gen_random_uuid(), 'docs', 'shared', 'P1'), "
              "(gen_random_uuid(), 'nopool', 'shared', ''), (gen_random_uuid(), 'stick', 'usb', 'U')");
    // The ids are fixed here, not generated, because the users row has to name the policy it
    // applies.
    db().Exec("INSERT INTO policies VALUES ('11111111-1111-1111-1111-111111111111', 'prof', 'P2'), "
              "('22222222-2222-2222-2222-222222222222', 'empty', '')");
    db().Exec("INSERT INTO users VALUES (gen_random_uuid(), 'u1', '11111111-1111-1111-1111-111111111111')");
  }
};

TEST_F(ServicePathDBTest, LookupsAndErrors) {
  auto lookups = NewServicePathDB(handle());
  EXPECT_EQ(lookups->GetStoragePoolIDBySharedDriveName("docs"), "P1");
  EXPECT_EQ(lookups->GetStoragePoolIDByPersonalDriveUsername("u1"), "P2");
  EXPECT_EQ(lookups->GetStoragePoolIDByPolicyName("prof"), "P2");
  try {
    lookups->GetStoragePoolIDBySharedDriveName("gone");
    // Without this, a lookup that returned normally would let the test pass, as the check sits in
    // the catch block.
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound));
  }
  EXPECT_EQ(ErrorText([&] { lookups->GetStoragePoolIDBySharedDriveName("nopool"); }), "has no storage pool");
  // The row exists and has a pool, but its type is usb and the query asks for shared drives, so it
  // counts as not found.
  EXPECT_EQ(ErrorText([&] { lookups->GetStoragePoolIDBySharedDriveName("stick"); }), "record not found");
  // For policies an unknown name and an empty pool give the same error, unlike the drive lookups
  // above.
  EXPECT_EQ(ErrorText([&] { lookups->GetStoragePoolIDByPolicyName("gone"); }), "has no storage pool");
  EXPECT_EQ(ErrorText([&] { lookups->GetStoragePoolIDByPolicyName("empty"); }), "has no storage pool");
  // A name carrying SQL stays a value.
  EXPECT_EQ(ErrorText([&] { lookups->GetStoragePoolIDBySharedDriveName("x' OR '1'='1"); }), "record not found");

  const ServicePaths paths(DefaultServicePathHelper(NewServicePathDB(handle()), [] { return std::string("P1"); }));
  EXPECT_EQ(NewSharedDrivePathByName(paths, "docs")->String(), "/volume/P1/.srv/.sundrel/docs");
  // The pool comes from the policy applied to u1, which is P2. The minimum-pool function answers
  // P1, so the result shows it is not used here.
  EXPECT_EQ(NewPersonalDrivePathByName(paths, "u1")->String(), "/volume/P2/.srv/.sundrel/homes/u1");
}

}  // namespace
}  // namespace sundrel::zdpath
