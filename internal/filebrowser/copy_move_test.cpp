/*
 * Runs copies, moves, deletes and trash moves of a Client against real files, then checks both the
 * returned status and what is left on disk. The DriveTest fixture supplies the folders: data_ and
 * other_ are two drives, outside_ lies in neither. Requests go through Run, except where a test
 * needs a canceled context or its own client. Later tests put FailingRename in place of the
 * client's first rename step, so that a chosen errno drives the move into one particular fallback.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stop_token>

#include <gmock/gmock.h>

#include "internal/filebrowser/client.h"
#include "internal/filebrowser/errno_chain.h"
#include "internal/filebrowser/test_drive.h"
#include "internal/zdpath/beneath.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filebrowser {
namespace {

namespace fs = std::filesystem;
using testing::DriveTest;

using testing::NoTemporaries;
using testing::Read;

// Rethrowing is the way to reach the text behind an exception_ptr. A null pointer gives an empty
// string, so the helper can be streamed into a check whether or not the request failed.
std::string Message(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "";
}

// gtest builds a new fixture object for each test, so fb_ starts without a rename step that an
// earlier test installed.
class CopyMoveTest : public DriveTest {
 protected:
  // Callers fill UpdateOpt in braces, in field order: the action, then override, then the flag
  // asking for a versioned name. {"copy", false, true} therefore means copy, do not replace, pick
  // a free name.
  UpdateResult Run(const std::string& src, const std::string& dst, UpdateOpt opt) {
    return fb_.CopyOrMoveResource(vask::ctx::Background(), "root", src, dst, opt);
  }
  Client fb_{paths_, vask::logger::Logger()};
};

// The rows share one tree, so a refused request must change nothing that a later row relies on.
// The first two rows show that a destination of "/" and an empty source give 403, while a
// destination inside the source or an unknown action gives 400.
TEST_F(CopyMoveTest, RefusedRequests) {
  Write(data_ / "a.txt", "a");
  fs::create_directories(data_ / "dir");
  struct Case {
    std::string src, dst;
    UpdateOpt opt;
    int status;
  } cases[] = {
      {D("a.txt"), "/", {"copy"}, 403},
      {"", D("b.txt"), {"copy"}, 403},
      {D("dir"), D("dir/sub"), {"copy"}, 400},       // inside the source
      {D("a.txt"), D("a.txt"), {"copy"}, 409},       // onto itself, no override
      {D("a.txt"), D("dir"), {"rename"}, 409},       // destination exists
      {D("a.txt"), D("c.txt"), {"delete"}, 400},     // unknown action
      {D("missing"), D("m2"), {"rename"}, 404},      // no fallback for a missing source
      {D("missing"), D("m3"), {"copy"}, 404},
  };
  for (const auto& c : cases) {
    UpdateResult r = Run(c.src, c.dst, c.opt);
    EXPECT_EQ(r.status, c.status) << c.src << " -> " << c.dst << " " << c.opt.action;
    EXPECT_TRUE(r.error) << c.src << " -> " << c.dst;
  }
  // a.txt was the source of a copy onto itself and of a rename onto an existing folder; its
  // content shows that the refusals came before anything was truncated or moved.
  EXPECT_EQ(Read(data_ / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(data_ / "dir" / "sub"));
}

// A plain text prefix is not enough to call one path a child of another: "ab" starts with "a" but
// is its sibling. Without a check for the separator this copy would be refused with 400, like
// "dir" into "dir/sub" above.
TEST_F(CopyMoveTest, SiblingWithSharedPrefixIsNoChild) {
  fs::create_directories(data_ / "a");
  Write(data_ / "a" / "f", "x");
  EXPECT_EQ(Run(D("a"), D("ab"), {"copy"}).status, 200);
  EXPECT_EQ(Read(data_ / "ab" / "f"), "x");
}

// Opening the destination with truncation before the source is read would empty both, because they
// are one file. The hard link shows that comparing paths does not catch this: hard.txt has another
// name but the same inode.
TEST_F(CopyMoveTest, CopyOntoItselfWithOverrideKeepsSource) {
  Write(data_ / "a.txt", "precious");
  fs::create_hard_link(data_ / "a.txt", data_ / "hard.txt");
  EXPECT_EQ(Run(D("a.txt"), D("a.txt"), {"copy", true}).status, 200);
  // The same file under another name: it is not truncated either.
  EXPECT_EQ(Run(D("a.txt"), D("hard.txt"), {"copy", true}).status, 200);
  EXPECT_EQ(Read(data_ / "a.txt"), "precious");
  // The same rule for a folder: merged onto itself, each file inside would be its own destination.
  fs::create_directories(data_ / "dir");
  Write(data_ / "dir" / "x", "keep");
  EXPECT_EQ(Run(D("dir"), D("dir"), {"copy", true}).status, 200);
  EXPECT_EQ(Read(data_ / "dir" / "x"), "keep");
}

// A copy with override merges folders: same.txt is replaced, other.txt stays and sub is created.
// The link and the pipe in the source are left out, and the copy still counts as a success.
TEST_F(CopyMoveTest, CopyMergesIntoExistingFolderWithOverride) {
  fs::create_directories(data_ / "src" / "sub");
  Write(data_ / "src" / "same.txt", "new");
  Write(data_ / "src" / "sub" / "deep.txt", "deep");
  fs::create_symlink("same.txt", data_ / "src" / "link");
  // A blocking open of a FIFO for reading waits for a writer, and none ever comes here. A copy
  // that opened the pipe like a file would hang the test.
  ASSERT_EQ(::mkfifo((data_ / "src" / "pipe").c_str(), 0600), 0);
  fs::create_directories(data_ / "dst");
  // Longer than the new content, so a copy that wrote over the start and kept the tail would be
  // noticed.
  Write(data_ / "dst" / "same.txt", "old, and longer");
  Write(data_ / "dst" / "other.txt", "other");
  UpdateResult r = Run(D("src"), D("dst"), {"copy", true});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Read(data_ / "dst" / "same.txt"), "new");
  EXPECT_EQ(Read(data_ / "dst" / "other.txt"), "other");
  EXPECT_EQ(Read(data_ / "dst" / "sub" / "deep.txt"), "deep");
  // symlink_status looks at the entry itself; a plain exists would follow a link and report on its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "dst" / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "dst" / "pipe")));
}

// The wanted name is taken, so report.pdf becomes "report (1).pdf", with the number before the
// extension. The result's destination carries the name really used, which the caller cannot know
// beforehand.
TEST_F(CopyMoveTest, CopyWithRenameTakesVersionedName) {
  Write(data_ / "report.pdf", "v2");
  fs::create_directories(data_ / "to");
  Write(data_ / "to" / "report.pdf", "v1");
  UpdateResult r = Run(D("report.pdf"), D("to/report.pdf"), {"copy", false, true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.destination, D("to/report (1).pdf"));
  EXPECT_EQ(Read(data_ / "to" / "report (1).pdf"), "v2");
  EXPECT_EQ(Read(data_ / "to" / "report.pdf"), "v1");
}

// Reading "trap" alone would prove nothing, since a write through the link gives the same content
// there. The untouched victim and the check that trap is no longer a link show that the link
// itself was replaced.
TEST_F(CopyMoveTest, CopyNeverWritesThroughDestinationLink) {
  Write(data_ / "a.txt", "payload");
  Write(outside_ / "victim", "untouched");
  fs::create_symlink(outside_ / "victim", data_ / "trap");
  EXPECT_EQ(Run(D("a.txt"), D("trap"), {"copy", true}).status, 200);
  EXPECT_EQ(Read(outside_ / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(data_ / "trap"));
  EXPECT_EQ(Read(data_ / "trap"), "payload");
}

// The link lies in the drive but its target is in another one, so the place of the entry does not
// decide. No destination may be left behind by the refusal.
TEST_F(CopyMoveTest, SourceLinkLeavingTheDriveIsRefused) {
  Write(other_ / "secret", "other user's");
  fs::create_symlink(other_ / "secret", data_ / "leak");
  UpdateResult r = Run(D("leak"), D("copy.txt"), {"copy"});
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(fs::exists(data_ / "copy.txt"));
}

// With cow set, the outcome must not depend on how the data got there: same status, same content
// and no temporary file.
TEST_F(CopyMoveTest, CowFallsBackToPlainCopyWithoutLeftovers) {
  Write(data_ / "a.txt", "content");
  UpdateOpt opt{"copy"};
  opt.cow = true;
  UpdateResult r = Run(D("a.txt"), D("b.txt"), opt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Read(data_ / "b.txt"), "content");
  EXPECT_TRUE(NoTemporaries(data_));
}

TEST_F(CopyMoveTest, CanceledCopyStopsAndRemovesThePartialFile) {
  Write(data_ / "big", std::string(1 << 20, 'x'));
  std::stop_source stop;
  // Requested before the call starts, so the result does not depend on how fast the 1 MiB file is
  // copied. Only a status other than 200 is required, not a particular one.
  stop.request_stop();
  UpdateResult r =
      fb_.CopyOrMoveResource(vask::ctx::Background().WithStopToken(stop.get_token()), "root", D("big"), D("copy"), {"copy"});
  EXPECT_NE(r.status, 200);
  EXPECT_FALSE(fs::exists(data_ / "copy"));
}

// rename(2) refuses to replace a folder that is not empty, so the move needs another way. Unlike a
// copy with override, which merges, a move replaces the folder as a whole: old.txt must be gone.
TEST_F(CopyMoveTest, MoveOntoNonEmptyFolderReplacesItThroughCopy) {
  fs::create_directories(data_ / "src");
  Write(data_ / "src" / "new.txt", "new");
  fs::create_directories(data_ / "dst");
  Write(data_ / "dst" / "old.txt", "old");
  UpdateResult r = Run(D("src"), D("dst"), {"rename", true});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(data_ / "src"));
  EXPECT_EQ(Read(data_ / "dst" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(data_ / "dst" / "old.txt"));
  EXPECT_TRUE(NoTemporaries(data_));
}

TEST_F(CopyMoveTest, MoveCreatesMissingParentsAndKeepsContent) {
  Write(data_ / "a.txt", "a");
  // Neither x nor x/y exists yet, and a bare rename would fail with ENOENT. The next move starts
  // from the place this one ends at.
  UpdateResult r = Run(D("a.txt"), D("x/y/a.txt"), {"rename"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Read(data_ / "x" / "y" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(data_ / "a.txt"));
  // Between drives, too.
  r = Run(D("x/y/a.txt"), (other_ / "a.txt").string(), {"rename"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Read(other_ / "a.txt"), "a");
}

// "out" is an entry of the drive whose target is not, so a path below it is drive-relative in text
// only. It is tried as destination and as source, for moves, a copy and a cow copy, since each of
// these could open the folder its own way.
TEST_F(CopyMoveTest, MovesStayInsideTheirDrives) {
  Write(data_ / "a.txt", "a");
  Write(outside_ / "theirs.txt", "theirs");
  fs::create_symlink(outside_, data_ / "out");
  // Into a folder reached through a link leaving the drive, or out of one.
  UpdateResult into = Run(D("a.txt"), D("out/a.txt"), {"rename"});
  EXPECT_EQ(into.status, 403) << Message(into.error);
  EXPECT_EQ(Run(D("out/theirs.txt"), D("theirs.txt"), {"rename"}).status, 403);
  EXPECT_EQ(Run(D("out/theirs.txt"), D("theirs.txt"), {"copy"}).status, 403);
  UpdateOpt cow{"copy"};
  cow.cow = true;
  EXPECT_EQ(Run(D("a.txt"), D("out/cow.txt"), cow).status, 403);
  EXPECT_FALSE(fs::exists(outside_ / "cow.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "a.txt"));
  EXPECT_TRUE(fs::exists(outside_ / "theirs.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "theirs.txt")));
  // A drive root is never moved away, nor replaced.
  fs::create_directories(data_ / "dir");
  EXPECT_EQ(Run(data_.string(), (other_ / "moved").string(), {"rename"}).status, 403);
  EXPECT_EQ(Run(D("dir"), other_.string(), {"rename", true}).status, 403);
  // The trash move answers 500 for a drive root, where CopyOrMoveResource answers 403.
  EXPECT_EQ(fb_.MoveResourceToOrFromTrashcan(data_.string(), (srv_ / "d" / ".trashcan" / "x").string(), true).second, 500);
  EXPECT_TRUE(fs::exists(data_ / "a.txt"));
  EXPECT_TRUE(fs::exists(data_ / "dir"));
  EXPECT_TRUE(NoTemporaries(base_));
}

// A path that names a drive root, with or without a trailing slash, has nothing left relative to
// that root and gives 403. A path in no drive fails to be located and gives 400. The link inside
// dir is removed as an entry, so the file behind it survives.
TEST_F(CopyMoveTest, DeleteResource) {
  fs::create_directories(data_ / "dir" / "sub");
  Write(data_ / "dir" / "sub" / "f", "f");
  Write(outside_ / "kept", "kept");
  fs::create_symlink(outside_, data_ / "dir" / "out");
  EXPECT_EQ(fb_.DeleteResource(data_.string()), 403);
  EXPECT_EQ(fb_.DeleteResource(data_.string() + "/"), 403);
  EXPECT_EQ(fb_.DeleteResource(D("missing")), 404);
  EXPECT_EQ(fb_.DeleteResource("/not/a/drive/x"), 400);
  EXPECT_EQ(fb_.DeleteResource(D("dir")), 200);
  EXPECT_FALSE(fs::exists(data_ / "dir"));
  EXPECT_EQ(Read(outside_ / "kept"), "kept");
}

TEST_F(CopyMoveTest, DeleteWithoutPermissionIs403) {
  fs::create_directories(data_ / "locked");
  Write(data_ / "locked" / "f", "f");
  // Removing an entry needs write permission on its folder. Read and execute still allow the
  // lookup, so the failure comes from the removal and not from a file that cannot be found.
  fs::permissions(data_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  int status = 0;
  {
    // The guard lives in its own block so that it ends before the permissions are restored; status
    // is declared outside to outlast it.
    testing::PermissionChecksOn checks;
    status = fb_.DeleteResource(D("locked/f"));
  }
  fs::permissions(data_ / "locked", fs::perms::owner_all);
  EXPECT_EQ(status, 403);
  EXPECT_TRUE(fs::exists(data_ / "locked" / "f"));
}

// Without override AddVersionSuffix picks the free name "a (1).txt", and the returned pair tells
// the caller that path. With override the destination is taken as given and its old content is
// replaced. A missing source yields an empty path and 404 before any move is tried.
TEST_F(CopyMoveTest, TrashMoveTakesVersionedNameUnlessOverride) {
  const fs::path trash = srv_ / "d" / ".trashcan";
  fs::create_directories(trash);
  Write(trash / "a.txt", "older");
  Write(data_ / "a.txt", "newer");
  auto [path, status] = fb_.MoveResourceToOrFromTrashcan(D("a.txt"), (trash / "a.txt").string(), false);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(path, (trash / "a (1).txt").string());
  EXPECT_EQ(Read(trash / "a (1).txt"), "newer");
  EXPECT_EQ(Read(trash / "a.txt"), "older");

  std::tie(path, status) = fb_.MoveResourceToOrFromTrashcan((trash / "a (1).txt").string(), (trash / "a.txt").string(), true);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Read(trash / "a.txt"), "newer");

  std::tie(path, status) = fb_.MoveResourceToOrFromTrashcan(D("gone"), (trash / "gone").string(), false);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(path, "");
}

// A copy over an existing file that fails or is canceled leaves that file as
// it was, and no temporary file.
TEST_F(CopyMoveTest, FailedCopyWithOverrideKeepsTheOldDestination) {
  // 1 MiB against the three bytes "old": a destination opened for writing too early would be
  // visibly truncated or partly filled.
  const std::string big(1 << 20, 'x');
  Write(data_ / "big", big);
  Write(data_ / "dst", "old");
  fs::create_directories(data_ / "sdir");
  Write(data_ / "sdir" / "f", big);
  fs::create_directories(data_ / "ddir");
  Write(data_ / "ddir" / "f", "old");
  std::stop_source stop;
  stop.request_stop();
  const auto canceled = vask::ctx::Background().WithStopToken(stop.get_token());
  UpdateOpt cow{"copy", true};
  cow.cow = true;
  // Each option set runs a single file and a folder merge under a context that was canceled
  // beforehand. The second round finds the destinations as the first left them, so they must be
  // unchanged both times.
  for (const UpdateOpt& opt : {UpdateOpt{"copy", true}, cow}) {
    EXPECT_NE(fb_.CopyOrMoveResource(canceled, "root", D("big"), D("dst"), opt).status, 200);
    EXPECT_NE(fb_.CopyOrMoveResource(canceled, "root", D("sdir"), D("ddir"), opt).status, 200);
    EXPECT_EQ(Read(data_ / "dst"), "old");
    EXPECT_EQ(Read(data_ / "ddir" / "f"), "old");
    EXPECT_TRUE(NoTemporaries(data_));
  }
  // A complete copy replaces it.
  ASSERT_EQ(Run(D("big"), D("dst"), {"copy", true}).status, 200);
  EXPECT_EQ(Read(data_ / "dst"), big);
  EXPECT_TRUE(NoTemporaries(data_));
}

// What lies in the trash is purged or restored as the entry it is: no purge
// or restore goes through a link in the trash, wherever the link leads.
TEST_F(CopyMoveTest, TrashPurgesAndRestoresNeverGoThroughLinks) {
  const fs::path trash = srv_ / "d" / ".trashcan";
  fs::create_directories(trash / "folder");
  Write(other_ / "secret.txt", "theirs");
  Write(trash / "folder" / "mine.txt", "mine");
  fs::create_symlink(other_, trash / "abs");             // another drive's files
  // A relative link starts from its own folder: two levels above srv_/d/.trashcan is srv_, so this
  // leads to srv_/e/.data.
  fs::create_symlink("../../e/.data", trash / "rel");    // the same, relative
  fs::create_symlink("folder", trash / "inside");        // a folder of this trash
  fs::create_symlink(other_, trash / "folder" / "out");  // below a folder purged whole
  struct Case {
    std::string link, file;
    fs::path target;
  } cases[] = {
      {"abs", "secret.txt", other_ / "secret.txt"},
      {"rel", "secret.txt", other_ / "secret.txt"},
      {"inside", "mine.txt", trash / "folder" / "mine.txt"},
  };
  // Both ways of opening a path beneath a root, the normal one and the forced walk, must refuse
  // the same paths.
  for (bool walk : {false, true}) {
    zdpath::testing::ForceWalkFallback(walk);
    for (const auto& c : cases) {
      const std::string below = (trash / c.link / c.file).string();
      // The link is in the middle of the path here, as in "abs/secret.txt", and would have to be
      // followed to reach the file. That is refused even for "inside", whose target lies in this
      // same trash.
      EXPECT_EQ(fb_.DeleteResource(below), 403) << below << " walk " << walk;
      EXPECT_EQ(fb_.MoveResourceToOrFromTrashcan(below, D(c.file), true).second, 403) << below << " walk " << walk;
      EXPECT_TRUE(fs::exists(c.target)) << below;
      EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / c.file))) << below;
    }
  }
  // The switch is not part of the fixture, so it must be reset for the tests that run after this
  // one.
  zdpath::testing::ForceWalkFallback(false);
  // The links themselves are purged; what they led to stays.
  for (const auto& c : cases) {
    // Now the link is the last part of the path: it is removed without being followed.
    EXPECT_EQ(fb_.DeleteResource((trash / c.link).string()), 200) << c.link;
    EXPECT_FALSE(fs::exists(fs::symlink_status(trash / c.link))) << c.link;
  }
  EXPECT_EQ(fb_.DeleteResource((trash / "folder").string()), 200);
  EXPECT_FALSE(fs::exists(trash / "folder"));
  EXPECT_EQ(Read(other_ / "secret.txt"), "theirs");
  EXPECT_EQ(fb_.DeleteResource((trash / "folder").string()), 404);
}

// A first rename that fails with `err` after running `meanwhile` (what a
// share user does between the open of the folders and the fallback).
Client::RenameStep FailingRename(int err, std::function<void()> meanwhile = {}) {
  // The callback does file work that may change errno, so errno is set after it, just before the
  // -1 that makes the caller read it. Both values are captured by copy or move because the step
  // outlives this function.
  return [err, meanwhile = std::move(meanwhile)](int, const char*, int, const char*) {
    if (meanwhile) meanwhile();
    errno = err;
    return -1;
  };
}

// A full quota: the move tool (with the quota capability) moves the entry
// itself, in the folders opened at the start; a destination link to a folder
// is replaced and never moved into.
TEST_F(CopyMoveTest, QuotaFallbackMovesTheEntryThroughTheFolderHandles) {
  fs::create_directories(data_ / "to");
  fs::create_symlink(outside_, data_ / "linked");
  fb_.SetFirstRenameForTesting(FailingRename(EDQUOT));
  Write(data_ / "a.txt", "a");
  ASSERT_EQ(Run(D("a.txt"), D("to/a.txt"), {"rename"}).status, 200);
  EXPECT_EQ(Read(data_ / "to" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(data_ / "a.txt"));

  Write(data_ / "b.txt", "b");
  // "linked" leads to a folder. A move tool given that name could put b.txt inside outside_, so
  // the link must end up replaced by a regular file.
  UpdateResult linked = Run(D("b.txt"), D("linked"), {"rename", true});
  ASSERT_EQ(linked.status, 200) << Message(linked.error);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_ / "linked")));
  EXPECT_EQ(Read(data_ / "linked"), "b");

  // The destination folder swapped for a link out of the drive after it was
  // opened: the entry lands in the folder opened.
  Write(data_ / "c.txt", "c");
  // The callback runs inside the first rename, after the folders were opened. A fallback that
  // looked up "to" by path again would follow the new link to outside_; the handle still refers to
  // the folder now called "away".
  fb_.SetFirstRenameForTesting(FailingRename(EDQUOT, [&] {
    fs::rename(data_ / "to", data_ / "away");
    fs::create_symlink(outside_, data_ / "to");
  }));
  ASSERT_EQ(Run(D("c.txt"), D("to/c.txt"), {"rename"}).status, 200);
  EXPECT_EQ(Read(data_ / "away" / "c.txt"), "c");
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_TRUE(NoTemporaries(base_));
}

// Another device within one drive: the rename is tried again between the
// unencrypted views, each folder opened beneath the view of its root; a view
// folder that leads out of it is refused and the copy fallback moves the
// data instead.
TEST_F(CopyMoveTest, CrossDeviceFallbackRenamesTheViewsBeneathTheirRoots) {
  const fs::path view = srv_ / "d" / ".unencrypted" / ".data";
  // Both roots get their own copy of the tree, so the place where a file moves shows which route
  // did the work. After the first move the change is in the view.
  for (const auto& root : {data_, view}) {
    fs::create_directories(root / "dir");
    fs::create_directories(root / "to");
    Write(root / "dir" / "a.txt", "a");
  }
  fb_.SetFirstRenameForTesting(FailingRename(EXDEV));
  UpdateResult moved = Run(D("dir/a.txt"), D("to/a.txt"), {"rename"});
  ASSERT_EQ(moved.status, 200) << Message(moved.error);
  EXPECT_EQ(Read(view / "to" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(view / "dir" / "a.txt"));

  // Different contents under one name tell the routes apart: "data" at the destination means that
  // the file was copied from data_, and the view's file stays where it was.
  Write(view / "dir" / "b.txt", "view");
  Write(data_ / "dir" / "b.txt", "data");
  fb_.SetFirstRenameForTesting(FailingRename(EXDEV, [&] {
    fs::rename(view / "to", view / "away");
    fs::create_symlink(outside_, view / "to");
  }));
  ASSERT_EQ(Run(D("dir/b.txt"), D("to/b.txt"), {"rename"}).status, 200);
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_EQ(Read(view / "dir" / "b.txt"), "view");
  EXPECT_EQ(Read(data_ / "to" / "b.txt"), "data");
  EXPECT_FALSE(fs::exists(data_ / "dir" / "b.txt"));
  EXPECT_TRUE(NoTemporaries(base_));
}

// Between drives the item is copied beside the destination and swapped in;
// an existing destination, a link to a folder outside included, is replaced
// and what it led to stays untouched.
TEST_F(CopyMoveTest, CopyFallbackSwapsTheCopyInThroughTheFolderHandle) {
  fs::create_directories(data_ / "src" / "sub");
  Write(data_ / "src" / "sub" / "f", "new");
  fs::create_directories(other_ / "dst");
  Write(other_ / "dst" / "old", "old");
  Write(outside_ / "theirs", "theirs");
  fs::create_symlink(outside_, other_ / "linked");
  fb_.SetFirstRenameForTesting(FailingRename(EXDEV));
  // The destination is swapped as a whole, so the old entry of dst disappears instead of being
  // merged with the new tree.
  ASSERT_EQ(Run(D("src"), (other_ / "dst").string(), {"rename", true}).status, 200);
  EXPECT_EQ(Read(other_ / "dst" / "sub" / "f"), "new");
  EXPECT_FALSE(fs::exists(other_ / "dst" / "old"));
  EXPECT_FALSE(fs::exists(data_ / "src"));

  Write(data_ / "g", "g");
  ASSERT_EQ(Run(D("g"), (other_ / "linked").string(), {"rename", true}).status, 200);
  EXPECT_EQ(Read(other_ / "linked"), "g");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(other_ / "linked")));
  EXPECT_EQ(Read(outside_ / "theirs"), "theirs");
  EXPECT_TRUE(NoTemporaries(base_));
}

// A failed copy or move tells its caller, and so the client, the paths
// within the drives only; the log keeps the full ones.
TEST_F(CopyMoveTest, FailuresNameNoServerPath) {
  fs::create_directories(data_ / "to");
  struct Case {
    std::string what, src, dst;
    UpdateOpt opt;
    int status;
  } cases[] = {
      {"move of a missing item", D("missing"), D("to/m"), {"rename"}, 404},
      {"copy of a missing item", D("missing"), D("to/m"), {"copy"}, 404},
      {"move between drives", D("missing"), (other_ / "m").string(), {"rename"}, 404},
  };
  vask::logger::testing::LogCapture log;
  // A client of its own, because the fixture's client does not write to this capture.
  Client fb(paths_, log.Logger());
  for (const auto& c : cases) {
    UpdateResult r = fb.CopyOrMoveResource(vask::ctx::Background(), "root", c.src, c.dst, c.opt);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(log.Contains(c.src)) << c.what;
    const std::string text = Message(r.error);
    // The text keeps the path within the drive, so the message still says which item failed, but
    // it must not contain the folder that holds the drives.
    EXPECT_THAT(text, ::testing::HasSubstr("/missing")) << c.what;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(srv_.string()))) << c.what;
    // What callers branch on stays.
    try {
      // Cutting paths out of the text must not cost the error its type or its cause. The exception
      // has to be an Error with ENOENT still in its chain; another type is reported as a failure
      // instead of escaping the test.
      std::rethrow_exception(r.error);
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(ChainHasErrno(e, {ENOENT})) << c.what << ": " << e.what();
    } catch (...) {
      ADD_FAILURE() << c.what << ": not an Error";
    }
  }
}

}  // namespace
}  // namespace sundrel::filebrowser
