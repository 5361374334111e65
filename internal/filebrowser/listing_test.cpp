#include "internal/filebrowser/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "internal/filebrowser/test_drive.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::DriveTest;

class ListingTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    drive_.id = "0f6c3c64-5b1a-4c55-9d44-5d4e0b0a7f11";
    drive_.type = std::string(drives::kDriveTypeShared);
    drive_.name = "d";
    drive_.volume_uuid = "p1";
  }

  static void WriteSized(const fs::path& p, std::size_t size) { Write(p, std::string(size, 'x')); }

  ListRequest Request(const std::string& path, const std::string& order_by, std::int64_t limit) const {
    ListRequest r;
    r.path = path;
    r.order_by = order_by;
    r.order = ParseListOrder(order_by, {});
    r.limit = limit;
    return r;
  }

  static std::vector<std::string> Names(const ListPage& page) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < page.Size(); ++k) out.emplace_back(page.Item(k).name);
    return out;
  }

  // Every page in turn, each after the cursor of the one before.
  std::vector<std::string> Walk(const Listing& listing, ListRequest r) const {
    std::vector<std::string> out;
    for (int pages = 0; pages < 100; ++pages) {
      ListPage page = listing.List(drive_, r);
      for (auto& n : Names(page)) out.push_back(std::move(n));
      if (!page.Next()) return out;
      r.cursor = DecodeListCursor(EncodeListCursor(*page.Next()));
    }
    ADD_FAILURE() << "no last page";
    return out;
  }

  drives::Drive drive_;
  Listing listing_{{}, 200'000, 2s};
};

TEST_F(ListingTest, TiesAreDecidedByTheNameInEitherDirectionAndPagesFollowTheOrder) {
  fs::create_directories(data_ / "f");
  WriteSized(data_ / "f" / "b.txt", 10);
  WriteSized(data_ / "f" / "a.txt", 10);
  WriteSized(data_ / "f" / "c.txt", 5);
  WriteSized(data_ / "f" / "d.txt", 10);
  WriteSized(data_ / "f" / "e.md", 5);

  struct Case {
    std::string order_by;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"name", {"a.txt", "b.txt", "c.txt", "d.txt", "e.md"}},
      {"name desc", {"e.md", "d.txt", "c.txt", "b.txt", "a.txt"}},
      {"size", {"c.txt", "e.md", "a.txt", "b.txt", "d.txt"}},
      // The names decide ties ascending, whatever the direction of the field.
      {"size desc", {"a.txt", "b.txt", "d.txt", "c.txt", "e.md"}},
      {"isDir desc,size", {"c.txt", "e.md", "a.txt", "b.txt", "d.txt"}},
      // An unknown field is skipped.
      {"nonsense, size DESC", {"a.txt", "b.txt", "d.txt", "c.txt", "e.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_by);
    EXPECT_EQ(Names(listing_.List(drive_, Request("f", c.order_by, 0))), c.want);
    // Pages of one and of two walk the same order, neither repeating nor
    // skipping the entries of equal size.
    EXPECT_EQ(Walk(listing_, Request("f", c.order_by, 1)), c.want);
    EXPECT_EQ(Walk(listing_, Request("f", c.order_by, 2)), c.want);
  }
}

TEST_F(ListingTest, APageCarriesTheStatusOfItsEntriesAndTheLastPageNoCursor) {
  fs::create_directories(data_ / "f");
  WriteSized(data_ / "f" / "photo.JPG", 7);
  fs::create_directories(data_ / "f" / "album");
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "f" / "photo.JPG").c_str(), &st), 0);

  ListPage first = listing_.List(drive_, Request("f", "name", 1));
  ASSERT_EQ(Names(first), std::vector<std::string>{"album"});
  ASSERT_TRUE(first.Next());
  EXPECT_EQ(first.Next()->name, "album");
  EXPECT_TRUE(first.Next()->is_dir);
  EXPECT_EQ(first.Next()->order_by, "name");
  EXPECT_EQ(first.Next()->limit, 1);

  ListRequest r = Request("f", "name", 1);
  r.cursor = *first.Next();
  ListPage last = listing_.List(drive_, r);
  ASSERT_EQ(last.Size(), 1u);
  EXPECT_FALSE(last.Next());
  const ListItem item = last.Item(0);
  EXPECT_EQ(item.name, "photo.JPG");
  EXPECT_EQ(item.extension_size, 4u);
  EXPECT_FALSE(item.is_dir);
  EXPECT_FALSE(item.is_symlink);
  EXPECT_EQ(item.size, 7);
  EXPECT_EQ(item.inode, st.st_ino);
  EXPECT_EQ(item.uid, st.st_uid);
  EXPECT_EQ(item.m_time.time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  EXPECT_FALSE(item.deleter_uid);

  // A type filter shows its categories alone.
  ListRequest only_folders = Request("f", "name", 0);
  only_folders.types = std::set<std::string>{"folder"};
  EXPECT_EQ(Names(listing_.List(drive_, only_folders)), std::vector<std::string>{"album"});
}

TEST_F(ListingTest, AWalkGoesOnAfterTheCursorWhenTheFolderChangesBetweenPages) {
  fs::create_directories(data_ / "f");
  // Whole seconds apart: the cursor carries its times in microseconds.
  int age = 0;
  for (const char* n : {"a", "c", "e", "g", "i"}) {
    WriteSized(data_ / "f" / n, 1);
    fs::last_write_time(data_ / "f" / n, fs::file_time_type::clock::now() - std::chrono::seconds(100 - age++));
  }
  for (const std::string order_by : {"name", "name desc", "size,name", "modifyTime", "modifyTime desc"}) {
    SCOPED_TRACE(order_by);
    ListPage first = listing_.List(drive_, Request("f", order_by, 2));
    ASSERT_EQ(first.Size(), 2u);
    ASSERT_TRUE(first.Next());
    const std::vector<std::string> seen = Names(first);
    const std::string cursor = seen.back();
    // The cursor's entry goes, and an entry that sorts before it comes.
    fs::rename(data_ / "f" / cursor, base_ / "set-aside");
    ListRequest r = Request("f", order_by, 2);
    r.cursor = DecodeListCursor(EncodeListCursor(*first.Next()));
    std::vector<std::string> rest = Walk(listing_, r);
    std::vector<std::string> all = seen;
    all.insert(all.end(), rest.begin(), rest.end());
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an entry came twice";
    EXPECT_EQ(all.size(), 5u) << "an entry was skipped";
    fs::rename(base_ / "set-aside", data_ / "f" / cursor);
  }
}

TEST_F(ListingTest, ACursorOfAnotherFolderStateStillPlacesThePage) {
  fs::create_directories(data_ / "f");
  for (const char* n : {"a", "b", "d"}) WriteSized(data_ / "f" / n, 1);
  ListRequest r = Request("f", "name", 10);
  r.cursor = ListCursor{.name = "c", .order_by = "name", .limit = 10};
  EXPECT_EQ(Names(listing_.List(drive_, r)), std::vector<std::string>{"d"});
  r.cursor->name = "z";
  EXPECT_EQ(listing_.List(drive_, r).Size(), 0u);
}

TEST_F(ListingTest, LinksAreListedButNeverFollowedOutOfTheDrive) {
  fs::create_directories(data_ / "f");
  WriteSized(data_ / "f" / "inside.bin", 3);
  WriteSized(outside_ / "secret", 12345);
  fs::create_directories(outside_ / "dir");
  fs::create_symlink("inside.bin", data_ / "f" / "to-inside");
  fs::create_symlink(outside_ / "secret", data_ / "f" / "to-outside");
  fs::create_symlink("../../../../outside/secret", data_ / "f" / "to-outside-relative");
  fs::create_symlink(outside_ / "dir", data_ / "out-dir");
  struct stat secret {};
  ASSERT_EQ(::stat((outside_ / "secret").c_str(), &secret), 0);

  // Once read from the folder, and once from its kept names.
  Listing keeping({}, 200'000, 0s);
  for (int i = 0; i < 1'000; ++i) WriteSized(data_ / "f" / ("n" + std::to_string(i)), 0);
  ::utimensat(AT_FDCWD, (data_ / "f").c_str(), nullptr, 0);
  std::this_thread::sleep_for(20ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ListRequest r = Request("f", "name desc", 3);
    ListPage page = keeping.List(drive_, r);
    ASSERT_EQ(Names(page), (std::vector<std::string>{"to-outside-relative", "to-outside", "to-inside"}));
    for (std::size_t k = 0; k < 2; ++k) {
      const ListItem out = page.Item(k);
      EXPECT_TRUE(out.is_symlink);
      EXPECT_NE(out.size, 12345);
      EXPECT_NE(out.inode, secret.st_ino);
    }
    const ListItem in = page.Item(2);
    EXPECT_TRUE(in.is_symlink);
    EXPECT_EQ(in.size, 3);
  }
  EXPECT_GE(keeping.KeptNames(), 1'000u);

  // A folder behind a link that leaves the drive is refused, not read.
  try {
    listing_.List(drive_, Request("out-dir", "name", 0));
    ADD_FAILURE() << "listed a folder outside the drive";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::errors::codes::kPathEscapesRoot)) << e.what();
  }
}

TEST_F(ListingTest, EntriesThatCannotBeReadAreListedAndAFolderThatCannotBeSearchedFails) {
  fs::create_directories(data_ / "f" / "closed");
  WriteSized(data_ / "f" / "sealed", 4);
  WriteSized(data_ / "f" / "open", 2);
  ::chmod((data_ / "f" / "closed").c_str(), 0);
  ::chmod((data_ / "f" / "sealed").c_str(), 0);
  {
    testing::PermissionChecksOn checks;
    ListPage page = listing_.List(drive_, Request("f", "size", 0));
    EXPECT_EQ(Names(page).size(), 3u);
    bool sealed = false;
    for (std::size_t k = 0; k < page.Size(); ++k) {
      if (page.Item(k).name == "sealed") sealed = page.Item(k).size == 4;
    }
    EXPECT_TRUE(sealed);
    // A folder that can be read but not searched: its entries' status
    // cannot be had, and the listing says so rather than leaving them out.
    ::chmod((data_ / "f").c_str(), 0555 & ~0111);
    EXPECT_THROW(listing_.List(drive_, Request("f", "size", 0)), std::exception);
    EXPECT_THROW(listing_.List(drive_, Request("f/closed", "name", 0)), std::exception);
    ::chmod((data_ / "f").c_str(), 0755);
  }
  ::chmod((data_ / "f" / "closed").c_str(), 0755);
}

TEST_F(ListingTest, AFileIsNoFolder) {
  WriteSized(data_ / "file", 1);
  try {
    listing_.List(drive_, Request("file", "name", 0));
    ADD_FAILURE() << "listed a file";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has("ENOTDIR")) << e.what();
  }
}

TEST_F(ListingTest, TrashEntriesCarryTheDeleteTimeOfTheirTopEntryAndAnOrderByOwnerAsksForNames) {
  const fs::path trash = srv_ / "d" / ".trashcan";
  fs::create_directories(trash / "top" / "inner");
  WriteSized(trash / "top" / "x", 1);
  WriteSized(trash / "top" / "y", 1);
  struct stat top {};
  ASSERT_EQ(::stat((trash / "top").c_str(), &top), 0);
  ListRequest r = Request("top", "owner,deletedBy", 0);
  r.root.is_trash = true;
  int asked = 0;
  const std::string full_name = "Some One";
  r.full_name = [&](std::uint32_t) -> const std::string& {
    ++asked;
    return full_name;
  };
  ListPage page = listing_.List(drive_, r);
  EXPECT_EQ(Names(page), (std::vector<std::string>{"inner", "x", "y"}));
  EXPECT_GT(asked, 0);
  for (std::size_t k = 0; k < page.Size(); ++k) {
    // The top entry names no deleter: each entry's own change time.
    EXPECT_GT(page.Item(k).delete_time.time_since_epoch().count(), 0);
    EXPECT_FALSE(page.Item(k).deleter_uid);
  }
}

}  // namespace
}  // namespace sundrel::filebrowser
