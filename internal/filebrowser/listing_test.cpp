#include "internal/filebrowser/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/filebrowser/test_drive.h"
#include "internal/model/trash.h"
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
  Listing listing_{paths_, {}, 200'000, 2s};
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

// A name that is no UTF-8, as an SMB or NFS user may give one, ends a page
// and the walk goes on after it, through the token the client is sent.
TEST_F(ListingTest, AWalkGoesOnPastANameThatIsNoUTF8) {
  fs::create_directories(data_ / "f");
  const std::string odd = "caf\xe9.txt";
  for (const std::string name : {std::string("a.txt"), odd, std::string("d.txt")}) WriteSized(data_ / "f" / name, 3);
  for (const std::string order : {"name", "size", "modifyTime desc"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> whole = Names(listing_.List(drive_, Request("f", order, 0)));
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(Walk(listing_, Request("f", order, 1)), whole);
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
  Listing keeping(paths_, {}, 200'000, 0s);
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

// A large settled folder whose keys are kept, read in many orders, against a
// listing that keeps nothing: both must give the same pages, byte for byte,
// whatever changed in between.
class KeptKeysTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    big_ = data_ / "big";
    fs::create_directories(big_ / "sub");
    fs::create_directories(data_ / "elsewhere");
    const char* exts[] = {".txt", ".jpg", ".mp4", ".doc", ""};
    for (int i = 0; i < 1'100; ++i) {
      const fs::path p = big_ / (fmt::format("f{:04}", i) + exts[i % 5]);
      WriteSized(p, static_cast<std::size_t>(i % 37));
      // Times and sizes with ties, so that the names decide some places.
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(1'000 + i % 53));
      if (i % 7 == 0) ASSERT_EQ(::chown(p.c_str(), 1000 + i % 3, 0), 0);
      if (i % 11 == 0) {
        const std::string deleter = i % 2 ? "1000" : "1001";
        ASSERT_EQ(::setxattr(p.c_str(), model::kXattrDeleteBy, deleter.data(), deleter.size(), 0), 0);
      }
    }
    WriteSized(big_ / "linked", 5);
    fs::create_hard_link(big_ / "linked", data_ / "elsewhere" / "other-link");
    WriteSized(data_ / "elsewhere" / "target", 9);
    fs::create_symlink("../elsewhere/target", big_ / "to-target");
    std::this_thread::sleep_for(20ms);
  }

  ListRequest Ordered(const std::string& order_by, std::int64_t limit) const {
    ListRequest r = Request("big", order_by, limit);
    r.full_name = [this](std::uint32_t uid) -> const std::string& {
      auto it = full_names_.find(uid);
      return it == full_names_.end() ? nobody_ : it->second;
    };
    return r;
  }

  // Every page in turn as text: each item's fields and the next cursor.
  // `from_keys`, when given, is cleared unless every page came from kept
  // keys (only those carry the items' file types).
  static std::vector<std::string> Pages(const Listing& listing, const drives::Drive& drive, ListRequest r,
                                        bool* from_keys = nullptr) {
    std::vector<std::string> out;
    for (int pages = 0; pages < 10'000; ++pages) {
      ListPage page = listing.List(drive, r);
      std::string text;
      for (std::size_t k = 0; k < page.Size(); ++k) {
        const ListItem i = page.Item(k);
        if (from_keys && !i.type) *from_keys = false;
        text += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}\n", i.name, i.extension_size, i.is_dir, i.is_symlink,
                            i.b_time.time_since_epoch().count(), i.m_time.time_since_epoch().count(), i.size, i.uid,
                            i.inode);
      }
      text += page.Next() ? EncodeListCursor(*page.Next()) : "end";
      out.push_back(std::move(text));
      if (!page.Next()) return out;
      r.cursor = DecodeListCursor(EncodeListCursor(*page.Next()));
    }
    ADD_FAILURE() << "no last page";
    return out;
  }

  const std::vector<std::string> orders_ = {"modifyTime", "size desc",           "type",      "owner,name desc",
                                            "isDir desc,birthTime", "name desc", "modifyTime desc,size",
                                            "deletedBy desc,size"};
  std::map<std::uint32_t, std::string> full_names_ = {{1000, "Zed"}, {1001, "Amy"}, {1002, "Amy"}};
  std::string nobody_;
  fs::path big_;
  Listing keeping_{paths_, {}, 200'000, 0s};
  Listing fresh_{paths_, {}, 0, 0s};
};

TEST_F(KeptKeysTest, PagesOfKeptKeysEqualAFreshReadAfterEveryKindOfChange) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const timespec old_times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 987'654'321}};
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"a file written and closed", [&] { std::ofstream(big_ / "f0005.txt", std::ios::app) << "more bytes"; }},
      {"a file's times set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, (big_ / "f0007.mp4").c_str(), old_times, 0), 0); }},
      {"a file's mode set", [&] { ASSERT_EQ(::chmod((big_ / "f0009").c_str(), 0600), 0); }},
      {"a file's owner set", [&] { ASSERT_EQ(::chown((big_ / "f0010.txt").c_str(), 1001, 0), 0); }},
      {"a file truncated", [&] { ASSERT_EQ(::truncate((big_ / "f0011.jpg").c_str(), 0), 0); }},
      {"an entry created", [&] { WriteSized(big_ / "a-new-one.txt", 3); }},
      {"an entry removed", [&] { ASSERT_TRUE(fs::remove(big_ / "f0013.doc")); }},
      {"an entry renamed", [&] { fs::rename(big_ / "f0015.txt", big_ / "zz-renamed"); }},
      {"a file inside a subfolder created", [&] { WriteSized(big_ / "sub" / "inner", 1); }},
      {"a hard-linked file written through its other link",
       [&] { std::ofstream(data_ / "elsewhere" / "other-link", std::ios::app) << "through the other link"; }},
      {"a link's target written", [&] { std::ofstream(data_ / "elsewhere" / "target", std::ios::app) << "x"; }},
      {"a user's full name changed", [&] { full_names_[1000] = "Adam"; }},
      {"a deleter attribute set", [&] {
         ASSERT_EQ(::setxattr((big_ / "f0017.mp4").c_str(), model::kXattrDeleteBy, "1002", 4, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& order_by : orders_) Pages(keeping_, drive_, Ordered(order_by, 100));
    ASSERT_GE(keeping_.KeptKeys(), 1'000u) << "the folder's keys were not kept";
    // Times move in clock ticks: let a change get a time of its own.
    std::this_thread::sleep_for(5ms);
    c.change();
    for (const auto& order_by : orders_) {
      SCOPED_TRACE(order_by);
      for (std::int64_t limit : {300, 0}) {
        EXPECT_EQ(Pages(keeping_, drive_, Ordered(order_by, limit)), Pages(fresh_, drive_, Ordered(order_by, limit)));
      }
    }
    EXPECT_EQ(fresh_.KeptKeys(), 0u);
  }
}

// After a change the log can follow, the kept keys are brought up to date
// in place of a new read: the pages still equal a fresh read's, and come
// from the kept keys while the folder has not settled again (so that no
// new read could have kept them). More changes than the log keeps rebuild.
TEST_F(KeptKeysTest, KeptKeysFollowEachChangeInPlaceAndStillEqualAFreshRead) {
  Listing patching(paths_, {}, 200'000, 1s);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool followed = true;
  };
  const timespec old_times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 987'654'321}};
  const std::vector<Case> cases = {
      {"a file written and closed", [&] { std::ofstream(big_ / "f0005.txt", std::ios::app) << "more bytes"; }},
      {"a file's times set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, (big_ / "f0007.mp4").c_str(), old_times, 0), 0); }},
      {"a file truncated", [&] { ASSERT_EQ(::truncate((big_ / "f0011.jpg").c_str(), 0), 0); }},
      {"an entry created", [&] { WriteSized(big_ / "a-new-one.txt", 3); }},
      {"an entry removed", [&] { ASSERT_TRUE(fs::remove(big_ / "f0013.doc")); }},
      {"an entry renamed", [&] { fs::rename(big_ / "f0015.txt", big_ / "zz-renamed"); }},
      {"two renames back to back", [&] {
         fs::rename(big_ / "f0020.txt", big_ / "f0020.tmp");
         fs::rename(big_ / "f0020.tmp", big_ / "f0020.txt");
       }},
      {"a new extension", [&] { WriteSized(big_ / "f5000.newkind", 4); }},
      {"a new owner", [&] { ASSERT_EQ(::chown((big_ / "f0022.mp4").c_str(), 1234, 0), 0); }},
      {"a file's owner set", [&] { ASSERT_EQ(::chown((big_ / "f0023.doc").c_str(), 1001, 0), 0); }},
      {"a deleter attribute set", [&] {
         ASSERT_EQ(::setxattr((big_ / "f0017.mp4").c_str(), model::kXattrDeleteBy, "1002", 4, 0), 0);
       }},
      {"a new deleter", [&] {
         ASSERT_EQ(::setxattr((big_ / "f0018.doc").c_str(), model::kXattrDeleteBy, "4321", 4, 0), 0);
       }},
      {"a file inside a subfolder created", [&] { WriteSized(big_ / "sub" / "inner", 1); }},
      {"a new subfolder, then a file inside it", [&] {
         fs::create_directories(big_ / "newsub");
         WriteSized(big_ / "newsub" / "x", 1);
       }},
      {"a file inside the new subfolder", [&] { WriteSized(big_ / "newsub" / "y", 1); }},
      {"a subfolder renamed, then written into", [&] {
         fs::rename(big_ / "sub", big_ / "sub-renamed");
         WriteSized(big_ / "sub-renamed" / "after", 1);
       }},
      {"a hard-linked file written through its other link",
       [&] { std::ofstream(data_ / "elsewhere" / "other-link", std::ios::app) << "through the other link"; }},
      {"a link's target written", [&] { std::ofstream(data_ / "elsewhere" / "target", std::ios::app) << "x"; }},
      {"a user's full name changed", [&] { full_names_[1000] = "Adam"; }},
      {"600 entries written", [&] {
         const char* exts[] = {".txt", ".jpg", ".mp4", ".doc", ""};
         for (int i = 100; i < 700; ++i) {
           ASSERT_EQ(::truncate((big_ / (fmt::format("f{:04}", i) + exts[i % 5])).c_str(), 2), 0);
         }
       }, false},
  };
  // The first keys are kept once the folder has settled.
  std::this_thread::sleep_for(1100ms);
  for (const auto& order_by : orders_) Pages(patching, drive_, Ordered(order_by, 100));
  ASSERT_GE(patching.KeptKeys(), 1'000u) << "the folder's keys were not kept";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder has just changed: a new read would keep nothing.
    WriteSized(big_ / "churn", 1);
    ASSERT_TRUE(fs::remove(big_ / "churn"));
    std::this_thread::sleep_for(5ms);
    c.change();
    bool first = true;
    for (const auto& order_by : orders_) {
      SCOPED_TRACE(order_by);
      for (std::int64_t limit : {300, 0}) {
        bool from_keys = true;
        EXPECT_EQ(Pages(patching, drive_, Ordered(order_by, limit), &from_keys),
                  Pages(fresh_, drive_, Ordered(order_by, limit)));
        // Past the log's reach the folder is read again (and keeps its keys
        // once it has settled).
        if (c.followed || first) {
          EXPECT_EQ(from_keys, c.followed);
        }
        first = false;
      }
    }
  }
}

// Walks in one order while another thread renames and writes entries: once
// it stops, every walk equals a fresh read's.
TEST_F(KeptKeysTest, WalksDuringRenamesAndWritesEndEqualToAFreshRead) {
  // Keys dropped while the folder changes are not filled again until it
  // settles: so the keys kept at the end are those followed all along.
  Listing patching(paths_, {}, 200'000, 1s);
  std::this_thread::sleep_for(1100ms);
  Pages(patching, drive_, Ordered("modifyTime", 100));
  ASSERT_GE(patching.KeptKeys(), 1'000u);
  std::atomic<bool> stop = false;
  std::atomic<int> walks = 0;
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path from = big_ / fmt::format("f{:04}.txt", i % 200 * 5);
      fs::rename(from, big_ / "moving");
      std::ofstream(big_ / "moving", std::ios::app) << "x";
      fs::rename(big_ / "moving", from);
      // No more changes between two walks than a refresh follows: past an
      // eighth of the folder the keys are dropped, as they should be, and
      // a loaded machine's slow walks would see that instead.
      if (i % 20 == 19) {
        for (const int seen = walks; !stop && walks == seen;) std::this_thread::sleep_for(1ms);
      }
    }
  });
  std::vector<std::thread> walkers;
  for (int t = 0; t < 8; ++t) {
    walkers.emplace_back([&] {
      for (int w = 0; w < 5; ++w) {
        Pages(patching, drive_, Ordered("modifyTime", 100));
        ++walks;
      }
    });
  }
  for (auto& w : walkers) w.join();
  stop = true;
  changer.join();
  const std::vector<std::string> want = Pages(fresh_, drive_, Ordered("modifyTime", 100));
  std::vector<std::vector<std::string>> got(8);
  walkers.clear();
  for (auto& out : got) walkers.emplace_back([&] { out = Pages(patching, drive_, Ordered("modifyTime", 100)); });
  for (auto& w : walkers) w.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_GE(patching.KeptKeys(), 1'000u);
}

// A file kept with one link gets a second link from another folder and is
// written through it: the kept folder's change log sees neither. Once the
// keys are as old as the status age allows, the pages show the file as it
// is now, still from the kept keys.
TEST_F(KeptKeysTest, AFileWrittenThroughALaterLinkIsListedAsItIsOnceTheStatusAgeIsReached) {
  constexpr auto kStatusAge = 300ms;
  Listing keeping(paths_, {}, 200'000, 0s, nullptr, kStatusAge);
  const fs::path file = big_ / "f0030.txt";
  ASSERT_EQ(fs::hard_link_count(file), 1u);
  for (const auto& order_by : orders_) Pages(keeping, drive_, Ordered(order_by, 100));
  ASSERT_GE(keeping.KeptKeys(), 1'000u) << "the folder's keys were not kept";
  std::this_thread::sleep_for(5ms);
  fs::create_hard_link(file, data_ / "elsewhere" / "later-link");
  std::ofstream(data_ / "elsewhere" / "later-link", std::ios::app) << "written through the later link";
  std::this_thread::sleep_for(kStatusAge);
  for (int round = 0; round < 2; ++round) {
    for (const auto& order_by : orders_) {
      SCOPED_TRACE(order_by);
      for (std::int64_t limit : {100, 0}) {
        bool from_keys = true;
        EXPECT_EQ(Pages(keeping, drive_, Ordered(order_by, limit), &from_keys),
                  Pages(fresh_, drive_, Ordered(order_by, limit)));
        EXPECT_TRUE(from_keys);
      }
    }
  }
}

// Requests that meet a settled folder at once: one of them fills its keys,
// the others read it as a fresh read does, and every walk answers the same.
TEST_F(KeptKeysTest, RequestsMeetingASettledFolderAtOnceAnswerAsAFreshRead) {
  const std::vector<std::string> want = Pages(fresh_, drive_, Ordered("modifyTime", 100));
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> requests;
  for (auto& out : got) {
    requests.emplace_back([this, &out] { out = Pages(keeping_, drive_, Ordered("modifyTime", 100)); });
  }
  for (auto& r : requests) r.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_GE(keeping_.KeptKeys(), 1'000u) << "no request kept the folder's keys";
}

TEST_F(KeptKeysTest, AWalkInPagesInEveryOrderIsTheWholeListingCutInPages) {
  Listing unsettled(paths_, {}, 200'000, std::chrono::hours(1));
  std::vector<std::string> orders = orders_;
  orders.push_back("name");
  orders.push_back("deleteTime,size");
  for (const Listing* listing : {&keeping_, &unsettled}) {
    for (const auto& order_by : orders) {
      SCOPED_TRACE(order_by);
      for (const std::optional<std::set<std::string>>& types :
           {std::optional<std::set<std::string>>(), std::optional<std::set<std::string>>({"folder", "others", "video"})}) {
        ListRequest whole = Ordered(order_by, 0);
        whole.types = types;
        ListPage all = listing->List(drive_, whole);
        ASSERT_FALSE(all.Next());
        std::vector<std::string> want;
        for (std::size_t k = 0; k < all.Size(); ++k) want.emplace_back(all.Item(k).name);
        ListRequest r = Ordered(order_by, 100);
        r.types = types;
        std::vector<std::string> walked;
        for (int pages = 0;; ++pages) {
          ASSERT_LT(pages, 100);
          ListPage page = listing->List(drive_, r);
          for (auto& n : Names(page)) walked.push_back(std::move(n));
          if (!page.Next()) break;
          ASSERT_EQ(page.Size(), 100u);
          r.cursor = DecodeListCursor(EncodeListCursor(*page.Next()));
        }
        EXPECT_EQ(walked, want);
        EXPECT_GT(want.size(), 100u);
        // A cursor of an entry no longer there still places the page.
        ListRequest after_gone = Ordered(order_by, 100);
        after_gone.types = types;
        after_gone.cursor = ListCursor{.name = want[150] + "-gone", .modify_time_micros = 1,
                                       .order_by = order_by, .limit = 100};
        ListPage gone_page = listing->List(drive_, after_gone);
        ListPage fresh_page = fresh_.List(drive_, after_gone);
        EXPECT_EQ(Names(gone_page), Names(fresh_page));
      }
    }
  }
  EXPECT_GE(keeping_.KeptKeys(), 1'000u);
  EXPECT_EQ(unsettled.KeptKeys(), 0u);
}

}  // namespace
}  // namespace sundrel::filebrowser
