/*
 * Drives Watcher and Subscription with real files in a temporary folder, and RingBuffer by itself
 * with made-up events. The fixture starts a watcher, retries until its first instance accepts a
 * subscription, and gives each test that subscription as sub_. Tests change files and compare the
 * events that Recv returns in order, so an unexpected earlier event shows up as a wrong path.
 * WatchRefCount and the captured log expose what events cannot: the number of holders and releases
 * that failed.
 */
#include "internal/fswatcher/fswatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::fswatcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a wait an end, so that a missing event fails the test with a timeout error instead of
// hanging it.
vask::ctx::Context Within(std::chrono::milliseconds d) { return vask::ctx::Background().WithTimeout(d); }

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs at the same time apart. A leftover from an earlier
    // run with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("fswatcher-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Shorter than the default delay, to keep the restart test quick, but long enough for its
    // polling to catch the gap between instances.
    watcher_ = NewWatcher(log_.Logger(), {.restart_delay = 300ms});
    sub_ = SubscribeWhenReady();
  }
  void TearDown() override {
    // Released while the instance still runs, so the watches are removed from a live descriptor.
    sub_.reset();
    watcher_->Close();
    fs::remove_all(dir_);
  }
  std::shared_ptr<Subscription> SubscribeWhenReady() {
    // The supervisor creates the instance on its own thread, so Subscribe may refuse at first. 500
    // tries of 10 ms give it about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      try {
        return watcher_->Subscribe();
      } catch (const vask::errors::Error&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    throw std::runtime_error("watcher never ran");
  }
  std::string Mkdir(const std::string& name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }
  static void WriteFile(const std::string& path) {
    // Creating a new file this way makes two events, one for the creation and one when fclose
    // closes it after writing.
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }

  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<Subscription> sub_;
};

TEST_F(WatcherTest, CreateWriteAndDeleteOfAFileInAWatchedFolder) {
  std::string docs = Mkdir("docs");
  std::uint32_t wd = sub_->Add(docs);
  WriteFile(docs + "/a.txt");
  Event created = sub_->Recv(Within(5s));
  EXPECT_EQ(created.wd, wd);
  EXPECT_EQ(created.path, docs + "/a.txt");
  EXPECT_EQ(created.op, Op::kChanged);
  // The close after writing comes directly after the creation: kWatchMask does not ask for
  // IN_MODIFY, so the write itself adds no event.
  Event closed = sub_->Recv(Within(5s));
  EXPECT_EQ(closed.path, docs + "/a.txt");
  EXPECT_EQ(closed.op, Op::kChanged);
  fs::remove(docs + "/a.txt");
  Event removed = sub_->Recv(Within(5s));
  EXPECT_EQ(removed.path, docs + "/a.txt");
  EXPECT_EQ(removed.op, Op::kRemoved);
}

TEST_F(WatcherTest, EntriesOfSubFoldersAreNotWatched) {
  std::string docs = Mkdir("docs");
  Mkdir("docs/inner");
  sub_->Add(docs);
  // Written before "top.txt" on purpose. If entries of "inner" were watched, this event would be
  // the first one received.
  WriteFile(docs + "/inner/deep.txt");
  WriteFile(docs + "/top.txt");
  EXPECT_EQ(sub_->Recv(Within(5s)).path, docs + "/top.txt");
}

TEST_F(WatcherTest, DeletingTheWatchedFolderEndsItsWatch) {
  std::string docs = Mkdir("docs");
  std::uint32_t wd = sub_->Add(docs);
  fs::remove(docs);
  Event self = sub_->Recv(Within(5s));
  EXPECT_EQ(self.path, docs);
  EXPECT_EQ(self.op, Op::kRemoved);
  // After the folder's own deletion the kernel reports that the watch has ended. Recv releases the
  // descriptor on that event, which brings the count to 0 without a call to Remove.
  Event ignored = sub_->Recv(Within(5s));
  EXPECT_EQ(ignored.wd, wd);
  EXPECT_EQ(ignored.op, Op::kIgnored);
  EXPECT_EQ(watcher_->WatchRefCount(docs), 0);
}

TEST_F(WatcherTest, MovingTheWatchedFolderEndsItsWatch) {
  std::string docs = Mkdir("docs");
  sub_->Add(docs);
  // The kernel watch would follow the folder to its new name. The read loop removes it instead, so
  // the old path is reported as removed and the ignored event follows.
  fs::rename(docs, dir_ / "moved");
  Event self = sub_->Recv(Within(5s));
  EXPECT_EQ(self.path, docs);
  EXPECT_EQ(self.op, Op::kRemoved);
  EXPECT_EQ(sub_->Recv(Within(5s)).op, Op::kIgnored);
  EXPECT_EQ(watcher_->WatchRefCount(docs), 0);
}

TEST_F(WatcherTest, TwoSubscriptionsShareOneWatchUntilBothRelease) {
  std::string docs = Mkdir("docs");
  auto other = watcher_->Subscribe();
  std::uint32_t wd = sub_->Add(docs);
  // The same path string finds the existing descriptor, so the second subscription gets the same
  // number and the count becomes 2.
  EXPECT_EQ(other->Add(docs), wd);
  EXPECT_EQ(watcher_->WatchRefCount(docs), 2);
  sub_->Remove(wd);
  EXPECT_EQ(watcher_->WatchRefCount(docs), 1);
  WriteFile(docs + "/a.txt");
  EXPECT_EQ(other->Recv(Within(5s)).path, docs + "/a.txt");
  other->Remove(wd);
  EXPECT_EQ(watcher_->WatchRefCount(docs), 0);
  // The folder still exists at the last release, so the kernel accepts the removal and no failure
  // is logged.
  EXPECT_FALSE(log_.Contains("Remove watch path"));
}

TEST_F(WatcherTest, TheSameFolderTwiceInOneSubscriptionIsRefused) {
  std::string docs = Mkdir("docs");
  sub_->Add(docs);
  try {
    sub_->Add(docs);
    FAIL() << "added twice";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrDuplicatedWatchPath));
    EXPECT_STREQ(e.what(), "fsevents: duplicated watch path");
  }
  // The refused call counted a second reference for a moment and gave it back, so the first hold
  // is intact.
  EXPECT_EQ(watcher_->WatchRefCount(docs), 1);
}

TEST_F(WatcherTest, AnotherNameOfAWatchedFolderIsRefused) {
  std::string docs = Mkdir("docs");
  sub_->Add(docs);
  try {
    // A different string for the same inode. The path lookup misses, the kernel refuses the second
    // watch, and the error therefore carries the "add watch path failed" prefix.
    sub_->Add(dir_.string() + "/./docs");
    FAIL() << "watched twice";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrDuplicatedWatchPath));
    EXPECT_EQ(std::string(e.what()).rfind("add watch path failed: fsevents: duplicated watch path", 0), 0u) << e.what();
  }
}

TEST_F(WatcherTest, WatchesFollowNoLinks) {
  std::string outside = Mkdir("outside");
  fs::create_directory_symlink(outside, dir_ / "link");
  Mkdir("file-holder");
  WriteFile(dir_.string() + "/plain");
  // Three ways to be refused: a link is not followed, a plain file is no folder, and a missing
  // path cannot be opened. Only the shared prefix is compared, since the rest is the system's
  // text.
  for (const std::string& path : {(dir_ / "link").string(), dir_.string() + "/plain", dir_.string() + "/missing"}) {
    SCOPED_TRACE(path);
    try {
      sub_->Add(path);
      ADD_FAILURE() << "watched";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("add watch path failed: ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(watcher_->WatchRefCount(outside), 0);
}

TEST_F(WatcherTest, AFolderHandleIsWatchedUnderItsName) {
  std::string docs = Mkdir("docs");
  int fd = ::open(docs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The handle is closed right after this, and events still arrive. They carry the path passed
  // here, not the /proc link used to reach the folder.
  std::uint32_t wd = sub_->AddFolder(fd, docs);
  ::close(fd);
  WriteFile(docs + "/a.txt");
  Event e = sub_->Recv(Within(5s));
  EXPECT_EQ(e.wd, wd);
  EXPECT_EQ(e.path, docs + "/a.txt");
  EXPECT_EQ(watcher_->WatchRefCount(docs), 1);
}

TEST_F(WatcherTest, ASubscriptionSeesOnlyLaterEventsOfItsOwnFolders) {
  std::string a = Mkdir("a");
  std::string b = Mkdir("b");
  auto early = watcher_->Subscribe();
  early->Add(a);
  WriteFile(a + "/before.txt");
  // Both of its events (created, then closed after writing) are read before
  // the late subscription starts; a late one sees only what is read after.
  EXPECT_EQ(early->Recv(Within(5s)).path, a + "/before.txt");
  EXPECT_EQ(early->Recv(Within(5s)).path, a + "/before.txt");
  sub_->Add(b);
  // Its read index starts at the ring's current end. Both events of "before.txt" lie behind it,
  // though the folder is the same and already watched.
  auto late = watcher_->Subscribe();
  late->Add(a);
  WriteFile(b + "/other.txt");
  WriteFile(a + "/after.txt");
  // The events of "other.txt" come earlier in the ring, but late does not hold that descriptor, so
  // Recv skips them.
  EXPECT_EQ(late->Recv(Within(5s)).path, a + "/after.txt");
  // This subscription dates from SetUp and still has the events of "before.txt" ahead of it; it
  // passes over them because it holds only "b".
  EXPECT_EQ(sub_->Recv(Within(5s)).path, b + "/other.txt");
}

TEST_F(WatcherTest, RecvEndsWithItsContext) {
  sub_->Add(Mkdir("docs"));
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] {
    try {
      sub_->Recv(vask::ctx::Background().WithStopToken(stop.get_token()));
    } catch (const vask::errors::Error& e) {
      return e.kind();
    }
    return vask::errors::Kind::kUnknown;
  });
  // Gives the other thread time to start waiting. If it is slower, the result is the same, since
  // the wait tests its context before anything else.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  EXPECT_EQ(got.get(), vask::errors::Kind::kCanceled);
}

TEST_F(WatcherTest, AnEndedInstanceFailsItsSubscriptionsAndANewOneStartsLater) {
  std::string docs = Mkdir("docs");
  sub_->Add(docs);
  auto waiting = std::async(std::launch::async, [&] {
    try {
      sub_->Recv(Within(10s));
    } catch (const vask::errors::Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  });
  std::this_thread::sleep_for(50ms);
  watcher_->EndInstanceForTesting();
  EXPECT_EQ(waiting.get().rfind("read inotify events failed: read failed", 0), 0u);
  // Between instances nothing can subscribe.
  std::string refusal;
  // Until the supervisor has noticed the end, Subscribe may still succeed on the old instance.
  // About 200 ms of polling covers that moment, and the 300 ms restart delay keeps the gap open
  // long enough to be seen.
  for (int i = 0; i < 100 && refusal.empty(); ++i) {
    try {
      watcher_->Subscribe();
      std::this_thread::sleep_for(2ms);
    } catch (const vask::errors::Error& e) {
      refusal = e.what();
    }
  }
  EXPECT_EQ(refusal, "watcher is not ready v2");
  // Releasing a watch of the dead instance only logs.
  sub_->Close();
  // The read loop closed its descriptor when it ended, so the release cannot reach the kernel and
  // leaves only this log entry.
  EXPECT_TRUE(log_.Contains("Remove watch path '" + docs + "'"));
  auto next = SubscribeWhenReady();
  // The folder can be added again because the new instance starts with empty maps and its own
  // descriptor.
  next->Add(docs);
  WriteFile(docs + "/a.txt");
  EXPECT_EQ(next->Recv(Within(5s)).path, docs + "/a.txt");
  EXPECT_TRUE(log_.Contains("Watcher instance got error"));
}

TEST_F(WatcherTest, CloseEndsWaitingReadersAndTheSupervisor) {
  sub_->Add(Mkdir("docs"));
  auto waiting = std::async(std::launch::async, [&] {
    try {
      sub_->Recv(Within(10s));
    } catch (const vask::errors::Error&) {
      return true;
    }
    return false;
  });
  std::this_thread::sleep_for(50ms);
  // Returns after the reader has been joined, and the reader stores its error in the ring before
  // it ends, so the waiting Recv is bound to fail.
  watcher_->Close();
  EXPECT_TRUE(waiting.get());
  EXPECT_THROW(watcher_->Subscribe(), vask::errors::Error);
}

// The ring on its own: a reader keeps up to a full ring behind.
TEST(RingBufferTest, AFullRingIsReadableAndOneMoreIsTooSlow) {
  // With one event too many, event 4096 takes the slot of event 0, which a reader starting at
  // index 0 still needs.
  for (std::size_t written : {kRingSize, kRingSize + 1}) {
    SCOPED_TRACE(written);
    RingBuffer ring;
    std::vector<Event> events;
    for (std::size_t i = 0; i < written; ++i) events.push_back({1, std::to_string(i), Op::kChanged});
    ring.WriteEvents(std::move(events));
    std::vector<std::string> read;
    try {
      ring.WaitEvents(Within(1s), 0, [&](const Event& e) {
        read.push_back(e.path);
        return true;
      });
    } catch (const vask::errors::Error& e) {
      // An error is accepted only for the larger size. The full ring must instead reach the checks
      // below, which compare the count and the order.
      EXPECT_EQ(written, kRingSize + 1);
      EXPECT_TRUE(e.Has(kErrSlowConsumer));
      continue;
    }
    ASSERT_EQ(read.size(), kRingSize);
    for (std::size_t i = 0; i < kRingSize; ++i) ASSERT_EQ(read[i], std::to_string(i));
  }
}

TEST(RingBufferTest, AReadIndexBeyondTheWritesIsInvalid) {
  RingBuffer ring;
  ring.WriteEvents({{1, "a", Op::kChanged}});
  try {
    // One event puts the write index at 1. Index 1 would mean waiting for the next event, while 2
    // claims an event that was never written.
    ring.WaitEvents(Within(1s), 2, [](const Event&) { return true; });
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "invalid read index");
  }
}

TEST(RingBufferTest, AWaitingReaderWakesForTheNextWrite) {
  RingBuffer ring;
  auto got = std::async(std::launch::async, [&] {
    std::string path;
    ring.WaitEvents(Within(5s), 0, [&](const Event& e) {
      path = e.path;
      return false;
    });
    return path;
  });
  std::this_thread::sleep_for(50ms);
  // An empty batch wakes the reader without moving the write index, so it has to go back to
  // waiting rather than return with nothing.
  ring.WriteEvents({});
  ring.WriteEvents({{1, "late", Op::kChanged}});
  EXPECT_EQ(got.get(), "late");
}

}  // namespace
}  // namespace sundrel::fswatcher
