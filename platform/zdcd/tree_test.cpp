/*
 * Runs Tree against real folders and links in a temporary directory. Each test gets a fresh layout
 * with a served root, a folder beside it, and links leading out of the root and staying within it.
 * The tests check which paths are refused and with which error kind, then look at the disk through
 * std::filesystem to see that nothing outside was touched.
 */
#include "platform/zdcd/tree.h"

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zdcd-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Canonical, because /tmp may itself be a link and the expected paths are built from dir_.
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "root/a");
    fs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside/secret") << "s";
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root/out");
    // Relative on purpose: RESOLVE_BENEATH refuses absolute links even when they point below the
    // root.
    fs::create_directory_symlink("a", dir_ / "root/in");
    tree_ = std::make_unique<Tree>((dir_ / "root").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Abs(const std::string& rel) const { return (dir_ / "root" / rel).string(); }

  fs::path dir_;
  std::unique_ptr<Tree> tree_;
};

TEST_F(TreeTest, RelRefusesPathsOutsideTheRoot) {
  struct Case {
    std::string path;
    bool ok;
    std::string rel;
  } cases[] = {
      {Abs("a/b"), true, "a/b"},
      {Abs("a//./b/"), true, "a/b"},
      {(dir_ / "root").string(), true, ""},
      {Abs("a/../../outside"), false, ""},
      {Abs("a/.."), false, ""},
      {(dir_ / "outside").string(), false, ""},
      {(dir_ / "rootx/a").string(), false, ""},
      {"a/b", false, ""},
      {"", false, ""},
  };
  // "a/.." would stay inside the root yet is refused, since Rel rejects ".." before comparing.
  // "rootx/a" shares the root's letters but not its component.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.ok) {
      EXPECT_EQ(tree_->Rel(c.path), c.rel);
    } else {
      try {
        tree_->Rel(c.path);
        ADD_FAILURE() << "accepted";
      } catch (const vask::errors::Error& e) {
        EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
      }
    }
  }
}

TEST_F(TreeTest, LinksLeadingOutAreNotFollowed) {
  auto refused = [](auto fn) {
    try {
      fn();
      return false;
    } catch (const vask::errors::Error& e) {
      return e.kind() == vask::errors::Kind::kInvalid;
    }
  };
  // Creating calls fail in MakeDirs, which does not follow the link; RemoveAll and Size fail when
  // the kernel refuses to resolve the parent "out".
  EXPECT_TRUE(refused([&] { tree_->MakeDir("out/new", 0755); }));
  EXPECT_TRUE(refused([&] { tree_->RemoveAll("out/secret"); }));
  EXPECT_TRUE(refused([&] { tree_->Size("out/secret"); }));
  EXPECT_EQ(tree_->Size("out"), 0);  // the link itself, not what it points at
  EXPECT_TRUE(refused([&] { tree_->CopyTree("a", "out/copy"); }));
  EXPECT_TRUE(refused([&] { tree_->MakeDirs("out/x/y", 0755); }));
  EXPECT_TRUE(fs::exists(dir_ / "outside/secret"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/new"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/x"));

  // Removing the link itself removes the link, never what it points at.
  tree_->RemoveAll("out");
  EXPECT_FALSE(fs::exists(dir_ / "root/out"));
  EXPECT_TRUE(fs::exists(dir_ / "outside/secret"));
}

// A tree over a wide root (as "/" in a sandbox) that serves only some of its
// folders: a link inside a served folder may point anywhere below the root,
// so without link following no request path passes through one.
TEST_F(TreeTest, WithoutLinkFollowingNoPathPassesThroughALink) {
  fs::create_directory_symlink("../outside", dir_ / "root/up");
  Tree wide(dir_.string(), /*follow_links=*/true);
  EXPECT_TRUE(wide.Exists("root/up/secret")) << "beneath the wide root, the link is followed";

  Tree strict(dir_.string(), /*follow_links=*/false);
  // One link in the middle of the path and one as its last component.
  for (const char* rel : {"root/up/secret", "root/in"}) {
    SCOPED_TRACE(rel);
    try {
      strict.Open(rel, O_RDONLY);
      ADD_FAILURE() << "opened";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << e.what();
    }
  }
  // The refused link arrives as ELOOP, which is kInvalid, and Exists turns just kNotFound into
  // false. IsDir answers false for the same errno.
  EXPECT_THROW(strict.Exists("root/up/secret"), vask::errors::Error);
  EXPECT_FALSE(strict.IsDir("root/in"));
  strict.MakeDir("root/a/real", 0755);
  EXPECT_TRUE(strict.IsDir("root/a/real"));
  EXPECT_TRUE(strict.Exists("root/a/real"));
}

TEST_F(TreeTest, CopyKeepsLinksAsLinksAndContentApart) {
  std::ofstream(dir_ / "root/a/f") << "hello";
  fs::create_symlink("/etc/passwd", dir_ / "root/a/l");
  tree_->CopyTree("a", "b");
  EXPECT_TRUE(fs::is_symlink(dir_ / "root/b/l"));
  EXPECT_EQ(fs::read_symlink(dir_ / "root/b/l"), "/etc/passwd");
  // Growing the source to 11 bytes after the copy shows whether the two share content: the copy
  // has to stay at 5.
  std::ofstream(dir_ / "root/a/f", std::ios::app) << " world";
  EXPECT_EQ(fs::file_size(dir_ / "root/b/f"), 5u);
  EXPECT_NE(fs::hard_link_count(dir_ / "root/b/f"), 2u);
  EXPECT_EQ(tree_->Size("b"), 5);  // the link's target is not counted
  // The target is there from the first copy, so the second one has to fail instead of merging.
  EXPECT_THROW(tree_->CopyTree("a", "b"), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::platform::zdcd
