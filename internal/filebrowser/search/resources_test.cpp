/*
 * Runs the blocking resource search on a real folder tree and checks which entries it returns, how
 * their fields are filled and how it fails. The fixture fills a drive with names that differ in
 * case, extension, depth and leading dot, and puts files with matching names outside the drive,
 * which must never turn up. Most tests compare the hits as paths relative to the data root, in
 * walk order. Failures are expected as status 500 with an empty list, not as exceptions.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/filebrowser/search/search.h"
#include "internal/filebrowser/test_drive.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filebrowser::search {
namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

class SearchResourcesTest : public filebrowser::testing::DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    for (const auto& d : {"pets", "pets/old", ".hidden", "music"}) fs::create_directories(data_ / d);
    // The size is checked later: ItemsCarryTheirFields expects 100 bytes.
    Write(data_ / "cat.jpg", std::string(100, 'x'));
    Write(data_ / "Cat.txt", "meow");
    Write(data_ / "cat.txt", "purr");
    // The word after "type:" is compared with the extension exactly, so this file must stay out of
    // the results for the type "jpg".
    Write(data_ / "cat.JPG", "upper");
    Write(data_ / "a big cat.png", "png");
    Write(data_ / "pets" / "black cat.jpg", "jpg");
    Write(data_ / "pets" / "old" / "cat.jpg", "jpg");
    Write(data_ / ".hidden" / "cat.jpg", "jpg");
    Write(data_ / "music" / "song.mp3", "ID3");
    // Named like the files in the drive, so that a walk that got out would show up as an extra
    // hit.
    Write(outside_ / "cat.jpg", "secret");
    fs::create_directories(outside_ / "cats");
    Write(outside_ / "cats" / "cat.jpg", "secret");
  }

  // The hits' paths relative to the data root, in result order.
  Strings Rel(const std::vector<model::Item>& items) const {
    Strings out;
    // Works on the text of the path alone, so a link is shown under its own name and not under
    // that of its target.
    for (const auto& i : items) out.push_back(fs::path(i.path).lexically_relative(data_).string());
    return out;
  }

  vask::logger::testing::LogCapture log_;
  // Declared after log_, because its initialiser takes the logger from there.
  Searcher searcher_{paths_, log_.Logger()};
};

// An empty type leaves "type:" behind as a search term. With an empty query it is the sole term,
// and as no name here contains it, nothing is found; with "song" either term may match, so the
// song is found.
TEST_F(SearchResourcesTest, TypeCaseAndPhraseQueries) {
  struct Case {
    std::string type, query;
    // Byte order puts ".hidden" before "cat.jpg", as the dot sorts before letters, and upper case
    // before lower case.
    Strings hits;  // walk order: depth first, entries in byte order
  } cases[] = {
      {"jpg", "cat", {".hidden/cat.jpg", "cat.jpg", "pets/black cat.jpg", "pets/old/cat.jpg"}},
      {"", "case:sensitive Cat", {"Cat.txt"}},
      {"", "\"big cat\"", {"a big cat.png"}},
      {"image", "big", {"a big cat.png"}},
      {"music", "", {"music/song.mp3"}},
      {"", "", {}},
      {"", "song", {"music/song.mp3"}},
      {"", "pets", {"pets"}},  // folders are hits too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " / " + c.query);
    SearchResourcesResult r = searcher_.SearchResources(data_.string(), c.query, c.type, {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Rel(r.items), c.hits);
  }
}

TEST_F(SearchResourcesTest, ItemsCarryTheirFields) {
  SearchResourcesResult r = searcher_.SearchResources(data_.string(), "cat", "jpg", {});
  ASSERT_EQ(r.status, 200);
  ASSERT_FALSE(r.items.empty());
  // The first hit is .hidden/cat.jpg; the file in the data root comes second.
  const model::Item& top = r.items[1];
  EXPECT_EQ(top.path, (data_ / "cat.jpg").string());
  EXPECT_EQ(top.name, "cat.jpg");
  EXPECT_EQ(top.extension, ".jpg");
  EXPECT_EQ(top.size, 100);
  EXPECT_EQ(top.type, "image");
  EXPECT_FALSE(top.is_dir);
  EXPECT_NE(top.modify_time, model::Time{});
  EXPECT_NE(top.change_time, model::Time{});

  SearchOpt brief;
  // Brief mode still tells folder from file and fills the mode, but leaves the modification time
  // and the type at their defaults.
  brief.brief_mode = true;
  r = searcher_.SearchResources(data_.string(), "pets", "", brief);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_TRUE(r.items[0].is_dir);
  EXPECT_EQ(r.items[0].mode & 0x80000000u, 0x80000000u);
  EXPECT_EQ(r.items[0].modify_time, model::Time{});
  EXPECT_EQ(r.items[0].type, "");
}

TEST_F(SearchResourcesTest, ChecksRejectPathsWithoutPruning) {
  SearchOpt opt;
  opt.opt.hide_dot_files = true;
  // An entry stands for one path: "pets/old/cat.jpg" in the same folder tree is still found.
  opt.skiplist = {D("pets/black cat.jpg")};
  Write(data_ / ".hidden" / "kitten.jpg", "jpg");
  // Left out because its own name starts with a dot. kitten.jpg stays in, although its parent
  // folder is hidden.
  Write(data_ / ".secret.jpg", "jpg");
  fs::create_directories(data_ / ".hidden" / "deep");
  Write(data_ / ".hidden" / "deep" / "x.jpg", "jpg");
  // An empty query with a type leaves no terms, so the extension alone decides and x.jpg counts as
  // well.
  SearchResourcesResult r = searcher_.SearchResources(data_.string(), "", "jpg", opt);
  EXPECT_EQ(r.status, 200);
  // Hidden folders are entered; only the dot-named entries and the listed
  // path themselves are left out.
  EXPECT_EQ(Rel(r.items), (Strings{".hidden/cat.jpg", ".hidden/deep/x.jpg", ".hidden/kitten.jpg", "cat.jpg", "pets/old/cat.jpg"}));
}

TEST_F(SearchResourcesTest, LinksAreNeverFollowed) {
  // Three kinds of link: to a folder outside the drive, to a file outside it, and to a file inside
  // it by a relative target.
  fs::create_symlink(outside_ / "cats", data_ / "catlink");
  fs::create_symlink(outside_ / "cat.jpg", data_ / "escape cat.jpg");
  fs::create_symlink("cat.jpg", data_ / "inner cat.jpg");
  SearchResourcesResult r = searcher_.SearchResources(data_.string(), "cat", "", {});
  ASSERT_EQ(r.status, 200);
  for (const auto& i : r.items) {
    // With start position 0, rfind can match just at the beginning, so this asks whether the path
    // starts with the data root.
    EXPECT_EQ(i.path.rfind(data_.string(), 0), 0u) << i.path;
    // The link itself is a hit, but a path that goes on below it would mean that the walk had
    // entered the folder.
    EXPECT_EQ(i.path.find("catlink/"), std::string::npos) << i.path;
  }
  // Gives end() for a missing name, so each name is asserted to be present before its result is
  // dereferenced.
  auto find = [&](const std::string& name) {
    return std::find_if(r.items.begin(), r.items.end(), [&](const model::Item& i) { return i.name == name; });
  };
  ASSERT_NE(find("catlink"), r.items.end());
  EXPECT_TRUE(find("catlink")->is_symlink);
  EXPECT_FALSE(find("catlink")->is_dir);
  // A link out of the drive is never opened (its type is that of an
  // unreadable file), while a link inside the drive is read.
  ASSERT_NE(find("escape cat.jpg"), r.items.end());
  EXPECT_EQ(find("escape cat.jpg")->type, "blob");
  ASSERT_NE(find("inner cat.jpg"), r.items.end());
  EXPECT_EQ(find("inner cat.jpg")->type, "image");
}

TEST_F(SearchResourcesTest, TransformCompletesItemsAndItsErrorFailsTheSearch) {
  SearchOpt opt;
  // Receives the item together with the file's stat data. The test process wrote the file, so the
  // owner must be its own user id.
  opt.transform = [](model::Item& item, const osext::FileInfo& info) {
    item.owner_username = std::to_string(info.st_uid);
  };
  SearchResourcesResult r = searcher_.SearchResources(data_.string(), "song", "", opt);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].owner_username, std::to_string(::getuid()));

  opt.transform = [](model::Item& item, const osext::FileInfo&) {
    // In walk order music/song.mp3, which also contains an "o", comes before "old". The empty
    // result thus shows that hits found before the error are dropped as well.
    if (item.name == "old") throw vask::errors::Internal("no owner");
  };
  r = searcher_.SearchResources(data_.string(), "o", "", opt);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(log_.Contains("failed to search resources: no owner"));
}

// The second scope begins inside the drive but climbs out of it, and must fail like the plain
// outside path. A scope that does not exist or is a file is no failure, just an empty result.
TEST_F(SearchResourcesTest, ScopesOutsideDrivesFailAndMissingScopesFindNothing) {
  struct Case {
    std::string scope;
    int status;
  } cases[] = {
      {outside_.string(), 500},
      {(data_ / ".." / ".." / ".." / "outside").string(), 500},
      {D("nope"), 200},
      {D("cat.jpg"), 200},  // a file: nothing below it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    SearchResourcesResult r = searcher_.SearchResources(c.scope, "cat", "", {});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.items.empty());
  }
  // A sub-folder scope is never a hit itself.
  SearchResourcesResult r = searcher_.SearchResources(D("pets"), "", "", {});
  EXPECT_TRUE(r.items.empty());
  // The query equals the name of the scope folder, which would be a hit if the walk counted its
  // own starting point.
  r = searcher_.SearchResources(D("pets"), "pets", "", {});
  EXPECT_TRUE(r.items.empty());
  r = searcher_.SearchResources(D("pets"), "old", "", {});
  EXPECT_EQ(Rel(r.items), (Strings{"pets/old"}));
}

TEST_F(SearchResourcesTest, UnreadableFoldersAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lower its own capabilities";
  fs::create_directories(data_ / "locked");
  Write(data_ / "locked" / "cat.jpg", "jpg");
  ::chown((data_ / "locked").c_str(), 12345, 12345);
  ::chmod((data_ / "locked").c_str(), 0700);
  // Comes after the folder was given to another owner with mode 0700, since root normally passes
  // such permission checks. From here on the folder cannot be read, and the search has to go on
  // without locked/cat.jpg and still report 200.
  filebrowser::testing::PermissionChecksOn checks;
  SearchResourcesResult r = searcher_.SearchResources(data_.string(), "cat", "jpg", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Rel(r.items), (Strings{".hidden/cat.jpg", "cat.jpg", "pets/black cat.jpg", "pets/old/cat.jpg"}));
}

}  // namespace
}  // namespace sundrel::filebrowser::search
