/*
 * Runs the manager against real files in a temporary drive and checks what it makes, refuses,
 * moves and lists. A wrapper around the real generator counts its runs, so a test can tell a
 * thumbnail that was reused or renamed from one made again. The same wrapper can be switched to a
 * long-running tool, which gives the locking test something to cancel. Errors are compared as code
 * strings, with an empty string for success.
 */
#include "internal/thumbnail/manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/thumbnail/errors.h"
#include "internal/thumbnail/testing_fixture.h"
#include "pkg/ffmpeg/media_testing.h"
#include "pkg/ffmpeg/run.h"
#include "pkg/thumbnail/thumbnail.h"
#include "vask/errors/error.h"

namespace sundrel::thumbnail {
namespace {

namespace fs = std::filesystem;
using vask::errors::Error;
using namespace std::chrono_literals;

// The listed codes are looked for with Has before the error's own code is used, so a refusal is
// named by its thumbnail code. ENOENT is not in the list and comes back through the last return.
std::string Code(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    for (auto code : {kErrTaskConflict, kErrUnsupportedFormat, kErrNotApplicable, kErrBlockedBySystemOperation}) {
      if (e.Has(code)) return std::string(code);
    }
    return e.code().empty() ? std::string("error: ") + e.what() : e.code();
  }
  return "";
}

// Shifts the modification time relative to its present value and keeps the nanoseconds; a negative
// number makes the file older. The access time is just set to now.
void Touch(const std::string& p, int seconds_later) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const struct timespec t[2] = {{0, UTIME_NOW}, {st.st_mtim.tv_sec + seconds_later, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// The generator's lambda uses the fixture's members. Each test keeps its manager as a local, so
// the workers are joined before those members go away.
class ThumbnailManagerTest : public testing::DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    ffmpeg::testing::MakeImage(Data("photo.jpg"), 1200, 900);
  }
  // The real generator, counted; `slow` runs a tool that waits until it is
  // killed instead.
  GenFn Counted() {
    return [this](const vask::ctx::Context& ctx, const std::string& src, const std::string& dst, int size) {
      // Counted before the work starts, so runs that fail are included.
      ++made_;
      if (slow_) {
        // Tells the test that the task is running and no longer queued, so the lock that follows
        // hits live work.
        started_ = true;
        ffmpeg::Tools t;
        (void)ffmpeg::RunTool(ctx, t, {"sleep", "30"}, osext::StderrMode::kDiscard);
        // After the lock has cancelled the context, Make answers with the blocked error whichever
        // Error leaves here. This text would show up only if the tool ended without a
        // cancellation.
        throw Error(vask::errors::Kind::kInternal, "the slow tool ended by itself");
      }
      gen_.Gen(ctx, src, dst, size);
    };
  }
  // Spells out the cache layout by hand instead of calling the path functions, so a change of
  // layout fails the tests.
  std::string Thumb(const std::string& rel) const { return srv_ + "/.thumbnails/docs/.data/" + rel + ".thumb.jpg"; }

  thumbnail::Generator gen_;
  std::atomic<int> made_{0};
  std::atomic<bool> slow_{false}, started_{false};
};

// The second Get finds equal times and returns early: neither the generator nor the hook runs, and
// both counts stay at 1.
TEST_F(ThumbnailManagerTest, GetMakesACurrentThumbnailOnceAndRemakesItAfterAChange) {
  Manager m(paths_, {}, {}, Counted());
  int hooks = 0;
  m.Get(vask::ctx::Background(), File("photo.jpg"), {[&] { ++hooks; }});
  m.Get(vask::ctx::Background(), File("photo.jpg"), {[&] { ++hooks; }});
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(hooks, 1);
  struct stat file {}, thumb {};
  ASSERT_EQ(::stat(Data("photo.jpg").c_str(), &file), 0);
  ASSERT_EQ(::stat(Thumb("photo.jpg").c_str(), &thumb), 0);
  EXPECT_EQ(thumb.st_mtim.tv_sec, file.st_mtim.tv_sec);
  // The nanoseconds matter as well, because the manager compares both parts.
  EXPECT_EQ(thumb.st_mtim.tv_nsec, file.st_mtim.tv_nsec);

  // Moving the file's time by five seconds leaves the thumbnail with the old one, which is enough
  // to make it outdated.
  Touch(Data("photo.jpg"), 5);
  m.Get(vask::ctx::Background(), File("photo.jpg"), {[&] { ++hooks; }});
  EXPECT_EQ(made_, 2);
  EXPECT_EQ(hooks, 2);
}

// Each case is refused at a different point: folders, links and missing files when the file is
// opened, the text file only by the generator.
TEST_F(ThumbnailManagerTest, RefusalsOfItemsWithoutThumbnails) {
  Manager m(paths_, {}, {}, Counted());
  Write("notes.txt", "plain text\n");
  fs::create_directories(Data("folder"));
  fs::create_symlink(Data("photo.jpg"), Data("link.jpg"));
  fs::create_symlink(Data(""), Data("linkdir"));
  const std::pair<std::string, std::string> cases[] = {
      {"folder", std::string(kErrNotApplicable)},
      {"link.jpg", std::string(kErrNotApplicable)},  // never followed
      {"linkdir/photo.jpg", std::string(kErrNotApplicable)},  // nor a link on the way
      {"notes.txt", std::string(kErrUnsupportedFormat)},
      {"missing.jpg", "ENOENT"},
  };
  for (const auto& [rel, want] : cases) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(Code([&] { m.Get(vask::ctx::Background(), File(rel), {}); }), want);
    // A refused item must leave nothing at its thumbnail path.
    EXPECT_FALSE(fs::exists(Thumb(rel)));
  }
  EXPECT_EQ(made_, 1);  // only the text file reached the generator
}

// A drive's deletion cancels its running work (the tool is killed) and
// holds new work back until it is unlocked; a path already queued is a
// conflict meanwhile.
TEST_F(ThumbnailManagerTest, LockingADriveKillsItsWorkAndBlocksNewWork) {
  // With a single worker the slow task occupies the whole pool while the other calls are tried.
  Manager m(paths_, {}, {.workers = 1}, Counted());
  slow_ = true;
  // Get blocks until its task ends, so the first call needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return Code([&] { m.Get(vask::ctx::Background(), File("photo.jpg"), {}); }); });
  while (!started_) std::this_thread::sleep_for(10ms);
  // The task has left the queue by now, but it stays pending while it runs and still causes the
  // conflict.
  EXPECT_EQ(Code([&] { m.Get(vask::ctx::Background(), File("photo.jpg"), {}); }), kErrTaskConflict);

  const auto start = std::chrono::steady_clock::now();
  m.CancelAndLockProcessingByDrive(*drive_, "removing shared drive");
  EXPECT_EQ(first.get(), kErrBlockedBySystemOperation);
  // The tool would sleep for 30 seconds, so ending within 20 shows that it was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // well before the tool's own end
  try {
    m.Get(vask::ctx::Background(), File("photo.jpg"), {});
    ADD_FAILURE() << "made during the lock";
  } catch (const Error& e) {
    // The full text is checked here, since the reason given to the lock has to reach the user.
    EXPECT_EQ(std::string(e.what()), "blocked by system operation: removing shared drive");
  }
  EXPECT_FALSE(fs::exists(Thumb("photo.jpg")));

  // Switched off before the unlock, so the last Get runs the real generator.
  slow_ = false;
  m.UnlockProcessingByDrive(*drive_);
  m.Get(vask::ctx::Background(), File("photo.jpg"), {});
  EXPECT_TRUE(fs::exists(Thumb("photo.jpg")));
}

// One file goes through each kind of move in turn; the generator count shows which moves reused
// the thumbnail.
TEST_F(ThumbnailManagerTest, MoveAndDelete) {
  Manager m(paths_, {}, {}, Counted());
  m.Get(vask::ctx::Background(), File("photo.jpg"), {});
  ASSERT_EQ(made_, 1);
  int hooks = 0;

  // A current thumbnail moves with its file.
  fs::rename(Data("photo.jpg"), Data("moved.jpg"));
  m.Move(vask::ctx::Background(), File("photo.jpg"), File("moved.jpg"), {[&] { ++hooks; }});
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(fs::exists(Thumb("photo.jpg")));
  EXPECT_TRUE(fs::exists(Thumb("moved.jpg")));

  // An outdated one is made again for the new name.
  Touch(Data("moved.jpg"), 5);
  fs::create_directories(Data("sub"));
  fs::rename(Data("moved.jpg"), Data("sub/again.jpg"));
  // The five-second change makes the old thumbnail outdated, so Move deletes it and goes through
  // Get. The count rises to 2 and the hook runs once more.
  m.Move(vask::ctx::Background(), File("moved.jpg"), File("sub/again.jpg"), {[&] { ++hooks; }});
  EXPECT_EQ(made_, 2);
  EXPECT_EQ(hooks, 2);
  EXPECT_FALSE(fs::exists(Thumb("moved.jpg")));
  EXPECT_TRUE(fs::exists(Thumb("sub/again.jpg")));

  // A folder takes the thumbnails below it along.
  fs::rename(Data("sub"), Data("renamed"));
  // The folder's cache folder is renamed as a whole, so the count stays at 2.
  m.Move(vask::ctx::Background(), File("sub"), File("renamed"), {});
  EXPECT_TRUE(fs::exists(Thumb("renamed/again.jpg")));
  EXPECT_EQ(made_, 2);

  m.Delete(vask::ctx::Background(), File("renamed/again.jpg"));
  EXPECT_FALSE(fs::exists(Thumb("renamed/again.jpg")));
  // The first Delete left nothing behind, so the second has to report a missing item.
  EXPECT_EQ(Code([&] { m.Delete(vask::ctx::Background(), File("renamed/again.jpg")); }), "ENOENT");
}

TEST_F(ThumbnailManagerTest, HouseKeepingListsOrphansForRemovalAndTheRestAsOptional) {
  Manager m(paths_, {}, {}, Counted());
  ffmpeg::testing::MakeImage(Data("old.jpg"), 400, 300);
  m.Get(vask::ctx::Background(), File("photo.jpg"), {});
  m.Get(vask::ctx::Background(), File("old.jpg"), {});
  // Puts this thumbnail an hour before the other one so that the order is certain. It no longer
  // matches its file, but the listing only asks whether the file exists.
  Touch(Thumb("old.jpg"), -3600);
  ffmpeg::testing::MakeImage(Data("gone.jpg"), 400, 300);
  m.Get(vask::ctx::Background(), File("gone.jpg"), {});
  // With its file deleted, this thumbnail is the only one expected for removal.
  fs::remove(Data("gone.jpg"));

  auto items = m.List({"pool-1"});
  ASSERT_EQ(items.count("pool-1"), 1u);
  auto& pool = items["pool-1"];
  ASSERT_EQ(pool[path::kRemove].size(), 1u);
  EXPECT_EQ(pool[path::kRemove][0].name, Thumb("gone.jpg"));
  EXPECT_GT(pool[path::kRemove][0].size, 0);
  ASSERT_EQ(pool[path::kOptional].size(), 2u);
  EXPECT_EQ(pool[path::kOptional][0].name, Thumb("old.jpg"));  // oldest first
  m.DeleteItem(pool[path::kRemove][0]);
  EXPECT_FALSE(fs::exists(Thumb("gone.jpg")));
  // A path in the drive itself is no cache entry: the call must throw and leave the photo in
  // place.
  EXPECT_THROW(m.DeleteItem({Data("photo.jpg"), 0}), Error);
  EXPECT_TRUE(fs::exists(Data("photo.jpg")));
}

}  // namespace
}  // namespace sundrel::thumbnail
