#include "internal/filestore/filestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::filestore {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so comparing with non-empty
// content also checks that the file exists.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Truncates what is there and follows a link at `p`. The stream is a temporary, closed at the end
// of the statement, so the bytes are in the file before the next call looks at it.
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class FileStoreTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running side by side apart. Tests within one
  // process reuse the same name one after another, which works because the destructor empties it
  // each time.
  FileStoreTest() {
    const std::string name = "filestore-" + std::to_string(::getpid());
    disk_ = fs::temp_directory_path() / name;
    fs::create_directories(disk_);
    // Without /dev/shm `other_` stays empty; TwoDevices then answers false and the destructor
    // leaves it alone, since there is nothing to remove.
    if (fs::is_directory("/dev/shm")) {
      other_ = fs::path("/dev/shm") / name;
      fs::create_directories(other_);
    }
  }
  ~FileStoreTest() override {
    fs::remove_all(disk_);
    if (!other_.empty()) fs::remove_all(other_);
  }
  // Whether the two folders lie on different devices.
  bool TwoDevices() {
    // Device numbers are compared because /dev/shm and the temporary directory may lie on one file
    // system, where a plain rename would succeed and the copy would go untested.
    struct stat a {}, b {};
    return !other_.empty() && ::stat(disk_.c_str(), &a) == 0 && ::stat(other_.c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }
  // Sorted because directory iteration has no fixed order. Upper case sorts before lower case, so
  // "Unconfirmed ..." comes ahead of "f" in the expected lists.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path disk_, other_;
  // The legacy layout: the test folders lie in no service folder.
  const zdpath::ServicePaths paths_;
  using MoveFn = std::function<void(const std::string&, const std::string&, bool, const std::string&)>;
  // The two moves that must agree on replacing, copying and leftovers, brought to one signature.
  // Default arguments are lost through a function pointer, so callers pass all four values. The
  // lambda reads `paths_` through `this` and is valid only while the fixture lives.
  const std::array<MoveFn, 2> kMoves = {
      [this](const std::string& src, const std::string& dst, bool replace, const std::string& id) {
        Move(paths_, src, dst, replace, id);
      },
      &MoveThumbnail};
};

// The refused move comes first, so the same bin file can then serve the replacing one: that second
// call succeeds only if the refusal left the source in place.
TEST_F(FileStoreTest, AnExistingTargetIsReplacedOnlyWhenAsked) {
  for (auto move : kMoves) {
    Write(disk_ / "bin", "new");
    Write(disk_ / "target", "old");
    try {
      move((disk_ / "bin").string(), (disk_ / "target").string(), false, "id");
      ADD_FAILURE() << "the target was replaced";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has("EEXIST")) << e.what();
    }
    EXPECT_EQ(Read(disk_ / "target"), "old");
    EXPECT_EQ(Read(disk_ / "bin"), "new");
    move((disk_ / "bin").string(), (disk_ / "target").string(), true, "id");
    EXPECT_EQ(Read(disk_ / "target"), "new");
    EXPECT_FALSE(fs::exists(disk_ / "bin"));
  }
  // A source that does not exist is an error too, not a move of nothing.
  EXPECT_THROW(Move(paths_, (disk_ / "missing").string(), (disk_ / "x").string()), vask::errors::Error);
}

// One MiB is moved from the second device, first onto a taken name, then onto a free one. Exact
// folder listings, not just the target's content, prove that no temporary stayed behind after
// either outcome.
TEST_F(FileStoreTest, AcrossDevicesTheCopyArrivesUnderTheTargetNameOnly) {
  if (!TwoDevices()) GTEST_SKIP() << "no second file system here";
  for (auto move : kMoves) {
    Write(other_ / "bin", std::string(1 << 20, 'x'));
    Write(disk_ / "taken", "keep");
    try {
      move((other_ / "bin").string(), (disk_ / "taken").string(), false, "id");
      ADD_FAILURE() << "the target was replaced";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has("EEXIST")) << e.what();
    }
    // Nothing lost, nothing left beside the target.
    EXPECT_EQ(Read(disk_ / "taken"), "keep");
    EXPECT_EQ(Read(other_ / "bin").size(), 1u << 20);
    EXPECT_EQ(Names(disk_), std::vector<std::string>{"taken"});

    // An empty upload id asks for a random temporary name, so this call covers that path while the
    // refused one above used a named temporary.
    move((other_ / "bin").string(), (disk_ / "moved").string(), false, "");
    EXPECT_EQ(Read(disk_ / "moved"), std::string(1 << 20, 'x'));
    EXPECT_FALSE(fs::exists(other_ / "bin"));
    EXPECT_EQ(Names(disk_), (std::vector<std::string>{"moved", "taken"}));
    // The next move function runs with replace false toward the same name and would be refused if
    // this file stayed.
    fs::remove(disk_ / "moved");
  }
}

// An encrypted drive's ".data" lies on a layer of its own; its unencrypted
// view is where a cross-device rename is tried again.
TEST_F(FileStoreTest, CrossDeviceMoveTriesTheUnencryptedViewBeforeCopying) {
  if (!TwoDevices()) GTEST_SKIP() << "no second file system here";
  fs::create_directories(disk_ / "a/.unencrypted/.data");
  // The source's plain path and its view reach the same file through this link, so moving it by
  // the view also takes it away from the plain path.
  fs::create_symlink(disk_ / "a/.unencrypted/.data", disk_ / "a/.data");
  Write(disk_ / "a/.unencrypted/.data/f", "bytes");
  fs::create_directories(other_ / "b/.data");
  fs::create_directories(disk_ / "bview/.data");
  // Puts the target's view on the source's device. The plain rename goes from `disk_` to `other_`
  // and fails, but through the views it goes from a/.unencrypted/.data/f to bview/.data/g, both on
  // `disk_`.
  fs::create_symlink(disk_ / "bview", other_ / "b/.unencrypted");
  Move(paths_, (disk_ / "a/.data/f").string(), (other_ / "b/.data/g").string(), false);
  EXPECT_EQ(Read(disk_ / "bview/.data/g"), "bytes");
  // A copy would have put the file here, in the target's plain folder; its absence shows that the
  // rename through the views did the work.
  EXPECT_FALSE(fs::exists(other_ / "b/.data/g"));
}

// A drive that is not encrypted has no unencrypted view: the bin file in
// its ".uploads" is copied across devices as it is.
TEST_F(FileStoreTest, CrossDeviceMoveOutOfADriveWithoutUnencryptedViewCopies) {
  if (!TwoDevices()) GTEST_SKIP() << "no second file system here";
  fs::create_directories(disk_ / "a/.uploads");
  Write(disk_ / "a/.uploads/bin", "bytes");
  fs::create_directories(other_ / "a/.data");
  Move(paths_, (disk_ / "a/.uploads/bin").string(), (other_ / "a/.data/f").string(), false);
  EXPECT_EQ(Read(other_ / "a/.data/f"), "bytes");
  EXPECT_FALSE(fs::exists(disk_ / "a/.uploads/bin"));
  EXPECT_EQ(Names(other_ / "a/.data"), std::vector<std::string>{"f"});
}

// What a copy cut short by a crash left under the upload's temporary name
// is replaced by the next try; anything else under that name stays as it
// is, and the copy then goes under another name.
TEST_F(FileStoreTest, ARetriedCopyReplacesOnlyItsOwnLeftover) {
  if (!TwoDevices()) GTEST_SKIP() << "no second file system here";
  // Three MiB of one letter: the first MiB alone is a true prefix, as a copy cut short would
  // leave, while the notes in the third case are shorter than the source but differ from its first
  // byte.
  const std::string content(3 << 20, 'u');
  const fs::path temporary = disk_ / "Unconfirmed up1.upload";
  EXPECT_EQ(UnconfirmedPath((disk_ / "f").string(), "up1"), temporary.string());
  Write(disk_ / "victim", "precious");
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"half of the copy", [&] { Write(temporary, content.substr(0, 1 << 20)); }, true},
      {"the whole copy", [&] { Write(temporary, content); }, true},
      {"a user's file", [&] { Write(temporary, "my own notes"); }, false},
      {"a link to another file", [&] { fs::create_symlink(disk_ / "victim", temporary); }, false},
      {"a folder", [&] { fs::create_directory(temporary); }, false},
  };
  for (auto move : kMoves) {
    for (const auto& tc : cases) {
      Write(other_ / "bin", content);
      tc.plant();
      // The status is taken without following links, so only a planted regular file is remembered.
      // For the link and the folder `before` stays empty and the content check below is skipped;
      // the listing still shows that the entry remained.
      const std::string before = fs::is_regular_file(fs::symlink_status(temporary)) ? Read(temporary) : "";
      move((other_ / "bin").string(), (disk_ / "f").string(), false, "up1");
      EXPECT_EQ(Read(disk_ / "f"), content) << tc.name;
      EXPECT_FALSE(fs::exists(other_ / "bin")) << tc.name;
      if (tc.ours) {
        EXPECT_EQ(Names(disk_), (std::vector<std::string>{"f", "victim"})) << tc.name;
      } else {
        EXPECT_EQ(Names(disk_), (std::vector<std::string>{"Unconfirmed up1.upload", "f", "victim"})) << tc.name;
        if (!before.empty()) {
          EXPECT_EQ(Read(temporary), before) << tc.name;
        }
        // Clears the planted entry so that the next case can plant its own. A link is removed as
        // itself, so "victim" survives this as well.
        fs::remove_all(temporary);
      }
      EXPECT_EQ(Read(disk_ / "victim"), "precious") << tc.name;
      fs::remove(disk_ / "f");
    }
  }
}

// Walks the rule for a leftover through its edges with an eight-byte source. Empty, "abc" and the
// full eight bytes are prefixes and go; nine bytes are too long, and "abd" differs in its third
// byte. The hard link holds the right bytes but is the source itself, and a fifo is no regular
// file: opening one for reading in the ordinary way would wait for a writer.
TEST_F(FileStoreTest, OnlyAPrefixOfTheSourceCountsAsALeftoverCopy) {
  const fs::path src = disk_ / "bin";
  Write(src, "abcdefgh");
  const fs::path left = disk_ / "left";
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { Write(left, ""); }, true},
      {"prefix", [&] { Write(left, "abc"); }, true},
      {"equal", [&] { Write(left, "abcdefgh"); }, true},
      {"longer", [&] { Write(left, "abcdefghi"); }, false},
      {"other bytes", [&] { Write(left, "abd"); }, false},
      {"link to a prefix", [&] {
         Write(disk_ / "p", "ab");
         fs::create_symlink(disk_ / "p", left);
       }, false},
      {"hard link of the source", [&] { fs::create_hard_link(src, left); }, false},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(left.c_str(), 0600), 0); }, false},
      {"missing", [] {}, false},
  };
  for (const auto& tc : cases) {
    tc.plant();
    EXPECT_EQ(RemoveUnconfirmedCopy(src.string(), left.string()), tc.removed) << tc.name;
    std::error_code ec;
    // Looks at the entry itself, not at what a link points to. The missing case also returns false
    // but has nothing to stay, hence its exception by name.
    EXPECT_EQ(fs::exists(fs::symlink_status(left)), !tc.removed && tc.name != "missing") << tc.name;
    // The error code overload does not throw, whether the entry is already gone, as after a
    // successful removal, or was never planted.
    fs::remove(left, ec);
    EXPECT_EQ(Read(src), "abcdefgh") << tc.name;
  }
  // The source itself is never its own leftover.
  EXPECT_FALSE(RemoveUnconfirmedCopy(src.string(), src.string()));
  EXPECT_EQ(Read(src), "abcdefgh");
}

// The house-keeping's view: beside the target, and beside the target's
// unencrypted view, where a copy into an encrypted drive is written.
TEST_F(FileStoreTest, LeftoverCopiesAreFoundBesideTheTargetAndItsUnencryptedView) {
  fs::create_directories(disk_ / "d/.data/dir");
  // Here the view is a separate plain folder, not another route to the same files, so each place
  // needs its own leftover and the expected count is two.
  fs::create_directories(disk_ / "d/.unencrypted/.data/dir");
  Write(disk_ / "bin", "0123456789");
  Write(disk_ / "d/.data/dir/Unconfirmed up2.upload", "0123");
  Write(disk_ / "d/.unencrypted/.data/dir/Unconfirmed up2.upload", "01");
  // Its bytes are a valid prefix of the source, so only the other upload id in its name keeps it
  // from being removed.
  Write(disk_ / "d/.data/dir/Unconfirmed other.upload", "0123");
  const auto removed =
      RemoveUnconfirmedCopies(paths_, (disk_ / "bin").string(), (disk_ / "d/.data/dir/f.txt").string(), "up2");
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(Names(disk_ / "d/.data/dir"), std::vector<std::string>{"Unconfirmed other.upload"});
  EXPECT_TRUE(fs::is_empty(disk_ / "d/.unencrypted/.data/dir"));
  // Both ids are refused before any file is touched: one holds a "/", which would lead out of the
  // target's folder, the other is empty.
  EXPECT_THROW(UnconfirmedPath((disk_ / "f").string(), "../x"), vask::errors::Error);
  EXPECT_THROW(UnconfirmedPath((disk_ / "f").string(), ""), vask::errors::Error);
}

// Inside a service folder the view is that of the drive, found with the
// service folders handed in: a personal drive named ".data" keeps its name.
TEST_F(FileStoreTest, TheUnencryptedViewIsFoundWithTheServiceFoldersHandedIn) {
  const fs::path srv = disk_ / "srv";
  const zdpath::ServicePaths paths(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(srv.string()),
      [] { return std::string("p1"); }));
  const fs::path drive = srv / "homes/.data";
  fs::create_directories(drive / ".data/dir");
  fs::create_directories(drive / ".unencrypted/.data/dir");
  // A decoy: the view one would get by taking the drive's own name, the first ".data" in the path,
  // for the data folder. The leftover planted there matches the source just as well, so only the
  // choice of view decides which one goes.
  fs::create_directories(srv / "homes/.unencrypted/.data/.data/dir");
  Write(disk_ / "bin", "0123456789");
  Write(drive / ".unencrypted/.data/dir/Unconfirmed up3.upload", "01");
  Write(srv / "homes/.unencrypted/.data/.data/dir/Unconfirmed up3.upload", "01");
  const std::string target = (drive / ".data/dir/f.txt").string();
  const std::string root = (drive / ".data").string();
  // Exactly one path is expected: the one in the view beside the drive's inner ".data". Nothing
  // was planted beside the target itself.
  EXPECT_EQ(RemoveUnconfirmedCopies(paths, (disk_ / "bin").string(), root, target, "up3"),
            std::vector<std::string>{(drive / ".unencrypted/.data/dir/Unconfirmed up3.upload").string()});
  EXPECT_TRUE(fs::is_empty(drive / ".unencrypted/.data/dir"));
  EXPECT_FALSE(fs::is_empty(srv / "homes/.unencrypted/.data/.data/dir")) << "outside the drive's view";
}

TEST_F(FileStoreTest, ThumbnailMoveMakesItsPrivateFolders) {
  Write(disk_ / "bin", "jpg");
  // The empty root marks a target outside the drives. Neither "t" nor "t/u" exists yet, so both
  // levels have to be made by the call and both are checked for mode 0700.
  MoveThumbnailWithCreateDirFn()("", (disk_ / "bin").string(), (disk_ / "t/u/v.thumb.jpg").string(), false, "id");
  EXPECT_EQ(Read(disk_ / "t/u/v.thumb.jpg"), "jpg");
  for (const char* level : {"t", "t/u"}) {
    EXPECT_EQ(fs::status(disk_ / level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
  }
}

// Notes each request and really makes the folder, since the move that follows needs it. The owner
// is only recorded; the folder belongs to whoever runs the test.
struct RecordingDirs : ResourceDirMaker {
  std::vector<std::pair<std::string, std::string>> calls;
  bool MkdirAll(const std::string& path, const std::string& owner) override {
    calls.emplace_back(path, owner);
    fs::create_directories(path);
    return true;
  }
};

TEST_F(FileStoreTest, ResourceMoveMakesAMissingFolderAsTheBinFilesOwner) {
  auto dirs = std::make_shared<RecordingDirs>();
  auto move = MoveWithCreateResourceDirFn(paths_, dirs, nullptr);
  Write(disk_ / "bin", "a");
  move(disk_.string(), (disk_ / "bin").string(), (disk_ / "new/sub/file").string(), false, "id1");
  ASSERT_EQ(dirs->calls.size(), 1u);
  EXPECT_EQ(dirs->calls[0].first, (disk_ / "new/sub").string());
  // The bin file was written by this process, so its owner is the user running the test, and the
  // expectation holds when that is root.
  EXPECT_EQ(dirs->calls[0].second, "root");
  Write(disk_ / "bin", "b");
  move(disk_.string(), (disk_ / "bin").string(), (disk_ / "new/sub/file2").string(), false, "id2");
  EXPECT_EQ(dirs->calls.size(), 1u);  // the folder exists now
  EXPECT_EQ(Read(disk_ / "new/sub/file2"), "b");
}

// Announces a made folder only once the test lets it.
struct HeldNotifier : DirNotifier {
  // `entered` tells the test that the announcement is under way, and `release` lets it end.
  // `announced` is a plain string written last, so it may be read only once the move function has
  // waited for this call to finish.
  void NotifyCreated(const std::string& path) override {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    announced = path;
  }
  std::atomic<bool> entered{false}, release{false};
  std::string announced;
};

// The announcement of a made folder still running when the move function
// goes is waited for: it has been sent by the time the function is gone.
TEST_F(FileStoreTest, TheLastCopyOfTheResourceMoveWaitsForItsAnnouncement) {
  auto notifier = std::make_shared<HeldNotifier>();
  auto move = MoveWithCreateResourceDirFn(paths_, std::make_shared<RecordingDirs>(), notifier);
  Write(disk_ / "bin", "a");
  // Returns although the notifier is still held: an announcement made within the move itself would
  // never come back, as `release` is set only further down.
  move(disk_.string(), (disk_ / "bin").string(), (disk_ / "made/file").string(), false, "id1");
  EXPECT_EQ(Read(disk_ / "made/file"), "a");
  while (!notifier->entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  UploadMoveFn copy = move;
  // Dropping one of two copies must not wait. Nothing can release the notifier yet, so a wait here
  // would hang the test.
  move = nullptr;
  // Lets the announcement end a moment after the last copy has begun to go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    notifier->release = true;
  });
  // The last copy goes here and has to block until the releaser, some 50 ms later, lets the
  // announcement finish. Without that wait `announced` would still be empty below.
  copy = nullptr;
  releaser.join();
  EXPECT_EQ(notifier->announced, (disk_ / "made").string()) << "the function went before its announcement ended";
}


// A drive whose user made a folder link to a place outside it (as SMB, NFS
// or rsync let him): moves below the drive root never reach through it.
class BeneathRootTest : public FileStoreTest {
 protected:
  BeneathRootTest() {
    root_ = disk_ / "drive/.data";
    fs::create_directories(root_ / "in/sub");
    fs::create_directories(disk_ / "elsewhere");
    Write(disk_ / "elsewhere/victim", "theirs");
    // Relative links resolve from the folder that holds them: two levels up from drive/.data is
    // the test folder, so "out" leads to its "elsewhere", while "inner" below stays within the
    // root.
    fs::create_directory_symlink("../../elsewhere", root_ / "out");
    // Leads to the real root of the file system. The fixture's clean-up removes such links without
    // following them, which it must go on doing.
    fs::create_directory_symlink("/", root_ / "abs");
    fs::create_directory_symlink("in/sub", root_ / "inner");
  }
  fs::path root_;
};

// Tries each target with and without `replace`, because the refusal must not depend on it:
// "out/victim" exists, yet the answer with `replace` false has to be forbidden.
// "../../elsewhere/victim" leaves the root by dots instead of a link, and "out/deeper/new" needs a
// folder that would have to be made outside.
TEST_F(BeneathRootTest, AFolderLinkOutOfTheRootIsRefusedAndNothingOutsideChanges) {
  auto dirs = std::make_shared<RecordingDirs>();
  const std::vector<std::pair<std::string, UploadMoveFn>> moves = {
      {"MoveBeneath",
       [this](const std::string& root, const std::string& bin, const std::string& dst, bool replace,
              const std::string& id) { MoveBeneath(paths_, root, bin, dst, replace, id); }},
      {"MoveWithCreateResourceDirFn", MoveWithCreateResourceDirFn(paths_, dirs, nullptr)},
  };
  for (const auto& [what, move] : moves) {
    for (const char* target : {"out/victim", "out/new", "abs/tmp/new", "../../elsewhere/victim", "out/deeper/new"}) {
      for (bool replace : {true, false}) {
        SCOPED_TRACE(what + " " + target + (replace ? " replace" : ""));
        Write(disk_ / "bin", "upload");
        try {
          move(root_.string(), (disk_ / "bin").string(), (root_ / target).string(), replace, "id");
          ADD_FAILURE() << "moved through the link";
        } catch (const vask::errors::Error& e) {
          EXPECT_EQ(vask::errors::KindOf(e), vask::errors::Kind::kForbidden) << e.what();
        }
        EXPECT_EQ(Read(disk_ / "elsewhere/victim"), "theirs");
        EXPECT_EQ(Names(disk_ / "elsewhere"), std::vector<std::string>{"victim"});
        EXPECT_EQ(Read(disk_ / "bin"), "upload");
      }
    }
  }
  // The folder maker was not even asked for the missing "out/deeper": the check has to come before
  // any folder is made, or a folder would appear in "elsewhere" despite the refusal.
  EXPECT_TRUE(dirs->calls.empty());
}

// The file must arrive in in/sub, the folder behind the link. The second move checks that an
// existing target is also noticed through the link, and that it is refused as EEXIST rather than
// as an escape.
TEST_F(BeneathRootTest, LinksInsideTheRootAreFollowed) {
  Write(disk_ / "bin", "upload");
  MoveBeneath(paths_, root_.string(), (disk_ / "bin").string(), (root_ / "inner/file").string(), false, "id");
  EXPECT_EQ(Read(root_ / "in/sub/file"), "upload");
  Write(disk_ / "bin", "again");
  try {
    MoveBeneath(paths_, root_.string(), (disk_ / "bin").string(), (root_ / "inner/file").string(), false, "id");
    ADD_FAILURE() << "replaced";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has("EEXIST")) << e.what();
  }
  EXPECT_EQ(Read(root_ / "in/sub/file"), "upload");
}

TEST_F(BeneathRootTest, TheCopyAcrossDevicesStaysBeneathTheRoot) {
  if (!TwoDevices()) GTEST_SKIP() << "no second file system here";
  Write(other_ / "bin", "upload");
  EXPECT_THROW(MoveBeneath(paths_, root_.string(), (other_ / "bin").string(), (root_ / "out/victim").string(), true, "id"),
               vask::errors::Error);
  EXPECT_EQ(Read(disk_ / "elsewhere/victim"), "theirs");
  EXPECT_EQ(Names(disk_ / "elsewhere"), std::vector<std::string>{"victim"});
  // Uses the bin file written before the refused move, so it also shows that the refusal kept the
  // source.
  MoveBeneath(paths_, root_.string(), (other_ / "bin").string(), (root_ / "inner/copied").string(), false, "id");
  EXPECT_EQ(Read(root_ / "in/sub/copied"), "upload");
  EXPECT_EQ(Names(root_ / "in/sub"), std::vector<std::string>{"copied"});
  EXPECT_FALSE(fs::exists(other_ / "bin"));
}

// Levels that do not exist are fine when the last existing one is inside: "/in/missing/levels" is
// judged by "in". "/out/missing" is judged by "out", which resolves to "elsewhere", and
// "/in/../out" reaches the same link by a detour. A bare "/" means the root itself and passes.
TEST_F(BeneathRootTest, TheTargetFolderIsCheckedUpToItsDeepestExistingLevel) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},          {"/in", true},           {"/in/missing/levels", true}, {"/inner/new", true},
      {"/out", false},      {"/out/missing", false}, {"/abs/tmp", false},          {"/../../elsewhere", false},
      {"/in/../out", false},
  };
  for (const auto& [rel, ok] : cases) {
    SCOPED_TRACE(rel);
    if (ok) {
      EXPECT_NO_THROW(CheckFolderBeneath(root_.string(), rel));
    } else {
      EXPECT_THROW(CheckFolderBeneath(root_.string(), rel), vask::errors::Error);
    }
  }
}

}  // namespace
}  // namespace sundrel::filestore
