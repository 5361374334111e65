/*
 * Runs BackupReader against a real repository and database filled by DriveBackup. Each test starts
 * from a drive that holds just the root folder, records its items through b_ and reads them back
 * through reader_, which was opened beforehand on the same files. The tests cover lookup around a
 * deletion, the fields taken from metadata, the filter on grants, damaged children in a listing,
 * and the counting walks with their cycle and depth limits.
 */
#include "internal/protect/m365backup/onedrive/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "internal/protect/m365backup/onedrive/onedrive_testing.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/database/errors.h"

namespace sundrel::protect::m365backup::onedrive {
namespace {

using json = nlohmann::json;
using testing::DriveBackup;

// Reads until a call returns 0. Appending by length keeps zero bytes in the content.
std::string ReadAll(repository::v2::ObjectReader& r) {
  std::string out;
  char buf[4096];
  while (std::size_t n = r.Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

class BackupReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b_.Folder("root", "", "root");
    // Accepts ".mp4" too, so that one file can have thumbnail and streaming flags at once, and
    // lower case only, which shows that the reader lowers the extension first.
    reader_ = b_.Reader({.supports_thumbnail = [](std::string_view ext) { return ext == ".jpg" || ext == ".mp4"; }});
  }
  // Declared before reader_ and so destroyed after it: the reader closes its database before the
  // directory is removed.
  DriveBackup b_;
  std::unique_ptr<BackupReader> reader_;
  vask::ctx::Context ctx_;
};

TEST_F(BackupReaderTest, DeletedItemIsNotFoundAfterItsDeletionAndItsLastStateBefore) {
  b_.File("f", "root", "a.txt", "one", 1);
  b_.File("f", "root", "a.txt", "two!", 2, {{"eTag", "e2"}});
  // Version 3 is left without a row, so a question about it has to fall back to version 2.
  b_.Delete("f", "root", 4);
  try {
    reader_->GetItemByID(ctx_, "f", 4);
    FAIL() << "found a deleted item";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound)) << e.what();
    // rfind with position 0 tests for a prefix: the lookup error must come first, with no other
    // words before it.
    EXPECT_EQ(std::string(e.what()).rfind("get item at version: ", 0), 0u) << e.what();
  }
  auto d = reader_->GetItemByID(ctx_, "f", 3);
  EXPECT_EQ(d.version, 2u);
  // The four bytes of "two!"; the first version had three.
  EXPECT_EQ(d.size, 4);
  EXPECT_EQ(d.etag, "e2");
  auto c = reader_->GetItemContent(ctx_, "f", 3);
  EXPECT_EQ(ReadAll(*c), "two!");
  // Only the object of exactly that version counts as stored.
  EXPECT_TRUE(reader_->ItemExists(ctx_, "f", 2));
  // Version 3 resolves to a row above, yet no object carries that version in its name.
  EXPECT_FALSE(reader_->ItemExists(ctx_, "f", 3));
}

TEST_F(BackupReaderTest, DetailFlagsFollowTheMetadata) {
  b_.Folder("d", "root", "Docs");
  b_.File("m", "root", "Movie.MP4", "xx");
  b_.File("p", "root", "photo.jpg", "x");
  b_.File("n", "root", "archive", "x");
  // Put adds only a "package" facet for this type, so the item is neither file nor folder.
  b_.Put("o", "root", 1, ItemType::kOneNote, {{"name", "Notes"}});
  b_.File("t", "root", "times.txt", "x",
          1, {{"createdDateTime", "2024-05-01T08:20:30Z"}, {"lastModifiedDateTime", "not a time"}});
  auto d = reader_->GetItemByID(ctx_, "d", 1);
  EXPECT_TRUE(d.is_folder);
  EXPECT_FALSE(d.is_file);
  EXPECT_EQ(d.size, 0);
  EXPECT_FALSE(d.has_thumbnail || d.has_streaming);
  auto m = reader_->GetItemByID(ctx_, "m", 1);
  EXPECT_TRUE(m.has_streaming);
  EXPECT_TRUE(m.has_thumbnail && m.has_preview);
  auto p = reader_->GetItemByID(ctx_, "p", 1);
  EXPECT_TRUE(p.has_thumbnail);
  EXPECT_FALSE(p.has_streaming);
  auto n = reader_->GetItemByID(ctx_, "n", 1);
  EXPECT_FALSE(n.has_thumbnail || n.has_preview || n.has_streaming);
  auto o = reader_->GetItemByID(ctx_, "o", 1);
  EXPECT_FALSE(o.is_file || o.is_folder);
  auto t = reader_->GetItemByID(ctx_, "t", 1);
  // 1 May 2024 begins at 1714521600 seconds, and 08:20:30 adds 30030.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.created_date_time.time_since_epoch()).count(),
            1714551630);
  EXPECT_EQ(t.last_modified_date_time, Time{});
  EXPECT_EQ(d.created_date_time, Time{});
  EXPECT_EQ(NameExtension("a.b/c"), "");
  EXPECT_EQ(NameExtension("a.tar.GZ"), ".GZ");
}

TEST_F(BackupReaderTest, OnlyDirectGrantsAreKept) {
  // The first two entries are direct grants. The others each miss on one point: inherited, a link,
  // no grantedTo, a grantedTo that is a string, and an entry that is no object.
  json perms = json::array({
      {{"id", "1"}, {"roles", {"write"}}, {"grantedTo", {{"user", {{"id", "u1"}, {"email", "a@x"}, {"displayName", "A"}}}}}},
      {{"id", "2"}, {"roles", {"read"}}, {"grantedTo", {{"group", {{"id", "g1"}, {"email", "g@x"}}}}}},
      {{"id", "3"}, {"roles", {"read"}}, {"inheritedFrom", {{"id", "root"}}}, {"grantedTo", {{"user", {{"id", "u2"}}}}}},
      {{"id", "4"}, {"roles", {"read"}}, {"link", {{"type", "view"}}}, {"grantedTo", {{"user", {{"id", "u3"}}}}}},
      {{"id", "5"}, {"roles", {"read"}}, {"grantedToIdentitiesV2", json::array({{{"user", {{"id", "u4"}}}}})}},
      {{"id", "6"}, {"roles", "read"}, {"grantedTo", "odd"}},
      "not an object",
  });
  b_.File("f", "root", "s.docx", "x", 1, {{"permissions", perms}});
  // Permissions given as an object instead of an array must leave the list empty and not fail the
  // item.
  b_.File("g", "root", "odd.docx", "x", 1, {{"permissions", {{"shape", "unknown"}}}});
  auto d = reader_->GetItemByID(ctx_, "f", 1);
  ASSERT_EQ(d.permissions.size(), 2u);
  EXPECT_EQ(d.permissions[0], (Permission{.type = "user", .roles = {"write"}, .user_id = "u1", .user_email = "a@x",
                                          .user_display_name = "A"}));
  EXPECT_EQ(d.permissions[1],
            (Permission{.type = "group", .roles = {"read"}, .group_id = "g1", .group_email = "g@x"}));
  EXPECT_TRUE(reader_->GetItemByID(ctx_, "g", 1).permissions.empty());
}

TEST_F(BackupReaderTest, ListingLeavesOutChildrenWhoseDetailFails) {
  b_.File("a", "root", "a", "x");
  b_.File("b", "root", "b", "y");
  // A row whose object is missing: its detail cannot be built.
  b_.DB().SaveItem({"c", "", "", 1}, {"c", 1, 1, "root", 1, 1});
  // This object exists but its metadata does not parse, so the detail fails later than for "c",
  // whose size lookup already finds nothing.
  b_.Bucket().Store({}, ObjectName("bad", 1), "{not json", nullptr);
  b_.DB().SaveItem({"bad", "", "", 1}, {"bad", 1, 1, "root", 0, 1});
  auto list = reader_->ListItemsAtVersion(ctx_, "root", 1);
  std::set<std::string> ids;
  for (const auto& d : list) ids.insert(d.item_id);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  try {
    reader_->GetItemByID(ctx_, "c", 1);
    FAIL();
  } catch (const std::exception& e) {
    // The cause must still be found under the "build item detail" and "get object size" words
    // wrapped around it.
    EXPECT_TRUE(repository::v2::Is(e, repository::v2::kErrObjectNotFound)) << e.what();
  }
}

TEST_F(BackupReaderTest, CountsBelowARoot) {
  // Two folders with three files each: eight items below the root, nine with it.
  for (int s = 0; s < 2; ++s) {
    std::string sub = "s" + std::to_string(s);
    b_.Folder(sub, "root", sub);
    for (int f = 0; f < 3; ++f) b_.File(sub + "f" + std::to_string(f), sub, "f" + std::to_string(f), "x");
  }
  std::vector<std::int64_t> seen;
  EXPECT_EQ(reader_->CountItemsRecursive(ctx_, "root", 1, [&](std::int64_t n) { seen.push_back(n); }), 8);
  // One call per level that has items: 2 folders, then 2 + 6 = 8. The empty level below the files
  // makes no call.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 8}));
  // The repeated root counts once: s0 and its three files.
  EXPECT_EQ(reader_->CountTotalItems(ctx_, {"s0", "s0"}, 1), 4);
  EXPECT_EQ(reader_->CountTotalItems(ctx_, {}, 1), 0);
  EXPECT_EQ(reader_->CountTotalItems(ctx_, {"root"}, 1), 9);
  // A selection inside another one is counted once.
  EXPECT_EQ(reader_->CountTotalItems(ctx_, {"s1", "s1f0"}, 1), 4);
  // A file has no children, so the walk ends before its first level.
  EXPECT_EQ(reader_->CountItemsRecursive(ctx_, "s0f0", 1), 0);
}

TEST_F(BackupReaderTest, ParentCycleFailsTheCountQuickly) {
  // a and b are each other's parent and self is its own, so none of them hangs below the root and
  // each walk must start inside its cycle.
  b_.Folder("a", "b", "a");
  b_.Folder("b", "a", "b");
  b_.Folder("self", "self", "self");
  auto start = std::chrono::steady_clock::now();
  for (const char* root : {"a", "self"}) {
    try {
      reader_->CountItemsRecursive(ctx_, root, 1);
      FAIL() << root;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("folder cycle at item"), std::string::npos) << e.what();
    }
  }
  try {
    // As a root, self has not yet been met as a child, so it is the comparison of parent and item
    // id that catches it.
    reader_->CountTotalItems(ctx_, {"self"}, 1);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("folder cycle at item self"), std::string::npos) << e.what();
  }
  // Bounds the time of all three walks together, so a cycle that is followed for long fails the
  // test even if the error comes in the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(BackupReaderTest, TooDeepATreeFails) {
  std::string parent = "root";
  // Makes a chain of 1002 folders, d0 to d1001. d1000 lies at depth 1001, the first depth both
  // walks refuse.
  for (int i = 0; i <= kMaxWalkDepth + 1; ++i) {
    std::string id = "d" + std::to_string(i);
    // Rows alone are enough, since the walks do not read the bucket; storing about a thousand
    // objects would only slow the test.
    b_.DB().SaveItem({id, "", "", 1}, {id, 1, 1, parent, 0, 2});
    parent = id;
  }
  EXPECT_THROW(reader_->CountItemsRecursive(ctx_, "root", 1), vask::errors::Error);
  EXPECT_THROW(reader_->CountTotalItems(ctx_, {"root"}, 1), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onedrive
