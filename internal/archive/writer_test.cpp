/*
 * Checks the archive writer end to end by writing real archives to memory and reading them back
 * with libarchive. The WriterTest fixture keeps a small drive in a temp folder with a secret file
 * beside it; its Write helper runs an ArchiveWriter over a file system rooted at the drive, keeps
 * the raw bytes in bytes_ and checks the entry names. The tests vary names, links, compression and
 * failures around that. The speed spy tests call the spy directly, one of them with made-up times,
 * so they need no real waiting.
 */
#include "internal/archive/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include "internal/archive/errors.h"
#include "internal/archive/test_util.h"
#include "vask/errors/error.h"

namespace sundrel::archive {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::FilesOf;
using testing::ReadArchive;
using testing::WriteFile;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/drive";
    WriteFile(root_ + "/docs/a.txt", "alpha");
    WriteFile(root_ + "/docs/sub/b.txt", "beta");
    WriteFile(tmp_.path() + "/outside/secret.txt", "secret");
  }

  // The ar and fs members of `p` are replaced here, so paths in `p` are those inside the drive:
  // "/docs" is root_/docs. bytes_ holds just the latest archive.
  std::vector<testing::ReadEntry> Write(WriteArchiveParam p, std::unique_ptr<FormatWriter> ar = NewTarWriter()) {
    p.ar = std::move(ar);
    p.fs = NewBeneathFileSystem(root_);
    ArchiveWriter w(std::move(p));
    testing::StringOutput out;
    w.Write(out);
    bytes_ = out.data;
    auto entries = ReadArchive(out.data);
    testing::ExpectSafeNames(entries);
    return entries;
  }

  testing::TempDir tmp_;
  std::string root_;
  std::string bytes_;
};

TEST_F(WriterTest, FolderEqualToCommonDirHasNoEntryOfItsOwnAndFoldersComeFirst) {
  auto entries = Write({.common_dir = "/docs", .selected_files = {"/docs"}});
  // The three are sub/, a.txt and sub/b.txt: folder entries go out during the search, files after
  // it.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].dir);
  EXPECT_EQ(entries[0].name, "sub/");
  EXPECT_THAT(FilesOf(entries), UnorderedElementsAre(Pair("a.txt", "alpha"), Pair("sub/b.txt", "beta")));
}

TEST_F(WriterTest, OverrideOfAFolderRenamesEverythingBelowIt) {
  // The key is relative to common_dir and so has no leading slash; a.txt and sub have no override
  // of their own and take the new name from docs.
  auto entries = Write({.common_dir = "/", .selected_files = {"/docs"}, .custom_file_paths = {{"docs", "papers"}}});
  EXPECT_THAT(FilesOf(entries), UnorderedElementsAre(Pair("papers/a.txt", "alpha"), Pair("papers/sub/b.txt", "beta")));
}

TEST_F(WriterTest, OverridesThatClimbOrAreAbsoluteStayRelative) {
  auto entries = Write({.common_dir = "/docs",
                        .selected_files = {"/docs/a.txt", "/docs/sub"},
                        .custom_file_paths = {{"a.txt", "../../etc/passwd"}, {"sub", "/abs/../x"}}});
  // A ".." is dropped without taking its parent along, so "/abs/../x" becomes abs/x and not x, and
  // the file below sub follows it there.
  EXPECT_THAT(FilesOf(entries), UnorderedElementsAre(Pair("etc/passwd", "alpha"), Pair("abs/x/b.txt", "beta")));
}

TEST_F(WriterTest, LinksNeverLeadOutOfTheDriveNorIntoLoops) {
  ASSERT_EQ(::symlink("a.txt", (root_ + "/docs/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(".", (root_ + "/docs/loop").c_str()), 0);
  ASSERT_EQ(::symlink("/", (root_ + "/docs/out").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside/secret.txt", (root_ + "/docs/leak").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root_ + "/docs/sublink").c_str()), 0);
  // A pipe is neither a file nor a folder; were it not skipped, opening it for reading could block
  // with no writer on the other end.
  ASSERT_EQ(::mkfifo((root_ + "/docs/pipe").c_str(), 0600), 0);
  auto entries = Write({.common_dir = "/docs", .selected_files = {"/docs"}});
  EXPECT_THAT(FilesOf(entries), UnorderedElementsAre(Pair("a.txt", "alpha"), Pair("link.txt", "alpha"),
                                                     Pair("sub/b.txt", "beta")));
  // The raw bytes are searched as well, which would also catch the link stored as a link, since
  // its target path has the word in it.
  EXPECT_EQ(bytes_.find("secret"), std::string::npos);
}

// A link to nothing or a loop of links, inside a selected folder or selected
// itself, is left out; the rest of the selection is archived.
TEST_F(WriterTest, DanglingAndLoopingLinksAreLeftOut) {
  ASSERT_EQ(::symlink("gone.txt", (root_ + "/docs/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt/x", (root_ + "/docs/through-a-file").c_str()), 0);
  ASSERT_EQ(::symlink("ping", (root_ + "/docs/pong").c_str()), 0);
  ASSERT_EQ(::symlink("pong", (root_ + "/docs/ping").c_str()), 0);
  ASSERT_EQ(::symlink("self", (root_ + "/docs/sub/self").c_str()), 0);
  // This call names two of the links directly and meets self on the walk of sub; the second call
  // meets all five on the walk of docs.
  auto entries = Write({.common_dir = "/docs",
                        .selected_files = {"/docs/dangling", "/docs/ping", "/docs/sub", "/docs/a.txt"}});
  EXPECT_THAT(FilesOf(entries), UnorderedElementsAre(Pair("a.txt", "alpha"), Pair("sub/b.txt", "beta")));
  entries = Write({.common_dir = "/", .selected_files = {"/docs"}});
  EXPECT_THAT(FilesOf(entries), UnorderedElementsAre(Pair("docs/a.txt", "alpha"), Pair("docs/sub/b.txt", "beta")));
}

TEST_F(WriterTest, ZipKeepsTheCallersSettingsUnlessStoreIsAsked) {
  WriteFile(root_ + "/docs/big.txt", std::string(100000, 'z'));
  Write({.common_dir = "/docs", .selected_files = {"/docs/big.txt"}}, NewZipWriter());
  // In a zip, method 8 is deflate and 0 is stored; a long run of one letter leaves compression a
  // plain gain.
  EXPECT_THAT(testing::ZipMethods(bytes_), ElementsAre(8));
  auto zip = NewZipWriter();
  zip->UseStore();
  auto entries = Write({.common_dir = "/docs", .selected_files = {"/docs/big.txt"}}, std::move(zip));
  EXPECT_THAT(testing::ZipMethods(bytes_), ElementsAre(0));
  EXPECT_THAT(FilesOf(entries), ElementsAre(Pair("big.txt", std::string(100000, 'z'))));
}

TEST_F(WriterTest, ZipStoresTheEntriesItsStoreListNames) {
  WriteFile(root_ + "/docs/big.txt", std::string(100000, 'z'));
  WriteFile(root_ + "/docs/photo.jpg", std::string(100000, 'j'));
  ZipSettings settings;
  settings.store_entry = [](const std::string& name) { return name.ends_with(".jpg"); };
  auto entries = Write({.common_dir = "/docs", .selected_files = {"/docs/big.txt", "/docs/photo.jpg"}},
                       NewZipWriter(settings));
  EXPECT_THAT(testing::ZipMethods(bytes_), ElementsAre(8, 0));
  EXPECT_EQ(FilesOf(entries)["photo.jpg"], std::string(100000, 'j'));
  // A stored archive stores everything.
  auto zip = NewZipWriter(settings);
  zip->UseStore();
  Write({.common_dir = "/docs", .selected_files = {"/docs/big.txt", "/docs/photo.jpg"}}, std::move(zip));
  EXPECT_THAT(testing::ZipMethods(bytes_), ElementsAre(0, 0));
}

// A walk over a folder's handle stays in that folder: a link that leaves it
// is left out even when its target lies elsewhere in the drive, one that
// stays inside is archived as its target, and the folder keeps its name in
// the entries; nothing outside "/<name>" is reachable.
TEST_F(WriterTest, AWalkFromAFoldersHandleLeavesOutLinksThatLeaveIt) {
  ::symlink("../../outside/secret.txt", (root_ + "/docs/out.txt").c_str());
  WriteFile(root_ + "/other/x", "elsewhere in the drive");
  ::symlink("../other/x", (root_ + "/docs/in-drive.txt").c_str());
  ::symlink("../a.txt", (root_ + "/docs/sub/up.txt").c_str());
  // Each file system is given a descriptor of its own, so this opens a fresh one per call. EXPECT
  // is used because an ASSERT cannot return from a lambda that gives a value.
  auto open_docs = [&] {
    vask::files::UniqueFd fd(::open((root_ + "/docs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.Valid());
    return fd;
  };
  // The mount name decides where the folder appears: "docs" puts it at "/docs", an empty name
  // makes it the root. Comparing whole maps also checks that out.txt and in-drive.txt are absent.
  for (const auto& [mount, common, selected, want] :
       std::vector<std::tuple<std::string, std::string, std::string, std::map<std::string, std::string>>>{
           {"docs", "/", "/docs",
            {{"docs/a.txt", "alpha"}, {"docs/sub/b.txt", "beta"}, {"docs/sub/up.txt", "alpha"}}},
           {"docs", "/docs", "/docs/sub", {{"sub/b.txt", "beta"}, {"sub/up.txt", "alpha"}}},
           {"", "/", "/", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}, {"sub/up.txt", "alpha"}}},
       }) {
    SCOPED_TRACE(mount + " " + selected);
    ArchiveWriter w({.ar = NewTarWriter(), .fs = NewHandleFileSystem(open_docs(), mount), .common_dir = common,
                     .selected_files = {selected}});
    testing::StringOutput out;
    w.Write(out);
    EXPECT_EQ(FilesOf(ReadArchive(out.data)), want);
  }
  auto fs = NewHandleFileSystem(open_docs(), "docs");
  // These cover the level above the folder, a sibling, a name that merely begins with docs, and a
  // climb out by "..".
  for (const char* outside : {"/", "/other/x", "/docsx", "/docs/../other/x"}) {
    SCOPED_TRACE(outside);
    try {
      fs->Stat(outside);
      ADD_FAILURE() << "reached";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kForbidden) << e.what();
    }
  }
  // Size 5 is that of the target's "alpha", while the name stays that of the link.
  EXPECT_EQ(fs->Stat("/docs/sub/up.txt").size, 5);
  EXPECT_EQ(fs->Stat("/docs/sub/up.txt").name, "up.txt");
}

TEST_F(WriterTest, UnreadableSelectionFailsAsSearchFiles) {
  WriteArchiveParam p{.ar = NewTarWriter(), .fs = NewBeneathFileSystem(root_), .common_dir = "/",
                      .selected_files = {"/missing"}};
  ArchiveWriter w(p);
  testing::StringOutput out;
  try {
    w.Write(out);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    // The prefix comes from the wrapper in Write, and the kind of the underlying error must
    // survive it.
    EXPECT_THAT(e.what(), ::testing::StartsWith("search files: "));
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
}

// Fails once more than `budget` bytes were written.
class FullOutput : public Output {
 public:
  explicit FullOutput(std::size_t budget) : budget_(budget) {}
  void Write(std::string_view bytes) override {
    // A write that does not fit is refused whole: with a budget of 10 and 8 written, 3 more bytes
    // throw and the count stays at 8.
    if (written_ + bytes.size() > budget_) throw vask::errors::Error(vask::errors::Kind::kInternal, "disk full");
    written_ += bytes.size();
  }

 private:
  std::size_t budget_;
  std::size_t written_ = 0;
};

TEST_F(WriterTest, FailureWhileFinishingTheArchiveIsAFailure) {
  Write({.common_dir = "/docs", .selected_files = {"/docs"}}, NewZipWriter());
  // Room for everything but the end of the archive (the central directory).
  FullOutput out(bytes_.size() - 10);
  ArchiveWriter w({.ar = NewZipWriter(), .fs = NewBeneathFileSystem(root_), .common_dir = "/docs",
                   .selected_files = {"/docs"}});
  EXPECT_THROW(w.Write(out), vask::errors::Error);
}

TEST_F(WriterTest, ProgressNeedsASpeedFirst) {
  // Nothing is written, so there is no spy and hence no speed.
  ArchiveWriter w({.ar = NewTarWriter(), .fs = NewBeneathFileSystem(root_), .common_dir = "/"});
  try {
    w.GetProgress();
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrSpeedValueNotReady);
  }
}

TEST(SpeedSpyTest, SpeedComesAfterFivePushesAndTheLastChunkIsNotCounted) {
  ProcessSpeedSpy spy;
  auto t0 = ProcessSpeedSpy::Clock::time_point{} + 1h;
  spy.Process(1000, t0);  // starts the clock
  EXPECT_EQ(spy.Processed(), 0);
  // Each call comes one second after the last and counts the chunk before it, so these four
  // windows hold 1000 bytes each.
  for (int i = 1; i <= 4; ++i) spy.Process(1000, t0 + i * 1s);
  EXPECT_FALSE(spy.Speed());
  spy.Process(1000, t0 + 4s + 300ms);  // shorter windows push nothing
  spy.Process(1000, t0 + 4s + 600ms);
  EXPECT_FALSE(spy.Speed());
  // The merged window runs from 4 s to 5 s and holds the 3000 bytes counted at 4.3, 4.6 and 5 s.
  spy.Process(1000, t0 + 5s);
  ASSERT_TRUE(spy.Speed());
  // 1000 bytes per second in each of the first four windows, 3000 in the fifth.
  EXPECT_NEAR(*spy.Speed(), 0.5 * 1000 + 0.5 * 3000, 1e-6);
  EXPECT_EQ(spy.Processed(), 7000);  // eight chunks seen, the last one not counted
}

TEST(SpeedSpyTest, WritesAfterStopAreDropped) {
  ProcessSpeedSpy spy;
  spy.Start();
  spy.Stop();
  // 5000 is beyond the queue's 1000 places and no thread drains it, so the loop can end just
  // because Write returns early.
  for (int i = 0; i < 5000; ++i) spy.Write(1);  // would block on a full queue
  EXPECT_EQ(spy.Processed(), 0);
}

}  // namespace
}  // namespace sundrel::archive
